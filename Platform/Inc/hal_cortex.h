// Interrupt priorities and enables in the NVIC and the system handler priority registers.
#pragma once

#include <cstdint>

#include "stm32f1xx.h"

extern "C" {

constexpr uint32_t NVIC_PRIORITYGROUP_4 = 0x3U; // PRIGROUP 3: 4 bits pre-emption, 0 bits sub

// Offered for NVIC_PRIORITYGROUP_4 only; any other grouping stops in HAL_AssertionFailed.
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
// Encodes the pair under grouping 4 into the source's priority byte, and nothing else. Offered for
// the device's interrupt lines (0 to DEVICE_IRQ_LINES - 1) and SysTick, with a pre-emption
// priority of 0 to 15 and sub-priority 0. Any other number (NMI and HardFault, whose priorities
// are fixed, among them) or pair stops in HAL_AssertionFailed with no priority changed.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
// Enables a device interrupt line; any other number stops in HAL_AssertionFailed.
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);

} // extern "C"
