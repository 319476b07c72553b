#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace varnock::sim {

// An address or register value as messages print it: 0x0800010C.
inline std::string hex(std::uint64_t value, int digits = 8) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace varnock::sim
