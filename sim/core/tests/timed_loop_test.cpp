// The core's clock seen from outside the board: a count-down loop of the Cortex-M3's cycle costs
// (SUBS 1, a taken BNE 1 + P = 2) lasts what those costs say at 8 MHz, a BKPT with no debugger
// is recorded at the time it was reached, and a change of the flash wait states counts from the
// next instruction.
#include <gtest/gtest.h>

#include "core/board.h"

namespace varnock::sim {
namespace {

// MOVW r0, #40000 (1 cycle), then 40000 rounds of SUBS (1) and BNE, taken (2) but for the last
// round (1): 120000 cycles at the reset clock, HSI 8 MHz, 15 ms. No flash wait state at 8 MHz.
constexpr std::uint64_t kRounds = 40'000;
constexpr std::uint64_t kLoopCycles = 1 + (kRounds - 1) * 3 + 2;
static_assert(kLoopCycles == 120'000);
constexpr Ticks kLoopTime = kLoopCycles * kOscillatorPeriod;

TEST(TimedLoop, LastsTheCyclesTheCortexM3TimingGivesIt) {
  Board board(VARNOCK_TIMED_LOOP_ELF);
  const RunResult stop = board.runToAddress(board.addressOf("count_down_done"), milliseconds(100));
  ASSERT_EQ(stop.reason, StopReason::AddressReached);
  EXPECT_EQ(board.cycles(), kLoopCycles);
  EXPECT_EQ(board.now(), kLoopTime);
  EXPECT_EQ(board.instructionsExecuted(), 2 * kRounds + 1);
}

TEST(TimedLoop, ABreakpointWithNoDebuggerIsRecordedAtTheTimeItWasReached) {
  Board board(VARNOCK_TIMED_LOOP_ELF);
  board.runFor(milliseconds(100));
  ASSERT_EQ(board.violations().log().size(), 1u);
  const auto& v = board.violations().log().front();
  EXPECT_EQ(v.what.rfind("BKPT at ", 0), 0u) << v.what;
  EXPECT_EQ(v.when, kLoopTime) << "the BKPT right after the loop, before it executes";
  EXPECT_EQ(board.where().state, CoreState::InFaultHandler);
}

TEST(TimedLoop, NewFlashWaitStatesCountFromTheInstructionAfterTheStore) {
  // Stepped, every instruction is a run of its own, which reads FLASH_ACR afresh: the reference
  // for one run through the whole program, which must not keep the old wait states any longer.
  Board run(VARNOCK_FLASH_WAIT_STATES_ELF);
  const std::uint32_t done = run.addressOf("loops_done");
  ASSERT_EQ(run.runToAddress(done, milliseconds(100)).reason, StopReason::AddressReached);

  Board stepped(VARNOCK_FLASH_WAIT_STATES_ELF);
  for (int i = 0; i < 40'000 && stepped.where().pc != done; ++i) stepped.step();
  ASSERT_EQ(stepped.where().pc, done);

  EXPECT_EQ(run.cycles(), stepped.cycles());
  EXPECT_EQ(run.now(), stepped.now());
  // A round is SUBS, ten NOPs and a taken BNE (1 + P): 13 cycles; the second loop also waits two
  // at each BNE for the line of its target.
  EXPECT_GE(run.cycles(), 999u * 13 + 999u * (13 + 2));
}

TEST(TimedLoop, SysTickEveryEightyCyclesWakesTheSleepingCoreOncePerPeriod) {
  // programs/systick_wakeups.S: seven instructions of set-up, then per period the handler's five
  // and the thread's WFI and branch. 10 ms at 8 MHz are 1000 periods of 80 cycles; the first
  // wrap comes 80 cycles after the set-up, so the last period may end just past the 10 ms.
  Board board(VARNOCK_SYSTICK_WAKEUPS_ELF);
  board.runFor(milliseconds(10));
  const std::uint64_t taken = board.exceptionsTaken(exception::kSysTick);
  EXPECT_GE(taken, 999u);
  EXPECT_LE(taken, 1000u);
  EXPECT_EQ(board.read32(board.addressOf("ticks")), taken);
  EXPECT_EQ(board.instructionsExecuted(), 7 + 1 + 7 * taken) << "the core slept between the interrupts";
  EXPECT_TRUE(board.violations().empty());
}

}  // namespace
}  // namespace varnock::sim
