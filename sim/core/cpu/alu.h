#pragma once

// The arithmetic the instructions are made of, as the Armv7-M ARM's pseudocode library defines it:
// shifts with their carry out (A7.4.2), ThumbExpandImm (A5.3.2), AddWithCarry (A2.2.1), the
// saturation helpers (A2.2.1) and the condition test (A7.3.1).

#include <bit>
#include <cstdint>

namespace varnock::sim::cpu {

// SRType (A7.4.2). RRX is ROR with an amount of 0 in the encoding, kept apart here.
enum class ShiftType : std::uint8_t { Lsl, Lsr, Asr, Ror, Rrx };

struct Shifted {
  std::uint32_t value;
  bool carry;
};

// Shift_C(value, type, amount, carry_in). An amount of 0 returns the value and carry_in unchanged
// (so does RRX's carry when the amount is 0, which DecodeImmShift never produces: RRX has amount 1).
constexpr Shifted shiftC(std::uint32_t x, ShiftType type, unsigned amount, bool carryIn) {
  if (amount == 0) return {x, carryIn};
  switch (type) {
    case ShiftType::Lsl:
      if (amount < 32) return {x << amount, ((x >> (32 - amount)) & 1u) != 0};
      return {0, amount == 32 && (x & 1u)};
    case ShiftType::Lsr:
      if (amount < 32) return {x >> amount, ((x >> (amount - 1)) & 1u) != 0};
      return {0, amount == 32 && (x >> 31)};
    case ShiftType::Asr: {
      const auto s = static_cast<std::int32_t>(x);
      if (amount < 32) return {static_cast<std::uint32_t>(s >> amount), ((x >> (amount - 1)) & 1u) != 0};
      return {static_cast<std::uint32_t>(s >> 31), (x >> 31) != 0};
    }
    case ShiftType::Ror: {
      const std::uint32_t r = std::rotr(x, static_cast<int>(amount % 32));
      return {r, (r >> 31) != 0};
    }
    case ShiftType::Rrx:
      return {(static_cast<std::uint32_t>(carryIn) << 31) | (x >> 1), (x & 1u) != 0};
  }
  return {x, carryIn};
}

constexpr std::uint32_t shift(std::uint32_t x, ShiftType type, unsigned amount, bool carryIn) {
  return shiftC(x, type, amount, carryIn).value;
}

// DecodeImmShift(type, imm5) (A7.4.2): LSR and ASR #0 mean 32, ROR #0 means RRX.
struct ImmShift {
  ShiftType type;
  unsigned amount;
};
constexpr ImmShift decodeImmShift(unsigned type, unsigned imm5) {
  switch (type & 3u) {
    case 0: return {ShiftType::Lsl, imm5};
    case 1: return {ShiftType::Lsr, imm5 == 0 ? 32u : imm5};
    case 2: return {ShiftType::Asr, imm5 == 0 ? 32u : imm5};
    default: return imm5 == 0 ? ImmShift{ShiftType::Rrx, 1} : ImmShift{ShiftType::Ror, imm5};
  }
}

// ThumbExpandImm_C (A5.3.2). `carrySet` is false when the carry is carry_in (the unrotated forms).
struct ExpandedImm {
  std::uint32_t value;
  bool carrySet;  // the encoding produces its own carry out
  bool carry;     // that carry (valid when carrySet)
  bool valid;     // false for the UNPREDICTABLE replicated forms with imm8 == 0
};
constexpr ExpandedImm thumbExpandImm(std::uint32_t imm12) {
  const std::uint32_t imm8 = imm12 & 0xFFu;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0: return {imm8, false, false, true};
      case 1: return {imm8 << 16 | imm8, false, false, imm8 != 0};
      case 2: return {imm8 << 24 | imm8 << 8, false, false, imm8 != 0};
      default: return {imm8 * 0x0101'0101u, false, false, imm8 != 0};
    }
  }
  const std::uint32_t unrotated = 0x80u | (imm12 & 0x7Fu);
  const std::uint32_t value = std::rotr(unrotated, static_cast<int>(imm12 >> 7));
  return {value, true, (value >> 31) != 0, true};
}

struct Sum {
  std::uint32_t result;
  // (Words, not bools: a compiler packs two bools with the result into one register and takes
  // them apart again with shifts.)
  std::uint32_t carry;
  std::uint32_t overflow;
};
// AddWithCarry(x, y, carry_in) (A2.2.1).
constexpr Sum addWithCarry(std::uint32_t x, std::uint32_t y, bool carryIn) {
  const std::uint64_t wide = std::uint64_t{x} + y + (carryIn ? 1u : 0u);
  const auto result = static_cast<std::uint32_t>(wide);
  return {result, (wide >> 32) != 0, (((x ^ result) & (y ^ result)) >> 31) != 0};
}

// x + y and x - y (AddWithCarry(x, NOT(y), '1')) with their flags, as the host computes them.
inline Sum add(std::uint32_t x, std::uint32_t y) {
  std::int32_t r;
  const bool overflow = __builtin_add_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &r);
  const auto result = static_cast<std::uint32_t>(r);
  return {result, result < x, overflow};
}
inline Sum subtract(std::uint32_t x, std::uint32_t y) {
  std::int32_t r;
  const bool overflow = __builtin_sub_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &r);
  return {static_cast<std::uint32_t>(r), x >= y, overflow};  // C is NOT borrow
}

struct Saturated {
  std::uint32_t value;
  bool saturated;
};
// SignedSatQ(i, n) for 1 <= n <= 32, the result sign-extended to 32 bits.
constexpr Saturated signedSat(std::int64_t i, unsigned n) {
  const std::int64_t high = (std::int64_t{1} << (n - 1)) - 1, low = -(std::int64_t{1} << (n - 1));
  if (i > high) return {static_cast<std::uint32_t>(high), true};
  if (i < low) return {static_cast<std::uint32_t>(low), true};
  return {static_cast<std::uint32_t>(i), false};
}
// UnsignedSatQ(i, n) for 0 <= n <= 31.
constexpr Saturated unsignedSat(std::int64_t i, unsigned n) {
  const std::int64_t high = (std::int64_t{1} << n) - 1;
  if (i > high) return {static_cast<std::uint32_t>(high), true};
  if (i < 0) return {0, true};
  return {static_cast<std::uint32_t>(i), false};
}

constexpr std::uint32_t signExtend(std::uint32_t value, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return ((value & ((bits == 32 ? 0u : (1u << bits)) - 1u)) ^ m) - m;
}

// ConditionPassed for `cond` (A7.3.1) with the flags packed as N:Z:C:V in bits 3:0 of `nzcv`:
// bit `nzcv` of kConditionTable[cond] is the answer.
constexpr std::uint16_t conditionMask(unsigned cond) {
  std::uint16_t mask = 0;
  for (unsigned f = 0; f < 16; ++f) {
    const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
    bool r = false;
    switch (cond >> 1) {
      case 0: r = z; break;
      case 1: r = c; break;
      case 2: r = n; break;
      case 3: r = v; break;
      case 4: r = c && !z; break;
      case 5: r = n == v; break;
      case 6: r = n == v && !z; break;
      default: r = true; break;
    }
    if ((cond & 1u) && cond != 0xF) r = !r;
    if (r) mask = static_cast<std::uint16_t>(mask | (1u << f));
  }
  return mask;
}
inline constexpr std::uint16_t kConditionTable[16] = {
    conditionMask(0),  conditionMask(1),  conditionMask(2),  conditionMask(3),
    conditionMask(4),  conditionMask(5),  conditionMask(6),  conditionMask(7),
    conditionMask(8),  conditionMask(9),  conditionMask(10), conditionMask(11),
    conditionMask(12), conditionMask(13), conditionMask(14), conditionMask(15)};

}  // namespace varnock::sim::cpu
