#pragma once

// What the board needs to know about Thumb-2 encodings without executing them.

#include <cstdint>

namespace varnock::sim::thumb {

// A halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction;
// every other halfword is a whole 16-bit instruction (Armv7-M A5.1).
constexpr bool startsWideInstruction(std::uint16_t first) { return (first >> 11) >= 0b11101; }
constexpr unsigned instructionBytes(std::uint16_t first) { return startsWideInstruction(first) ? 4 : 2; }

inline constexpr std::uint16_t kBranchToSelf = 0xE7FE;  // B . (T2 encoding, offset -4)
inline constexpr std::uint16_t kWfe = 0xBF20;
inline constexpr std::uint16_t kYield = 0xBF10;
inline constexpr std::uint16_t kWfi = 0xBF30;

// B.W . (T4 encoding, offset -4): 0xF7FF 0xBFFE.
constexpr bool isWideBranchToSelf(std::uint16_t first, std::uint16_t second) {
  return first == 0xF7FF && second == 0xBFFE;
}

// LDM, STM, PUSH and POP, 16- and 32-bit (A5.2.5, A5.3.5): the instructions EPSR.ICI continues.
constexpr bool isLoadOrStoreMultiple(std::uint16_t first) {
  if ((first & 0xF000u) == 0xC000u) return true;  // STM T1, LDM T1
  if ((first & 0xF600u) == 0xB400u) return true;  // PUSH T1, POP T1
  const unsigned op = (first >> 7) & 3u;          // T2: 1 increment after, 2 decrement before
  return (first & 0xFE40u) == 0xE800u && (op == 1 || op == 2);
}
static_assert(isLoadOrStoreMultiple(0xB5F0) && isLoadOrStoreMultiple(0xBD00) && isLoadOrStoreMultiple(0xC80F) &&
              isLoadOrStoreMultiple(0xE92D) && isLoadOrStoreMultiple(0xE8BD) && !isLoadOrStoreMultiple(0xB910) &&
              !isLoadOrStoreMultiple(0xE9C0) && !isLoadOrStoreMultiple(0xBF00));

}  // namespace varnock::sim::thumb
