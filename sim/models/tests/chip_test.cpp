#include "models/chip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "model_fixture.h"

namespace varnock::sim {
namespace {

using testing::ModelBench;

constexpr std::uint32_t kRcc = 0x4002'1000, kFlash = 0x4002'2000, kGpioa = 0x4001'0800, kTim2 = 0x4000'0000,
                        kUsart1 = 0x4001'3800;
constexpr std::uint32_t kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x04, kRccApb2Enr = kRcc + 0x18,
                        kRccApb1Enr = kRcc + 0x1C;

// The chip on a bus without a core: accesses go through the blocks it maps, at the present time.
class ChipTest : public ::testing::Test {
 protected:
  ChipTest() : blocks(chip.blocks()) {}

  MappedBlock* blockAt(std::uint32_t address) {
    for (auto& b : blocks)
      if (address >= b.base && address < b.base + b.size) return &b;
    return nullptr;
  }
  bool clocked(std::uint32_t address) {
    MappedBlock* b = blockAt(address);
    return b && (!b->clockEnabled || b->clockEnabled());
  }
  std::uint32_t read(std::uint32_t address) {
    MappedBlock* b = blockAt(address);
    EXPECT_TRUE(clocked(address)) << std::hex << address;
    return b->device->read(address - b->base, 4);
  }
  void write(std::uint32_t address, std::uint32_t value) {
    MappedBlock* b = blockAt(address);
    EXPECT_TRUE(clocked(address)) << std::hex << address;
    b->device->write(address - b->base, value, 4);
  }
  // Polls until (read(address) & mask) == mask, for at most `limit` of simulated time.
  bool waitFor(std::uint32_t address, std::uint32_t mask, Ticks limit) {
    const Ticks end = bench.now() + limit;
    while ((read(address) & mask) != mask) {
      if (bench.now() >= end) return false;
      bench.runFor(microseconds(1));
    }
    return true;
  }
  // What the firmware's clock set-up does: two wait states, then the switch below.
  void runAt72MHz() {
    write(kFlash, 0x12);
    switchToPllAt72MHz();
  }
  // HSE, PLL x9, APB1 /2, switch, with the flash latency left as it is.
  void switchToPllAt72MHz() {
    write(kRccCr, read(kRccCr) | (1u << 16));
    ASSERT_TRUE(waitFor(kRccCr, 1u << 17, milliseconds(10)));
    write(kRccCfgr, (1u << 16) | (7u << 18));
    write(kRccCr, read(kRccCr) | (1u << 24));
    ASSERT_TRUE(waitFor(kRccCr, 1u << 25, milliseconds(1)));
    write(kRccCfgr, (1u << 16) | (7u << 18) | (4u << 8) | 2u);
    ASSERT_EQ(read(kRccCfgr) & 0xC, 0x8u);
  }

  ModelBench bench;
  std::vector<unsigned> requestedLines;
  std::map<unsigned, bool> irq;
  ChipPeripherals chip{bench.scheduler, bench.violations, [this](unsigned n) {
                         requestedLines.push_back(n);
                         return IrqLine([this, n](bool level) { irq[n] = level; });
                       }};
  std::vector<MappedBlock> blocks;
};

TEST_F(ChipTest, MapsEachBlockBehindItsClockGate) {
  struct Case {
    const char* name;
    std::uint32_t base;
    std::uint32_t enableRegister, enableBit;  // 0: always clocked
  };
  const Case cases[] = {
      {"RCC", kRcc, 0, 0},
      {"FLASH", kFlash, 0, 0},
      {"GPIOA", kGpioa, kRccApb2Enr, 1u << 2},
      {"GPIOD", 0x4001'1400, kRccApb2Enr, 1u << 5},
      {"AFIO", 0x4001'0000, kRccApb2Enr, 1u << 0},
      {"USART1", kUsart1, kRccApb2Enr, 1u << 14},
      {"TIM2", kTim2, kRccApb1Enr, 1u << 0},
      {"PWR", 0x4000'7000, kRccApb1Enr, 1u << 28},
      {"TIM3", 0x4000'0400, kRccApb1Enr, 1u << 1},
      {"TIM1", 0x4001'2C00, kRccApb2Enr, 1u << 11},
      {"SPI1", 0x4001'3000, kRccApb2Enr, 1u << 12},
      {"CRC", 0x4002'3000, kRcc + 0x14, 1u << 6},
      {"EXTI", 0x4001'0400, 0, 0},
      {"DBGMCU", 0xE004'2000, 0, 0},
  };
  for (const auto& c : cases) {
    MappedBlock* b = blockAt(c.base);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(b->name, c.name);
    EXPECT_EQ(b->base, c.base);
    EXPECT_EQ(b->size, 0x400u) << c.name;
    if (c.enableRegister == 0) {
      EXPECT_FALSE(b->clockEnabled) << c.name;
      continue;
    }
    EXPECT_FALSE(clocked(c.base)) << c.name << " is off at reset";
    write(c.enableRegister, read(c.enableRegister) | c.enableBit);
    EXPECT_TRUE(clocked(c.base)) << c.name;
  }
  const std::vector<unsigned> lines = {4, 28, 37};
  EXPECT_EQ(requestedLines, lines);
}

TEST_F(ChipTest, EveryBlockOfTheC6IsMappedOnceAndTheFamilysOtherBlocksStayHoles) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (const auto& b : blocks) spans.emplace_back(b.base, b.base + b.size);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << std::hex << spans[i].first;
  for (const char* name : {"TIM3", "RTC", "WWDG", "IWDG", "USART2", "I2C1", "USB", "bxCAN", "BKP", "EXTI", "GPIOB",
                           "GPIOC", "ADC1", "ADC2", "TIM1", "SPI1", "DMA1", "CRC", "system memory", "DBGMCU"})
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const MappedBlock& b) { return b.name == name; })) << name;
  // Medium- and high-density blocks: TIM4, SPI2, USART3, I2C2, GPIOE, DMA2.
  for (std::uint32_t hole : {0x4000'0800u, 0x4000'3800u, 0x4000'4800u, 0x4000'5800u, 0x4001'1800u, 0x4002'0400u})
    EXPECT_EQ(blockAt(hole), nullptr) << std::hex << hole;
}

TEST_F(ChipTest, UnmodelledBlocksReadTheirResetValuesAndRecordEveryWrite) {
  struct Case {
    std::uint32_t address, value;
  };
  const Case cases[] = {
      {0x4000'0400, 0},            // TIM3 CR1
      {0x4001'0C04, 0x4444'4444},  // GPIOB CRH
      {0x4000'4400, 0x00C0},       // USART2 SR
      {0x4001'3008, 0x0002},       // SPI1 SR
      {0x4002'3000, 0xFFFF'FFFF},  // CRC DR
      {0x4000'6404, 0x0C02},       // bxCAN MSR
      {0x4000'2C00, 0x7F},         // WWDG CR
  };
  write(kRccApb1Enr, ~0u);
  write(kRccApb2Enr, ~0u);
  write(kRcc + 0x14, ~0u);
  for (const Case& c : cases) EXPECT_EQ(read(c.address), c.value) << std::hex << c.address;
  EXPECT_TRUE(bench.violations.empty());
  write(0x4000'0400, 1);  // TIM3 CEN
  EXPECT_TRUE(bench.violated("TIM3: write of 0x00000001 at offset 0x000 (not modelled)"));
  EXPECT_EQ(read(0x4000'0400), 0u);
}

TEST_F(ChipTest, SystemMemoryAndDbgmcuIdentifyALowDensityPartWith32KiBAndItsOptionBytes) {
  MappedBlock* system = blockAt(0x1FFF'F7E0);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->device->read(0x7E0, 2), 0x0020u) << "F_SIZE: 32 KiB";
  EXPECT_EQ(system->device->read(0x7E8, 4), SystemMemory::kUniqueId[0]);
  EXPECT_EQ(system->device->read(0x7F0, 2), SystemMemory::kUniqueId[2] & 0xFFFF);
  EXPECT_EQ(system->device->read(0x800, 2), 0x5AA5u) << "RDP: read protection off";
  EXPECT_EQ(system->device->read(0x808, 4), 0x00FF'00FFu) << "WRP0, WRP1: nothing protected";
  EXPECT_EQ(read(0xE004'2000), 0x1000'0412u) << "DBGMCU_IDCODE: low-density, revision A";
  write(0xE004'2004, 0x307);
  EXPECT_EQ(read(0xE004'2004), 0x307u);
  chip.reset();
  EXPECT_EQ(read(0xE004'2004), 0x307u) << "DBGMCU_CR is kept over a system reset";
  EXPECT_TRUE(bench.violations.empty());
  system->device->read(0x100, 4);
  EXPECT_TRUE(bench.violated("boot loader ROM"));
}

TEST_F(ChipTest, ClockSetUpReaches72MHzWithinTheFlashAndBusLimits) {
  runAt72MHz();
  EXPECT_EQ(chip.clocks().tree().hclk, periodOf(72'000'000));
  EXPECT_EQ(chip.clocks().tree().pclk1, periodOf(36'000'000));
  EXPECT_TRUE(bench.violations.empty()) << bench.violations.log().front().what;
}

TEST_F(ChipTest, SwitchingBeforeRaisingTheLatencyIsRecorded) {
  switchToPllAt72MHz();
  EXPECT_TRUE(bench.violated("needs 2 wait states"));
}

TEST_F(ChipTest, RisingEdgeOnPa0IsCapturedByTim2AndRequestsIrq28) {
  runAt72MHz();
  write(kRccApb1Enr, 1u << 0);
  write(kRccApb2Enr, 1u << 2);
  write(kTim2 + 0x28, 359);      // PSC: 5 us per count
  write(kTim2 + 0x14, 1);        // UG
  write(kTim2 + 0x18, 0x0201);   // CC1 on TI1, CC2 on TI1
  write(kTim2 + 0x20, 0x0031);   // CC1E, CC2E, CC2P
  write(kTim2 + 0x0C, 0x0006);   // CC1IE, CC2IE
  write(kTim2 + 0x00, 1);        // CEN
  const Ticks t0 = bench.now();
  chip.pa0().risingEdgeAt(t0 + microseconds(5 * 1234 + 2));
  bench.runUntil(t0 + milliseconds(7));
  EXPECT_TRUE(irq[28]);
  EXPECT_EQ(read(kTim2 + 0x34), 1234u);
  EXPECT_FALSE(irq[28]);
}

TEST_F(ChipTest, Usart1TransmitsOnPa9ToTheDecoder) {
  runAt72MHz();
  write(kRccApb2Enr, (1u << 14) | (1u << 2));
  write(kGpioa + 0x04, 0x4444'44B4);  // PA9 alternate push-pull, PA10 floating input
  write(kUsart1 + 0x08, 0x271);
  write(kUsart1 + 0x0C, 0x200C);
  const Ticks enabled = bench.now();
  const std::string line = "Result: 42\r\n";
  for (char c : line) {
    ASSERT_TRUE(waitFor(kUsart1, 1u << 7, milliseconds(1)));
    write(kUsart1 + 0x04, static_cast<unsigned char>(c));
  }
  ASSERT_TRUE(waitFor(kUsart1, 1u << 6, milliseconds(2)));
  ASSERT_EQ(chip.pa9Decoder().lines().size(), 1u);
  const DecodedLine& decoded = chip.pa9Decoder().lines()[0];
  EXPECT_EQ(decoded.text, line);
  EXPECT_EQ(decoded.start, enabled + 10 * periodOf(115200)) << "after the idle frame that enabling sends";
  EXPECT_EQ(decoded.end - decoded.start, 12 * 10 * periodOf(115200));  // 12 chars x 10 bits x 8.68 us
  EXPECT_FALSE(irq[37]) << "no USART interrupt source enabled";
}

TEST_F(ChipTest, TransmitterDoesNotReachPa9UntilThePinIsInAlternateMode) {
  runAt72MHz();
  write(kRccApb2Enr, (1u << 14) | (1u << 2));
  write(kUsart1 + 0x08, 0x271);
  write(kUsart1 + 0x0C, 0x200C);
  bench.runFor(microseconds(200));
  write(kUsart1 + 0x04, 'x');
  bench.runFor(milliseconds(1));
  EXPECT_TRUE(chip.pa9Decoder().bytes().empty());
  EXPECT_EQ(chip.gpioa().level(9), Level::Floating);
}

TEST_F(ChipTest, BytesIntoPa10ReachTheReceiver) {
  runAt72MHz();
  write(kRccApb2Enr, (1u << 14) | (1u << 2));
  write(kUsart1 + 0x08, 0x271);
  write(kUsart1 + 0x0C, 0x200C);
  const Ticks t0 = bench.now() + microseconds(10);
  chip.pa10().send(t0, "ab");
  bench.runUntil(t0 + 10 * periodOf(115200) - 1);
  EXPECT_EQ(read(kUsart1) & (1u << 5), 0u);
  bench.runUntil(t0 + 20 * periodOf(115200));
  EXPECT_EQ(read(kUsart1) & ((1u << 5) | (1u << 3)), (1u << 5) | (1u << 3)) << "RXNE, then ORE for 'b'";
  EXPECT_EQ(read(kUsart1 + 0x04), static_cast<std::uint32_t>('a'));
}

TEST_F(ChipTest, ResetRestoresRegistersAndTheHsiClock) {
  runAt72MHz();
  write(kRccApb2Enr, 1u << 2);
  write(kGpioa + 0x00, 0x4424'4444);
  chip.reset();
  EXPECT_EQ(chip.clocks().tree(), ClockTree{});
  EXPECT_EQ(read(kRccCfgr), 0u);
  EXPECT_FALSE(clocked(kGpioa));
  write(kRccApb2Enr, 1u << 2);
  EXPECT_EQ(read(kGpioa), 0x4444'4444u);
}

TEST_F(ChipTest, VcdDumpCoversPa0Pa5Pa9AndPa10) {
  std::ostringstream out;
  chip.startVcd(out);
  chip.pa0().risingEdgeAt(microseconds(3));
  bench.runUntil(microseconds(5));
  chip.stopVcd();
  const std::string text = out.str();
  for (const char* var : {"$var wire 1 ! PA0 $end", "$var wire 1 \" PA5 $end", "$var wire 1 # PA9 $end",
                          "$var wire 1 $ PA10 $end"})
    EXPECT_NE(text.find(var), std::string::npos) << var;
  EXPECT_NE(text.find("#3000\n1!"), std::string::npos) << text;
}

TEST_F(ChipTest, HistoryRecordsAPinFromTheFirstCallOn) {
  PinHistory& led = chip.history(chip.gpioa(), 5);
  EXPECT_EQ(&led, &chip.history(chip.gpioa(), 5));
  write(kRccApb2Enr, 1u << 2);
  bench.runFor(microseconds(1));
  write(kGpioa + 0x00, 0x4424'4444);
  write(kGpioa + 0x10, 1u << 5);
  EXPECT_EQ(led.risingEdges(), std::vector<Ticks>{microseconds(1)});
}

}  // namespace
}  // namespace varnock::sim
