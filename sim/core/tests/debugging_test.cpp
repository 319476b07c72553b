// What a debugger stub needs: breakpoints, single steps, watchpoints, halting, registers.
#include <gtest/gtest.h>

#include "core_test_board.h"

namespace varnock::sim {
namespace {

using testing::CoreTestBoard;

class DebuggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.boot();
    idleLoop = board.machine.reg(Reg::PC);  // at a block of the idle loop
    board.machine.setReg(Reg::PC, board.addressOf("marked_sequence"));
  }
  std::uint32_t r0() { return board.machine.reg(Reg::R0); }
  CoreTestBoard board;
  std::uint32_t idleLoop = 0;
};

TEST_F(DebuggingTest, ABreakpointStopsBeforeItsInstructionAndResumingPassesOverIt) {
  board.machine.addBreakpoint(board.addressOf("mark_third"));
  const RunResult hit = board.machine.resume(milliseconds(1));
  EXPECT_EQ(hit.reason, StopReason::Breakpoint);
  EXPECT_EQ(hit.address, board.addressOf("mark_third"));
  EXPECT_EQ(r0(), 3u);
  EXPECT_EQ(board.machine.resume(milliseconds(1)).reason, StopReason::TimeLimit);
  EXPECT_EQ(r0(), 7u);
}

TEST_F(DebuggingTest, ABreakpointInALoopHitsOnEveryPass) {
  board.machine.setReg(Reg::PC, idleLoop);
  const std::uint32_t loop = idleLoop;
  board.machine.addBreakpoint(loop);
  const std::uint32_t counter = board.addressOf("idle_count");
  board.machine.resume(milliseconds(1));
  const std::uint32_t first = board.word(counter);
  for (unsigned pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(board.machine.resume(milliseconds(1)).reason, StopReason::Breakpoint);
    EXPECT_EQ(board.word(counter), first + pass);
  }
  board.machine.removeBreakpoint(loop);
  EXPECT_EQ(board.machine.resume(milliseconds(1)).reason, StopReason::TimeLimit);
}

TEST_F(DebuggingTest, StepExecutesOneInstructionInOneCycle) {
  const std::uint32_t start = board.addressOf("marked_sequence");
  const Ticks t = board.machine.now();
  EXPECT_EQ(board.machine.step().reason, StopReason::Stepped);
  EXPECT_EQ(board.machine.reg(Reg::PC), start + 2);
  EXPECT_EQ(r0(), 0u);
  board.machine.step();
  EXPECT_EQ(r0(), 1u);
  EXPECT_EQ(board.machine.now(), t + 2 * kOscillatorPeriod);
}

TEST_F(DebuggingTest, StepIgnoresABreakpointAtThePc) {
  board.machine.addBreakpoint(board.addressOf("marked_sequence"));
  board.machine.step();
  EXPECT_EQ(board.machine.reg(Reg::PC), board.addressOf("marked_sequence") + 2);
}

TEST_F(DebuggingTest, StepEntersAPendingExceptionInstead) {
  board.enableIrq(0, 0x00);
  board.setWord(testing::kIspr0, 1);
  board.machine.step();
  EXPECT_EQ(board.machine.reg(Reg::PC), board.addressOf("handler_entry"));
  EXPECT_EQ(board.machine.reg(Reg::XPSR) & 0x1FF, exception::irq(0));
}

TEST_F(DebuggingTest, WatchpointsStopAfterTheAccessAndTellItsKind) {
  board.machine.setReg(Reg::PC, idleLoop);
  const std::uint32_t counter = board.addressOf("idle_count");
  board.machine.addWatchpoint(counter, 4, WatchKind::Write);
  const std::uint32_t before = board.word(counter);
  const RunResult write = board.machine.resume(milliseconds(1));
  EXPECT_EQ(write.reason, StopReason::Watchpoint);
  EXPECT_EQ(write.address, counter);
  EXPECT_EQ(write.access, WatchKind::Write);
  EXPECT_EQ(board.word(counter), before + 1) << "the write has happened";
  board.machine.removeWatchpoint(counter, 4, WatchKind::Write);

  board.machine.addWatchpoint(counter, 4, WatchKind::Access);
  EXPECT_EQ(board.machine.resume(milliseconds(1)).access, WatchKind::Read) << "the loop reads before it writes";
  board.machine.removeWatchpoint(counter, 4, WatchKind::Access);
  EXPECT_EQ(board.machine.resume(milliseconds(1)).reason, StopReason::TimeLimit);
}

TEST_F(DebuggingTest, AHaltRequestStopsTheRunAtTheNextBlock) {
  board.machine.setReg(Reg::PC, idleLoop);
  const std::uint32_t counter = board.addressOf("idle_count");
  board.setWord(counter, 0);
  // Requested from inside the run, as another thread or a signal handler would.
  const std::function<bool()> haltAtTen = [&] {
    if (board.word(counter) == 10) board.machine.requestHalt();
    return false;
  };
  const RunResult stop = board.machine.runUntil(haltAtTen, seconds(1), true);
  EXPECT_EQ(stop.reason, StopReason::HaltRequested);
  EXPECT_EQ(board.word(counter), 11u) << "the block about to run when it was asked still runs";
  EXPECT_LT(stop.time, board.machine.now() + milliseconds(1));
}

TEST_F(DebuggingTest, TimeStandsStillWhileHalted) {
  const Ticks t = board.machine.now();
  board.setWord(board.addressOf("idle_count"), 5);
  board.machine.setReg(Reg::R5, 5);
  board.word(testing::kSysTickVal);
  EXPECT_EQ(board.machine.now(), t);
}

TEST_F(DebuggingTest, RegistersReadAndWrite) {
  board.machine.setReg(Reg::R7, 0x1234'5678);
  EXPECT_EQ(board.machine.reg(Reg::R7), 0x1234'5678u);
  board.machine.setReg(Reg::PC, board.addressOf("weighted_sum") | 1);
  EXPECT_EQ(board.machine.reg(Reg::PC), board.addressOf("weighted_sum")) << "the Thumb bit is not part of the PC";
  EXPECT_TRUE(board.machine.reg(Reg::XPSR) & (1u << 24)) << "always in Thumb state";
  board.machine.setReg(Reg::PRIMASK, 1);
  EXPECT_EQ(board.machine.reg(Reg::PRIMASK), 1u);
  EXPECT_EQ(board.machine.reg(Reg::MSP), board.machine.reg(Reg::SP));
}

}  // namespace
}  // namespace varnock::sim
