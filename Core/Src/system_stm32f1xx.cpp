// System-support data for the platform's clock code, and the hook the reset sequence calls.
#include "system_stm32f1xx.h"

extern "C" {

// The core clock in Hz. The reset value stands until the clock set-up rewrites it; it is not the
// 8 MHz the core actually runs at out of reset, so the first tick lasts 2 ms.
uint32_t SystemCoreClock = 16000000U;

// Shift counts (log2 of the divider), not dividers. AHB has no /32: after 4 comes 6.
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Clocks stay at their reset state (HSI) and the vector table where it lies; the application
// sets the clocks itself.
void SystemInit(void) {}

} // extern "C"
