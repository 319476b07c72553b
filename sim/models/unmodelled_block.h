#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "models/register_block.h"

namespace varnock::sim {

// A block of the memory map that the board does not model: every register reads its reset value
// (0 unless listed), and every write is recorded as not modelled and changes nothing. It keeps a
// firmware that touches TIM3 or the CRC unit running where the chip would run, with the write in
// the violation log instead of a BusFault the chip would never raise.
class UnmodelledBlock final : public RegisterBlock {
 public:
  struct ResetValue {
    std::uint32_t offset;
    std::uint32_t value;
  };
  // A block of the STM32F103C6's memory map (RM0008 section 3.3, Table 3, and the low-density
  // data sheet's memory map), with the registers whose reset value is not 0.
  struct Layout {
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    enum class Bus { None, Ahb, Apb1, Apb2 } clockBus;  // the RCC enable register that gates it
    std::uint32_t clockBit;
    std::vector<ResetValue> resetValues;
  };

  explicit UnmodelledBlock(const Layout& layout, Violations& violations);

  std::uint32_t peek(std::uint32_t offset) const override;
  const Layout& layout() const { return layout_; }

 private:
  std::uint32_t readRegister(std::uint32_t offset) override { return peek(offset); }
  void writeRegister(std::uint32_t offset, std::uint32_t value) override;

  Layout layout_;
};

// Every block of the C6 the board does not model, by address. The reserved ranges between them
// (and the blocks of the larger parts of the family: TIM4, SPI2, USART3, I2C2, GPIOE...) stay
// holes that bus-fault.
std::span<const UnmodelledBlock::Layout> unmodelledBlocksOfTheC6();

}  // namespace varnock::sim
