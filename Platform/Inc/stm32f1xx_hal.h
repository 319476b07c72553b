// The platform layer: the modules that the configuration header switches on.
#pragma once

#include "stm32f1xx_hal_conf.h"

#include "hal.h"
#include "hal_def.h"
#include "stm32f1xx.h"

#ifdef HAL_CORTEX_MODULE_ENABLED
#include "hal_cortex.h"
#endif
#ifdef HAL_RCC_MODULE_ENABLED
#include "hal_rcc.h"
#endif
#ifdef HAL_GPIO_MODULE_ENABLED
#include "hal_gpio.h"
#endif
#ifdef HAL_TIM_MODULE_ENABLED
#include "hal_tim.h"
#endif
#ifdef HAL_UART_MODULE_ENABLED
#include "hal_uart.h"
#endif
