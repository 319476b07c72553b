// Exception and interrupt entry points. Faults stop here for good, without masking interrupts:
// the fault's own priority already keeps everything below it from running.
#include "stm32f1xx_it.h"

#include "main.h"

extern "C" {

void NMI_Handler(void)
{
  for (;;) {
  }
}

void HardFault_Handler(void)
{
  for (;;) {
  }
}

void MemManage_Handler(void)
{
  for (;;) {
  }
}

void BusFault_Handler(void)
{
  for (;;) {
  }
}

void UsageFault_Handler(void)
{
  for (;;) {
  }
}

// Nothing raises these; they return with no effect.
void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void TIM2_IRQHandler(void) { HAL_TIM_IRQHandler(&htim2); }

void USART1_IRQHandler(void) { HAL_UART_IRQHandler(&huart1); }

} // extern "C"
