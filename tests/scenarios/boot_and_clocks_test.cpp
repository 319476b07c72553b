// From reset to the running clock tree: the vector table's stack and entry, RAM as main finds it,
// SystemInit, the end state of the clock set-up, the tick rate before and after the switch, and
// the device limits kept throughout.
#include <gtest/gtest.h>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

constexpr std::uint32_t kEstack = 0x2000'2800;  // one past the last byte of the 10 KB RAM
constexpr std::uint32_t kRamStart = 0x2000'0000;

TEST(Boot, CoreStartsAtResetHandlerWithTheStackAtTheTopOfRam) {
  VarnockBoard b;
  EXPECT_EQ(b.address("_estack"), kEstack);
  EXPECT_EQ(b.board().initialSp(), kEstack);
  EXPECT_EQ(b.board().reg(Reg::SP), kEstack);
  EXPECT_EQ(b.board().reg(Reg::PC) & ~1u, b.address("Reset_Handler"));

  b.runToFunction("main");
  // The reset sequence sets no stack pointer of its own and leaves nothing on the stack.
  EXPECT_EQ(b.board().reg(Reg::SP), kEstack);
  EXPECT_EQ(b.board().reg(Reg::MSP), kEstack);
}

TEST(Boot, MainFindsBssZeroAndDataAtItsInitialValuesWhateverRamHeldBefore) {
  VarnockBoard b;
  const std::uint32_t sdata = b.address("_sdata"), edata = b.address("_edata"), sidata = b.address("_sidata");
  const std::uint32_t sbss = b.address("_sbss"), ebss = b.address("_ebss");
  ASSERT_LT(sdata, edata) << "the image has initialised data";
  ASSERT_LT(sbss, ebss) << "the image has zero-initialised data";

  // RAM at power-up holds anything: fill .data, .bss and two words past them with a pattern.
  constexpr std::uint32_t kPowerUpPattern = 0xA5A5'A5A5;
  for (std::uint32_t a = sdata; a < ebss + 8; a += 4) b.board().write32(a, kPowerUpPattern);

  b.runToFunction("main");
  for (std::uint32_t a = sdata; a < edata; a += 4)
    EXPECT_EQ(b.board().read32(a), b.board().read32(sidata + (a - sdata))) << std::hex << ".data word at " << a;
  for (std::uint32_t a = sbss; a < ebss; a += 4) EXPECT_EQ(b.board().read32(a), 0u) << std::hex << ".bss word at " << a;
  EXPECT_EQ(b.word("SystemCoreClock"), 16'000'000u);
  EXPECT_EQ(b.word("count"), 0u);
  EXPECT_EQ(b.word("period"), 0u);
  EXPECT_EQ(b.word("pulseWidth"), 0u);
  EXPECT_EQ(b.word("uwTick"), 0u);
  // The clearing stops at _ebss: heap and stack are left as they were.
  EXPECT_EQ(b.board().read32(ebss), kPowerUpPattern);
  EXPECT_EQ(b.board().read32(ebss + 4), kPowerUpPattern);
}

TEST(Boot, SystemInitChangesNeitherClocksNorVectorTableNorMemory) {
  VarnockBoard b;
  b.runToFunction("SystemInit");
  const std::vector<std::uint32_t> registers = {
      reg::kRccCr,     reg::kRccCfgr,      reg::kRcc + 0x08, reg::kRcc + 0x14, reg::kRccApb2enr,
      reg::kRccApb1enr, reg::kFlashAcr,    reg::kScbVtor,    reg::kScbAircr,   reg::kSysTickCtrl,
      reg::kSysTickLoad, reg::kNvicIser0,  reg::kNvicIser1};
  std::vector<std::uint32_t> before;
  for (const std::uint32_t r : registers) before.push_back(b.peek(r));
  const std::uint32_t sp = b.board().reg(Reg::SP);
  const auto ram = b.bytes(kRamStart, kEstack - kRamStart);
  const Ticks entered = b.now();

  b.runToReturn();

  for (std::size_t i = 0; i < registers.size(); ++i)
    EXPECT_EQ(b.peek(registers[i]), before[i]) << std::hex << "register " << registers[i];
  // Everything but the scratch space just below the stack pointer keeps its contents.
  constexpr std::uint32_t kScratch = 256;
  const auto after = b.bytes(kRamStart, kEstack - kRamStart);
  for (std::uint32_t a = kRamStart; a < kEstack; ++a) {
    if (a >= sp - kScratch && a < sp) continue;
    ASSERT_EQ(after[a - kRamStart], ram[a - kRamStart]) << std::hex << "RAM byte at " << a;
  }
  EXPECT_EQ(b.board().reg(Reg::SP), sp);
  EXPECT_EQ(b.chip().clocks().tree(), sim::ClockTree{}) << "still on the 8 MHz HSI";
  EXPECT_LT(b.now() - entered, microseconds(10)) << "returns at once";
}

TEST(Clocks, SetUpLeavesSeventyTwoMegahertzFromTheCrystalWithItsCoreSettings) {
  VarnockBoard b;
  b.runToFunction("SystemClock_Config");
  EXPECT_EQ(b.word("SystemCoreClock"), 16'000'000u) << "unchanged until the clock set-up";
  b.runToReturn(milliseconds(20));

  b.expectFields({
      {"RCC_CFGR SW = PLL", reg::kRccCfgr, 0x3u << 0, 0x2u << 0},
      {"RCC_CFGR SWS = PLL", reg::kRccCfgr, 0x3u << 2, 0x2u << 2},
      {"RCC_CFGR HPRE = /1", reg::kRccCfgr, 0xFu << 4, 0},
      {"RCC_CFGR PPRE1 = /2", reg::kRccCfgr, 0x7u << 8, 0x4u << 8},
      {"RCC_CFGR PPRE2 = /1", reg::kRccCfgr, 0x7u << 11, 0},
      {"RCC_CFGR PLLSRC = HSE", reg::kRccCfgr, 1u << 16, 1u << 16},
      {"RCC_CFGR PLLXTPRE = HSE/1", reg::kRccCfgr, 1u << 17, 0},
      {"RCC_CFGR PLLMUL = x9", reg::kRccCfgr, 0xFu << 18, 0x7u << 18},
      {"RCC_CR HSION still on", reg::kRccCr, 1u << 0, 1u << 0},
      {"RCC_CR HSIRDY", reg::kRccCr, 1u << 1, 1u << 1},
      {"RCC_CR HSEON", reg::kRccCr, 1u << 16, 1u << 16},
      {"RCC_CR HSERDY", reg::kRccCr, 1u << 17, 1u << 17},
      {"RCC_CR HSEBYP off (a crystal)", reg::kRccCr, 1u << 18, 0},
      {"RCC_CR CSSON off", reg::kRccCr, 1u << 19, 0},
      {"RCC_CR PLLON", reg::kRccCr, 1u << 24, 1u << 24},
      {"RCC_CR PLLRDY", reg::kRccCr, 1u << 25, 1u << 25},
      {"FLASH_ACR LATENCY = 2 wait states", reg::kFlashAcr, 0x7u, 2},
      {"FLASH_ACR PRFTBE", reg::kFlashAcr, 1u << 4, 1u << 4},
      {"SysTick LOAD = 72000 cycles - 1", reg::kSysTickLoad, 0x00FF'FFFFu, 71'999},
      {"SysTick CTRL = CLKSOURCE | TICKINT | ENABLE", reg::kSysTickCtrl, 0x7u, 0x7u},
      {"SysTick priority byte (SHPR3 31:24) = 15", reg::kScbShpr3, 0xFFu << 24, 0xF0u << 24},
      {"AIRCR PRIGROUP = 3 (4 bits of pre-emption)", reg::kScbAircr, 0x7u << 8, 0x3u << 8},
      {"RCC_APB2ENR AFIOEN", reg::kRccApb2enr, 1u << 0, 1u << 0},
      {"RCC_APB1ENR PWREN", reg::kRccApb1enr, 1u << 28, 1u << 28},
      {"AFIO_MAPR remaps at reset (USART1 on PA9/PA10, TIM2 CH1 on PA0)", reg::kAfioMapr, ~(0x7u << 24), 0},
  });
  // SWJ_CFG reads 0 on the chip; the debug port configuration written is the model's to tell.
  EXPECT_EQ(b.chip().afio().debugPort(), sim::Afio::DebugPort::SwdOnly) << "JTAG released, SWD kept";
  EXPECT_EQ(b.word("SystemCoreClock"), 72'000'000u);

  const sim::ClockTree& tree = b.chip().clocks().tree();
  EXPECT_EQ(tree.sysclk, sim::periodOf(72'000'000));
  EXPECT_EQ(tree.hclk, sim::periodOf(72'000'000));
  EXPECT_EQ(tree.pclk1, sim::periodOf(36'000'000));
  EXPECT_EQ(tree.pclk2, sim::periodOf(72'000'000));
  EXPECT_EQ(tree.timer1, sim::periodOf(72'000'000));
}

TEST(Clocks, ThousandTicksLastOneSecondOnceRunning) {
  VarnockBoard b;
  b.bootToLoop();
  b.alignToTick();
  const std::uint32_t start = b.word("uwTick");

  b.runFor(seconds(1) - kTickPeriod / 2);
  EXPECT_EQ(b.word("uwTick") - start, 999u);
  b.runFor(kTickPeriod);
  EXPECT_EQ(b.word("uwTick") - start, 1000u);
}

TEST(Clocks, ThousandTicksLastTwoSecondsBeforeTheSwitchToThePll) {
  // A clock switch that is never confirmed holds the firmware in the phase between HAL_Init and
  // the switch (its wait gives up only after 5000 ticks), on the HSI and the tick set up from the
  // reset value of SystemCoreClock: 16000 cycles at 8 MHz, 2 ms.
  BoardOptions options;
  options.faults.clockSwitchNeverConfirmed = true;
  VarnockBoard b(options);
  b.runToFunction("HAL_RCC_ClockConfig");
  constexpr Ticks kEarlyTick = milliseconds(2);
  b.alignToTick(2 * kEarlyTick);
  const std::uint32_t start = b.word("uwTick");

  b.runFor(seconds(2) - kEarlyTick / 2);
  EXPECT_EQ(b.word("uwTick") - start, 999u);
  b.runFor(kEarlyTick);
  EXPECT_EQ(b.word("uwTick") - start, 1000u);
  EXPECT_EQ(b.chip().clocks().tree().sysclk, sim::kOscillatorPeriod) << "still on the HSI";
  EXPECT_EQ(b.peek(reg::kSysTickLoad) & 0x00FF'FFFFu, 15'999u);
}

TEST(Clocks, NeitherFlashLatencyNorBusLimitIsEverBroken) {
  // The flash model checks latency against SYSCLK and PCLK1 against 36 MHz at every clock change
  // and every ACR write, and records any breach (as it records every other forbidden access).
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.now() + milliseconds(1));
  b.runUntilLines(3, milliseconds(10));
  std::string log;
  for (const auto& v : b.board().violations().log())
    log += "\n  at " + std::to_string(sim::toMilliseconds(v.when)) + " ms: " + v.what;
  EXPECT_TRUE(b.board().violations().empty()) << log;
}

}  // namespace
}  // namespace varnock::scenarios
