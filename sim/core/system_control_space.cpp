#include "core/system_control_space.h"

#include <sstream>

namespace varnock::sim {
namespace {

std::uint32_t lanesOf(std::uint32_t offset, unsigned size) {
  const std::uint32_t mask = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
  return mask << (8 * (offset & 3u));
}

}  // namespace

void SystemControlSpace::unmodelled(std::uint32_t offset, bool write) {
  std::ostringstream what;
  what << "SCS: " << (write ? "write to" : "read of") << " register 0x" << std::hex << std::uppercase
       << (0xE000'E000u + offset) << ", which the board does not model";
  violations_.record(what.str());
}

std::uint32_t SystemControlSpace::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t word = offset & ~3u;
  const unsigned shift = 8 * (offset & 3u);
  const std::uint32_t mask = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
  if (debug_ && isDebugRegister(word)) return debug_->read(offset, size);
  if (word >= kSysTick && word < kSysTickEnd) return (systick_.read(word - kSysTick) >> shift) & mask;
  if (Nvic::covers(word)) return (nvic_.readWord(word) >> shift) & mask;
  if (Scb::covers(word)) return (scb_.readWord(word) >> shift) & mask;
  unmodelled(offset, false);
  return 0;
}

void SystemControlSpace::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t word = offset & ~3u;
  const std::uint32_t lanes = lanesOf(offset, size);
  const std::uint32_t positioned = value << (8 * (offset & 3u));
  if (debug_ && isDebugRegister(word)) return debug_->write(offset, value, size);
  if (word >= kSysTick && word < kSysTickEnd) {
    // SysTick's registers are words; a narrow write merges into the present value.
    const std::uint32_t present = systick_.peek(word - kSysTick);
    return systick_.write(word - kSysTick, (present & ~lanes) | (positioned & lanes));
  }
  if (Nvic::covers(word)) return nvic_.writeWord(word, positioned, lanes);
  if (Scb::covers(word)) return scb_.writeWord(word, positioned, lanes);
  unmodelled(offset, true);
}

std::uint32_t SystemControlSpace::peek(std::uint32_t wordOffset) const {
  if (debug_ && isDebugRegister(wordOffset)) return debugPeek_(wordOffset);
  if (wordOffset >= kSysTick && wordOffset < kSysTickEnd) return systick_.peek(wordOffset - kSysTick);
  if (Nvic::covers(wordOffset)) return nvic_.readWord(wordOffset);
  if (Scb::covers(wordOffset)) return scb_.readWord(wordOffset);
  return 0;
}

}  // namespace varnock::sim
