#pragma once

// Hex text as the remote protocol writes numbers and data: lowercase digits out, either case in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::sim::gdb {

constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two digits per byte, in memory order.
inline std::string toHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

inline std::string toHex(std::string_view bytes) {
  return toHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A register's value as the target holds it in memory: little-endian, 8 digits.
inline std::string toHexLittleEndian32(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return toHex(bytes);
}

// A number the way packets write addresses and lengths: big-endian digits, no leading zeros.
inline std::string toHexNumber(std::uint64_t value) {
  std::string out;
  do {
    out.insert(out.begin(), kHexDigits[value & 0xF]);
    value >>= 4;
  } while (value);
  return out;
}

// Pairs of digits to bytes; nullopt on an odd length or a non-digit.
inline std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

inline std::optional<std::uint32_t> fromHexLittleEndian32(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  const auto bytes = fromHex(text);
  if (!bytes) return std::nullopt;
  return static_cast<std::uint32_t>((*bytes)[0] | (*bytes)[1] << 8 | (*bytes)[2] << 16 |
                                    static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

// A whole field of digits as a number; nullopt when empty, not hex, or wider than 64 bits.
inline std::optional<std::uint64_t> parseHexNumber(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int d = hexDigitValue(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  return value;
}

}  // namespace varnock::sim::gdb
