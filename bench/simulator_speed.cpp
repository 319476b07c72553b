#include "simulator_speed.h"

#include "firmware_on_board.h"

namespace varnock::bench {
namespace {

// Long enough that the cost of a run call does not show, short enough to keep to the budget.
constexpr sim::Ticks kSlice = sim::milliseconds(10);

constexpr unsigned kWindows = 5;

SpeedFigures timeWindow(sim::Board& board, double hostBudgetSeconds) {
  SpeedFigures f;
  const std::uint64_t instructionsBefore = board.instructionsExecuted();
  const std::uint64_t skippedBefore = board.instructionsFastForwarded();
  const sim::Ticks timeBefore = board.now();
  const double start = hostSecondsNow();
  double now = start;
  while (now - start < hostBudgetSeconds) {
    board.runFor(kSlice);
    now = hostSecondsNow();
  }
  f.hostSeconds = now - start;
  f.simulatedSeconds = sim::toSeconds(board.now() - timeBefore);
  f.instructions = board.instructionsExecuted() - instructionsBefore;
  f.fastForwarded = board.instructionsFastForwarded() - skippedBefore;
  return f;
}

SpeedFigures timeRun(sim::Board& board, double hostBudgetSeconds) {
  SpeedFigures best;
  for (unsigned w = 0; w < kWindows; ++w) {
    const SpeedFigures window = timeWindow(board, hostBudgetSeconds / kWindows);
    if (w == 0 || window.realTimeFactor() > best.realTimeFactor()) best = window;
  }
  best.windows = kWindows;
  return best;
}

}  // namespace

SimulatorSpeedFigures measureSimulatorSpeed(const std::string& elf, double hostBudgetSeconds) {
  SimulatorSpeedFigures f;
  {
    sim::Board board(elf);
    runUntilArmed(board);
    board.runFor(kSlice);  // decode the loop's code before the clock starts
    f.waiting = timeRun(board, hostBudgetSeconds);
  }
  {
    sim::Board board(elf);
    const sim::Ticks armedAt = runUntilArmed(board);
    openReportWindow(board, armedAt, kFiveDigitValue);
    board.runFor(kSlice);
    f.reporting = timeRun(board, hostBudgetSeconds);
  }
  return f;
}

}  // namespace varnock::bench
