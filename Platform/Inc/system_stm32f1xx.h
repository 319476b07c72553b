// System-support data shared by the start-up code and the platform's clock and tick code.
#pragma once

#include <cstdint>

extern "C" {

extern uint32_t SystemCoreClock;        // HCLK in Hz; the platform rewrites it on a clock switch
extern const uint8_t AHBPrescTable[16]; // right shift from SYSCLK to HCLK, by RCC_CFGR.HPRE
extern const uint8_t APBPrescTable[8];  // right shift from HCLK to PCLKx, by RCC_CFGR.PPREx

void SystemInit(void);

} // extern "C"
