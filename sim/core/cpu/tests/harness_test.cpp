// The comparison harness itself: what the reference engine does that the runner relies on, how
// a difference is named, and where the layout puts branch targets.
#include <gtest/gtest.h>

#include "engine_state.h"
#include "instruction_stream.h"
#include "reference_engine.h"
#include "stream_runner.h"
#include "thumb_encoding.h"

namespace varnock::sim::lockstep {
namespace {

constexpr Slot o = kOutsideIt;
constexpr std::uint32_t kBase = 0x0800'1000;

void load(ReferenceEngine& engine, const Program& program) {
  for (std::size_t i = 0; i < program.halfwords.size(); ++i) {
    engine.flash()[(program.base & 0x7FFF) + 2 * i] = program.halfwords[i] & 0xFF;
    engine.flash()[(program.base & 0x7FFF) + 2 * i + 1] = static_cast<std::uint8_t>(program.halfwords[i] >> 8);
  }
  engine.codeChanged(program.base, program.end + 2);
  engine.write(Reg::PC, program.base);
}

TEST(ReferenceEngine, RunsAnItBlockAsOneStep) {
  ReferenceEngine engine;
  // cmp r0, #0; ite eq; moveq r1, #1; movne r1, #2; adds r2, #1
  const Program p = layOut(straightLine({thumb16::compareImmediate(0, 0, o), thumb16::ifThen(EQ, "e"),
                                         thumb16::moveImmediate(1, 1, {true, EQ}),
                                         thumb16::moveImmediate(1, 2, {true, NE, true}),
                                         thumb16::addSubImmediate8(false, 2, 1, o)}),
                           kBase);
  load(engine, p);
  engine.step();
  EXPECT_EQ(engine.read(Reg::PC), kBase + 2);
  engine.step();  // the IT and both of its instructions
  EXPECT_EQ(engine.read(Reg::PC), kBase + 8);
  EXPECT_EQ(engine.read(Reg::R1), 1u);
  EXPECT_EQ(itState(engine.read(Reg::XPSR)), 0u);
}

TEST(ReferenceEngine, ShowsTheStackPointersAndMasksOfAnUnprivilegedThread) {
  ReferenceEngine engine;
  const Program p = layOut(straightLine({thumb32::moveToSpecial(20, 0, o), thumb32::barrier(6, o)}), kBase);
  load(engine, p);
  engine.write(Reg::MSP, 0x2000'1A00);
  engine.write(Reg::PSP, 0x2000'1B00);
  engine.write(Reg::BASEPRI, 0x40);
  engine.write(Reg::R0, 3);  // nPRIV and SPSEL
  engine.step();
  engine.step();
  EXPECT_EQ(engine.read(Reg::CONTROL), 3u);
  EXPECT_EQ(engine.read(Reg::SP), 0x2000'1B00u);
  EXPECT_EQ(engine.read(Reg::MSP), 0x2000'1A00u);
  EXPECT_EQ(engine.read(Reg::PSP), 0x2000'1B00u);
  EXPECT_EQ(engine.read(Reg::BASEPRI), 0x40u);
  engine.write(Reg::PRIMASK, 1);  // a debugger's write, whatever the privilege
  EXPECT_EQ(engine.read(Reg::PRIMASK), 1u);
  EXPECT_EQ(engine.read(Reg::CONTROL), 3u);
}

TEST(ReferenceEngine, KeepsTheThumbBitWhenThePcIsWritten) {
  ReferenceEngine engine;
  engine.write(Reg::PC, kBase);
  EXPECT_EQ(engine.read(Reg::PC), kBase);
  EXPECT_EQ(engine.read(Reg::XPSR) & kThumbBit, kThumbBit);
}

TEST(EngineComparison, NamesEachRegisterFlagAndRunOfSramBytes) {
  std::vector<std::uint8_t> coreSram(16), referenceSram(16);
  coreSram[4] = 0x12;
  coreSram[5] = 0x34;
  referenceSram[9] = 0x56;
  EngineState core, reference;
  core.registers[3] = 1;
  core.registers[static_cast<unsigned>(Reg::XPSR)] = kThumbBit | 1u << 29 | withItState(0, 0x08);
  reference.registers[static_cast<unsigned>(Reg::XPSR)] = kThumbBit;
  core.sram = coreSram;
  reference.sram = referenceSram;
  EXPECT_EQ(differences(core, reference),
            (std::vector<std::string>{"r3: core 0x00000001, reference 0x00000000", "APSR.C: core 1, reference 0",
                                      "ITSTATE: core 0x08, reference 0x00",
                                      "SRAM 0x20000004..0x20000005: core 12 34, reference 00 00",
                                      "SRAM 0x20000009..0x20000009: core 00, reference 56"}));
}

TEST(StreamRunner, ReportsTheFirstDisagreementWithTheInstructionBehindIt) {
  // MRS of PRIMASK in unprivileged Thread mode: where Unicorn 2.0.1 reads 0 (deviations_test.cpp).
  InitialState initial;
  initial.registers[13] = kStackHigh;
  initial.registers[0] = 1;
  initial.registers[2] = 1;
  const auto report =
      runStream(straightLine({thumb32::moveToSpecial(16, 2, o), thumb32::moveToSpecial(20, 0, o),
                              thumb32::barrier(6, o), thumb32::moveFromSpecial(1, 16, o)}),
                Placement::Flash, initial);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->substr(0, report->find("program")),
            "after `mrs r1, primask` at 0x0800100c (0xf3ef 0x8110):\n"
            "  r1: core 0x00000001, reference 0x00000000\n");
}

TEST(StreamLayout, BranchesLandOnTheStartOfThePiecesTheySkipTo) {
  using K = ForwardBranch::Kind;
  const Instruction nop = thumb16::hint(0, o);
  const Instruction wide = thumb32::hint(0, o);
  const Program p = layOut({Piece{{ForwardBranch{K::Conditional16, NE, 0, 1}}},    // 0x1000 -> 0x1006
                            Piece{{wide}},                                       // 0x1002
                            Piece{{TableBranch{false, 3, {0, 2, 9}}}},           // 0x1006, table at 0x100a
                            Piece{{nop}},                                        // 0x100e
                            Piece{{nop}},                                        // 0x1010
                            Piece{{nop}}},                                       // 0x1012, end 0x1014
                           kBase);
  EXPECT_EQ(p.halfwords[0], 0xD100 | (0x1006 - 0x1004) / 2);  // bne.n with imm8 = 1
  // Entries (target - (0x1006 + 4)) / 2: the next piece, the one two further on, past the end.
  EXPECT_EQ(p.halfwords[5], (0x1012 - 0x100A) / 2 << 8 | (0x100E - 0x100A) / 2);
  EXPECT_EQ(p.halfwords[6] & 0xFF, (0x1014 - 0x100A) / 2);
  EXPECT_EQ(p.end, kBase + 0x14);
  EXPECT_EQ(p.halfwords.back(), kTerminator);
}

}  // namespace
}  // namespace varnock::sim::lockstep
