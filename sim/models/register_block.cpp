#include "models/register_block.h"

#include <cstdio>

namespace varnock::sim {

namespace {
constexpr std::uint32_t laneMask(unsigned size) { return size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u; }
}  // namespace

std::uint32_t RegisterBlock::read(std::uint32_t offset, unsigned size) {
  const unsigned shift = 8 * (offset & 3u);
  return (readRegister(offset & ~3u) >> shift) & laneMask(size);
}

void RegisterBlock::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size >= 4) {
    writeRegister(offset & ~3u, value);
    return;
  }
  const unsigned shift = 8 * (offset & 3u);
  const std::uint32_t mask = laneMask(size) << shift;
  const std::uint32_t word = offset & ~3u;
  writeRegister(word, (peek(word) & ~mask) | ((value << shift) & mask));
}

void RegisterBlock::unknownRegister(std::uint32_t offset, bool isWrite) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: %s of unmodelled register at offset 0x%03X", name_.c_str(),
                isWrite ? "write" : "read", static_cast<unsigned>(offset));
  violations_.record(text);
}

void RegisterBlock::notModelled(const std::string& what) { violations_.record(name_ + ": " + what + " (not modelled)"); }

}  // namespace varnock::sim
