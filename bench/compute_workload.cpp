#include "compute_workload.h"

#include <chrono>
#include <regex>

#include "base/hex.h"
#include "core/board.h"
#include "qemu_board.h"

namespace varnock::bench {
namespace {

// The board starts on HSI at 8 MHz and the workload never switches the clock: 60 s of simulated
// time is 480 M cycles, far more than Compute.elf's instructions (some 27 000 a round) take even at
// a few cycles each.
constexpr sim::Ticks kWorkloadTimeLimit = sim::seconds(60);

// Every instruction executed, none fast-forwarded: the speed is the core's own. (The workload has
// no loop that waits for an event, so nothing would be skipped anyway.)
sim::BoardOptions executingEveryInstruction() {
  sim::BoardOptions options;
  options.fastForwardIdleLoops = false;
  return options;
}

}  // namespace

std::uint32_t workloadRounds(const std::string& elf) {
  const sim::Board board(elf);
  return board.peek32(board.addressOf(kWorkloadRoundsSymbol)).value_or(0);
}

WorkloadOnBoard runWorkloadOnBoard(const std::string& elf) {
  WorkloadOnBoard run;
  sim::Board board(elf, executingEveryInstruction());
  run.rounds = board.peek32(board.addressOf(kWorkloadRoundsSymbol)).value_or(0);
  const std::uint32_t done = board.addressOf(kWorkloadDoneSymbol);

  const auto start = std::chrono::steady_clock::now();
  const sim::RunResult result = board.runToAddress(done, kWorkloadTimeLimit);
  run.hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  run.reachedDone = result.reason == sim::StopReason::AddressReached;
  if (!run.reachedDone)
    run.stop = std::string(sim::describe(result.reason)) + " before " + kWorkloadDoneSymbol + ": " + board.where().describe();
  run.instructions = board.instructionsExecuted();
  run.checksum = board.peek32(board.addressOf(kWorkloadChecksumSymbol)).value_or(0);
  for (const sim::Violation& v : board.violations().log()) run.violations.push_back(sim::hex(v.pc) + ": " + v.what);
  return run;
}

WorkloadOnQemu runWorkloadOnQemu(const std::string& qemu, const std::string& elf, std::optional<double> deadlineSeconds) {
  WorkloadOnQemu run;
  run.process = runOnQemu(qemu, elf, deadlineSeconds);
  run.checksum = checksumInOutput(run.process.output);
  return run;
}

std::optional<std::uint32_t> checksumInOutput(const std::string& output) {
  static const std::regex line(R"(workload_checksum 0x([0-9a-f]{8})\n)");
  std::smatch m;
  if (!std::regex_search(output, m, line)) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}

}  // namespace varnock::bench
