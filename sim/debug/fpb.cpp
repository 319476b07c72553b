#include "debug/fpb.h"

#include "debug/coresight_id.h"

namespace varnock::sim::debug {
namespace {
constexpr std::uint32_t kEnable = 1u << 0, kKey = 1u << 1;
constexpr std::uint32_t kCompAddress = 0x1FFF'FFFC;
constexpr std::uint32_t kCodeRegionEnd = 0x2000'0000;
}  // namespace

std::uint32_t Fpb::peek(std::uint32_t offset) const {
  if (offset == kCtrl) return (kLiteralComparators << 8) | (kCodeComparators << 4) | (enabled_ ? kEnable : 0u);
  if (offset == kRemap) return 0;
  if (offset >= kComp0 && offset < kComp0 + 4 * comp_.size()) return comp_[(offset - kComp0) / 4];
  if (kFpbId.answers(offset)) return kFpbId.read(offset);
  return 0;
}

void Fpb::writeRegister(std::uint32_t offset, std::uint32_t value) {
  if (offset == kCtrl) {
    if (!(value & kKey)) return;  // C1.11.3: ignored unless KEY is written as 1
    enabled_ = value & kEnable;
  } else if (offset >= kComp0 && offset < kComp0 + 4 * comp_.size()) {
    comp_[(offset - kComp0) / 4] = value & 0xDFFF'FFFD;
  } else {
    return;  // FP_REMAP and the ID registers are read-only here
  }
  apply();
}

void Fpb::apply() {
  std::set<std::uint32_t> wanted;
  if (enabled_) {
    for (unsigned n = 0; n < kCodeComparators; ++n) {
      const std::uint32_t c = comp_[n];
      if (!(c & kEnable)) continue;
      const std::uint32_t word = c & kCompAddress;
      if (word >= kCodeRegionEnd) continue;
      const unsigned replace = c >> 30;
      if (replace & 1) wanted.insert(word);
      if (replace & 2) wanted.insert(word + 2);
    }
  }
  for (std::uint32_t a : installed_)
    if (!wanted.count(a)) core_.removeBreakpoint(a);
  for (std::uint32_t a : wanted)
    if (!installed_.count(a)) core_.addBreakpoint(a);
  installed_ = std::move(wanted);
}

}  // namespace varnock::sim::debug
