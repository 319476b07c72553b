// Embedded flash memory interface (RM0008 section 3.3.3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct FLASH_TypeDef {
  volatile uint32_t ACR;     // access control
  volatile uint32_t KEYR;    // FPEC key
  volatile uint32_t OPTKEYR; // option byte key
  volatile uint32_t SR;      // status
  volatile uint32_t CR;      // control
  volatile uint32_t AR;      // address
  volatile uint32_t RESERVED;
  volatile uint32_t OBR;  // option byte
  volatile uint32_t WRPR; // write protection
};

} // extern "C"

static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

constexpr uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000U;
inline FLASH_TypeDef *const FLASH = reinterpret_cast<FLASH_TypeDef *>(FLASH_R_BASE);

// ACR
constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0; // wait states: 000 up to 24 MHz, 001 to 48, 010 to 72
constexpr uint32_t FLASH_ACR_LATENCY = 0x7U << FLASH_ACR_LATENCY_Pos;
constexpr uint32_t FLASH_ACR_LATENCY_1 = 0x2U << FLASH_ACR_LATENCY_Pos;
constexpr uint32_t FLASH_ACR_HLFCYA = 1U << 3; // half-cycle access
constexpr uint32_t FLASH_ACR_PRFTBE = 1U << 4; // prefetch buffer enable
constexpr uint32_t FLASH_ACR_PRFTBS = 1U << 5; // prefetch buffer status (read-only)
