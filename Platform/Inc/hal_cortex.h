// Interrupt priorities and enables in the NVIC and the system handler priority registers.
#pragma once

#include <cstdint>

#include "stm32f1xx.h"

extern "C" {

constexpr uint32_t NVIC_PRIORITYGROUP_4 = 0x3U; // PRIGROUP 3: 4 bits pre-emption, 0 bits sub

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
// Encodes the pair under the current grouping; system exceptions (negative numbers) go to SHPRx.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);

} // extern "C"
