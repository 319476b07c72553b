#pragma once

#include <array>
#include <cstdint>
#include <set>

#include "debug/debugged_core.h"
#include "models/register_block.h"

namespace varnock::sim::debug {

// The flash patch and breakpoint unit of the Cortex-M3 (Armv7-M ARM C1.11, Cortex-M3 TRM 8.4),
// at 0xE0002000, as a debugger uses it for hardware breakpoints:
//   FP_CTRL   0x000  ENABLE (0); KEY (1) must be 1 for a write to take effect; NUM_CODE (7:4) 6
//                    and NUM_LIT (11:8) 2 comparators
//   FP_REMAP  0x004  reads 0: remapping is not supported (RMPSPT clear)
//   FP_COMPn  0x008 + 4n  ENABLE (0), COMP (28:2), REPLACE (31:30): 01 breaks at the lower
//                    half-word of the word, 10 at the upper, 11 at both
// An enabled code comparator (0-5) with the unit enabled is a breakpoint of the core at its
// address in the code region; the literal comparators (6, 7) are held without effect.
class Fpb final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0xE000'2000;
  static constexpr std::uint32_t kCtrl = 0x000, kRemap = 0x004, kComp0 = 0x008;
  static constexpr unsigned kCodeComparators = 6, kLiteralComparators = 2;

  Fpb(DebuggedCore& core, Violations& violations) : RegisterBlock("FPB", violations), core_(core) {}

  std::uint32_t peek(std::uint32_t offset) const override;
  // The addresses where the unit breaks now.
  const std::set<std::uint32_t>& breakpoints() const { return installed_; }

 private:
  std::uint32_t readRegister(std::uint32_t offset) override { return peek(offset); }
  void writeRegister(std::uint32_t offset, std::uint32_t value) override;
  void apply();

  DebuggedCore& core_;
  bool enabled_ = false;
  std::array<std::uint32_t, kCodeComparators + kLiteralComparators> comp_{};
  std::set<std::uint32_t> installed_;
};

}  // namespace varnock::sim::debug
