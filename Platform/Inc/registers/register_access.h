// Read-modify-write helpers for memory-mapped registers.
//
// C++20 deprecates compound assignment on volatile objects, and a plain `reg = reg | bits` makes the
// read and the write visible anyway. Never use these on a write-zero-to-clear register (TIM SR):
// the read-back would clear every flag raised between the read and the write.
#pragma once

#include <cstdint>

extern "C" {

static inline void reg_set(volatile uint32_t &reg, uint32_t bits) { reg = reg | bits; }

static inline void reg_clear(volatile uint32_t &reg, uint32_t bits) { reg = reg & ~bits; }

// Replaces the bits under `field` with `value` (already shifted into place); other bits are kept.
static inline void reg_modify(volatile uint32_t &reg, uint32_t field, uint32_t value)
{
  reg = (reg & ~field) | (value & field);
}

} // extern "C"
