#include "core/nvic.h"

namespace varnock::sim {
namespace {

constexpr std::uint32_t kBitWords = 8;  // the architecture's space: 8 words of 32 lines each

}  // namespace

bool Nvic::covers(std::uint32_t offset) {
  for (std::uint32_t base : {kIser, kIcer, kIspr, kIcpr, kIabr})
    if (offset >= base && offset < base + 4 * kBitWords) return true;
  return (offset >= kIpr && offset < kIprEnd) || offset == kStir;
}

std::uint32_t Nvic::bits(std::uint32_t offset, std::uint32_t base, const auto& set) const {
  const unsigned first = 32 * ((offset - base) / 4);  // IRQ of bit 0
  std::uint32_t word = 0;
  for (unsigned bit = 0; bit < 32; ++bit)
    if (first + bit < ExceptionModel::kIrqLines && set(first + bit)) word |= 1u << bit;
  return word;
}

std::uint32_t Nvic::readWord(std::uint32_t offset) const {
  const auto& e = exceptions_;
  auto in = [offset](std::uint32_t base) { return offset >= base && offset < base + 4 * kBitWords; };
  if (in(kIser)) return bits(offset, kIser, [&](unsigned irq) { return e.config.irqEnabled[irq]; });
  if (in(kIcer)) return bits(offset, kIcer, [&](unsigned irq) { return e.config.irqEnabled[irq]; });
  if (in(kIspr)) return bits(offset, kIspr, [&](unsigned irq) { return e.pending.bits[exception::irq(irq)]; });
  if (in(kIcpr)) return bits(offset, kIcpr, [&](unsigned irq) { return e.pending.bits[exception::irq(irq)]; });
  if (in(kIabr)) return bits(offset, kIabr, [&](unsigned irq) { return e.active.bits[exception::irq(irq)]; });
  if (offset >= kIpr && offset < kIprEnd) {
    std::uint32_t word = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned irq = offset - kIpr + lane;
      if (irq < ExceptionModel::kIrqLines) word |= std::uint32_t{e.config.priority[exception::irq(irq)]} << (8 * lane);
    }
    return word;
  }
  return 0;  // STIR is write-only
}

void Nvic::writeWord(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  auto& e = exceptions_;
  value &= lanes;
  auto in = [offset](std::uint32_t base) { return offset >= base && offset < base + 4 * kBitWords; };
  auto eachSetBit = [&](std::uint32_t base, auto&& action) {
    const unsigned first = 32 * ((offset - base) / 4);
    for (unsigned bit = 0; bit < 32; ++bit)
      if ((value >> bit & 1u) && first + bit < ExceptionModel::kIrqLines) action(first + bit);
  };
  if (in(kIser)) return eachSetBit(kIser, [&](unsigned irq) { e.setIrqEnabled(irq, true); });
  if (in(kIcer)) return eachSetBit(kIcer, [&](unsigned irq) { e.setIrqEnabled(irq, false); });
  if (in(kIspr)) return eachSetBit(kIspr, [&](unsigned irq) { e.setPending(exception::irq(irq)); });
  if (in(kIcpr)) return eachSetBit(kIcpr, [&](unsigned irq) { e.clearPending(exception::irq(irq)); });
  if (in(kIabr)) return;  // read-only
  if (offset >= kIpr && offset < kIprEnd) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned irq = offset - kIpr + lane;
      if ((lanes >> (8 * lane) & 0xFF) && irq < ExceptionModel::kIrqLines)
        e.setPriority(exception::irq(irq), static_cast<std::uint8_t>(value >> (8 * lane)));
    }
    return;
  }
  if (offset == kStir && (lanes & 0x1FF)) {
    const unsigned irq = value & 0x1FF;
    if (irq < ExceptionModel::kIrqLines) e.setPending(exception::irq(irq));
  }
}

}  // namespace varnock::sim
