// Reset and clock control (RM0008 section 7.3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct RCC_TypeDef {
  volatile uint32_t CR;       // clock control
  volatile uint32_t CFGR;     // clock configuration
  volatile uint32_t CIR;      // clock interrupt
  volatile uint32_t APB2RSTR; // APB2 peripheral reset
  volatile uint32_t APB1RSTR; // APB1 peripheral reset
  volatile uint32_t AHBENR;   // AHB peripheral clock enable
  volatile uint32_t APB2ENR;  // APB2 peripheral clock enable
  volatile uint32_t APB1ENR;  // APB1 peripheral clock enable
  volatile uint32_t BDCR;     // backup domain control
  volatile uint32_t CSR;      // control/status
};

} // extern "C"

static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);

constexpr uint32_t RCC_BASE = AHBPERIPH_BASE + 0x1000U;
inline RCC_TypeDef *const RCC = reinterpret_cast<RCC_TypeDef *>(RCC_BASE);

// CR
constexpr uint32_t RCC_CR_HSION = 1U << 0;   // internal 8 MHz RC oscillator on
constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;  // HSI stable
constexpr uint32_t RCC_CR_HSEON = 1U << 16;  // external oscillator on
constexpr uint32_t RCC_CR_HSERDY = 1U << 17; // HSE stable
constexpr uint32_t RCC_CR_HSEBYP = 1U << 18; // HSE driven by an external clock, not a crystal
constexpr uint32_t RCC_CR_CSSON = 1U << 19;  // clock security system on
constexpr uint32_t RCC_CR_PLLON = 1U << 24;  // PLL on
constexpr uint32_t RCC_CR_PLLRDY = 1U << 25; // PLL locked

// CFGR
constexpr uint32_t RCC_CFGR_SW_Pos = 0; // system clock switch
constexpr uint32_t RCC_CFGR_SW = 0x3U << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x0U;
constexpr uint32_t RCC_CFGR_SW_HSE = 0x1U;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2U;
constexpr uint32_t RCC_CFGR_SWS_Pos = 2; // system clock switch status, same encoding as SW
constexpr uint32_t RCC_CFGR_SWS = 0x3U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 4; // AHB prescaler: 0xxx /1, 1000 /2 ... 1111 /512
constexpr uint32_t RCC_CFGR_HPRE = 0xFU << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x0U << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8; // APB1 prescaler: 0xx /1, 100 /2 ... 111 /16
constexpr uint32_t RCC_CFGR_PPRE1 = 0x7U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_DIV1 = 0x0U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = 0x4U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_DIV16 = 0x7U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11; // APB2 prescaler, encoded as PPRE1
constexpr uint32_t RCC_CFGR_PPRE2 = 0x7U << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_DIV16 = 0x7U << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_PLLSRC = 1U << 16;   // PLL input: 0 HSI/2, 1 HSE (after PLLXTPRE)
constexpr uint32_t RCC_CFGR_PLLXTPRE = 1U << 17; // HSE divided by 2 before the PLL
constexpr uint32_t RCC_CFGR_PLLMULL_Pos = 18;    // PLL multiplier: 0000 x2 ... 1110 x16, 1111 x16
constexpr uint32_t RCC_CFGR_PLLMULL = 0xFU << RCC_CFGR_PLLMULL_Pos;
constexpr uint32_t RCC_CFGR_PLLMULL9 = 0x7U << RCC_CFGR_PLLMULL_Pos;

// APB2ENR
constexpr uint32_t RCC_APB2ENR_AFIOEN = 1U << 0;    // alternate-function I/O clock
constexpr uint32_t RCC_APB2ENR_IOPAEN = 1U << 2;    // GPIO port A clock
constexpr uint32_t RCC_APB2ENR_IOPDEN = 1U << 5;    // GPIO port D clock
constexpr uint32_t RCC_APB2ENR_USART1EN = 1U << 14; // USART1 clock

// APB1ENR
constexpr uint32_t RCC_APB1ENR_TIM2EN = 1U << 0; // TIM2 clock
constexpr uint32_t RCC_APB1ENR_PWREN = 1U << 28; // power control clock
