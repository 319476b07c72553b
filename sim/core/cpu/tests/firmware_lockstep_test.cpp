// The real firmware on the board with Unicorn stepped alongside the core: start-up, then one
// rising edge on PA0 and the first report lines, every instruction executed by both from the same
// state and compared (fast-forward off, so that every iteration of every poll runs).
#include <gtest/gtest.h>

#include "board_lockstep.h"
#include "core/board.h"
#include "models/chip.h"

#ifndef VARNOCK_ELF
#error "VARNOCK_ELF must name the firmware image"
#endif

namespace varnock::sim::lockstep {
namespace {

// From reset to the capture start: the crystal starts in 1.5 ms, the PLL locks in 0.2 ms, the
// rest is a few thousand instructions. Generous.
constexpr Ticks kBootLimit = milliseconds(50);
// The edge comes once both capture channels run: the second start follows the first within a
// few hundred instructions.
constexpr Ticks kEdgeDelay = microseconds(200);
// Three lines of "Result: <count>\r\n", at most 15 chars x 10 bits x 8.68 us = 1.3 ms each.
constexpr std::size_t kLines = 3;
constexpr Ticks kLinesLimit = milliseconds(10);
constexpr unsigned kTim2Irq = 28;

TEST(FirmwareLockstep, StartUpAndReportLinesRunAlikeOnTheCoreAndOnUnicorn) {
  BoardOptions options;
  options.fastForwardIdleLoops = false;
  Board board(VARNOCK_ELF, options);
  BoardLockstep lockstep(board);

  const RunResult started = board.runToAddress(board.addressOf("HAL_TIM_IC_Start_IT"), kBootLimit);
  ASSERT_FALSE(lockstep.failure()) << *lockstep.failure();
  ASSERT_EQ(started.reason, StopReason::AddressReached) << board.where().describe();

  board.chip().pa0().risingEdgeAt(board.now() + kEdgeDelay);
  const RunResult reported = board.runUntilLines(kLines, kLinesLimit);
  ASSERT_FALSE(lockstep.failure()) << *lockstep.failure();
  EXPECT_EQ(reported.reason, StopReason::LinesReceived) << board.where().describe();

  // The comparison covered the firmware's own code, the peripherals' registers through the
  // replayed accesses, and the instructions before interrupt entries (SysTick's, the capture's)
  // and returns.
  EXPECT_GT(lockstep.instructionsCompared(), 100'000u);
  EXPECT_GT(lockstep.busAccessesReplayed(), 1'000u);
  EXPECT_GE(board.exceptionsTaken(exception::irq(kTim2Irq)), 1u);
  EXPECT_GE(lockstep.entriesChecked(), 2u);
  EXPECT_GE(lockstep.returnsChecked(), 2u);
  RecordProperty("instructionsCompared", std::to_string(lockstep.instructionsCompared()));
  RecordProperty("busAccessesReplayed", std::to_string(lockstep.busAccessesReplayed()));
}

// The same with nothing observing the core: it runs as in a default run (chains, fused runs,
// loops as host code, interrupts that stop multiple loads and stores part-way) in runs of random
// length, each one ending where the board stops for an event or at an exception entry or return,
// with the reference stepped to the board's instruction count and compared there.
TEST(FirmwareLockstep, StartUpAndReportLinesRunAlikeInRunsOfRandomLength) {
  BoardOptions options;
  options.fastForwardIdleLoops = false;
  Board board(VARNOCK_ELF, options);
  BoardLockstep lockstep(board, BoardLockstep::Following::AtRunStops);

  const std::uint32_t armed = board.addressOf("HAL_TIM_IC_Start_IT");
  const std::function<bool()> started = [&] { return board.where().pc == armed; };
  lockstep.runInSlices(started, kBootLimit, 0x5EED'0001);
  ASSERT_FALSE(lockstep.failure()) << *lockstep.failure();

  board.chip().pa0().risingEdgeAt(board.now() + kEdgeDelay);
  const std::function<bool()> reported = [&] { return board.chip().pa9Decoder().lineCount() >= kLines; };
  const RunResult r = lockstep.runInSlices(reported, kLinesLimit, 0x5EED'0002);
  ASSERT_FALSE(lockstep.failure()) << *lockstep.failure();
  EXPECT_EQ(r.reason, StopReason::Condition) << board.where().describe();

  EXPECT_GT(lockstep.instructionsCompared(), 1'000u) << "runs compared";
  EXPECT_GT(lockstep.busAccessesReplayed(), 1'000u);
  EXPECT_GE(board.exceptionsTaken(exception::irq(kTim2Irq)), 1u);
  EXPECT_GE(lockstep.entriesChecked(), 2u);
  EXPECT_GE(lockstep.returnsChecked(), 2u);
  RecordProperty("runsCompared", std::to_string(lockstep.instructionsCompared()));
}

}  // namespace
}  // namespace varnock::sim::lockstep
