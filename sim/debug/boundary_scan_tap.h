#pragma once

#include "debug/jtag_tap.h"

namespace varnock::sim::debug {

// The STM32F103's boundary-scan TAP (RM0008 section 31.6.2), between TDI and the Cortex-M3's TAP:
// a 5-bit IR capturing 00001, IDCODE 0x06412041 for the low-density part. IDCODE (00001) selects
// the ID register; every other instruction, the boundary-scan ones included (EXTEST, SAMPLE),
// selects the 1-bit bypass register: the pins are not scanned.
class BoundaryScanTap final : public JtagTap {
 public:
  static constexpr std::uint32_t kIdcode = 0x0641'2041;
  static constexpr std::uint64_t kIdcodeInstruction = 0b00001;

  unsigned irLength() const override { return 5; }
  std::uint64_t irCapture() const override { return 0b00001; }
  std::uint64_t idcodeInstruction() const override { return kIdcodeInstruction; }
  unsigned drLength() const override { return instruction() == kIdcodeInstruction ? 32 : 1; }
  std::uint64_t captureDr() override { return instruction() == kIdcodeInstruction ? kIdcode : 0; }
  void updateDr(std::uint64_t) override {}
};

}  // namespace varnock::sim::debug
