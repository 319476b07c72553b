// The encoding tables: that overlapping rows are the manual's special cases, and that the
// instructions whose decoding hinges on those special cases land on the right row.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>

#include "core/cpu/decoder.h"

namespace varnock::sim::cpu {
namespace {

// Whether every instruction matching `inner` matches `outer`.
constexpr bool within(Pattern inner, Pattern outer) {
  return outer.mask != 0 && (outer.mask & ~inner.mask) == 0 && ((inner.value ^ outer.value) & outer.mask) == 0;
}

// Two rows overlap when some instruction matches both. Then one must fix strictly more bits, and
// all the bits the other fixes (it is a special case of the other, as TST is of AND), or the
// order in which they are tried would decide what the instruction is.
void expectOverlapsAreSpecialCases(std::span<const Encoding> rows) {
  for (std::size_t a = 0; a < rows.size(); ++a) {
    for (std::size_t b = a + 1; b < rows.size(); ++b) {
      const Encoding &x = rows[a], &y = rows[b];
      if (((x.value ^ y.value) & x.mask & y.mask) != 0) continue;  // disjoint
      const Pattern both{x.mask | y.mask, (x.value | y.value) & (x.mask | y.mask)};
      if (within(both, x.unless) || within(both, y.unless)) continue;  // one sends the others elsewhere
      const bool xInY = (x.mask & y.mask) == y.mask, yInX = (x.mask & y.mask) == x.mask;
      EXPECT_TRUE((xInY || yInX) && std::popcount(x.mask) != std::popcount(y.mask))
          << x.name << " and " << y.name << " overlap without one being a special case of the other";
    }
  }
}

TEST(Decoder, OverlappingSixteenBitRowsAreSpecialCasesOfEachOther) { expectOverlapsAreSpecialCases(narrowEncodings()); }
TEST(Decoder, OverlappingThirtyTwoBitRowsAreSpecialCasesOfEachOther) { expectOverlapsAreSpecialCases(wideEncodings()); }

TEST(Decoder, EveryRowMatchesItsOwnValue) {
  for (const auto rows : {narrowEncodings(), wideEncodings()})
    for (const Encoding& row : rows) EXPECT_EQ(row.value & row.mask, row.value) << row.name;
}

struct Named {
  std::uint16_t first, second;
  const char* name;
};

class DecoderNames : public ::testing::TestWithParam<Named> {};

TEST_P(DecoderNames, NamesTheEncodingAsTheManualDoes) {
  const Named& c = GetParam();
  EXPECT_STREQ(encodingName(decode(c.first, c.second)), c.name);
}

INSTANTIATE_TEST_SUITE_P(SpecialCases, DecoderNames,
    ::testing::Values(
        Named{0x0008, 0, "MOV (register) T2"},           // movs r0, r1 (LSL #0)
        Named{0x0048, 0, "LSL (immediate) T1"},          // lsls r0, r1, #1
        Named{0x4468, 0, "ADD (SP plus register) T1"},   // add r0, sp
        Named{0x4485, 0, "ADD (SP plus register) T2"},   // add sp, r0
        Named{0x4408, 0, "ADD (register) T2"},           // add r0, r1
        Named{0xBF00, 0, "NOP T1"},
        Named{0xBF50, 0, "unallocated hint"},
        Named{0xBF08, 0, "IT T1"},                        // it eq
        Named{0xDE00, 0, "UDF T1"},
        Named{0xDF05, 0, "SVC T1"},
        Named{0xD0FE, 0, "B T1"},                         // beq .
        Named{0xB100, 0, "CBZ T1"},                       // cbz r0, .+4
        Named{0xEA11, 0x0F02, "TST (register) T2"},       // tst.w r1, r2
        Named{0xEA01, 0x0002, "AND (register) T2"},       // and.w r0, r1, r2
        Named{0xEA4F, 0x0001, "MOV (register) T3"},       // mov.w r0, r1
        Named{0xEA4F, 0x0041, "LSL (immediate) T2"},      // lsl.w r0, r1, #1
        Named{0xEA4F, 0x0031, "RRX T1"},                  // rrx r0, r1
        Named{0xEA4F, 0x0071, "ROR (immediate) T1"},      // ror.w r0, r1, #1
        Named{0xEA41, 0x0002, "ORR (register) T2"},       // orr.w r0, r1, r2
        Named{0xEB0D, 0x0001, "ADD (SP plus register) T3"},  // add.w r0, sp, r1
        Named{0xF11D, 0x0F01, "CMN (immediate) T1"},      // cmn.w sp, #1: CMN wins over the SP form
        Named{0xF10D, 0x0001, "ADD (SP plus immediate) T3"},  // add.w r0, sp, #1
        Named{0xF04F, 0x0001, "MOV (immediate) T2"},      // mov.w r0, #1
        Named{0xF20F, 0x0004, "ADR T3"},                  // adr.w r0, .+8
        Named{0xF36F, 0x0007, "BFC T1"},                  // bfc r0, #0, #8
        Named{0xF85F, 0x0004, "LDR (literal) T2"},        // ldr.w r0, [pc, #-4]
        Named{0xF8D1, 0x0004, "LDR (immediate) T3"},      // ldr.w r0, [r1, #4]
        Named{0xF85D, 0x0B04, "POP T3"},                  // pop.w {r0}
        Named{0xF84D, 0x0D04, "PUSH T3"},                 // push.w {r0}
        Named{0xF891, 0xF004, "PLD (immediate) T1"},      // pld [r1, #4]
        Named{0xF8B1, 0xF004, "unallocated memory hint (LDRH (immediate) T2 with Rt = PC)"},  // ldrh.w pc, [r1, #4]
        Named{0xE8D1, 0xF002, "TBB T1"},                  // tbb [r1, r2]
        Named{0xE8D1, 0x0F4F, "LDREXB T1"},               // ldrexb r0, [r1]
        Named{0xE8BD, 0x8003, "POP T2"},                  // pop.w {r0, r1, pc}
        Named{0xE9D1, 0x2300, "LDRD (immediate) T1"},     // ldrd r2, r3, [r1]
        Named{0xF3BF, 0x8F5F, "DMB T1"},                  // dmb sy
        Named{0xF3EF, 0x8009, "MRS T1"},                  // mrs r0, psp
        Named{0xF000, 0xC000, "BLX (immediate) T2"},
        Named{0xEE00, 0x0A10, "coprocessor"},             // vmov s0, r0
        Named{0xFB00, 0xF001, "MUL T2"},                  // mul.w r0, r0, r1
        Named{0xFBB1, 0xF0F2, "UDIV T1"},                 // udiv r0, r1, r2
        Named{0xFA90, 0xF0A0, "RBIT T1"}));               // rbit r0, r0

TEST(Decoder, GivesEverySixteenBitHalfwordALengthOfTwoAndAHandler) {
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    if ((h >> 11) >= 0b11101) continue;  // the first halves of 32-bit instructions
    const Decoded d = decode(static_cast<std::uint16_t>(h), 0);
    ASSERT_EQ(d.length, 2) << std::hex << h;
    ASSERT_NE(d.execute, nullptr) << std::hex << h;
  }
}

TEST(Decoder, GivesRandomThirtyTwoBitInstructionsALengthOfFourAndAHandler) {
  std::mt19937 random(1);
  for (int k = 0; k < 200'000; ++k) {
    const auto first = static_cast<std::uint16_t>(0xE800u | (random() & 0x17FFu));
    const Decoded d = decode(first, static_cast<std::uint16_t>(random()));
    ASSERT_EQ(d.length, 4) << std::hex << first;
    ASSERT_NE(d.execute, nullptr) << std::hex << first;
  }
}

TEST(Decoder, CountsAsOnlyReadingWhatChangesNothingButCoreRegisters) {
  struct Case {
    std::uint16_t first, second;
    bool onlyReads;
  };
  const Case cases[] = {
      {0x6808, 0, true},        // ldr r0, [r1]
      {0x6008, 0, false},       // str r0, [r1]
      {0xBD01, 0, true},        // pop {r0, pc}
      {0xB501, 0, false},       // push {r0, lr}
      {0xE8D1, 0x0F4F, false},  // ldrexb r0, [r1]
      {0xF891, 0xF004, false},  // pld [r1, #4]
      {0xBF00, 0, true},        // nop
      {0xBF30, 0, false},       // wfi
      {0xF380, 0x8810, false},  // msr primask, r0
      {0xE8D1, 0xF002, true},   // tbb [r1, r2]
      {0xF7FF, 0xBFFE, true},   // b.w .
      {0xFBB1, 0xF0F2, true},   // udiv r0, r1, r2
  };
  for (const Case& c : cases) EXPECT_EQ(onlyReads(c.first, c.second), c.onlyReads) << std::hex << c.first << " " << c.second;
}

}  // namespace
}  // namespace varnock::sim::cpu
