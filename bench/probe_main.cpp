// varnock-bench-probe: one stretch of the board's work, alone in a process, for the benchmark to run
// under callgrind (host_instructions.h). Everything before the stretch (loading, booting, setting
// up) happens outside the function that callgrind is told to count (kMeasuredFunction), so the
// count is the stretch's alone. Prints what the stretch did as "probe KEY VALUE" lines.
//
//   varnock-bench-probe workload ELF ROUNDS
//       a workload image (bench/workloads) with its round count set to ROUNDS, from reset to
//       workload_done, in the board's default mode
//   varnock-bench-probe reporting ELF MILLISECONDS
//       Varnock.elf armed, one rising edge, then MILLISECONDS of reporting
//   varnock-bench-probe waiting ELF MILLISECONDS [--wave HZ] [--mask-capture-interrupt]
//       Varnock.elf armed and silenced (two rising edges, so that it waits with nothing to send),
//       then MILLISECONDS more of simulated time: without --wave only its SysTick interrupts; with
//       it, a square wave of HZ on PA0, each edge a capture interrupt, or, with
//       --mask-capture-interrupt, a capture whose interrupt stays pending (TIM2 disabled in the
//       NVIC), which leaves the edge's own cost
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "firmware_on_board.h"
#include "workload_run.h"

namespace varnock::bench::probe {

// Counted by callgrind (--toggle-collect); kept out of line so that its name stays in the binary.
[[gnu::noinline]] sim::RunResult measuredRunToAddress(sim::Board& board, std::uint32_t address, sim::Ticks limit) {
  return board.runToAddress(address, limit);
}
[[gnu::noinline]] sim::RunResult measuredRunFor(sim::Board& board, sim::Ticks duration) {
  return board.runFor(duration);
}

void print(const char* key, std::uint64_t value) { std::printf("probe %s %llu\n", key, static_cast<unsigned long long>(value)); }

int workload(const std::string& elf, std::uint32_t rounds) {
  sim::Board board(elf);
  board.write32(board.addressOf(kWorkloadRoundsSymbol), rounds);
  const auto result = measuredRunToAddress(board, board.addressOf(kWorkloadDoneSymbol), sim::seconds(100));
  if (result.reason != sim::StopReason::AddressReached) {
    std::fprintf(stderr, "varnock-bench-probe: %s did not reach %s: %s\n", elf.c_str(), kWorkloadDoneSymbol,
                 board.where().describe().c_str());
    return 1;
  }
  print("instructions", board.instructionsExecuted());
  print("interrupts", board.exceptionsTaken());
  return 0;
}

// The NVIC's interrupt clear-enable register for IRQs 0-31 (Armv7-M ARM B3.4.4).
constexpr std::uint32_t kNvicIcer0 = 0xE000'E180;

int waiting(const std::string& elf, std::uint64_t milliseconds, double waveHz, bool maskCapture) {
  sim::Board board(elf);
  const sim::Ticks armedAt = runUntilArmed(board);
  // The first rising edge opens the report window, the second closes it; the line in transit ends
  // well within 5 ms, and the firmware then waits with nothing to send.
  const sim::Ticks pulse = sim::microseconds(100);
  const sim::Ticks first = openReportWindow(board, armedAt, kFiveDigitValue, pulse);
  board.chip().pa0().risingEdgeAt(first + sim::milliseconds(1));
  board.chip().pa0().fallingEdgeAt(first + sim::milliseconds(1) + pulse);
  board.runFor(first + sim::milliseconds(5) - board.now());
  if (captureCount(board) != 2) {
    std::fprintf(stderr, "varnock-bench-probe: the firmware counted %u rising edges, not 2\n", captureCount(board));
    return 1;
  }
  if (maskCapture) board.write32(kNvicIcer0, 1u << sim::ChipPeripherals::kTim2Irq);

  const sim::Ticks start = board.now(), window = sim::milliseconds(milliseconds);
  std::uint64_t edges = 0;
  if (waveHz > 0) {
    const sim::SquareWave wave = sim::SquareWave::fromFrequency(waveHz, 0.5, 0, start, start + window);
    board.chip().pa0().add(wave);
    // Its first rising edge comes at the start itself.
    for (sim::Ticks t = wave.nextEdgeAfter(start - 1); t < start + window; t = wave.nextEdgeAfter(t)) ++edges;
  }
  const std::uint64_t instructions = board.instructionsExecuted(), interrupts = board.exceptionsTaken();
  measuredRunFor(board, window);
  print("instructions", board.instructionsExecuted() - instructions);
  print("interrupts", board.exceptionsTaken() - interrupts);
  print("edges", edges);
  return 0;
}

int reporting(const std::string& elf, std::uint64_t milliseconds) {
  sim::Board board(elf);
  openReportWindow(board, runUntilArmed(board), kFiveDigitValue);
  // The first lines (some 37): the code they run is decoded and, once hot, translated (a block
  // after 24 entries, one a line for the code each line calls once).
  board.runFor(sim::milliseconds(50));
  const std::uint64_t instructions = board.instructionsExecuted(), lines = board.chip().pa9Decoder().lineCount();
  measuredRunFor(board, sim::milliseconds(milliseconds));
  print("instructions", board.instructionsExecuted() - instructions);
  print("lines", board.chip().pa9Decoder().lineCount() - lines);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: varnock-bench-probe workload ELF ROUNDS\n"
               "       varnock-bench-probe reporting ELF MILLISECONDS\n"
               "       varnock-bench-probe waiting ELF MILLISECONDS [--wave HZ] [--mask-capture-interrupt]\n");
  return 2;
}

}  // namespace varnock::bench::probe

int main(int argc, char** argv) {
  namespace p = varnock::bench::probe;
  try {
    if (argc == 4 && std::string_view(argv[1]) == "workload")
      return p::workload(argv[2], static_cast<std::uint32_t>(std::stoul(argv[3])));
    if (argc == 4 && std::string_view(argv[1]) == "reporting") return p::reporting(argv[2], std::stoull(argv[3]));
    if (argc >= 4 && std::string_view(argv[1]) == "waiting") {
      double wave = 0;
      bool mask = false;
      for (int i = 4; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--wave" && i + 1 < argc)
          wave = std::stod(argv[++i]);
        else if (a == "--mask-capture-interrupt")
          mask = true;
        else
          return p::usage();
      }
      return p::waiting(argv[2], std::stoull(argv[3]), wave, mask);
    }
    return p::usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnock-bench-probe: %s\n", e.what());
    return 1;
  }
}
