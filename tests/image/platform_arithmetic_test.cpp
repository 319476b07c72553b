// The platform's pure arithmetic, compiled on the host from the firmware's own headers and its
// prescaler tables: the USART divisor, the clock tree and NVIC priority encoding.
#include "clock_tree.h"
#include "nvic_priority.h"
#include "system_stm32f1xx.h"
#include "uart_baud.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Checks register arithmetic by passing plain integers to the platform's functions and comparing
// the results with fixed numbers. Divisor and priority checks are table-driven: each named case
// becomes its own test through a parameterised fixture. The clock tests call the functions
// directly, and the one for the running configuration chains them, so SYSCLK feeds HCLK and HCLK
// feeds both peripheral clocks. The tests share only constants, so their order does not matter.
constexpr uint32_t kHsiHz = 8000000;
// Equal to the HSI, so a result of 8 MHz alone cannot show which oscillator was used.
constexpr uint32_t kHseHz = 8000000;

struct BaudCase {
  const char *name;
  uint32_t pclk_hz;
  uint32_t baud;
  // Mantissa above bit 4, sixteenths in bits 3:0: 0x0271 is 0x27 = 39 and 1/16.
  uint32_t brr;
};

// GoogleTest needs these names unique and made only of letters, digits and underscores, so the
// name fields must be too.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

class BaudRateDivisor : public ::testing::TestWithParam<BaudCase> {};

TEST_P(BaudRateDivisor, IsUsartdivInTwelveFourFixedPointRoundedToTheNearestSixteenth)
{
  const BaudCase &c = GetParam();
  EXPECT_EQ(uart_brr_sampling16(c.pclk_hz, c.baud), c.brr) << c.pclk_hz << " Hz, " << c.baud << " baud";
}

// Worked case: 72000000 / (16 x 9600) = 468.75; 468 is 0x1D4 and 0.75 x 16 = 12 is 0xC, giving
// 0x1D4C. In the 53-hundredths case the exact quotient 19.53125 is 8.5 sixteenths; the expected 8
// comes from cutting to hundredths first, 0.53 x 16 = 8.48.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaudRateDivisor,
    ::testing::Values(
        // USARTDIV = pclk / (16 x baud)
        BaudCase{"ReportPortExactly39And1Sixteenth", 72000000, 115200, 0x0271},  // 39.0625
        BaudCase{"Fraction12Sixteenths", 72000000, 9600, 0x1D4C},               // 468.75
        BaudCase{"HalfRoundedFrom53Hundredths", 36000000, 115200, 0x0138},      // 19.53 -> 19 + 8/16
        BaudCase{"RoundsDownTo5Sixteenths", 8000000, 115200, 0x0045},           // 4.34 -> 4 + 5/16
        BaudCase{"WholeDivisor", 72000000, 4500000, 0x0010},                    // 1.0
        // 15.97: 97 hundredths round to 16 sixteenths, which must carry into the mantissa
        // (16.0), not wrap to 15.0.
        BaudCase{"FractionRoundingTo16CarriesIntoMantissa", 8000000, 31300, 0x0100}),
    caseName<BaudCase>);

// CFGR as the clock set-up leaves it: SW = SWS = PLL, HPRE /1, PPRE1 /2, PPRE2 /1, PLL from the
// HSE undivided, x9.
constexpr uint32_t kRunningCfgr = (RCC_CFGR_SW_PLL << RCC_CFGR_SW_Pos) | (RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos) |
                                  RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL9;

// Sets only the status field; SW stays 0, which would request the HSI.
constexpr uint32_t sws(uint32_t source) { return source << RCC_CFGR_SWS_Pos; }
// Takes the raw field, not the multiplier: field 0x7 means x9.
constexpr uint32_t pllmull(uint32_t field) { return field << RCC_CFGR_PLLMULL_Pos; }
constexpr uint32_t hpre(uint32_t field) { return field << RCC_CFGR_HPRE_Pos; }

TEST(ClockTree, RunsEverythingFromTheHsiAfterReset)
{
  // A zero CFGR selects the HSI in SWS and no division in each prescaler field.
  EXPECT_EQ(rcc_sysclk_hz(0, kHseHz, kHsiHz), kHsiHz);
  EXPECT_EQ(rcc_hclk_hz(kHsiHz, 0, AHBPrescTable), kHsiHz);
  EXPECT_EQ(rcc_pclk1_hz(kHsiHz, 0, APBPrescTable), kHsiHz);
  EXPECT_EQ(rcc_pclk2_hz(kHsiHz, 0, APBPrescTable), kHsiHz);
}

TEST(ClockTree, GivesSeventyTwoMegahertzWithApb1HalvedOnceRunning)
{
  // Pins the header's bit positions: 0x2 (SW) + 0x8 (SWS) + 0x400 (PPRE1) + 0x10000 (PLLSRC) +
  // 0x1C0000 (PLLMULL9).
  EXPECT_EQ(kRunningCfgr, 0x001D040AU);
  const uint32_t sysclk = rcc_sysclk_hz(kRunningCfgr, kHseHz, kHsiHz);
  EXPECT_EQ(sysclk, 72000000U);
  const uint32_t hclk = rcc_hclk_hz(sysclk, kRunningCfgr, AHBPrescTable);
  EXPECT_EQ(hclk, 72000000U);
  EXPECT_EQ(rcc_pclk1_hz(hclk, kRunningCfgr, APBPrescTable), 36000000U);
  EXPECT_EQ(rcc_pclk2_hz(hclk, kRunningCfgr, APBPrescTable), 72000000U);
}

TEST(ClockTree, FollowsTheSwitchStatusNotTheRequest)
{
  // SW asks for the PLL, but SWS still reports the HSI: the switch has not happened yet.
  const uint32_t pending = (kRunningCfgr & ~RCC_CFGR_SWS) | sws(RCC_CFGR_SW_HSI);
  EXPECT_EQ(rcc_sysclk_hz(pending, kHseHz, kHsiHz), kHsiHz);
  // 12 MHz differs from the HSI, so this passes only if the HSE argument is returned.
  EXPECT_EQ(rcc_sysclk_hz(sws(RCC_CFGR_SW_HSE), 12000000, kHsiHz), 12000000U);
}

TEST(ClockTree, DecodesThePllInputAndMultiplier)
{
  const uint32_t pll = sws(RCC_CFGR_SW_PLL);
  EXPECT_EQ(rcc_sysclk_hz(pll | RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | pllmull(0x7), kHseHz, kHsiHz), 36000000U)
      << "HSE / 2 x 9";
  // With PLLSRC clear the PLL input is HSI / 2 = 4 MHz, and the HSE argument has no effect.
  EXPECT_EQ(rcc_sysclk_hz(pll | pllmull(0x0), kHseHz, kHsiHz), 8000000U) << "HSI / 2 x 2";
  EXPECT_EQ(rcc_sysclk_hz(pll | pllmull(0xD), kHseHz, kHsiHz), 60000000U) << "HSI / 2 x 15";
  EXPECT_EQ(rcc_sysclk_hz(pll | pllmull(0xE), kHseHz, kHsiHz), 64000000U) << "HSI / 2 x 16";
  // Adding 2 to the field without a cap would give x17, 68 MHz.
  EXPECT_EQ(rcc_sysclk_hz(pll | pllmull(0xF), kHseHz, kHsiHz), 64000000U) << "1111 is x16 as well";
}

TEST(ClockTree, ShiftsByThePrescalerTablesWhichHaveNoDivisionByThirtyTwo)
{
  EXPECT_EQ(rcc_hclk_hz(72000000, hpre(0x7), AHBPrescTable), 72000000U) << "0xxx: /1";
  EXPECT_EQ(rcc_hclk_hz(72000000, hpre(0x8), AHBPrescTable), 36000000U) << "1000: /2";
  EXPECT_EQ(rcc_hclk_hz(72000000, hpre(0xB), AHBPrescTable), 4500000U) << "1011: /16";
  // The shift jumps from 4 at 0xB to 6 at 0xC, so it has to come from the table rather than from
  // the field's value.
  EXPECT_EQ(rcc_hclk_hz(72000000, hpre(0xC), AHBPrescTable), 1125000U) << "1100: /64, not /32";
  EXPECT_EQ(rcc_hclk_hz(72000000, hpre(0xF), AHBPrescTable), 140625U) << "1111: /512";
  EXPECT_EQ(rcc_pclk1_hz(72000000, RCC_CFGR_PPRE1_DIV16, APBPrescTable), 4500000U);
  EXPECT_EQ(rcc_pclk2_hz(72000000, RCC_CFGR_PPRE2_DIV16, APBPrescTable), 4500000U);
  EXPECT_EQ(rcc_pclk2_hz(72000000, RCC_CFGR_PPRE1_DIV16, APBPrescTable), 72000000U)
      << "PCLK2 reads its own field";
}

struct PriorityCase {
  const char *name;
  uint32_t prigroup, preempt, sub;
  // The byte as the priority register holds it, with the four implemented bits on top.
  uint32_t priority_byte;
};

class PriorityEncoding : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(PriorityEncoding, PlacesTheGroupAndSubPriorityInTheImplementedTopBits)
{
  const PriorityCase &c = GetParam();
  // The encoder returns a value right-aligned in 4 bits; the shift moves it to the top of the
  // byte.
  EXPECT_EQ(nvic_encode_priority(c.prigroup, c.preempt, c.sub, 4) << 4, c.priority_byte);
}

// PRIGROUP 4 leaves three group bits and one sub bit: (5 << 1) | 1 = 0xB, so 0xB0. Bits that do
// not fit are dropped: sub-priority 1 under PRIGROUP 3, pre-emption 3 under PRIGROUP 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, PriorityEncoding,
    ::testing::Values(PriorityCase{"TickLowestUnderGroup4", 3, 15, 0, 0xF0},
                      PriorityCase{"CaptureAndSerialHighestUnderGroup4", 3, 0, 0, 0x00},
                      PriorityCase{"Group4HasNoSubPriorityBits", 3, 5, 1, 0x50},
                      PriorityCase{"ThreeGroupBitsOneSubBit", 4, 5, 1, 0xB0},
                      PriorityCase{"AllBitsSubPriority", 7, 3, 9, 0x90},
                      PriorityCase{"WiderGroupFieldThanImplemented", 0, 15, 0, 0xF0}),
    caseName<PriorityCase>);

} // namespace
