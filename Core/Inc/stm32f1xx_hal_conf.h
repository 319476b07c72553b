// Build-time configuration of the platform layer for this board.
#pragma once

// Platform modules built into the image.
#define HAL_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_EXTI_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_TIM_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED

// Oscillators.
#define HSE_VALUE 8000000U           // Hz: the crystal fitted to this board
#define HSE_STARTUP_TIMEOUT 100U     // ticks allowed for the HSE to become ready
#define HSI_VALUE 8000000U           // Hz: internal RC oscillator
#define LSI_VALUE 40000U             // Hz; the LSI is not used
#define LSE_VALUE 32768U             // Hz; the LSE is not used
#define LSE_STARTUP_TIMEOUT 5000U    // ticks; the LSE is not used

// System.
#define VDD_VALUE 3300U              // mV
#define TICK_INT_PRIORITY 15U        // SysTick at the lowest of the 16 pre-emption levels
#define USE_RTOS 0U                  // handle locks are plain flags
#define PREFETCH_ENABLE 1U           // HAL_Init switches the flash prefetch buffer on

// Hooks and callbacks are bound by name (weak defaults), never registered at run time.
#define USE_HAL_ADC_REGISTER_CALLBACKS 0U
#define USE_HAL_CAN_REGISTER_CALLBACKS 0U
#define USE_HAL_CEC_REGISTER_CALLBACKS 0U
#define USE_HAL_DAC_REGISTER_CALLBACKS 0U
#define USE_HAL_ETH_REGISTER_CALLBACKS 0U
#define USE_HAL_HCD_REGISTER_CALLBACKS 0U
#define USE_HAL_I2C_REGISTER_CALLBACKS 0U
#define USE_HAL_I2S_REGISTER_CALLBACKS 0U
#define USE_HAL_MMC_REGISTER_CALLBACKS 0U
#define USE_HAL_NAND_REGISTER_CALLBACKS 0U
#define USE_HAL_NOR_REGISTER_CALLBACKS 0U
#define USE_HAL_PCCARD_REGISTER_CALLBACKS 0U
#define USE_HAL_PCD_REGISTER_CALLBACKS 0U
#define USE_HAL_RTC_REGISTER_CALLBACKS 0U
#define USE_HAL_SD_REGISTER_CALLBACKS 0U
#define USE_HAL_SMARTCARD_REGISTER_CALLBACKS 0U
#define USE_HAL_IRDA_REGISTER_CALLBACKS 0U
#define USE_HAL_SRAM_REGISTER_CALLBACKS 0U
#define USE_HAL_SPI_REGISTER_CALLBACKS 0U
#define USE_HAL_TIM_REGISTER_CALLBACKS 0U
#define USE_HAL_UART_REGISTER_CALLBACKS 0U
#define USE_HAL_USART_REGISTER_CALLBACKS 0U
#define USE_HAL_WWDG_REGISTER_CALLBACKS 0U

#define USE_SPI_CRC 0U

// Parameter checks compile to nothing.
#define assert_param(expr) ((void)0U)
