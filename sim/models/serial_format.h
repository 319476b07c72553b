#pragma once

#include <cstdint>

#include "base/time.h"

namespace varnock::sim {

enum class Parity : std::uint8_t { None, Even, Odd };

// The frame of an asynchronous serial line, as an external device sees it.
struct SerialFormat {
  std::uint32_t baud = 115200;
  unsigned dataBits = 8;
  Parity parity = Parity::None;
  unsigned stopBits = 1;

  // One bit on the wire, rounded to the nearest tick (115200 baud: exactly 50'050'000 ticks).
  Ticks bitTime() const { return (kTicksPerSecond + baud / 2) / baud; }
  // Start bit, data bits, parity bit, stop bits.
  unsigned frameBits() const { return 1 + dataBits + (parity == Parity::None ? 0 : 1) + stopBits; }
  Ticks frameTime() const { return frameBits() * bitTime(); }
};

}  // namespace varnock::sim
