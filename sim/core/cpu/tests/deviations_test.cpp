// Where Unicorn 2.0.1 deviates from the Armv7-M Architecture Reference Manual (ARM DDI 0403E),
// the core follows the manual: each case runs on both engines alone and checks the core against
// the manual, and that Unicorn still does otherwise (when it stops doing so, the case belongs
// with the regression streams and its form back in the random ones).
//
// The random streams leave these forms out: unaligned LDRD/STRD/LDM/STM (they align the base),
// the DSP-extension encodings (they never make them), and MRS of a mask in unprivileged Thread
// mode (they never set CONTROL.nPRIV).
#include <gtest/gtest.h>

#include "stream_runner.h"
#include "thumb_encoding.h"

namespace varnock::sim::lockstep {
namespace {

constexpr Slot o = kOutsideIt;

struct Deviation {
  const char* name;
  std::vector<Instruction> instructions;
  std::vector<std::pair<unsigned, std::uint32_t>> registers;  // r0-r14 at the start
  std::string coreStop;                                       // as the manual has it
  std::vector<std::pair<Reg, std::uint32_t>> coreRegisters;   // and these afterwards
};

void PrintTo(const Deviation& d, std::ostream* out) { *out << d.name; }

class UnicornDeviations : public ::testing::TestWithParam<Deviation> {};

TEST_P(UnicornDeviations, CoreFollowsTheArchitectureWhereUnicornDoesNot) {
  const Deviation& d = GetParam();
  InitialState initial;
  initial.registers[13] = kStackHigh;
  for (const auto& [r, v] : d.registers) initial.registers[r] = v;
  const Program program = layOut(straightLine(d.instructions), codeAddress(Placement::Flash));

  const auto core = sharedRunner().runCoreAlone(program, initial);
  EXPECT_EQ(core.stop, d.coreStop) << program.text();
  bool referenceAgrees = true;
  const auto reference = sharedRunner().runReferenceAlone(program, initial);
  for (const auto& [r, v] : d.coreRegisters) {
    EXPECT_EQ(hex32(core[r]), hex32(v)) << "register " << static_cast<unsigned>(r) << "\n" << program.text();
    referenceAgrees = referenceAgrees && reference[r] == v;
  }
  EXPECT_FALSE(reference.stop == d.coreStop && referenceAgrees)
      << "Unicorn now follows the manual here: make this a regression stream";
}

constexpr std::uint32_t kBase = 0x0800'1000;  // the program's first instruction
constexpr std::uint32_t kUnalignedWord = 0x2000'0102;

INSTANTIATE_TEST_SUITE_P(
    Unicorn201, UnicornDeviations,
    ::testing::Values(
        // Unicorn 2.0.1 deviates: it loads and stores LDRD/STRD and LDM/STM at addresses that are
        // not word aligned. Only LDR, STR, LDRH, LDRSH, STRH and their T forms may be unaligned;
        // every other access faults with UNALIGNED whatever CCR.UNALIGN_TRP (A3.2.1), before it
        // changes anything.
        Deviation{"UnalignedLoadDualFaults",
                  {thumb32::loadStoreDual(true, 1, 2, 0, 0, true, true, false, o)},
                  {{0, kUnalignedWord}, {1, 0x11}, {2, 0x22}},
                  "fault UNALIGNED",
                  {{Reg::PC, kBase}, {Reg::R1, 0x11}, {Reg::R2, 0x22}}},
        Deviation{"UnalignedStoreDualFaults",
                  {thumb32::loadStoreDual(false, 1, 2, 0, 2, true, true, true, o)},
                  {{0, kUnalignedWord}, {1, 0x11}, {2, 0x22}},
                  "fault UNALIGNED",
                  {{Reg::PC, kBase}, {Reg::R0, kUnalignedWord}}},
        Deviation{"UnalignedLoadMultipleFaults",
                  {thumb16::loadMultiple(2, 0b11, o)},
                  {{0, 0x11}, {1, 0x22}, {2, kUnalignedWord}},
                  "fault UNALIGNED",
                  {{Reg::PC, kBase}, {Reg::R0, 0x11}, {Reg::R1, 0x22}, {Reg::R2, kUnalignedWord}}},
        Deviation{"UnalignedStoreMultipleDecrementBeforeFaults",
                  {thumb32::loadStoreMultiple(false, true, 3, true, 0b11, o)},
                  {{3, kUnalignedWord}},
                  "fault UNALIGNED",
                  {{Reg::PC, kBase}, {Reg::R3, kUnalignedWord}}},
        // The reference deviates (Unicorn 2.0.1 with no bus behind its system-bus mappings): a
        // load from where nothing answers completes, Rt 0 and the PC past the load. The bus error
        // of a load is precise: the load does not complete, Rt keeps its value and the PC (the
        // return address its exception stacks) stays at it (B1.5.6, B3.2.15 PRECISERR).
        Deviation{"ALoadFromWhereNothingAnswersStopsAtTheLoad",
                  {thumb32::moveWide(false, 0, 0, o), thumb32::moveWide(true, 0, 0x6000, o),
                   thumb16::loadStoreImmediate(true, 4, 1, 0, 0, o)},
                  {{1, 0x11}},
                  "fault PRECISERR at 0x60000000",
                  {{Reg::PC, kBase + 8}, {Reg::R1, 0x11}}},
        // Unicorn 2.0.1 deviates: its Cortex-M3 executes encodings of the DSP extension (Armv7E-M),
        // which the M3 does not have: they are UNDEFINED there (A5.3.12, A5.3.3, A5.3.13).
        Deviation{"SignExtendAndAddByteIsUndefined",
                  {{{0xFA41, 0xF082}, "sxtab r0, r1, r2"}}, {{0, 7}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        Deviation{"SignExtendAndAddHalfwordIsUndefined",
                  {{{0xFA01, 0xF082}, "sxtah r0, r1, r2"}}, {{0, 7}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        Deviation{"ZeroExtendAndAddByteIsUndefined",
                  {{{0xFA51, 0xF082}, "uxtab r0, r1, r2"}}, {{0, 7}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        Deviation{"ZeroExtendAndAddHalfwordIsUndefined",
                  {{{0xFA11, 0xF082}, "uxtah r0, r1, r2"}}, {{0, 7}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        Deviation{"SignedSaturateOfHalfwordsIsUndefined",
                  {thumb32::saturate(false, 0, 1, 7, ASR, 0, o)}, {{0, 7}, {1, 0x1234'5678}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        Deviation{"UnsignedSaturateOfHalfwordsIsUndefined",
                  {thumb32::saturate(true, 0, 1, 8, ASR, 0, o)}, {{0, 7}, {1, 0x1234'5678}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        Deviation{"SumOfAbsoluteDifferencesIsUndefined",
                  {{{0xFB71, 0xF002}, "usad8 r0, r1, r2"}}, {{0, 7}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        Deviation{"DualMultiplyAccumulateIsUndefined",
                  {{{0xFB21, 0x3002}, "smlad r0, r1, r2, r3"}}, {{0, 7}}, "fault UNDEFINSTR",
                  {{Reg::PC, kBase}, {Reg::R0, 7}}},
        // Unicorn 2.0.1 deviates: in unprivileged Thread mode its MRS reads PRIMASK, BASEPRI and
        // FAULTMASK as 0. MRS reads them at any privilege; only SP_main and SP_process read as 0
        // when unprivileged (B5.2.2).
        Deviation{"UnprivilegedMrsReadsTheMasks",
                  {thumb16::changeProcessorState(true, true, false), thumb16::changeProcessorState(true, false, true),
                   thumb32::moveToSpecial(17, 5, o), thumb32::moveToSpecial(20, 6, o), thumb32::barrier(6, o),
                   thumb32::moveFromSpecial(1, 16, o), thumb32::moveFromSpecial(2, 19, o),
                   thumb32::moveFromSpecial(3, 17, o), thumb32::moveFromSpecial(4, 18, o),
                   thumb32::moveFromSpecial(7, 8, o)},
                  {{1, 9}, {2, 9}, {3, 9}, {4, 9}, {5, 0x40}, {6, 1}, {7, 9}},
                  "executed",
                  {{Reg::R1, 1}, {Reg::R2, 1}, {Reg::R3, 0x40}, {Reg::R4, 0x40}, {Reg::R7, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnock::sim::lockstep
