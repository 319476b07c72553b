// The measurement application: LED pin names, the shared handles and the fatal stop.
#pragma once

#include "stm32f1xx_hal.h"

constexpr uint16_t LED_Pin = GPIO_PIN_5;
// Initialised from the address itself, not from GPIOA: a constant then, with no constructor.
inline GPIO_TypeDef *const LED_GPIO_Port = reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE);

extern "C" {

extern TIM_HandleTypeDef htim2;  // capture timer
extern UART_HandleTypeDef huart1; // serial report port

void SystemClock_Config(void);

// Masks interrupts and stops for good; the set-up routines call it on any failed status. Never
// inlined, so one breakpoint on it catches every set-up failure.
[[noreturn, gnu::noinline]] void Error_Handler(void);

} // extern "C"
