// System timer (Armv7-M, "The system timer, SysTick"; PM0056 section 4.5).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct SysTick_Type {
  volatile uint32_t CTRL;  // control and status
  volatile uint32_t LOAD;  // reload value: the period is LOAD + 1 clocks
  volatile uint32_t VAL;   // current value; any write clears it and COUNTFLAG
  volatile uint32_t CALIB; // calibration, read-only
};

} // extern "C"

static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010U;
inline SysTick_Type *const SysTick = reinterpret_cast<SysTick_Type *>(SysTick_BASE);

// CTRL
constexpr uint32_t STK_CTRL_ENABLE = 1U << 0;    // counter enable
constexpr uint32_t STK_CTRL_TICKINT = 1U << 1;   // exception request at zero
constexpr uint32_t STK_CTRL_CLKSOURCE = 1U << 2; // 1: processor clock (HCLK), 0: HCLK / 8
constexpr uint32_t STK_CTRL_COUNTFLAG = 1U << 16;

// LOAD
constexpr uint32_t STK_LOAD_RELOAD = 0x00FFFFFFU; // 24-bit reload value
