// The built firmware outputs under test, opened once per test program.
#pragma once

#include "elf_file.h"

#include <cstdint>
#include <string>

// Paths of the firmware build outputs, given by the build.
const ElfFile &varnock_image();       // Varnock.elf
const ElfFile &varnock_main_object(); // main.o

// Device limits of the STM32F103C6.
constexpr uint64_t kFlashOrigin = 0x08000000;
constexpr uint64_t kFlashSize = 32 * 1024;
constexpr uint64_t kRamOrigin = 0x20000000;
constexpr uint64_t kRamSize = 10 * 1024;

// Address of a symbol that must be defined; fails the current test otherwise.
uint64_t address_of(const ElfFile &elf, const std::string &name);
