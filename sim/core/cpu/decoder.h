#pragma once

// The Thumb instruction set of the Cortex-M3 as the Armv7-M ARM lays it out: one row per encoding
// of A5.2 (16-bit) and A5.3 (32-bit), named as the manual names it, with its cost (cycle_costs.h).

#include <cstdint>
#include <span>

#include "core/cpu/decoded.h"

namespace varnock::sim::cpu {

struct Decoding;

// The bits an instruction must have: (bits & mask) == value.
struct Pattern {
  std::uint32_t mask = 0;
  std::uint32_t value = 0;
  constexpr bool matches(std::uint32_t bits) const { return mask != 0 && (bits & mask) == value; }
};

struct Encoding {
  const char* name;     // "ADD (register) T2", as the manual's instruction pages name it
  std::uint32_t mask;   // the fixed bits: of the halfword for a 16-bit encoding, of hw1:hw2 for a 32-bit one
  std::uint32_t value;  // their values
  std::uint8_t cycles;  // the base cost
  std::uint8_t traits;  // trait:: bits that hold for every instruction of the encoding
  // Fills in the operands and the handler. False when this instance is UNPREDICTABLE or
  // UNDEFINED (the M3 takes it as an undefined instruction).
  bool (*decode)(std::uint32_t bits, Decoding& d);
  // The manual's "if Rn == '1111' then SEE ..." cases: instructions that match this pattern
  // belong to another row.
  Pattern unless{};
};

// The rows, in the manual's order. Where patterns overlap, one is a special case of the other
// (TST of AND, MOV of ORR...) and the more specific one applies; the other cases the manual sends
// elsewhere with "SEE" are each row's `unless`.
std::span<const Encoding> narrowEncodings();
std::span<const Encoding> wideEncodings();

// What the decoder makes of an instruction: its slot, and its handler inside an IT block (the
// same one but for the 16-bit data processing forms, which set the flags only outside one).
struct Decoding : Decoded {
  Execute inItBlock = nullptr;
};

// Decodes the instruction whose first halfword is `first` (`second`: the next halfword, used when
// `first` starts a 32-bit instruction). Position independent; the length, base cost, step, traits
// and handlers are set. Encodings the M3 does not have decode to a handler that raises the fault.
Decoding decode(std::uint16_t first, std::uint16_t second);

// The manual's name of the encoding `d` was decoded from ("UNDEFINED" when none matched).
const char* encodingName(const Decoded& d);

// True when the instruction can change nothing but r0-r12, SP, LR, PC and the flags: data
// processing, compares, loads other than the exclusive ones, branches, IT and NOP.
bool onlyReads(std::uint16_t first, std::uint16_t second);

}  // namespace varnock::sim::cpu
