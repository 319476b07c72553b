#include "models/afio.h"

namespace varnock::sim {

namespace {
constexpr std::uint32_t kSwjCfgShift = 24;
constexpr std::uint32_t kSwjCfgMask = 0x7u << kSwjCfgShift;
// MAPR bits that exist on this device: remaps 20:0 and SWJ_CFG 26:24.
constexpr std::uint32_t kMaprRemaps = 0x001F'FFFF;
constexpr std::uint32_t kEvcrMask = 0xFF;  // PIN 3:0, PORT 6:4, EVOE 7
constexpr std::uint32_t kEvoe = 1u << 7;
}  // namespace

Afio::Afio(Violations& violations) : RegisterBlock("AFIO", violations) { reset(); }

void Afio::reset() {
  evcr_ = 0;
  mapr_ = 0;
  exticr_ = {};
  debugPort_ = DebugPort::FullSwj;
}

std::uint32_t Afio::peek(std::uint32_t offset) const {
  switch (offset) {
    case kEvcr: return evcr_;
    case kMapr: return mapr_;  // SWJ_CFG is write-only and reads 0
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14: return exticr_[(offset - kExticr1) / 4];
    default: return 0;
  }
}

std::uint32_t Afio::readRegister(std::uint32_t offset) {
  if (offset > 0x14) unknownRegister(offset, false);
  return peek(offset);
}

void Afio::writeRegister(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kEvcr:
      evcr_ = value & kEvcrMask;
      if (evcr_ & kEvoe) notModelled("event output EVOE");
      break;
    case kMapr: {
      const std::uint32_t remaps = value & kMaprRemaps;
      if (remaps != 0) notModelled("pin remap in MAPR (the board wires the default mapping)");
      mapr_ = remaps;
      const unsigned swj = (value & kSwjCfgMask) >> kSwjCfgShift;
      if (swj == 0 || swj == 1 || swj == 2 || swj == 4) debugPort_ = static_cast<DebugPort>(swj);
      else violations_.record("AFIO: reserved SWJ_CFG value written to MAPR");
      break;
    }
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14: exticr_[(offset - kExticr1) / 4] = value & 0xFFFFu; break;
    default: unknownRegister(offset, true); break;
  }
}

}  // namespace varnock::sim
