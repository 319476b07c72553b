// General-purpose I/O ports (RM0008 section 9.2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct GPIO_TypeDef {
  volatile uint32_t CRL;  // configuration of pins 0-7
  volatile uint32_t CRH;  // configuration of pins 8-15
  volatile uint32_t IDR;  // input data
  volatile uint32_t ODR;  // output data
  volatile uint32_t BSRR; // bit set (bits 15:0) / reset (bits 31:16), write-only
  volatile uint32_t BRR;  // bit reset, write-only
  volatile uint32_t LCKR; // configuration lock
};

} // extern "C"

static_assert(offsetof(GPIO_TypeDef, CRL) == 0x00);
static_assert(offsetof(GPIO_TypeDef, CRH) == 0x04);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18);

constexpr uint32_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800U;
constexpr uint32_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400U;
inline GPIO_TypeDef *const GPIOA = reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE);
inline GPIO_TypeDef *const GPIOD = reinterpret_cast<GPIO_TypeDef *>(GPIOD_BASE);

// CRL/CRH: each pin owns a 4-bit field, pin y of CRL (CRH: pin y + 8) at bits 4y+3:4y.
constexpr uint32_t GPIO_CR_PINS = 8;        // pins per configuration register
constexpr uint32_t GPIO_CR_FIELD_WIDTH = 4; // bits per pin
constexpr uint32_t GPIO_CR_FIELD = 0xFU;    // one pin's field, unshifted
constexpr uint32_t GPIO_CRL_MODE0_Pos = 0;  // MODEy: 00 input, 01 output 10 MHz, 10 2 MHz, 11 50 MHz
constexpr uint32_t GPIO_CRL_MODE0 = 0x3U << GPIO_CRL_MODE0_Pos;
constexpr uint32_t GPIO_CRL_MODE0_0 = 0x1U << GPIO_CRL_MODE0_Pos;
constexpr uint32_t GPIO_CRL_MODE0_1 = 0x2U << GPIO_CRL_MODE0_Pos;
constexpr uint32_t GPIO_CRL_CNF0_Pos = 2; // CNFy, input: 01 floating; output: 00 push-pull, 10 AF push-pull
constexpr uint32_t GPIO_CRL_CNF0 = 0x3U << GPIO_CRL_CNF0_Pos;
constexpr uint32_t GPIO_CRL_CNF0_0 = 0x1U << GPIO_CRL_CNF0_Pos;
constexpr uint32_t GPIO_CRL_CNF0_1 = 0x2U << GPIO_CRL_CNF0_Pos;

// BSRR
constexpr uint32_t GPIO_BSRR_BR_Pos = 16; // reset half: writing 1 to bit 16 + y clears ODRy
