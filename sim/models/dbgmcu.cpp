#include "models/dbgmcu.h"

namespace varnock::sim {

std::uint32_t DebugMcu::peek(std::uint32_t offset) const {
  switch (offset) {
    case kIdcode: return kIdcodeValue;
    case kCr: return cr_;
    default: return 0;
  }
}

std::uint32_t DebugMcu::readRegister(std::uint32_t offset) {
  if (offset != kIdcode && offset != kCr) unknownRegister(offset, false);
  return peek(offset);
}

void DebugMcu::writeRegister(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kCr: cr_ = value & kCrWritable; break;
    case kIdcode: violations_.record("DBGMCU: write to the read-only IDCODE"); break;
    default: unknownRegister(offset, true); break;
  }
}

}  // namespace varnock::sim
