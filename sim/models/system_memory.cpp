#include "models/system_memory.h"

#include "base/hex.h"

namespace varnock::sim {

std::uint8_t SystemMemory::byteAt(std::uint32_t offset) const {
  if (offset >= kFlashSizeOffset && offset < kFlashSizeOffset + 2)
    return static_cast<std::uint8_t>(kFlashSizeKib >> (8 * (offset - kFlashSizeOffset)));
  if (offset >= kUniqueIdOffset && offset < kUniqueIdOffset + 12) {
    const std::uint32_t index = offset - kUniqueIdOffset;
    return static_cast<std::uint8_t>(kUniqueId[index / 4] >> (8 * (index % 4)));
  }
  if (offset >= kOptionBytesOffset && offset < kOptionBytesOffset + 16) return flash_.optionByte(offset - kOptionBytesOffset);
  return 0;
}

std::uint32_t SystemMemory::peek(std::uint32_t offset) const {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 4; ++i) value |= std::uint32_t{byteAt(offset + i)} << (8 * i);
  return value;
}

std::uint32_t SystemMemory::read(std::uint32_t offset, unsigned size) {
  if (offset < kFlashSizeOffset) violations_.record("system memory: read of the boot loader ROM at " + hex(kBase + offset) + " (not modelled, reads 0)");
  std::uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{byteAt(offset + i)} << (8 * i);
  return value;
}

void SystemMemory::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= kOptionBytesOffset && offset < kOptionBytesOffset + 16) {
    if (!flash_.storeToOptionBytes(offset - kOptionBytesOffset, size, value))
      violations_.record("option bytes: store of " + hex(value) + " at " + hex(kBase + offset) +
                         " without OPTPG and OPTWRE, or not a half-word (ignored)");
    return;
  }
  violations_.record("system memory: write of " + hex(value) + " to " + hex(kBase + offset) + ", which is read-only");
}

}  // namespace varnock::sim
