#pragma once

#include <array>
#include <cstdint>

#include "base/peripheral.h"
#include "base/violations.h"
#include "models/flash.h"

namespace varnock::sim {

// The system memory area at 0x1FFFF000 (RM0008 section 3.3.1, Table 5, and chapter 30), as a
// debugger or a firmware reads it:
//   0x000-0x7DF  the boot loader ROM: not modelled (reads 0, recorded)
//   0x7E0        F_SIZE, 16 bits: the flash size in KiB, 0x0020 on the C6
//   0x7E8-0x7F3  U_ID, the 96-bit unique device id (read by half-words or words)
//   0x800-0x80F  the option bytes, as the FPEC stores them (RDP, USER, Data0, Data1, WRP0-3,
//                each byte followed by its complement); a half-word store programs them through
//                the FPEC under OPTPG
// Everything else is reserved and reads 0. The area is read-only outside the option bytes.
class SystemMemory final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x1FFF'F000;
  static constexpr std::uint32_t kSize = 0x1000;
  static constexpr std::uint32_t kFlashSizeOffset = 0x7E0;
  static constexpr std::uint32_t kUniqueIdOffset = 0x7E8;
  static constexpr std::uint32_t kOptionBytesOffset = 0x800;
  static constexpr std::uint16_t kFlashSizeKib = 32;
  // This board's unique id, U_ID[31:0], [63:32], [95:64].
  static constexpr std::array<std::uint32_t, 3> kUniqueId = {0x0027'0041, 0x3331'5117, 0x3037'3934};

  SystemMemory(FlashInterface& flash, Violations& violations) : flash_(flash), violations_(violations) {}

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // Without the record of a boot loader read.
  std::uint32_t peek(std::uint32_t offset) const;

 private:
  std::uint8_t byteAt(std::uint32_t offset) const;

  FlashInterface& flash_;
  Violations& violations_;
};

}  // namespace varnock::sim
