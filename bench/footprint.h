#pragma once

// Flash and RAM use of an image, read from its section headers, and the check that two images were
// compiled alike.

#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"

namespace varnock::bench {

// The STM32F103C6's memories.
inline constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 32 * 1024;
inline constexpr std::uint32_t kRamBase = 0x2000'0000, kRamSize = 10 * 1024;

struct Footprint {
  std::uint32_t flash = 0;  // every allocated section in flash, plus the stored image of .data
  std::uint32_t ram = 0;    // .data and .bss (a reservation holding nothing is not counted)
  std::uint32_t data = 0;
  std::uint32_t bss = 0;
};

Footprint footprintOf(const ElfFile& image);

// The C++ compiler command lines recorded in `image` that `reference` does not record, and the
// other way round; both empty when every C++ module of both was compiled with the same flags.
struct FlagDifference {
  std::vector<std::string> onlyInImage;
  std::vector<std::string> onlyInReference;
  bool same() const { return onlyInImage.empty() && onlyInReference.empty(); }
};
FlagDifference compareCompilerFlags(const ElfFile& image, const ElfFile& reference);

// The functions and objects of `image` that `reference` does not have, largest first.
std::vector<ElfSymbol> symbolsBeyond(const ElfFile& image, const ElfFile& reference);

}  // namespace varnock::bench
