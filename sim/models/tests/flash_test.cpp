#include "models/flash.h"

#include <gtest/gtest.h>

#include "model_fixture.h"

namespace varnock::sim {
namespace {

using testing::ModelBench;

constexpr std::uint32_t PRFTBE = 1u << 4, PRFTBS = 1u << 5;

ClockTree treeAt(std::uint64_t sysclkMhz, std::uint64_t pclk1Mhz) {
  ClockTree t;
  t.sysclk = t.hclk = t.pclk2 = t.timer1 = periodOf(sysclkMhz * 1'000'000);
  t.pclk1 = periodOf(pclk1Mhz * 1'000'000);
  return t;
}

class FlashTest : public ::testing::Test {
 protected:
  ModelBench bench;
  FlashInterface flash{bench.violations, bench.clocks};
};

TEST_F(FlashTest, AcrResetsWithThePrefetchBufferOnAndStatusFollowsEnable) {
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4), PRFTBE | PRFTBS);
  flash.write(FlashInterface::kAcr, 0x2, 4);
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4), 0x2u);
  flash.write(FlashInterface::kAcr, 0x2 | PRFTBE, 4);
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4), 0x2u | PRFTBE | PRFTBS);
  flash.write(FlashInterface::kAcr, 0x3F, 4);
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4) & PRFTBS, PRFTBS) << "PRFTBS is read-only";
  EXPECT_EQ(flash.read(FlashInterface::kCr, 4), 0x80u) << "LOCK";
}

TEST_F(FlashTest, SysclkAboveWhatTheLatencyAllowsIsRecorded) {
  struct Case {
    std::uint64_t mhz;
    unsigned latency;
    bool violation;
  };
  const Case cases[] = {
      {8, 0, false},  {24, 0, false}, {32, 0, true}, {32, 1, false}, {48, 1, false},
      {56, 1, true},  {56, 2, false}, {72, 2, false}, {72, 1, true}, {72, 0, true},
  };
  for (const auto& c : cases) {
    bench.clocks.publish(ClockTree{});
    flash.write(FlashInterface::kAcr, c.latency | PRFTBE, 4);
    bench.violations.clear();
    bench.clocks.publish(treeAt(c.mhz, std::min<std::uint64_t>(c.mhz, 36)));
    EXPECT_EQ(bench.violated("wait states"), c.violation) << c.mhz << " MHz, latency " << c.latency;
  }
}

TEST_F(FlashTest, LoweringTheLatencyUnderAFastClockIsRecordedAtTheWrite) {
  flash.write(FlashInterface::kAcr, 2 | PRFTBE, 4);
  bench.clocks.publish(treeAt(72, 36));
  EXPECT_TRUE(bench.violations.empty());
  flash.write(FlashInterface::kAcr, 1 | PRFTBE, 4);
  EXPECT_TRUE(bench.violated("SYSCLK 72 MHz needs 2 wait states, ACR LATENCY is 1"));
}

TEST_F(FlashTest, Pclk1Above36MHzIsRecorded) {
  flash.write(FlashInterface::kAcr, 2 | PRFTBE, 4);
  bench.clocks.publish(treeAt(72, 72));
  EXPECT_TRUE(bench.violated("PCLK1 72 MHz exceeds the 36 MHz"));
}

TEST_F(FlashTest, ProgrammingIsNotModelled) {
  flash.write(FlashInterface::kKeyr, 0x45670123, 4);
  EXPECT_TRUE(bench.violated("flash programming"));
}

}  // namespace
}  // namespace varnock::sim
