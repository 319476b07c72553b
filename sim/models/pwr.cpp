#include "models/pwr.h"

namespace varnock::sim {

namespace {
// CR: LPDS 0, PDDS 1, CWUF 2 (w), CSBF 3 (w), PVDE 4, PLS 7:5, DBP 8.
constexpr std::uint32_t kCrStored = 0x1F3;
constexpr std::uint32_t kPdds = 1u << 1;
constexpr std::uint32_t kPvde = 1u << 4;
// CSR: WUF 0, SBF 1, PVDO 2 (read-only, never set here), EWUP 8.
constexpr std::uint32_t kEwup = 1u << 8;
}  // namespace

Pwr::Pwr(Violations& violations) : RegisterBlock("PWR", violations) { reset(); }

void Pwr::reset() {
  cr_ = 0;
  csr_ = 0;
}

std::uint32_t Pwr::peek(std::uint32_t offset) const {
  switch (offset) {
    case kCr: return cr_;
    case kCsr: return csr_;
    default: return 0;
  }
}

std::uint32_t Pwr::readRegister(std::uint32_t offset) {
  if (offset != kCr && offset != kCsr) unknownRegister(offset, false);
  return peek(offset);
}

void Pwr::writeRegister(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kCr:
      cr_ = value & kCrStored;
      if (cr_ & kPdds) notModelled("standby mode (PDDS)");
      if (cr_ & kPvde) notModelled("power voltage detector (PVDE)");
      break;
    case kCsr:
      csr_ = value & kEwup;
      if (csr_ & kEwup) notModelled("wake-up pin (EWUP)");
      break;
    default: unknownRegister(offset, true); break;
  }
}

}  // namespace varnock::sim
