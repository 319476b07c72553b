#pragma once

#include <cstdint>
#include <vector>

namespace varnock::sim::debug {

// The sixteen states of the JTAG TAP controller (IEEE 1149.1 figure 6-1), moved by TMS on each
// rising edge of TCK.
enum class TapState {
  TestLogicReset, RunTestIdle,
  SelectDrScan, CaptureDr, ShiftDr, Exit1Dr, PauseDr, Exit2Dr, UpdateDr,
  SelectIrScan, CaptureIr, ShiftIr, Exit1Ir, PauseIr, Exit2Ir, UpdateIr,
};
TapState nextTapState(TapState state, bool tms);

// One TAP of a scan chain: its instruction register and the data register each instruction
// selects. After a reset of the TAP its instruction is IDCODE.
class JtagTap {
 public:
  virtual ~JtagTap() = default;
  virtual unsigned irLength() const = 0;
  // Shifted out of IR after Capture-IR: its two low bits are 01.
  virtual std::uint64_t irCapture() const = 0;
  virtual std::uint64_t idcodeInstruction() const = 0;
  // The data register of the present instruction: its length, what Capture-DR loads, what
  // Update-DR does with what was shifted in.
  virtual unsigned drLength() const = 0;
  virtual std::uint64_t captureDr() = 0;
  virtual void updateDr(std::uint64_t value) = 0;

  std::uint64_t instruction() const { return instruction_; }
  void setInstruction(std::uint64_t instruction) { instruction_ = instruction; }
  void resetTap() { instruction_ = idcodeInstruction(); }

 private:
  std::uint64_t instruction_ = 0;
};

// TAPs in series, listed from the one nearest TDO (the order of OpenOCD's `jtag newtap`). Every
// TAP sees the same TCK and TMS, so one controller state serves the chain; TDI enters the last
// TAP and TDO leaves the first.
class JtagChain {
 public:
  explicit JtagChain(std::vector<JtagTap*> taps);

  // A rising edge of TCK with TMS and TDI as they are.
  void clock(bool tms, bool tdi);
  // TDO while TCK is low: the bit the next rising edge shifts out (0 outside the shift states).
  bool tdo() const;
  // TRST, or five TCK with TMS high: every TAP to Test-Logic-Reset, IDCODE selected.
  void reset();
  TapState state() const { return state_; }

 private:
  struct Register {
    std::uint64_t bits = 0;
    unsigned length = 1;
  };
  void capture(bool ir);
  void shift(bool tdi);
  void update(bool ir);

  std::vector<JtagTap*> taps_;
  std::vector<Register> registers_;  // per TAP, the IR or the DR being shifted
  TapState state_ = TapState::TestLogicReset;
};

}  // namespace varnock::sim::debug
