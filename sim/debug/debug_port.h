#pragma once

// `varnock-sim --jtag PORT`: the board's SWJ-DP over JTAG, served to OpenOCD's remote_bitbang
// adapter.
//
//   varnock-sim --jtag 3335 Varnock.elf
//   openocd -c 'adapter driver remote_bitbang; remote_bitbang host 127.0.0.1; remote_bitbang port 3335'
//           -c 'transport select jtag' -f target/stm32f1x.cfg -c 'program Varnock.elf verify reset exit'
//   (one command line)
//
// The scan chain is the STM32F103's: the Cortex-M3's JTAG-DP TAP nearest TDO, then the
// boundary-scan TAP (jtag_dp.h, boundary_scan_tap.h). Behind the DP, the AHB-AP reaches the
// board's bus as a second master (flash stores through the flash interface), and the core's debug
// components (sim/debug/core_debug.h) decide whether the board runs.
//
// The board runs in real time: simulated time follows the wall clock while a debugger is
// attached, whether the core runs or is halted (the peripherals go on while it is halted, as on
// the chip, so a flash erase ends). A board slower than real time runs as fast as it can. One
// debugger at a time on 127.0.0.1; a client that quits, drops or sends a byte that is not part of
// the protocol is let go, and the next one is accepted with the board as it was left.

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>

#include "base/time.h"
#include "core/board.h"
#include "debug/ahb_ap.h"
#include "debug/boundary_scan_tap.h"
#include "debug/jtag_dp.h"
#include "debug/jtag_tap.h"
#include "debug/remote_bitbang.h"

namespace varnock::sim::debug {

// The JTAG pins of the board's debug port, down to its bus.
class DebugPort final : public JtagPins {
 public:
  explicit DebugPort(Board& board);

  void drive(bool tck, bool tms, bool tdi) override;
  bool tdo() const override { return chain_.tdo(); }
  void resetLines(bool trst, bool srst) override;

  // NRST held low: the board is in reset and executes nothing until it is released.
  bool inReset() const { return srst_; }
  const JtagChain& chain() const { return chain_; }
  const JtagDpTap& dp() const { return dp_; }

 private:
  struct BoardBus final : BusMaster {
    explicit BoardBus(Board& b) : board(b) {}
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value) override { return board.masterRead(address, size, value); }
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override { return board.masterWrite(address, size, value); }
    Board& board;
  };

  Board& board_;
  BoardBus bus_;
  AhbAp ap_;
  JtagDpTap dp_;
  BoundaryScanTap boundaryScan_;
  JtagChain chain_;
  bool tck_ = false;
  bool srst_ = false;
};

struct JtagServerOptions {
  std::ostream* log = &std::cerr;    // the listening port and session events; nullptr for none
  std::optional<unsigned> sessions;  // return after this many debuggers; nullopt: never
  Ticks slice = microseconds(200);   // the longest run between two looks at the socket
};

// Serves `board` on 127.0.0.1:port (0: a free port, the one chosen is logged). Returns 0 once
// serving ends (the sessions asked for, or a signal), 1 when the port cannot be listened on.
int runJtagServer(Board& board, std::uint16_t port, const JtagServerOptions& options = {});

}  // namespace varnock::sim::debug
