// The core's clock seen from outside the board: a count-down loop of the Cortex-M3's cycle costs
// (SUBS 1, a taken BNE 1 + P = 2) lasts what those costs say at 8 MHz, and a BKPT with no debugger
// is recorded at the time it was reached.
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

}  // namespace
}  // namespace varnock::sim
