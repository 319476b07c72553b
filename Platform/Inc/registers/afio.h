// Alternate-function I/O and debug configuration (RM0008 section 9.4).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct AFIO_TypeDef {
  volatile uint32_t EVCR;       // event control
  volatile uint32_t MAPR;       // remap and debug I/O configuration
  volatile uint32_t EXTICR[4];  // external interrupt line sources
  volatile uint32_t RESERVED0;
  volatile uint32_t MAPR2;      // remap 2
};

} // extern "C"

static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04);
static_assert(offsetof(AFIO_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C);

constexpr uint32_t AFIO_BASE = APB2PERIPH_BASE + 0x0000U;
inline AFIO_TypeDef *const AFIO = reinterpret_cast<AFIO_TypeDef *>(AFIO_BASE);

// MAPR
constexpr uint32_t AFIO_MAPR_USART1_REMAP = 1U << 2; // USART1 TX/RX on PB6/PB7 instead of PA9/PA10
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_Pos = 8;     // TIM2 channel pins; 00: CH1 on PA0
constexpr uint32_t AFIO_MAPR_TIM2_REMAP = 0x3U << AFIO_MAPR_TIM2_REMAP_Pos;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_Pos = 24; // serial-wire / JTAG pins (write-only field)
constexpr uint32_t AFIO_MAPR_SWJ_CFG = 0x7U << AFIO_MAPR_SWJ_CFG_Pos;
// 010: JTAG-DP off, SW-DP on; PA15, PB3 and PB4 become free I/O.
constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAGDISABLE = 0x2U << AFIO_MAPR_SWJ_CFG_Pos;
