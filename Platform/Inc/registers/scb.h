// System control block (Armv7-M, "System Control Block"; PM0056 section 4.4).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct SCB_Type {
  volatile uint32_t CPUID; // processor identification, read-only
  volatile uint32_t ICSR;  // interrupt control and state
  volatile uint32_t VTOR;  // vector table offset
  volatile uint32_t AIRCR; // application interrupt and reset control
  volatile uint32_t SCR;   // system control
  volatile uint32_t CCR;   // configuration and control
  volatile uint32_t SHPR[3]; // SHPR1..SHPR3: one priority byte per system exception 4..15
  volatile uint32_t SHCSR; // system handler control and state
  volatile uint32_t CFSR;  // configurable fault status
  volatile uint32_t HFSR;  // hard fault status
  volatile uint32_t DFSR;  // debug fault status
  volatile uint32_t MMFAR; // memory management fault address
  volatile uint32_t BFAR;  // bus fault address
  volatile uint32_t AFSR;  // auxiliary fault status
};

} // extern "C"

static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SHPR) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);

constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00U;
inline SCB_Type *const SCB = reinterpret_cast<SCB_Type *>(SCB_BASE);

// AIRCR
constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8; // priority byte bits above PRIGROUP are the group
constexpr uint32_t SCB_AIRCR_PRIGROUP = 0x7U << SCB_AIRCR_PRIGROUP_Pos;
constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16; // a write is ignored unless it carries 0x05FA here
constexpr uint32_t SCB_AIRCR_VECTKEY = 0xFFFFU << SCB_AIRCR_VECTKEY_Pos;
constexpr uint32_t SCB_AIRCR_VECTKEY_VALUE = 0x05FAU << SCB_AIRCR_VECTKEY_Pos;

// SHPR1..SHPR3: byte-accessible (PM0056 4.4.8), one byte per exception from MemManage (4) on.
constexpr uint32_t SCB_SHPR_FIRST_EXCEPTION = 4; // SHPR1 bits 7:0 hold MemManage's priority

// The priority byte of system exception `exception` (4 to 15), written alone with no
// read-modify-write of its neighbours.
inline volatile uint8_t &scb_priority_byte(uint32_t exception)
{
  return reinterpret_cast<volatile uint8_t *>(SCB->SHPR)[exception - SCB_SHPR_FIRST_EXCEPTION];
}
