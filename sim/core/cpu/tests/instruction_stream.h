#pragma once

// A random instruction stream: pieces of code that the generators make, laid out at an address
// into a program that both engines run from its first instruction to its end.
//
// A piece is what may be skipped as a whole: an instruction with the set-up it needs (the base
// register of a load pointed into SRAM first), an IT block with its instructions, a branch.
// Branch targets are pieces further on, so every branch goes forward and every run ends; the one
// backward branch is a loop's, within its piece, and the loop counts down to its end.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "thumb_encoding.h"

namespace varnock::sim::lockstep {

// A branch to the start of the piece `skip` pieces after the one holding it (or to the end).
struct ForwardBranch {
  enum class Kind {
    Conditional16,  // B<c> T1
    Conditional32,  // B<c>.W T3
    Always16,       // B T2 (conditional through `slot` inside an IT block)
    Always32,       // B.W T4 (likewise)
    WithLink,       // BL
    IfZero,         // CBZ
    IfNonZero,      // CBNZ
  };
  Kind kind;
  unsigned cond = AL;
  unsigned reg = 0;  // CBZ/CBNZ
  unsigned skip = 0;
  Slot slot{};
};

// MOVW/MOVT of the address of a piece further on, with the Thumb bit, for BX, BLX or POP {pc}.
struct AddressOfPiece {
  unsigned reg;
  unsigned skip;
  bool thumb = true;
};

// TBB/TBH [pc, m] and its table, right after it; entry i goes `skips[i]` pieces on.
struct TableBranch {
  bool halfword;
  unsigned m;
  std::vector<unsigned> skips;
};

// A 16-bit B<c> (T1) back to the code item `toCode` of its own piece: the end of a loop.
struct BackwardBranch {
  unsigned cond;
  unsigned toCode;
};

using Code = std::variant<Instruction, ForwardBranch, AddressOfPiece, TableBranch, BackwardBranch>;

struct Piece {
  std::vector<Code> code;
};
using Stream = std::vector<Piece>;

struct ListingLine {
  std::uint32_t address;
  std::vector<std::uint16_t> halfwords;  // the instruction's (a table branch's table not included)
  std::string text;
};

struct Program {
  std::uint32_t base = 0;
  std::vector<std::uint16_t> halfwords;  // from `base`, with the terminator at `end`
  std::uint32_t end = 0;                 // after the last piece: both engines stop here
  std::vector<ListingLine> listing;

  // The line of the instruction at `address`, or null.
  const ListingLine* lineAt(std::uint32_t address) const;
  // "`adds r3, r1` at 0x08001010 (0x1c4b)"
  std::string describe(std::uint32_t address) const;
  std::string text() const;
};

// The terminator at a program's end: B . (never executed: both engines stop before it).
inline constexpr std::uint16_t kTerminator = 0xE7FE;

Program layOut(const Stream& stream, std::uint32_t base);

// A program of plain instructions, one piece each, for fixed cases.
Stream straightLine(std::vector<Instruction> instructions);

}  // namespace varnock::sim::lockstep
