#include "core/systick.h"

#include <gtest/gtest.h>

namespace varnock::sim {
namespace {

constexpr std::uint32_t kEnable = SysTick::kCtrlEnable, kTickInt = SysTick::kCtrlTickInt,
                        kCoreClock = SysTick::kCtrlClkSource, kCountFlag = SysTick::kCtrlCountFlag;

class SysTickTest : public ::testing::Test {
 protected:
  // HSI 8 MHz at reset: one HCLK cycle is kOscillatorPeriod ticks.
  Ticks cycles(std::uint64_t n) const { return n * kOscillatorPeriod; }
  void at(Ticks t) { scheduler.advanceTo(t); }
  bool sysTickPending() const { return exceptions.pending.bits[exception::kSysTick]; }
  // Counting from HCLK with RELOAD = `reload`, started now with the counter cleared.
  void start(std::uint32_t reload, std::uint32_t ctrl) {
    sysTick.write(SysTick::kLoad, reload);
    sysTick.write(SysTick::kVal, 0);
    sysTick.write(SysTick::kCtrl, ctrl);
  }

  Scheduler scheduler;
  Clocks clocks;
  ExceptionModel exceptions;
  SysTick sysTick{scheduler, clocks, exceptions};
};

TEST_F(SysTickTest, ResetsStoppedWithTheCalibrationOfOneMillisecondAtNineMegahertz) {
  EXPECT_EQ(sysTick.peek(SysTick::kCtrl), 0u);
  EXPECT_EQ(sysTick.peek(SysTick::kLoad), 0u);
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u);
  EXPECT_EQ(sysTick.peek(SysTick::kCalib), 9000u);
  at(cycles(100));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u) << "a stopped counter does not count";
}

TEST_F(SysTickTest, CountsDownFromReloadAfterTheFirstClockAndWrapsEveryReloadPlusOneClocks) {
  start(999, kEnable | kCoreClock);
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u);
  at(cycles(1));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 999u) << "the first clock loads RELOAD";
  at(cycles(999));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 1u);
  EXPECT_FALSE(sysTick.peek(SysTick::kCtrl) & kCountFlag) << "one clock before the counter reaches 0";
  at(cycles(1000));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u);
  EXPECT_TRUE(sysTick.peek(SysTick::kCtrl) & kCountFlag);
  at(cycles(1001));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 999u);
  at(cycles(2000));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u) << "period RELOAD + 1";
}

TEST_F(SysTickTest, CountFlagClearsWhenCtrlIsReadAndWhenValIsWritten) {
  start(99, kEnable | kCoreClock);
  at(cycles(100));
  EXPECT_TRUE(sysTick.read(SysTick::kCtrl) & kCountFlag);
  EXPECT_FALSE(sysTick.read(SysTick::kCtrl) & kCountFlag) << "the read cleared it";
  at(cycles(200));
  EXPECT_TRUE(sysTick.peek(SysTick::kCtrl) & kCountFlag) << "the next wrap sets it again; peek leaves it";
  sysTick.write(SysTick::kVal, 1234);
  EXPECT_FALSE(sysTick.peek(SysTick::kCtrl) & kCountFlag);
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u) << "any write clears the counter";
}

TEST_F(SysTickTest, TickIntPendsTheExceptionAtEachWrapAndNotBefore) {
  start(999, kEnable | kTickInt | kCoreClock);
  at(cycles(1000) - 1);
  EXPECT_FALSE(sysTickPending());
  at(cycles(1000));
  EXPECT_TRUE(sysTickPending());
  exceptions.clearPending(exception::kSysTick);
  at(cycles(2000) - 1);
  EXPECT_FALSE(sysTickPending());
  at(cycles(2000));
  EXPECT_TRUE(sysTickPending());
}

TEST_F(SysTickTest, WithoutTickIntNothingIsScheduled) {
  start(999, kEnable | kCoreClock);
  EXPECT_EQ(scheduler.nextEventTime(), kNever);
  at(cycles(5000));
  EXPECT_FALSE(sysTickPending());
}

TEST_F(SysTickTest, ClockSourceZeroCountsAtAnEighthOfHclk) {
  start(99, kEnable | kTickInt);
  at(cycles(8 * 100) - 1);
  EXPECT_FALSE(sysTickPending());
  at(cycles(8 * 100));
  EXPECT_TRUE(sysTickPending());
}

TEST_F(SysTickTest, ANewHclkChangesTheRateFromThatMomentOn) {
  start(999, kEnable | kTickInt | kCoreClock);
  at(cycles(500));  // 500 counts left at 8 MHz
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 500u);
  ClockTree fast = clocks.tree();
  fast.hclk = periodOf(72'000'000);
  clocks.publish(fast);
  const Ticks wrap = cycles(500) + 500 * periodOf(72'000'000);
  EXPECT_EQ(scheduler.nextEventTime(), wrap);
  at(wrap);
  EXPECT_TRUE(sysTickPending());
}

TEST_F(SysTickTest, ANewReloadTakesEffectAtTheNextWrap) {
  start(999, kEnable | kCoreClock);
  at(cycles(100));
  sysTick.write(SysTick::kLoad, 9);
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 900u) << "the count in progress goes on";
  at(cycles(1001));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 9u);
}

TEST_F(SysTickTest, AReloadOfZeroStopsTheCounterAfterOneWrap) {
  sysTick.write(SysTick::kLoad, 10);
  sysTick.write(SysTick::kVal, 0);
  sysTick.write(SysTick::kCtrl, kEnable | kTickInt | kCoreClock);
  at(cycles(1));
  sysTick.write(SysTick::kLoad, 0);
  at(cycles(11));
  EXPECT_TRUE(sysTickPending());
  exceptions.clearPending(exception::kSysTick);
  EXPECT_EQ(scheduler.nextEventTime(), kNever);
  at(cycles(100));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u);
  EXPECT_FALSE(sysTickPending());
}

TEST_F(SysTickTest, DisablingFreezesTheCounterAndEnablingResumesFromIt) {
  start(999, kEnable | kCoreClock);
  at(cycles(300));
  sysTick.write(SysTick::kCtrl, kCoreClock);
  at(cycles(5000));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 700u);
  sysTick.write(SysTick::kCtrl, kEnable | kCoreClock);
  at(cycles(5000 + 700));
  EXPECT_EQ(sysTick.peek(SysTick::kVal), 0u);
}

}  // namespace
}  // namespace varnock::sim
