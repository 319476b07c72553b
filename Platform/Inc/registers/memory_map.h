// STM32F103x6 memory map (RM0008, "Memory map" and "Register boundary addresses").
#pragma once

#include <cstdint>

constexpr uint32_t FLASH_BASE = 0x08000000U;      // main flash, 32 KB on this device
constexpr uint32_t FLASH_BANK1_END = 0x08007FFFU; // last byte of main flash
constexpr uint32_t SRAM_BASE = 0x20000000U;       // SRAM, 10 KB on this device
constexpr uint32_t PERIPH_BASE = 0x40000000U;

constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000U;
constexpr uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x00020000U;

// Cortex-M3 system control space (Armv7-M, "System Control Space").
constexpr uint32_t SCS_BASE = 0xE000E000U;
