#pragma once

#include <cstdint>

#include "models/register_block.h"

namespace varnock::sim::debug {

// The Cortex-M3's CoreSight ROM table at 0xE00FF000, the BASE of the AHB-AP (ADIv5 chapter 14,
// Cortex-M3 TRM 8.2): one entry per component, as an offset from the table with bit 0 (present)
// and bit 1 (32-bit format) set, then a zero entry:
//   SCS 0xE000E000, DWT 0xE0001000, FPB 0xE0002000, ITM 0xE0000000, TPIU 0xE0040000,
//   ETM 0xE0041000
// MEMTYPE (0xFCC) says system memory is on the bus; the identification registers give the
// table's class (ROM table) and the device, STMicroelectronics part 0x412.
class RomTable final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0xE00F'F000;
  static constexpr std::uint32_t kApBase = kBase | 0x3;  // the AHB-AP's BASE: a present, ADIv5-format entry

  explicit RomTable(Violations& violations) : RegisterBlock("ROM table", violations) {}
  std::uint32_t peek(std::uint32_t offset) const override;

 private:
  std::uint32_t readRegister(std::uint32_t offset) override { return peek(offset); }
  void writeRegister(std::uint32_t offset, std::uint32_t value) override;
};

}  // namespace varnock::sim::debug
