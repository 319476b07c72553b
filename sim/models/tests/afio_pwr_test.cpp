#include <gtest/gtest.h>

#include "model_fixture.h"
#include "models/afio.h"
#include "models/pwr.h"

namespace varnock::sim {
namespace {

using testing::ModelBench;

TEST(Afio, SwjConfigIsWriteOnlyAndSelectsTheDebugPort) {
  ModelBench bench;
  Afio afio{bench.violations};
  EXPECT_EQ(afio.debugPort(), Afio::DebugPort::FullSwj);
  // What the firmware does: read MAPR, clear SWJ_CFG, set "JTAG-DP off, SW-DP on", write back.
  afio.write(Afio::kMapr, (afio.read(Afio::kMapr, 4) & ~0x0700'0000u) | 0x0200'0000u, 4);
  EXPECT_EQ(afio.debugPort(), Afio::DebugPort::SwdOnly);
  EXPECT_EQ(afio.read(Afio::kMapr, 4), 0u) << "SWJ_CFG reads 0";
  EXPECT_TRUE(bench.violations.empty());
  afio.write(Afio::kMapr, 0x0700'0000u, 4);
  EXPECT_TRUE(bench.violated("reserved SWJ_CFG"));
}

TEST(Afio, RemapsAreRecordedAndEventControlIsPlain) {
  ModelBench bench;
  Afio afio{bench.violations};
  afio.write(Afio::kMapr, 1u << 2, 4);  // USART1_REMAP
  EXPECT_TRUE(bench.violated("pin remap"));
  afio.write(Afio::kExticr1 + 4, 0x0003, 4);
  EXPECT_EQ(afio.read(Afio::kExticr1 + 4, 4), 0x3u);
}

TEST(Pwr, HoldsWhatIsWrittenAndRecordsLowPowerRequests) {
  ModelBench bench;
  Pwr pwr{bench.violations};
  EXPECT_EQ(pwr.read(Pwr::kCr, 4), 0u);
  EXPECT_EQ(pwr.read(Pwr::kCsr, 4), 0u);
  pwr.write(Pwr::kCr, 1u << 8 | 1u << 2, 4);  // DBP, CWUF
  EXPECT_EQ(pwr.read(Pwr::kCr, 4), 1u << 8) << "CWUF is write-only";
  EXPECT_TRUE(bench.violations.empty());
  pwr.write(Pwr::kCr, 1u << 1, 4);
  EXPECT_TRUE(bench.violated("standby"));
}

}  // namespace
}  // namespace varnock::sim
