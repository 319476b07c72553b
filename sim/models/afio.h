#pragma once

#include <array>
#include <cstdint>

#include "models/register_block.h"

namespace varnock::sim {

// Alternate-function I/O, RM0008 section 9.4.
//
// MAPR: the remap bits and SWJ_CFG (bits 26:24). SWJ_CFG is write-only (reads 0); the last value
// written is kept as the debug port configuration: 000 full SWJ, 001 SWJ without NJTRST, 010
// JTAG-DP off and SW-DP on, 100 both off; other values are reserved and recorded. The board wires
// USART1 to PA9/PA10 and TIM2 channel 1 to PA0, the default mapping: setting a remap bit is
// recorded as not modelled. EVCR and EXTICR1-4 hold what is written (event output and EXTI are
// not modelled).
class Afio final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kEvcr = 0x00;
  static constexpr std::uint32_t kMapr = 0x04;
  static constexpr std::uint32_t kExticr1 = 0x08;  // ... EXTICR4 at 0x14

  enum class DebugPort : std::uint8_t { FullSwj = 0, SwjWithoutNjtrst = 1, SwdOnly = 2, Disabled = 4 };

  explicit Afio(Violations& violations);

  void reset();
  std::uint32_t peek(std::uint32_t offset) const override;

  DebugPort debugPort() const { return debugPort_; }

 private:
  std::uint32_t readRegister(std::uint32_t offset) override;
  void writeRegister(std::uint32_t offset, std::uint32_t value) override;

  std::uint32_t evcr_ = 0;
  std::uint32_t mapr_ = 0;  // without SWJ_CFG
  std::array<std::uint32_t, 4> exticr_{};
  DebugPort debugPort_ = DebugPort::FullSwj;
};

}  // namespace varnock::sim
