#pragma once

#include <cstdint>
#include <optional>

#include "core/exceptions.h"

namespace varnock::sim {

// The NVIC's registers (ARMv7-M B3.4), at their offsets in the system control space (0xE000E000).
// 64 lines are implemented (two words of each bit register); the words for lines 64 and up read 0
// and ignore writes, as the architecture has them for lines that are not there.
//   ISER 0x100  enable: read the enables, write 1 to enable
//   ICER 0x180  read the enables, write 1 to disable
//   ISPR 0x200  read pending, write 1 to pend
//   ICPR 0x280  read pending, write 1 to clear pending (a line still asserted pends again)
//   IABR 0x300  active, read-only
//   IPR  0x400  a byte per IRQ, of which the top 4 bits are implemented: the low nibble reads 0
//   STIR 0xF00  write-only: writing an IRQ number pends it
// All reset to 0.
class Nvic {
 public:
  static constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300,
                                 kIpr = 0x400, kIprEnd = 0x4F0, kStir = 0xF00;

  explicit Nvic(ExceptionModel& exceptions) : exceptions_(exceptions) {}

  // Whether the offset is one of the NVIC's.
  static bool covers(std::uint32_t offset);
  std::uint32_t readWord(std::uint32_t offset) const;
  // `lanes` has 0xFF in each byte that the access writes.
  void writeWord(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);

 private:
  std::uint32_t bits(std::uint32_t offset, std::uint32_t base, const auto& set) const;

  ExceptionModel& exceptions_;
};

}  // namespace varnock::sim
