#pragma once

#include <cstdint>

#include "models/register_block.h"

namespace varnock::sim {

// Power control, RM0008 section 5.4: only its clock gate matters to the board. CR and CSR hold
// what is written; CWUF and CSBF are write-only (read 0); the status flags WUF, SBF and PVDO read
// 0. Low-power modes and the voltage detector are not modelled; asking for them is recorded.
class Pwr final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kCr = 0x00;   // reset 0
  static constexpr std::uint32_t kCsr = 0x04;  // reset 0

  explicit Pwr(Violations& violations);

  void reset();
  std::uint32_t peek(std::uint32_t offset) const override;

 private:
  std::uint32_t readRegister(std::uint32_t offset) override;
  void writeRegister(std::uint32_t offset, std::uint32_t value) override;

  std::uint32_t cr_ = 0;
  std::uint32_t csr_ = 0;
};

}  // namespace varnock::sim
