// Fixed streams run on the core and on Unicorn side by side: every disagreement the random
// streams found, kept as the shortest stream that shows it, and a few edges worth pinning down.
#include <gtest/gtest.h>

#include "instruction_stream.h"
#include "stream_runner.h"
#include "thumb_encoding.h"

namespace varnock::sim::lockstep {
namespace {

constexpr Slot o = kOutsideIt;

struct RegressionCase {
  const char* name;
  Stream stream;
  std::vector<std::pair<unsigned, std::uint32_t>> registers = {};  // r0-r14 that differ from 0
  Placement placement = Placement::Flash;
  std::uint32_t flags = 0;
  std::uint32_t memorySeed = 0x1234'5678;
};

void PrintTo(const RegressionCase& c, std::ostream* out) { *out << c.name; }

class RegressionStreams : public ::testing::TestWithParam<RegressionCase> {};

InitialState initialStateOf(const RegressionCase& c) {
  InitialState initial;
  initial.registers[13] = kStackHigh;
  for (const auto& [r, v] : c.registers) initial.registers[r] = v;
  initial.flags = c.flags;
  initial.memorySeed = c.memorySeed;
  return initial;
}

TEST_P(RegressionStreams, AgreeWithTheReference) {
  const RegressionCase& c = GetParam();
  const auto report = runStream(c.stream, c.placement, initialStateOf(c));
  EXPECT_FALSE(report) << *report;
}

// The same through run(), on every path, in runs of one cycle (stopping wherever an instruction
// lets a run end) and in one run (the chains, fused runs and loops of the default run).
TEST_P(RegressionStreams, AgreeWithTheReferenceInRunModeOnEveryPath) {
  const RegressionCase& c = GetParam();
  const InitialState initial = initialStateOf(c);
  for (const RunPath path : {RunPath::Chains, RunPath::Interpreted, RunPath::EveryInstructionObserved,
                             RunPath::BlocksFromLoopHeadsObserved}) {
    for (const std::uint32_t budget : {1u, 10'000u}) {
      RunPlan plan;
      plan.budgets = {budget};
      const auto report = runStreamInPieces(c.stream, c.placement, initial, plan, path);
      EXPECT_FALSE(report) << *report;
    }
  }
}

// thumb32::Access for the literal loads: LDRB, LDRSB, LDRH, LDRSH, LDR.
constexpr thumb32::Access kByte{true, 1}, kSignedByte{true, 1, true}, kHalfword{true, 2},
    kSignedHalfword{true, 2, true}, kWord{true, 4};

INSTANTIATE_TEST_SUITE_P(
    FoundByRandomStreams, RegressionStreams,
    ::testing::Values(
        // LDR<size> (literal) with U = 0 subtracts imm12 from Align(PC, 4) whatever the low bits
        // of the second halfword (A7.7.44): those are not Rm of the register form.
        RegressionCase{"LiteralHalfwordLoadBackwardsIsNotARegisterOffset",
                       straightLine({thumb32::loadLiteral(kHalfword, 7, false, 0, o)}), {{0, 0x2000'0100}}},
        RegressionCase{"LiteralLoadsBackwardsInSram",
                       straightLine({thumb32::loadLiteral(kHalfword, 14, false, 0, o),
                                     thumb32::loadLiteral(kByte, 1, false, 3, o),
                                     thumb32::loadLiteral(kSignedByte, 2, false, 0x41, o),
                                     thumb32::loadLiteral(kSignedHalfword, 3, false, 0x802, o),
                                     thumb32::loadLiteral(kWord, 4, false, 0xFFF, o)}),
                       {{0, 0x10}, {5, 1}, {11, 2}},
                       Placement::Sram},
        RegressionCase{"LiteralLoadsBackwardsInFlash",
                       straightLine({thumb32::loadLiteral(kByte, 1, false, 0x7C0, o),
                                     thumb32::loadLiteral(kSignedByte, 2, false, 1, o),
                                     thumb32::loadLiteral(kSignedHalfword, 3, false, 0x806, o),
                                     thumb32::loadLiteral(kWord, 4, false, 0x102, o)}),
                       {{0, 0x10}, {1, 0x20}, {2, 0x30}, {6, 0x40}}}),
    [](const auto& info) { return std::string(info.param.name); });


// Edges the random streams do not reach, where both engines follow the manual.
INSTANTIATE_TEST_SUITE_P(
    Edges, RegressionStreams,
    ::testing::Values(
        // Unprivileged Thread mode ignores MSR to the masks and CONTROL and CPS, and reads the
        // stack pointers as 0 (B5.2.2, B5.2.3, B5.2.1).
        RegressionCase{"UnprivilegedThreadModeIgnoresMaskWrites",
                       straightLine({thumb32::moveToSpecial(20, 0, o), thumb32::barrier(6, o),
                                     thumb32::moveToSpecial(16, 1, o), thumb32::moveToSpecial(17, 2, o),
                                     thumb32::moveToSpecial(19, 1, o), thumb16::changeProcessorState(true, true, true),
                                     thumb32::moveToSpecial(20, 3, o), thumb32::moveFromSpecial(4, 20, o),
                                     thumb32::moveFromSpecial(5, 8, o), thumb32::moveFromSpecial(6, 9, o)}),
                       {{0, 1}, {1, 1}, {2, 0x80}, {3, 0}, {4, 9}, {5, 9}, {6, 9}}},
        // BX to an even address clears EPSR.T; the next instruction faults INVSTATE (A7.7.20).
        RegressionCase{"BranchExchangeToAnEvenAddressFaultsAtTheTarget",
                       {Piece{{AddressOfPiece{3, 0, false}, thumb16::branchExchange(false, 3, o)}},
                        Piece{{thumb16::moveImmediate(0, 1, o)}}}},
        // A store over code ahead: the new instruction runs. r0 points at the last NOP, r1 holds
        // ADDS r1, #5.
        RegressionCase{"StoreOverLaterCodeInSramRunsTheNewInstruction",
                       straightLine({thumb16::hint(0, o), thumb16::loadStoreImmediate(false, 2, 1, 0, 0, o),
                                     thumb16::hint(0, o)}),
                       {{0, 0x2000'2004}, {1, 0x3105}},
                       Placement::Sram},
        // The same over an instruction already run: a loop whose first ADDS is replaced by
        // ADDS r2, #5 ends with r2 = 6; a stale decoded ADDS would end it with r2 = 2.
        RegressionCase{"StoreOverCodeAlreadyRunInSramRunsTheNewInstructionTheSecondTime",
                       straightLine({thumb16::addSubImmediate8(false, 2, 1, o),             // 20002000
                                     thumb16::compareImmediate(2, 2, o),                     // 20002002
                                     thumb16::branchConditional(CS, 2, 0x2000'200A),         // 20002004
                                     thumb16::loadStoreImmediate(false, 2, 1, 0, 0, o),      // 20002006
                                     thumb16::branch(-12, 0x2000'2000, o)}),                 // 20002008
                       {{0, 0x2000'2000}, {1, 0x3205}},
                       Placement::Sram},
        // POP, LDR and BLX to an even address clear EPSR.T like BX (A7.7.99, A7.7.43, A7.7.19).
        RegressionCase{"PopToAnEvenAddressFaultsAtTheTarget",
                       {Piece{{AddressOfPiece{3, 0, false}, thumb16::push(1u << 3, o), thumb16::pop(1u << 15, o)}},
                        Piece{{thumb16::moveImmediate(0, 1, o)}}}},
        RegressionCase{"LoadOfPcWithAnEvenAddressFaultsAtTheTarget",
                       {Piece{{AddressOfPiece{3, 0, false}, thumb16::push(1u << 3, o),
                               thumb32::loadStoreImmediate8({true, 4}, 15, 13, 4, false, true, true, o)}},
                        Piece{{thumb16::moveImmediate(0, 1, o)}}}},
        RegressionCase{"BranchWithLinkExchangeToAnEvenAddressFaultsAtTheTarget",
                       {Piece{{AddressOfPiece{4, 0, false}, thumb16::branchExchange(true, 4, o)}},
                        Piece{{thumb16::moveImmediate(0, 1, o)}}}},
        // The same code run at flash and then at its alias reads its own PC each time: ADR, MOV
        // from PC and BL's LR follow the address it runs at, not the first one it ran at.
        RegressionCase{"CodeRunAtFlashAndAtItsAliasSeesEachItsOwnPc",
                       straightLine({
                           thumb16::addressOfPc(2, 0, o),                                   // 08001000
                           thumb16::compareAndBranch(true, 3, 0x1016 - 0x1006, 0x0800'1016),  // 08001002
                           thumb16::moveImmediate(3, 1, o),                                 // 08001004
                           thumb16::moveHigh(5, 15, o),                                     // 08001006
                           thumb32::branchWithLink(0, 0x0800'100C, o),                      // 08001008
                           thumb32::moveWide(false, 1, 0x1001, o),                          // 0800100c
                           thumb32::moveWide(true, 1, 0, o),                                // 08001010
                           thumb16::branchExchange(false, 1, o),                            // 08001014
                           thumb32::moveWide(false, 1, 0x1023, o),                          // 08001016
                           thumb32::moveWide(true, 1, 0x0800, o),                           // 0800101a
                           thumb16::moveHigh(6, 14, o),                                     // 0800101e
                           thumb16::branchExchange(false, 1, o),                            // 08001020
                       }),                                                                  // end 08001022
                       {{4, 0x0800'1001}}},
        // Reads of the PC as a register right after instructions whose handlers do not store R[15]
        // (16-bit, 32-bit, a taken branch): ADD and MOV (register) with PC as Rm, ADD PC, Rm
        // (r6 = 0: to the instruction after the next) and ADR. Twice round a loop, so that the
        // second pass runs from decoded slots (a first run decodes each, which sets R[15]).
        RegressionCase{"PcReadAsARegisterAfterInstructionsThatDoNotStoreIt",
                       straightLine({
                           thumb16::moveImmediate(0, 2, o),                    // 08001000
                           thumb16::addSubImmediate8(false, 1, 1, o),          // 08001002
                           thumb16::addHigh(1, 15, o),                         // 08001004
                           thumb32::moveWide(false, 2, 0x1234, o),             // 08001006
                           thumb16::moveHigh(3, 15, o),                        // 0800100a
                           thumb16::addHigh(15, 6, o),                         // 0800100c
                           thumb16::moveImmediate(7, 1, o),                    // 0800100e, skipped
                           thumb16::addHigh(4, 15, o),                         // 08001010
                           thumb16::addSubImmediate8(true, 0, 1, o),           // 08001012
                           thumb16::addressOfPc(5, 1, o),                      // 08001014
                           thumb16::branchConditional(NE, -24, 0x0800'1002),   // 08001016
                       }),                                                     // end 08001018
                       {{1, 0x10}, {4, 0x20}}},
        // A CMP.W fused with the B<c> after it, whose branch a store turns into the 32-bit B<c>
        // with the same condition (the store forgets the halfword before the branch, not the
        // CMP.W). The third pass, once the new branch is decoded, falls through after its four
        // bytes to the B that ends the stream. r0 points at the branch, r1 holds BNE.W to M
        // (hw1 0xF040, hw2 0x8003).
        RegressionCase{"FusedCompareWhoseBranchBecomesTheWideFormFallsThroughAfterIt",
                       straightLine({thumb16::moveImmediate(2, 0, o),                        // 20002000
                                     thumb16::hint(0, o),                                     // 20002002
                                     thumb32::modifiedImmediate(13, true, 15, 2, 2, o),       // 20002004 cmp.w r2, #2
                                     thumb16::branchConditional(NE, 4, 0x2000'2010),          // 20002008
                                     thumb16::hint(0, o),                                     // 2000200a
                                     thumb16::branch(6, 0x2000'2016, o),                      // 2000200c
                                     thumb16::hint(0, o),                                     // 2000200e
                                     thumb16::loadStoreImmediate(false, 4, 1, 0, 0, o),       // 20002010
                                     thumb16::addSubImmediate8(false, 2, 1, o),               // 20002012 M
                                     thumb16::branch(-20, 0x2000'2004, o)}),                  // 20002014
                       {{0, 0x2000'2008}, {1, 0x8003'F040}},                                  // end 20002016
                       Placement::Sram},
        // A store multiple with its base in the list stores the base's value from before the
        // instruction: 16-bit STMIA with writeback (the base the lowest register, A7.7.159) and
        // 32-bit STM without.
        RegressionCase{"StoreMultipleWithTheBaseInTheListStoresTheBaseAsItWas",
                       straightLine({thumb16::storeMultiple(1, 0b0110, o),
                                     thumb32::loadStoreMultiple(false, false, 3, false, 0b1110, o),
                                     thumb32::loadStoreMultiple(false, true, 4, false, 0b10010, o)}),
                       {{1, 0x2000'0200}, {2, 0x22}, {3, 0x2000'0300}, {4, 0x2000'0400}}},
        // Exclusive accesses must be aligned whatever CCR.UNALIGN_TRP (A3.2.1).
        RegressionCase{"UnalignedLoadExclusiveFaults",
                       straightLine({thumb32::loadExclusive(4, 1, 0, 0, o)}), {{0, 0x2000'0102}}},
        RegressionCase{"UnalignedLoadExclusiveHalfwordFaults",
                       straightLine({thumb32::loadExclusive(2, 1, 0, 0, o)}), {{0, 0x2000'0101}}},
        // Instructions that stop the core where the board takes an exception.
        RegressionCase{"PermanentlyUndefinedStops", straightLine({thumb16::permanentlyUndefined(0x12)})},
        RegressionCase{"WidePermanentlyUndefinedStops", straightLine({thumb32::permanentlyUndefined(0x1234)})},
        RegressionCase{"CoprocessorInstructionsHaveNoCoprocessor",
                       straightLine({thumb32::coprocessorDataProcessing(10)})},
        RegressionCase{"SupervisorCallStopsAfterTheInstruction", straightLine({thumb16::supervisorCall(0x42)})},
        RegressionCase{"BreakpointStopsAtTheInstruction", straightLine({thumb16::breakpoint(7)})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnock::sim::lockstep
