// The NVIC and SCB registers as the firmware sees them through the system control space.
#include "core/system_control_space.h"

#include <gtest/gtest.h>

namespace varnock::sim {
namespace {

// Offsets in the system control space (0xE000E000).
constexpr std::uint32_t kIser0 = 0x100, kIcer0 = 0x180, kIspr0 = 0x200, kIcpr0 = 0x280, kIabr0 = 0x300,
                        kIpr = 0x400, kStir = 0xF00, kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C,
                        kCcr = 0xD14, kShpr2 = 0xD1C, kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C,
                        kIctr = 0x004;
constexpr std::uint32_t kPendSvSet = 1u << 28, kPendSvClr = 1u << 27, kPendStSet = 1u << 26, kPendStClr = 1u << 25,
                        kNmiPendSet = 1u << 31, kIsrPending = 1u << 22;

class SystemControlSpaceTest : public ::testing::Test {
 protected:
  std::uint32_t read(std::uint32_t offset, unsigned size = 4) { return scs.read(offset, size); }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size = 4) { scs.write(offset, value, size); }
  bool pending(unsigned n) const { return exceptions.pending.bits[n]; }
  static unsigned vectPending(std::uint32_t icsr) { return (icsr >> 12) & 0x3FF; }

  Scheduler scheduler;
  Clocks clocks;
  Violations violations;
  ExceptionModel exceptions;
  Nvic nvic{exceptions};
  Scb scb{exceptions, violations};
  SysTick sysTick{scheduler, clocks, exceptions};
  SystemControlSpace scs{nvic, scb, sysTick, violations};
};

TEST_F(SystemControlSpaceTest, IdentifiesACortexM3R1p1WithFrameAlignmentOffAtReset) {
  EXPECT_EQ(read(kCpuid), 0x411F'C231u);
  EXPECT_EQ(read(kCcr), 0u) << "r1p1 resets STKALIGN to 0";
  EXPECT_EQ(read(kIctr), 1u) << "64 interrupt lines";
  EXPECT_EQ(read(kVtor), 0u);
  EXPECT_EQ(read(kAircr), 0xFA05'0000u);
  EXPECT_TRUE(violations.empty());
}

TEST_F(SystemControlSpaceTest, AircrTakesAWriteOnlyWithItsKey) {
  write(kAircr, 0x0000'0300);
  EXPECT_EQ(read(kAircr), 0xFA05'0000u) << "no key: ignored";
  write(kAircr, 0xFA05'0300);
  EXPECT_EQ(read(kAircr), 0xFA05'0000u) << "the read value is not the key";
  write(kAircr, 0x05FA'0300);
  EXPECT_EQ(read(kAircr), 0xFA05'0300u);
  EXPECT_EQ(exceptions.config.priorityGroup, 3u);
  write(kAircr + 2, 0x05FA, 2);
  EXPECT_EQ(exceptions.config.priorityGroup, 3u) << "a half-word write cannot carry the key and PRIGROUP";
}

TEST_F(SystemControlSpaceTest, InterruptEnablesSetAndClearByWritingOnes) {
  write(kIser0, 1u << 28);
  write(kIser0 + 4, 1u << 5);  // IRQ 37
  EXPECT_EQ(read(kIser0), 1u << 28);
  EXPECT_EQ(read(kIcer0 + 4), 1u << 5) << "ICER reads the enables too";
  write(kIser0, 0);
  EXPECT_EQ(read(kIser0), 1u << 28) << "writing zeros changes nothing";
  write(kIcer0, 1u << 28);
  EXPECT_EQ(read(kIser0), 0u);
  EXPECT_TRUE(exceptions.config.irqEnabled[37]);
}

TEST_F(SystemControlSpaceTest, PendingSetsAndClearsAndStirPendsByNumber) {
  write(kIspr0, 1u << 3);
  EXPECT_TRUE(pending(exception::irq(3)));
  EXPECT_EQ(read(kIcpr0), 1u << 3);
  write(kIcpr0, 1u << 3);
  EXPECT_FALSE(pending(exception::irq(3)));
  write(kStir, 37);
  EXPECT_TRUE(pending(exception::irq(37)));
  EXPECT_EQ(read(kIspr0 + 4), 1u << 5);
}

TEST_F(SystemControlSpaceTest, ClearingThePendingStateOfAnAssertedLineDoesNotHold) {
  exceptions.setIrqLine(28, true);
  write(kIcpr0, 1u << 28);
  EXPECT_TRUE(pending(exception::irq(28))) << "the line is level-sensitive";
  exceptions.setIrqLine(28, false);
  write(kIcpr0, 1u << 28);
  EXPECT_FALSE(pending(exception::irq(28)));
}

TEST_F(SystemControlSpaceTest, PriorityBytesKeepOnlyTheirTopFourBits) {
  write(kIpr + 28, 0xFF, 1);
  EXPECT_EQ(read(kIpr + 28, 1), 0xF0u);
  write(kIpr + 36, 0x5A4B'3C2D);  // IRQs 36-39 at once
  EXPECT_EQ(read(kIpr + 36), 0x5040'3020u);
  EXPECT_EQ(exceptions.config.priority[exception::irq(37)], 0x30u);
}

TEST_F(SystemControlSpaceTest, SystemPriorityBytesExistOnlyForConfigurableExceptions) {
  write(kShpr3, 0xF0E0'D0C0);  // DebugMonitor, reserved 13, PendSV, SysTick
  EXPECT_EQ(read(kShpr3), 0xF0E0'00C0u);
  write(kShpr3 + 3, 0x80, 1);
  EXPECT_EQ(exceptions.config.priority[exception::kSysTick], 0x80u);
  write(kShpr2, 0xFFFF'FFFF);
  EXPECT_EQ(read(kShpr2), 0xF000'0000u) << "only SVCall (11) in SHPR2";
}

TEST_F(SystemControlSpaceTest, IcsrPendsAndClearsPendSvSysTickAndNmi) {
  write(kIcsr, kPendSvSet | kPendStSet);
  EXPECT_TRUE(pending(exception::kPendSv));
  EXPECT_TRUE(pending(exception::kSysTick));
  EXPECT_EQ(read(kIcsr) & (kPendSvSet | kPendStSet), kPendSvSet | kPendStSet);
  write(kIcsr, kPendSvClr | kPendStClr);
  EXPECT_FALSE(pending(exception::kPendSv));
  EXPECT_FALSE(pending(exception::kSysTick));
  write(kIcsr, kNmiPendSet);
  EXPECT_TRUE(pending(exception::kNmi));
}

TEST_F(SystemControlSpaceTest, IcsrShowsTheHighestPriorityPendingEnabledException) {
  exceptions.setPending(exception::irq(4));
  EXPECT_EQ(vectPending(read(kIcsr)), 0u) << "a disabled interrupt is not a candidate";
  EXPECT_TRUE(read(kIcsr) & kIsrPending) << "but it is pending";
  write(kIser0, 1u << 4 | 1u << 9);
  write(kIpr + 4, 0x40, 1);
  write(kIpr + 9, 0x20, 1);
  exceptions.setPending(exception::irq(9));
  EXPECT_EQ(vectPending(read(kIcsr)), exception::irq(9));
  write(kIcsr, kPendStSet);  // SysTick at priority 0 wins over both
  EXPECT_EQ(vectPending(read(kIcsr)), exception::kSysTick);
}

TEST_F(SystemControlSpaceTest, ShcsrEnablesTheConfigurableFaults) {
  write(kShcsr, 0x0007'0000);
  EXPECT_TRUE(exceptions.config.memManageEnabled);
  EXPECT_TRUE(exceptions.config.busFaultEnabled);
  EXPECT_TRUE(exceptions.config.usageFaultEnabled);
  EXPECT_EQ(read(kShcsr), 0x0007'0000u);
}

TEST_F(SystemControlSpaceTest, FaultStatusBitsClearByWritingOnes) {
  exceptions.faults.cfsr = 0x0001'8200;  // UNDEFINSTR, BFARVALID, PRECISERR
  exceptions.faults.hfsr = 0x4000'0000;
  write(kCfsr + 1, 0x02, 1);  // BFSR byte: PRECISERR
  EXPECT_EQ(read(kCfsr), 0x0001'8000u);
  write(kHfsr, 0x4000'0000);
  EXPECT_EQ(read(kHfsr), 0u);
}

TEST_F(SystemControlSpaceTest, FrameAlignmentFollowsCcrStkAlign) {
  write(kCcr, 1u << 9);
  EXPECT_TRUE(exceptions.config.stackAlign8);
  EXPECT_EQ(read(kCcr), 1u << 9);
}

TEST_F(SystemControlSpaceTest, ActiveBitsAreReadOnly) {
  exceptions.active.bits.set(exception::irq(2));
  EXPECT_EQ(read(kIabr0), 1u << 2);
  write(kIabr0, 0);
  EXPECT_EQ(read(kIabr0), 1u << 2);
}

TEST_F(SystemControlSpaceTest, RegistersTheBoardDoesNotModelAreViolations) {
  for (std::uint32_t offset : {0xD40u, 0xD88u, 0xD90u, 0xDF0u, 0x000u, 0x020u}) {
    violations.clear();
    EXPECT_EQ(read(offset), 0u);
    write(offset, 1);
    EXPECT_EQ(violations.log().size(), 2u) << std::hex << offset;
  }
}

TEST_F(SystemControlSpaceTest, SysTickRegistersSitAtOffset0x10) {
  write(0x014, 0x0123'4567);
  EXPECT_EQ(read(0x014), 0x0023'4567u) << "24-bit RELOAD";
  EXPECT_EQ(read(0x01C), 9000u);
}

}  // namespace
}  // namespace varnock::sim
