// Nested vectored interrupt controller (Armv7-M, "NVIC"; PM0056 section 4.3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct NVIC_Type {
  volatile uint32_t ISER[8]; // set-enable: writing 1 enables IRQ 32n + bit, 0 has no effect
  volatile uint32_t RESERVED0[24];
  volatile uint32_t ICER[8]; // clear-enable
  volatile uint32_t RESERVED1[24];
  volatile uint32_t ISPR[8]; // set-pending
  volatile uint32_t RESERVED2[24];
  volatile uint32_t ICPR[8]; // clear-pending
  volatile uint32_t RESERVED3[24];
  volatile uint32_t IABR[8]; // active bits, read-only
  volatile uint32_t RESERVED4[56];
  volatile uint32_t IPR[60]; // priority: one byte per IRQ, four IRQs per word
};

} // extern "C"

static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IPR) == 0x300);

constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100U;
inline NVIC_Type *const NVIC = reinterpret_cast<NVIC_Type *>(NVIC_BASE);

// The priority byte of IRQ `irq`. IPR is byte-accessible (PM0056 4.3.7): a byte store sets one
// source's priority with no read-modify-write of the three that share its word.
inline volatile uint8_t &nvic_priority_byte(uint32_t irq)
{
  return reinterpret_cast<volatile uint8_t *>(NVIC->IPR)[irq];
}
