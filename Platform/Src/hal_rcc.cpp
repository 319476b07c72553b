// Oscillators, PLL and bus clocks.
#include "stm32f1xx_hal.h"
#include "clock_tree.h"

extern "C" {

// Helpers keep C linkage too, so the image holds no mangled names.
static uint32_t sysclk_source() { return (RCC->CFGR & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos; }

static bool wait_rcc(uint32_t mask, uint32_t expected, uint32_t timeout)
{
  return hal_wait_bits(RCC->CR, mask, expected, HAL_GetTick(), timeout);
}

static uint32_t flash_latency() { return FLASH->ACR & FLASH_ACR_LATENCY; }

// The CFGR fields that shape the PLL's output: its source, the HSE predivider and the multiplier.
constexpr uint32_t kPllFields = RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL;

constexpr uint32_t kEveryClock = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct)
{
  const RCC_OscInitTypeDef &osc = *RCC_OscInitStruct;
  // Offered: the crystal switched on and the PLL started from the record's settings. Any other
  // oscillator, the crystal off or bypassed, and the PLL off or left alone are refused before
  // anything changes.
  if (osc.OscillatorType != RCC_OSCILLATORTYPE_HSE || osc.HSEState != RCC_HSE_ON ||
      osc.PLL.PLLState != RCC_PLL_ON) {
    return HAL_ERROR;
  }
  // Switching on a crystal that runs already, even one that clocks the core, is no change.
  reg_set(RCC->CR, RCC_CR_HSEON);
  if (!wait_rcc(RCC_CR_HSERDY, RCC_CR_HSERDY, HSE_STARTUP_TIMEOUT)) {
    return HAL_TIMEOUT;
  }
  const uint32_t pll = osc.HSEPredivValue | osc.PLL.PLLSource | osc.PLL.PLLMUL;
  if (sysclk_source() == RCC_CFGR_SW_PLL) {
    // The PLL cannot be retuned while it clocks the core; asking for what it runs with already is
    // no change.
    return (RCC->CFGR & kPllFields) == pll ? HAL_OK : HAL_ERROR;
  }
  // Source and multiplier may only change while the PLL is stopped.
  reg_clear(RCC->CR, RCC_CR_PLLON);
  if (!wait_rcc(RCC_CR_PLLRDY, 0U, PLL_TIMEOUT_VALUE)) {
    return HAL_TIMEOUT;
  }
  reg_modify(RCC->CFGR, kPllFields, pll);
  reg_set(RCC->CR, RCC_CR_PLLON);
  return wait_rcc(RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency)
{
  const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;
  // Offered: all four clocks set together, SYSCLK from the PLL, and as many flash wait states as
  // now or more. Fewer could only follow a slow-down, which a PLL that cannot be retuned while it
  // clocks the core never makes. Anything else is refused before anything changes.
  const uint32_t latency = flash_latency();
  if (clk.ClockType != kEveryClock || clk.SYSCLKSource != RCC_SYSCLKSOURCE_PLLCLK || FLatency < latency) {
    return HAL_ERROR;
  }
  // More wait states before the core speeds up; the flash interface must take them.
  if (FLatency != latency) {
    reg_modify(FLASH->ACR, FLASH_ACR_LATENCY, FLatency);
    if (flash_latency() != FLatency) {
      return HAL_ERROR;
    }
  }
  if ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
    return HAL_ERROR;
  }
  // All three dividers in one write, before the switch: until it the core runs from an 8 MHz
  // oscillator, under which every divider keeps its bus within limits, or from the PLL already at
  // the frequency it keeps. Either way no bus passes its limit at any moment. The APB2 divider
  // comes in the PPRE1 position; PPRE2 lies three bits higher.
  reg_modify(RCC->CFGR, RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2,
             clk.AHBCLKDivider | clk.APB1CLKDivider |
                 (clk.APB2CLKDivider << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos)));
  reg_modify(RCC->CFGR, RCC_CFGR_SW, RCC_CFGR_SW_PLL << RCC_CFGR_SW_Pos);
  if (!hal_wait_bits(RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos, HAL_GetTick(),
                     CLOCKSWITCH_TIMEOUT_VALUE)) {
    return HAL_TIMEOUT;
  }
  SystemCoreClock = rcc_hclk_hz(HAL_RCC_GetSysClockFreq(), RCC->CFGR, AHBPrescTable);
  // The tick period derives from SystemCoreClock: install it again for the new clock.
  (void)HAL_InitTick(uwTickPrio);
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) { return rcc_sysclk_hz(RCC->CFGR, HSE_VALUE, HSI_VALUE); }

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) { return rcc_pclk1_hz(HAL_RCC_GetHCLKFreq(), RCC->CFGR, APBPrescTable); }

uint32_t HAL_RCC_GetPCLK2Freq(void) { return rcc_pclk2_hz(HAL_RCC_GetHCLKFreq(), RCC->CFGR, APBPrescTable); }

} // extern "C"
