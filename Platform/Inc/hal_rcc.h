// Oscillators, PLL, bus clocks and peripheral clock enables.
#pragma once

#include <cstdint>

#include "hal_def.h"
#include "registers/register_access.h"
#include "stm32f1xx.h"

extern "C" {

// Oscillator selection: which blocks of RCC_OscInitTypeDef are applied. The HSE is the only one
// offered, and the PLL is applied with it.
constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x00000001U;

constexpr uint32_t RCC_HSE_ON = RCC_CR_HSEON; // crystal or resonator on OSC_IN/OSC_OUT
constexpr uint32_t RCC_HSE_PREDIV_DIV1 = 0x00000000U;
constexpr uint32_t RCC_HSI_ON = RCC_CR_HSION;

constexpr uint32_t RCC_PLL_ON = 0x00000002U;
constexpr uint32_t RCC_PLLSOURCE_HSE = RCC_CFGR_PLLSRC;
constexpr uint32_t RCC_PLL_MUL9 = RCC_CFGR_PLLMULL9;

// Bus clock selection: which settings of RCC_ClkInitTypeDef are applied.
constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x00000001U;
constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x00000002U;
constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x00000004U;
constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x00000008U;

constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = RCC_CFGR_SW_PLL;
constexpr uint32_t RCC_SYSCLK_DIV1 = RCC_CFGR_HPRE_DIV1;
// APB dividers are given in the PPRE1 position, for PCLK2 as well.
constexpr uint32_t RCC_HCLK_DIV1 = RCC_CFGR_PPRE1_DIV1;
constexpr uint32_t RCC_HCLK_DIV2 = RCC_CFGR_PPRE1_DIV2;

constexpr uint32_t FLASH_LATENCY_2 = FLASH_ACR_LATENCY_1; // two wait states, up to 72 MHz

// Ticks allowed for each wait.
constexpr uint32_t PLL_TIMEOUT_VALUE = 2U;
constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000U;

struct RCC_PLLInitTypeDef {
  uint32_t PLLState;  // RCC_PLL_ON
  uint32_t PLLSource; // RCC_CFGR.PLLSRC
  uint32_t PLLMUL;    // RCC_CFGR.PLLMULL
};

struct RCC_OscInitTypeDef {
  uint32_t OscillatorType; // RCC_OSCILLATORTYPE_* of the blocks to apply
  uint32_t HSEState;
  uint32_t HSEPredivValue; // RCC_CFGR.PLLXTPRE
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  uint32_t ClockType;    // RCC_CLOCKTYPE_* of the settings to apply
  uint32_t SYSCLKSource; // RCC_CFGR.SW
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
};

// Switches the HSE crystal on and starts the PLL with the record's source, predivider and
// multiplier. Offered only as OscillatorType RCC_OSCILLATORTYPE_HSE, HSEState RCC_HSE_ON and
// PLLState RCC_PLL_ON; anything else returns HAL_ERROR with nothing changed. While the PLL clocks
// the core it cannot be retuned: a request for the settings it runs with returns HAL_OK, any other
// HAL_ERROR. HAL_TIMEOUT when the crystal or the PLL does not become ready in time.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// Raises the flash latency to `FLatency`, sets the AHB and both APB dividers and switches SYSCLK to
// the PLL. Offered only with all four RCC_CLOCKTYPE_* bits, RCC_SYSCLKSOURCE_PLLCLK and a latency no
// lower than the present one; anything else returns HAL_ERROR with nothing changed. HAL_ERROR also
// when the latency does not read back or the PLL is not ready, HAL_TIMEOUT when the switch is not
// confirmed in time.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

// Sets a peripheral's clock enable and reads it back: the read completes only once the bus has
// taken the write, so the peripheral is clocked before its first access.
static inline void rcc_clock_enable(volatile uint32_t &enable_register, uint32_t bit)
{
  reg_set(enable_register, bit);
  volatile uint32_t tmpreg = enable_register & bit;
  (void)tmpreg;
}

static inline void __HAL_RCC_AFIO_CLK_ENABLE(void) { rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_AFIOEN); }
static inline void __HAL_RCC_GPIOA_CLK_ENABLE(void) { rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_IOPAEN); }
static inline void __HAL_RCC_GPIOD_CLK_ENABLE(void) { rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_IOPDEN); }
static inline void __HAL_RCC_USART1_CLK_ENABLE(void) { rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_USART1EN); }
static inline void __HAL_RCC_TIM2_CLK_ENABLE(void) { rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_TIM2EN); }
static inline void __HAL_RCC_PWR_CLK_ENABLE(void) { rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_PWREN); }

} // extern "C"
