// STM32F103x6 device header: interrupt numbers, the core's configuration and every register block
// the platform drives.
#pragma once

#include <cstdint>

#include "registers/afio.h"
#include "registers/flash.h"
#include "registers/gpio.h"
#include "registers/memory_map.h"
#include "registers/nvic.h"
#include "registers/rcc.h"
#include "registers/scb.h"
#include "registers/systick.h"
#include "registers/tim.h"
#include "registers/usart.h"
#include "system_stm32f1xx.h"

extern "C" {

// Exception numbers minus 16: system exceptions are negative, device interrupts count from 0
// (RM0008 "Vector table"). Only the lines this firmware configures are named.
enum IRQn_Type : int32_t {
  SysTick_IRQn = -1,
  TIM2_IRQn = 28,
  USART1_IRQn = 37,
};

// Device interrupt lines of the low-density STM32F103: IRQ 0 (WWDG) to 42 (USBWakeUp).
constexpr int32_t DEVICE_IRQ_LINES = 43;

} // extern "C"

#include "cortex_m3.h"
