// Platform start-up and the millisecond tick.
#include "stm32f1xx_hal.h"

extern "C" {

volatile uint32_t uwTick;
uint32_t uwTickPrio = 1U << __NVIC_PRIO_BITS; // no valid priority until HAL_InitTick stores one
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void)
{
#if PREFETCH_ENABLE
  reg_set(FLASH->ACR, FLASH_ACR_PRFTBE);
#endif
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  // Runs from the reset value of SystemCoreClock until the clock set-up installs the tick again.
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
  const uint32_t clocks_per_tick = SystemCoreClock / (1000U / uwTickFreq);
  if (TickPriority >= (1U << __NVIC_PRIO_BITS) || clocks_per_tick == 0U ||
      clocks_per_tick > STK_LOAD_RELOAD + 1U) {
    return HAL_ERROR;
  }
  SysTick->LOAD = clocks_per_tick - 1U;
  SysTick->VAL = 0U;
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  SysTick->CTRL = STK_CTRL_CLKSOURCE | STK_CTRL_TICKINT | STK_CTRL_ENABLE;
  uwTickPrio = TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

uint32_t HAL_GetTick(void) { return uwTick; }

__attribute__((weak)) void HAL_MspInit(void) {}

void HAL_AssertionFailed(void)
{
  __disable_irq();
  for (;;) {
  }
}

} // extern "C"
