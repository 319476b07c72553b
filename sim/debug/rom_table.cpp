#include "debug/rom_table.h"

#include <array>

#include "base/hex.h"
#include "debug/coresight_id.h"

namespace varnock::sim::debug {
namespace {

constexpr std::uint32_t entry(std::uint32_t component) { return (component - RomTable::kBase) | 0x3; }

constexpr std::array<std::uint32_t, 7> kEntries = {
    entry(0xE000'E000), entry(0xE000'1000), entry(0xE000'2000), entry(0xE000'0000),
    entry(0xE004'0000), entry(0xE004'1000), 0,
};
constexpr std::uint32_t kMemType = 0xFCC;
// JEP106 of STMicroelectronics (0x20, bank 0), part 0x412; CID1 class 1: a ROM table.
constexpr CoreSightId kRomId = {{0x12, 0x04, 0x0A, 0x00, 0x00, 0, 0, 0}, {0x0D, 0x10, 0x05, 0xB1}};

}  // namespace

std::uint32_t RomTable::peek(std::uint32_t offset) const {
  if (offset < 4 * kEntries.size()) return kEntries[offset / 4];
  if (offset == kMemType) return 1;
  if (kRomId.answers(offset)) return kRomId.read(offset);
  return 0;
}

void RomTable::writeRegister(std::uint32_t offset, std::uint32_t value) {
  violations_.record("ROM table: write of " + hex(value) + " at offset " + hex(offset, 3) + ", which is read-only");
}

}  // namespace varnock::sim::debug
