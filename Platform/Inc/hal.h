// Platform start-up and the millisecond tick on which every platform time-out rests.
#pragma once

#include <cstdint>

#include "hal_def.h"

extern "C" {

enum HAL_TickFreqTypeDef : uint32_t {
  HAL_TICK_FREQ_1KHZ = 1U, // milliseconds added to uwTick per SysTick interrupt
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
};

extern volatile uint32_t uwTick;        // milliseconds since HAL_Init, wrapping after 2^32
extern uint32_t uwTickPrio;             // SysTick priority last installed; 16 (none) before HAL_Init
extern HAL_TickFreqTypeDef uwTickFreq;  // tick step, also the divisor of the tick rate

// Prefetch on, priority grouping 4, the tick at TICK_INT_PRIORITY, then HAL_MspInit.
HAL_StatusTypeDef HAL_Init(void);
// SysTick period SystemCoreClock / (1000 / uwTickFreq) clocks at `TickPriority`.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);

// Low-level hook that HAL_Init calls last; the application overrides this weak default.
void HAL_MspInit(void);

// Polls until (reg & mask) == expected. Gives up, returning false, once more than `timeout`
// ticks have passed since `start`, and at the first look when `timeout` is 0: a caller that
// allows no time must not wait for the next tick. Unsigned differences keep a tick wrap
// harmless. Inline, and reading uwTick itself, so that a poll costs a few instructions and no
// call: a polled transmit runs it once per byte, and the sooner it sees TC the sooner the next
// line can start.
inline bool hal_wait_bits(const volatile uint32_t &reg, uint32_t mask, uint32_t expected,
                          uint32_t start, uint32_t timeout)
{
  while ((reg & mask) != expected) {
    if (timeout == 0U || uwTick - start > timeout) {
      return false;
    }
  }
  return true;
}

} // extern "C"
