#include "models/unmodelled_block.h"

#include "base/hex.h"

namespace varnock::sim {

UnmodelledBlock::UnmodelledBlock(const Layout& layout, Violations& violations)
    : RegisterBlock(layout.name, violations), layout_(layout) {}

std::uint32_t UnmodelledBlock::peek(std::uint32_t offset) const {
  for (const ResetValue& r : layout_.resetValues)
    if (r.offset == offset) return r.value;
  return 0;
}

void UnmodelledBlock::writeRegister(std::uint32_t offset, std::uint32_t value) {
  notModelled("write of " + hex(value) + " at offset " + hex(offset, 3));
}

std::span<const UnmodelledBlock::Layout> unmodelledBlocksOfTheC6() {
  using Bus = UnmodelledBlock::Layout::Bus;
  // Reset values from each block's register map in RM0008.
  static const std::vector<UnmodelledBlock::Layout> blocks = {
      {"TIM3", 0x4000'0400, 0x400, Bus::Apb1, 1u << 1, {}},
      {"RTC", 0x4000'2800, 0x400, Bus::None, 0, {{0x04, 0x0020}, {0x0C, 0x8000}, {0x14, 0x8000}}},  // CRL RTOFF, PRLL, DIVL
      {"WWDG", 0x4000'2C00, 0x400, Bus::Apb1, 1u << 11, {{0x00, 0x7F}, {0x04, 0x7F}}},
      {"IWDG", 0x4000'3000, 0x400, Bus::None, 0, {{0x08, 0x0FFF}}},  // RLR
      {"USART2", 0x4000'4400, 0x400, Bus::Apb1, 1u << 17, {{0x00, 0x00C0}}},  // SR: TXE, TC
      {"I2C1", 0x4000'5400, 0x400, Bus::Apb1, 1u << 21, {}},
      {"USB", 0x4000'5C00, 0x400, Bus::Apb1, 1u << 23, {{0x40, 0x0003}}},  // CNTR: PDWN, FRES
      {"USB/CAN SRAM", 0x4000'6000, 0x400, Bus::None, 0, {}},
      {"bxCAN", 0x4000'6400, 0x400, Bus::Apb1, 1u << 25,
       {{0x000, 0x0001'0002}, {0x004, 0x0000'0C02}, {0x008, 0x1C00'0000}, {0x01C, 0x0123'0000}, {0x200, 0x2A1C'0E01}}},
      {"BKP", 0x4000'6C00, 0x400, Bus::Apb1, 1u << 27, {}},
      {"EXTI", 0x4001'0400, 0x400, Bus::None, 0, {}},
      {"GPIOB", 0x4001'0C00, 0x400, Bus::Apb2, 1u << 3, {{0x00, 0x4444'4444}, {0x04, 0x4444'4444}}},
      {"GPIOC", 0x4001'1000, 0x400, Bus::Apb2, 1u << 4, {{0x00, 0x4444'4444}, {0x04, 0x4444'4444}}},
      {"ADC1", 0x4001'2400, 0x400, Bus::Apb2, 1u << 9, {}},
      {"ADC2", 0x4001'2800, 0x400, Bus::Apb2, 1u << 10, {}},
      {"TIM1", 0x4001'2C00, 0x400, Bus::Apb2, 1u << 11, {}},
      {"SPI1", 0x4001'3000, 0x400, Bus::Apb2, 1u << 12, {{0x08, 0x0002}, {0x10, 0x0007}}},  // SR TXE, CRCPR
      {"DMA1", 0x4002'0000, 0x400, Bus::Ahb, 1u << 0, {}},
      {"CRC", 0x4002'3000, 0x400, Bus::Ahb, 1u << 6, {{0x00, 0xFFFF'FFFF}}},
      // The core's trace components on the private peripheral bus.
      {"ITM", 0xE000'0000, 0x1000, Bus::None, 0, {}},
      {"TPIU", 0xE004'0000, 0x1000, Bus::None, 0, {}},
      {"ETM", 0xE004'1000, 0x1000, Bus::None, 0, {}},
  };
  return blocks;
}

}  // namespace varnock::sim
