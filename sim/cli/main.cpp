// varnock-sim: runs a firmware image on the simulated Varnock board and shows what its pins do.
//
//   varnock-sim [options] IMAGE.elf
//
// stdout carries the serial output of PA9 exactly as sent; stderr ends with a summary of the run.
// Exit status: 0 for a completed run (whatever the firmware did), 2 for bad input (an unknown
// option, a malformed time or event, an unreadable file, an image the board cannot run), 3 when
// the simulator itself fails.

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "cli/arguments.h"
#include "core/board.h"
#include "models/chip.h"
#include "models/level_file.h"
#ifdef VARNOCK_SIM_WITH_GDB
#include "gdb/gdb_server.h"
#include "debug/debug_port.h"
#endif

namespace varnock::sim::cli {
namespace {

constexpr const char* kProgram = "varnock-sim";

struct Options {
  std::string image;
  std::string duration = "1s";
  std::string pa0;
  std::string pa0File;
  std::vector<std::string> rx;
  std::string vcd;
  bool noHse = false;
  bool noPllLock = false;
  bool noClockSwitch = false;
  bool uartStuck = false;
  bool timestamps = false;
  bool noFastForward = false;
  std::optional<unsigned> gdbPort;
  std::optional<unsigned> jtagPort;
};

// Bad input: one line on stderr, exit 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ctrl-C ends the run where it is, with its summary.
Board* interruptible = nullptr;
extern "C" void onInterrupt(int) {
  if (interruptible) interruptible->requestHalt();
}

// Serial bytes as they arrive, each line after its start time when asked.
class SerialEcho {
 public:
  explicit SerialEcho(bool timestamps) : timestamps_(timestamps) {}
  void byte(const DecodedByte& b) {
    if (timestamps_ && atLineStart_) std::fprintf(stdout, "[%s] ", formatTime(b.start).c_str());
    std::fputc(b.value, stdout);
    atLineStart_ = b.value == '\n';
  }

 private:
  bool timestamps_;
  bool atLineStart_ = true;
};

std::string pinLevel(Level level) {
  switch (level) {
    case Level::Low: return "low";
    case Level::High: return "high";
    case Level::Floating: return "floating";
  }
  return "?";
}

void printSummary(Board& board, PinHistory& pa5, Ticks requested, double wallSeconds, StopReason reason) {
  std::ostringstream out;
  const UartDecoder& decoder = board.chip().pa9Decoder();
  // On a terminal stdout and stderr share the screen: a line cut off by the end of the run would
  // otherwise run into the summary.
  if (!decoder.partialLine().empty()) out << "\n";
  const double simulated = toSeconds(board.now());
  out << "--- " << kProgram << ": " << formatTime(board.now()) << " simulated";
  if (reason == StopReason::HaltRequested) out << " (interrupted before " << formatTime(requested) << ")";
  out << ", " << board.instructionsExecuted() << " instructions";
  if (wallSeconds > 0)
    out << " (" << static_cast<long long>(board.instructionsExecuted() / wallSeconds / 1e6) << " M/s, "
        << static_cast<long long>(100 * simulated / wallSeconds) / 100.0 << "x real time)";
  out << "\n";

  out << "serial:     " << decoder.lines().size() << " line" << (decoder.lines().size() == 1 ? "" : "s")
      << " sent on PA9";
  if (!decoder.partialLine().empty()) out << " and " << decoder.partialLine().size() << " bytes of an unfinished one";
  if (decoder.framingErrors()) out << ", " << decoder.framingErrors() << " framing errors";
  out << "\n";

  const Level led = board.chip().gpioa().level(ChipPeripherals::kLedPin);
  const auto rises = pa5.risingEdges();
  out << "PA5:        " << pinLevel(led);
  if (!rises.empty()) out << ", rose at " << formatTime(rises.front());
  else out << ", never high";
  out << "\n";

  out << "exceptions: " << board.exceptionsTaken() << " taken";
  const char* separator = ": ";
  for (unsigned n = exception::kNmi; n < exception::kFirstIrq + 64; ++n) {
    if (const auto count = board.exceptionsTaken(n)) {
      out << separator << exception::name(n) << " " << count;
      separator = ", ";
    }
  }
  out << "\n";

  const auto& violations = board.violations().log();
  out << "violations: " << (violations.empty() ? "none" : std::to_string(violations.size())) << "\n";
  constexpr std::size_t kShown = 8;
  for (std::size_t i = 0; i < violations.size() && i < kShown; ++i) {
    out << "  at " << formatTime(violations[i].when) << ", pc " << hex(violations[i].pc) << ": " << violations[i].what << "\n";
  }
  if (violations.size() > kShown) out << "  ... and " << violations.size() - kShown << " more\n";
  out << "core:       " << board.where().describe() << "\n";
  std::cerr << out.str();
}

int run(int argc, char** argv) {
  Options o;
  CLI::App app{"Runs a firmware image on the simulated Varnock board (STM32F103C6) and shows its pins.", kProgram};
  app.add_option("IMAGE", o.image, "The firmware ELF (Varnock.elf)")->required();
  app.add_option("--for", o.duration, "Simulated time to run: 500ms, 2s, 150us")->capture_default_str();
  app.add_option("--pa0", o.pa0, "PA0 from reset: rise@TIME,fall@TIME,... or square:FREQ[:DUTY%]");
  app.add_option("--pa0-file", o.pa0File, "PA0 levels from a file of '<time> <level>' lines");
  app.add_option("--rx", o.rx, "Bytes into PA10 (USART1 RX): TEXT@TIME; \\r \\n \\t \\\\ \\xHH escapes; repeatable")
      ->allow_extra_args(false);
  app.add_option("--vcd", o.vcd, "Write PA0, PA5 and PA9 as a VCD waveform to FILE");
  app.add_flag("--no-hse", o.noHse, "Fault: the crystal never starts");
  app.add_flag("--no-pll-lock", o.noPllLock, "Fault: the PLL never locks");
  app.add_flag("--no-clock-switch", o.noClockSwitch, "Fault: the system clock switch is never confirmed");
  app.add_flag("--uart-stuck", o.uartStuck, "Fault: USART1's transmitter never empties");
  app.add_flag("--timestamps", o.timestamps, "Prefix each serial line with the time its first byte started");
  app.add_flag("--no-fast-forward", o.noFastForward,
               "Run every iteration of loops that only an event can end (the same results, slower)");
#ifdef VARNOCK_SIM_WITH_GDB
  app.add_option("--gdb", o.gdbPort, "Serve a GDB remote debugger on 127.0.0.1:PORT instead of running --for");
  app.add_option("--jtag", o.jtagPort, "Serve the JTAG debug port to OpenOCD (remote_bitbang) on 127.0.0.1:PORT");
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    throw InputError(std::string(e.what()) + " (see --help)");
  }

  auto option = [](const char* name, auto&& parse) {
    try {
      return parse();
    } catch (const ArgumentError& e) {
      throw InputError(std::string(name) + ": " + e.what());
    }
  };
  const Ticks duration = option("--for", [&] { return parseTime(o.duration); });
  const auto pa0 = option("--pa0", [&] { return o.pa0.empty() ? std::vector<Pa0Event>{} : parsePa0Events(o.pa0); });
  std::vector<RxBytes> rx;
  for (const auto& r : o.rx) rx.push_back(option("--rx", [&] { return parseRx(r); }));

  BoardOptions boardOptions;
  boardOptions.faults = {o.noHse, o.noPllLock, o.noClockSwitch, o.uartStuck};
  boardOptions.fastForwardIdleLoops = !o.noFastForward;
  std::unique_ptr<Board> board;
  try {
    board = std::make_unique<Board>(o.image, boardOptions);
  } catch (const BoardError& e) {
    throw InputError(e.what());
  }
  ChipPeripherals& chip = board->chip();

  for (const Pa0Event& e : pa0) {
    switch (e.kind) {
      case Pa0Event::Kind::Rise: chip.pa0().risingEdgeAt(e.at); break;
      case Pa0Event::Kind::Fall: chip.pa0().fallingEdgeAt(e.at); break;
      case Pa0Event::Kind::Square: {
        SquareWave wave;
        wave.period = e.period;
        wave.high = e.high;
        chip.pa0().add(wave);
        break;
      }
    }
  }
  if (!o.pa0File.empty()) {
    try {
      chip.pa0().loadFile(o.pa0File);
    } catch (const LevelFileError& e) {
      throw InputError(std::string("--pa0-file: ") + e.what());
    } catch (const std::runtime_error& e) {
      throw InputError(std::string("--pa0-file: ") + e.what());
    }
  }
  for (const RxBytes& r : rx) chip.pa10().send(r.at, r.bytes);

  std::ofstream vcd;
  if (!o.vcd.empty()) {
    vcd.open(o.vcd, std::ios::binary | std::ios::trunc);
    if (!vcd) throw InputError("--vcd: cannot write " + o.vcd);
    chip.startVcd(vcd);
  }

  PinHistory& pa5 = chip.history(chip.gpioa(), ChipPeripherals::kLedPin);
  SerialEcho echo(o.timestamps);
  chip.pa9Decoder().onByte([&echo](const DecodedByte& b) { echo.byte(b); });

  interruptible = board.get();
  std::signal(SIGINT, onInterrupt);
  const auto start = std::chrono::steady_clock::now();
  StopReason reason = StopReason::TimeLimit;
  int status = 0;
#ifdef VARNOCK_SIM_WITH_GDB
  if (o.gdbPort) {
    if (*o.gdbPort > 65535) throw InputError("--gdb: no port " + std::to_string(*o.gdbPort));
    status = runGdbServer(*board, static_cast<std::uint16_t>(*o.gdbPort));
  } else if (o.jtagPort) {
    if (*o.jtagPort > 65535) throw InputError("--jtag: no port " + std::to_string(*o.jtagPort));
    status = debug::runJtagServer(*board, static_cast<std::uint16_t>(*o.jtagPort));
  } else
#endif
  {
    // Halt requests and breakpoints end a run early; only the time limit or Ctrl-C end this one.
    Ticks end = duration;
    for (;;) {
      const RunResult r = board->runFor(end - board->now());
      reason = r.reason;
      if (board->now() >= end || r.reason == StopReason::HaltRequested) break;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  interruptible = nullptr;
  std::fflush(stdout);
  if (!o.vcd.empty()) chip.stopVcd();
  printSummary(*board, pa5, duration, wall, reason);
  return status;
}

}  // namespace
}  // namespace varnock::sim::cli

int main(int argc, char** argv) {
  using namespace varnock::sim::cli;
  try {
    return run(argc, argv);
  } catch (const InputError& e) {
    std::fflush(stdout);
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << kProgram << ": internal error: " << e.what() << "\n";
    return 3;
  }
}
