// Cortex-M3 core features of this device that need an instruction rather than a register.
#pragma once

#include <cstdint>

// The STM32F103 implements the top four bits of each 8-bit priority field.
#define __NVIC_PRIO_BITS 4U

extern "C" {

// Sets PRIMASK: no exception of configurable priority is taken from here on.
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }

} // extern "C"
