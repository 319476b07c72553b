// The clock frequencies that the RCC configuration register describes. Pure arithmetic over CFGR
// fields, so the host tests compile exactly what the firmware runs.
#pragma once

#include <cstdint>

#include "registers/rcc.h"

extern "C" {

// PLLMULL 0000..1101 multiply by 2..15; 1110 and 1111 both by 16.
constexpr uint32_t rcc_pll_multiplier(uint32_t cfgr)
{
  const uint32_t factor = ((cfgr & RCC_CFGR_PLLMULL) >> RCC_CFGR_PLLMULL_Pos) + 2U;
  return factor > 16U ? 16U : factor;
}

// SYSCLK as the switch status (SWS) reports it, not as SW requests it.
constexpr uint32_t rcc_sysclk_hz(uint32_t cfgr, uint32_t hse_hz, uint32_t hsi_hz)
{
  switch ((cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
  case RCC_CFGR_SW_HSE:
    return hse_hz;
  case RCC_CFGR_SW_PLL: {
    const uint32_t multiplier = rcc_pll_multiplier(cfgr);
    if ((cfgr & RCC_CFGR_PLLSRC) == 0U) {
      return (hsi_hz / 2U) * multiplier;
    }
    const uint32_t prediv = (cfgr & RCC_CFGR_PLLXTPRE) != 0U ? 2U : 1U;
    return (hse_hz * multiplier) / prediv;
  }
  default: // HSI; the fourth encoding is reserved and never reported
    return hsi_hz;
  }
}

constexpr uint32_t rcc_hclk_hz(uint32_t sysclk_hz, uint32_t cfgr, const uint8_t ahb_shift[16])
{
  return sysclk_hz >> ahb_shift[(cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
}

constexpr uint32_t rcc_pclk1_hz(uint32_t hclk_hz, uint32_t cfgr, const uint8_t apb_shift[8])
{
  return hclk_hz >> apb_shift[(cfgr & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
}

constexpr uint32_t rcc_pclk2_hz(uint32_t hclk_hz, uint32_t cfgr, const uint8_t apb_shift[8])
{
  return hclk_hz >> apb_shift[(cfgr & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}

} // extern "C"
