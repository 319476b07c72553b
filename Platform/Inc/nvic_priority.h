// Encoding of a (pre-emption, sub) priority pair into the value of an NVIC priority field, under
// the AIRCR PRIGROUP split (Armv7-M "Priority grouping"). Pure arithmetic, shared with host tests.
#pragma once

#include <cstdint>

extern "C" {

// PRIGROUP n makes bits 7..n+1 of the 8-bit field the pre-emption priority and bits n..0 the
// sub-priority; only the top `implemented_bits` bits exist. The result is right-aligned: shift it
// left by (8 - implemented_bits) to get the byte the NVIC stores.
constexpr uint32_t nvic_encode_priority(uint32_t prigroup, uint32_t preempt, uint32_t sub,
                                        uint32_t implemented_bits)
{
  const uint32_t group = prigroup & 0x7U;
  const uint32_t preempt_bits = (7U - group) > implemented_bits ? implemented_bits : 7U - group;
  const uint32_t sub_bits = (group + implemented_bits) < 7U ? 0U : group + implemented_bits - 7U;
  return ((preempt & ((1U << preempt_bits) - 1U)) << sub_bits) | (sub & ((1U << sub_bits) - 1U));
}

} // extern "C"
