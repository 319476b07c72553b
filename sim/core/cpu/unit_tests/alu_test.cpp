// The pseudocode library the instructions are built from: the shifter's carry out at the edges
// of its range, ThumbExpandImm's carry, AddWithCarry's flags, saturation. And the same rules seen
// through executed instructions, where the decoder must have wired them right.

#include <gtest/gtest.h>

#include "core/cpu/alu.h"
#include "core_fixture.h"

namespace varnock::sim::cpu {
namespace {

struct ShiftCase {
  ShiftType type;
  unsigned amount;
  std::uint32_t value;
  bool carryIn;
  std::uint32_t result;
  bool carryOut;
};

class ShiftCarry : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftCarry, GivesTheResultAndCarryOutOfShiftC) {
  const ShiftCase& c = GetParam();
  const Shifted s = shiftC(c.value, c.type, c.amount, c.carryIn);
  EXPECT_EQ(s.value, c.result);
  EXPECT_EQ(s.carry, c.carryOut);
}

INSTANTIATE_TEST_SUITE_P(Edges, ShiftCarry,
    ::testing::Values(
        ShiftCase{ShiftType::Lsl, 0, 0x8000'0001, true, 0x8000'0001, true},    // amount 0: carry in kept
        ShiftCase{ShiftType::Lsl, 1, 0x8000'0001, false, 0x0000'0002, true},   // the bit shifted out
        ShiftCase{ShiftType::Lsl, 32, 0x0000'0001, false, 0, true},            // 32: bit 0 is the carry
        ShiftCase{ShiftType::Lsl, 33, 0xFFFF'FFFF, true, 0, false},            // beyond: all gone
        ShiftCase{ShiftType::Lsr, 32, 0x8000'0000, false, 0, true},
        ShiftCase{ShiftType::Lsr, 33, 0xFFFF'FFFF, true, 0, false},
        ShiftCase{ShiftType::Asr, 32, 0x8000'0000, false, 0xFFFF'FFFF, true},  // sign fills, carry = sign
        ShiftCase{ShiftType::Asr, 200, 0x7FFF'FFFF, true, 0, false},
        ShiftCase{ShiftType::Ror, 32, 0x8000'0000, false, 0x8000'0000, true},  // a whole turn: carry = bit 31
        ShiftCase{ShiftType::Ror, 4, 0x0000'0018, false, 0x8000'0001, true},
        ShiftCase{ShiftType::Rrx, 1, 0x0000'0003, true, 0x8000'0001, true},    // carry in at the top
        ShiftCase{ShiftType::Rrx, 1, 0x0000'0002, false, 0x0000'0001, false}));

TEST(ThumbExpandImm, KeepsTheCarryForTheUnrotatedFormsAndTakesBit31ForTheRotatedOnes) {
  const ExpandedImm plain = thumbExpandImm(0x0FF);  // 0x000000FF
  EXPECT_EQ(plain.value, 0xFFu);
  EXPECT_FALSE(plain.carrySet);
  const ExpandedImm replicated = thumbExpandImm(0x3AB);  // 0xABABABAB
  EXPECT_EQ(replicated.value, 0xABAB'ABABu);
  EXPECT_FALSE(replicated.carrySet);
  const ExpandedImm rotated = thumbExpandImm(0x47F);  // '1':1111111 rotated right by 8: 0xFF000000
  EXPECT_EQ(rotated.value, 0xFF00'0000u);
  EXPECT_TRUE(rotated.carrySet);
  EXPECT_TRUE(rotated.carry);
  const ExpandedImm low = thumbExpandImm(0xF80);  // '1':0000000 rotated right by 31: 0x00000100
  EXPECT_EQ(low.value, 0x100u);
  EXPECT_TRUE(low.carrySet);
  EXPECT_FALSE(low.carry);
  EXPECT_FALSE(thumbExpandImm(0x100).valid);  // 00000000 replicated: UNPREDICTABLE
}

TEST(AddWithCarry, SetsCarryAndOverflowAsTheManualDefinesThem) {
  EXPECT_EQ(addWithCarry(0xFFFF'FFFF, 1, false).carry, true);
  EXPECT_EQ(addWithCarry(0x7FFF'FFFF, 1, false).overflow, true);
  // x - y as x + NOT(y) + 1: no borrow is carry set, even for 0 - 0.
  EXPECT_TRUE(subtract(0, 0).carry);
  EXPECT_FALSE(subtract(0, 1).carry);
  EXPECT_TRUE(subtract(0x8000'0000, 1).overflow);
  for (const auto& [x, y] : {std::pair{0u, 0u}, {5u, 7u}, {0x8000'0000u, 1u}, {0xFFFF'FFFFu, 0xFFFF'FFFFu}, {0x7FFF'FFFFu, 0x8000'0000u}}) {
    const Sum viaCarry = addWithCarry(x, ~y, true), direct = subtract(x, y);
    EXPECT_EQ(direct.result, viaCarry.result);
    EXPECT_EQ(direct.carry, viaCarry.carry) << x << " - " << y;
    EXPECT_EQ(direct.overflow, viaCarry.overflow) << x << " - " << y;
  }
}

TEST(Saturation, ClampsToTheRangeOfTheWidthAndSaysSo) {
  EXPECT_EQ(signedSat(200, 8).value, 127u);
  EXPECT_TRUE(signedSat(200, 8).saturated);
  EXPECT_EQ(signedSat(-129, 8).value, static_cast<std::uint32_t>(-128));
  EXPECT_FALSE(signedSat(-128, 8).saturated);
  EXPECT_EQ(unsignedSat(-1, 8).value, 0u);
  EXPECT_TRUE(unsignedSat(-1, 8).saturated);
  EXPECT_EQ(unsignedSat(0x1'0000'0000, 31).value, 0x7FFF'FFFFu);
}

using testing::CoreTest;
using Flags = CoreTest;

TEST_F(Flags, ARegisterShiftTakesOnlyTheBottomByteOfTheAmount) {
  program({0xFA11, 0xF002});  // lsls.w r0, r1, r2
  set(Reg::R1, 0x0000'0001);
  set(Reg::R2, 0x0000'0120);  // 0x20: LSL #32
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 0u);
  EXPECT_EQ(flags(), 0b0110u);  // Z, and C from bit 0
}

TEST_F(Flags, ALogicalImmediateSetsCarryOnlyWhenItsExpansionRotates) {
  program({0xF011, 0x407F,    // ands.w r0, r1, #0xFF000000: rotated, C = 1
           0xF011, 0x00FF});  // ands.w r0, r1, #0xFF: unrotated, C unchanged
  set(Reg::R1, 0x8000'0001);
  setFlags(0b0000);
  steps(1);
  EXPECT_EQ(flags(), 0b1010u);  // N from 0x80000000, C from the rotation
  setFlags(0b0000);
  steps(1);
  EXPECT_EQ(flags(), 0b0000u);  // 1: not negative, not zero, C still 0
}

TEST_F(Flags, RrxShiftsTheCarryInAndBitZeroOut) {
  program({0xEA5F, 0x0031});  // movs.w r0, r1, rrx
  set(Reg::R1, 0x0000'0003);
  setFlags(0b0000);
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 0x0000'0001u);
  EXPECT_EQ(flags(), 0b0010u);
}

TEST_F(Flags, MsrOfTheApsrCanSetNegativeAndZeroTogether) {
  program({0xF380, 0x8800,    // msr APSR_nzcvq, r0
           0xF3EF, 0x8100});  // mrs r1, APSR
  set(Reg::R0, 0xF800'0000);
  steps(2);
  EXPECT_EQ(reg(Reg::R1), 0xF800'0000u);
}

}  // namespace
}  // namespace varnock::sim::cpu
