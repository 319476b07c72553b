// Oscillators, PLL and bus clocks.
#include "stm32f1xx_hal.h"
#include "clock_tree.h"

extern "C" {

// Helpers keep C linkage too, so the image holds no mangled names.
static uint32_t sysclk_source() { return (RCC->CFGR & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos; }

static bool hse_drives_sysclk()
{
  const uint32_t source = sysclk_source();
  return source == RCC_CFGR_SW_HSE ||
         (source == RCC_CFGR_SW_PLL && (RCC->CFGR & RCC_CFGR_PLLSRC) != 0U);
}

static bool wait_rcc(uint32_t mask, uint32_t expected, uint32_t timeout)
{
  return hal_wait_bits(RCC->CR, mask, expected, HAL_GetTick(), timeout);
}

static HAL_StatusTypeDef configure_hse(uint32_t state)
{
  if (hse_drives_sysclk()) {
    // The running system clock cannot lose its source; being asked to keep it on is no change.
    return state == RCC_HSE_ON ? HAL_OK : HAL_ERROR;
  }
  reg_modify(RCC->CR, RCC_CR_HSEON, state);
  const uint32_t ready = state == RCC_HSE_ON ? RCC_CR_HSERDY : 0U;
  return wait_rcc(RCC_CR_HSERDY, ready, HSE_STARTUP_TIMEOUT) ? HAL_OK : HAL_TIMEOUT;
}

static HAL_StatusTypeDef configure_pll(const RCC_OscInitTypeDef &osc)
{
  if (sysclk_source() == RCC_CFGR_SW_PLL) {
    return HAL_ERROR; // the PLL cannot be retuned while it clocks the core
  }
  // Source and multiplier may only change while the PLL is stopped.
  reg_clear(RCC->CR, RCC_CR_PLLON);
  if (!wait_rcc(RCC_CR_PLLRDY, 0U, PLL_TIMEOUT_VALUE)) {
    return HAL_TIMEOUT;
  }
  if (osc.PLL.PLLState != RCC_PLL_ON) {
    return HAL_OK;
  }
  reg_modify(RCC->CFGR, RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL,
             osc.HSEPredivValue | osc.PLL.PLLSource | osc.PLL.PLLMUL);
  reg_set(RCC->CR, RCC_CR_PLLON);
  return wait_rcc(RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
}

// Programs the wait states; false when the flash interface does not take them.
static bool set_flash_latency(uint32_t latency)
{
  reg_modify(FLASH->ACR, FLASH_ACR_LATENCY, latency);
  return (FLASH->ACR & FLASH_ACR_LATENCY) == latency;
}

static uint32_t flash_latency() { return FLASH->ACR & FLASH_ACR_LATENCY; }

static bool source_ready(uint32_t source)
{
  const uint32_t ready = source == RCC_CFGR_SW_PLL   ? RCC_CR_PLLRDY
                         : source == RCC_CFGR_SW_HSE ? RCC_CR_HSERDY
                                                     : RCC_CR_HSIRDY;
  return (RCC->CR & ready) != 0U;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct)
{
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
    const HAL_StatusTypeDef status = configure_hse(RCC_OscInitStruct->HSEState);
    if (status != HAL_OK) {
      return status;
    }
  }
  if (RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE) {
    return configure_pll(*RCC_OscInitStruct);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency)
{
  const uint32_t type = RCC_ClkInitStruct->ClockType;
  // More wait states before the core speeds up; fewer only once it has slowed down.
  if (FLatency > flash_latency() && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }
  // The APB buses run at their slowest while HCLK and SYSCLK change, so neither passes its limit.
  if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
    reg_modify(RCC->CFGR, RCC_CFGR_PPRE1, RCC_CFGR_PPRE1_DIV16);
  }
  if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
    reg_modify(RCC->CFGR, RCC_CFGR_PPRE2, RCC_CFGR_PPRE2_DIV16);
  }
  if ((type & RCC_CLOCKTYPE_HCLK) != 0U) {
    reg_modify(RCC->CFGR, RCC_CFGR_HPRE, RCC_ClkInitStruct->AHBCLKDivider);
  }
  if ((type & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
    if (!source_ready(source)) {
      return HAL_ERROR;
    }
    reg_modify(RCC->CFGR, RCC_CFGR_SW, source << RCC_CFGR_SW_Pos);
    if (!hal_wait_bits(RCC->CFGR, RCC_CFGR_SWS, source << RCC_CFGR_SWS_Pos, HAL_GetTick(),
                       CLOCKSWITCH_TIMEOUT_VALUE)) {
      return HAL_TIMEOUT;
    }
  }
  if (FLatency < flash_latency() && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }
  if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
    reg_modify(RCC->CFGR, RCC_CFGR_PPRE1, RCC_ClkInitStruct->APB1CLKDivider);
  }
  if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
    // The divider comes in the PPRE1 position; PPRE2 lies three bits higher.
    reg_modify(RCC->CFGR, RCC_CFGR_PPRE2,
               RCC_ClkInitStruct->APB2CLKDivider << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos));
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
