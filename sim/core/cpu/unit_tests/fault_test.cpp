// The faults as the M3 takes them: precise bus faults undo the instruction, buffered stores fault
// after it, alignment and divide traps, the execution state, fetches from where nothing can be
// executed, and the encodings the M3 does not have.

#include <gtest/gtest.h>

#include <vector>
#include <optional>
#include <string>

#include "core_fixture.h"

namespace varnock::sim::cpu {
namespace {

using testing::CoreTest;
using testing::kPeripheral;
using Stop = ArmCore::Stop;
using FaultKind = ArmCore::FaultKind;
// Word-aligned, so adding 1, 2 or 3 to it gives exactly that misalignment.
constexpr std::uint32_t kData = ArmCore::kSramBase + 0x100;

class Faults : public CoreTest {
 protected:
  // Checks with EXPECT, so a wrong kind still lets the caller's register checks run. Without an
  // address the fault's own address goes unchecked; with one, a fault that carries no address
  // fails as well, since the two are compared as optionals.
  void expectFault(const ArmCore::StopInfo& stop, FaultKind kind, std::optional<std::uint32_t> address = {}) {
    EXPECT_EQ(stop.reason, Stop::Fault);
    EXPECT_EQ(stop.fault.kind, kind);
    if (address) {
      EXPECT_EQ(stop.fault.address, address);
    }
  }
};

TEST_F(Faults, ABusErrorOnALoadLeavesTheRegistersAndThePcAsTheyWere) {
  program({0xF851, 0x0F04});  // ldr.w r0, [r1, #4]!
  set(Reg::R0, 0x1111);
  set(Reg::R1, kPeripheral);
  // The pre-indexed load reads r1 + 4, so the failing word starts there and not at the base.
  bus.failBetween(kPeripheral + 4, kPeripheral + 8);
  // Taken just before the step, because a load that faults must not be counted as executed.
  const std::uint64_t executed = core.instructionsExecuted();
  expectFault(steps(1), FaultKind::PreciseDataBusError, kPeripheral + 4);
  EXPECT_EQ(reg(Reg::R0), 0x1111u);
  EXPECT_EQ(reg(Reg::R1), kPeripheral) << "the base was written back";
  EXPECT_EQ(reg(Reg::PC), kCode);
  EXPECT_EQ(core.instructionsExecuted(), executed);
}

TEST_F(Faults, ABusErrorInTheMiddleOfAnLdmLoadsNoRegisterAndWritesNoBaseBack) {
  program({0xC93C});  // ldmia r1!, {r2, r3, r4, r5}
  set(Reg::R1, kPeripheral);
  for (const Reg r : {Reg::R2, Reg::R3, Reg::R4, Reg::R5}) set(r, 0xAAAA);
  // The words for r2 and r3, at +0 and +4, can be read before the one for r4 fails at +8. A core
  // that wrote registers as the words came in would lose the 0xAAAA markers in r2 and r3.
  bus.failBetween(kPeripheral + 8, kPeripheral + 12);  // the third word
  expectFault(steps(1), FaultKind::PreciseDataBusError, kPeripheral + 8);
  for (const Reg r : {Reg::R2, Reg::R3, Reg::R4, Reg::R5}) EXPECT_EQ(reg(r), 0xAAAAu);
  EXPECT_EQ(reg(Reg::R1), kPeripheral);
  EXPECT_EQ(reg(Reg::PC), kCode);
}

// SP points at the peripheral so that the reads go to the bus, which can be told to fail. The word
// for r0 is readable and the one for r1 is not; SP has to stay put for the pop to be repeatable.
TEST_F(Faults, ABusErrorOnAPopLeavesTheStackPointer) {
  program({0xBC03});  // pop {r0, r1}
  set(Reg::SP, kPeripheral);
  bus.failBetween(kPeripheral + 4, kPeripheral + 8);
  expectFault(steps(1), FaultKind::PreciseDataBusError);
  EXPECT_EQ(reg(Reg::SP), kPeripheral);
}

TEST_F(Faults, ABufferedStoreFaultsImpreciselyAfterTheInstructionCompleted) {
  program({0xF841, 0x0F04});  // str.w r0, [r1, #4]!
  set(Reg::R1, kPeripheral);
  bus.failBetween(kPeripheral + 4, kPeripheral + 8);
  expectFault(steps(1), FaultKind::ImpreciseDataBusError);
  // The writeback stands and the PC is past the 4-byte store: this fault cannot be undone by
  // running the instruction again, unlike the load's.
  EXPECT_EQ(reg(Reg::R1), kPeripheral + 4);
  EXPECT_EQ(reg(Reg::PC), kCode + 4);
}

// The same store instruction as in the buffered case, so the address alone makes the difference:
// here the base and the PC must be as before the store.
TEST_F(Faults, AStoreToTheSystemRegionFaultsPrecisely) {
  constexpr std::uint32_t kSystem = 0xE000'ED00;
  program({0xF841, 0x0F04});  // str.w r0, [r1, #4]!
  set(Reg::R1, kSystem);
  bus.failBetween(kSystem + 4, kSystem + 8);
  expectFault(steps(1), FaultKind::PreciseDataBusError, kSystem + 4);
  EXPECT_EQ(reg(Reg::R1), kSystem);
  EXPECT_EQ(reg(Reg::PC), kCode);
}

struct Alignment {
  std::vector<std::uint16_t> code;  // an access at [r1]
  const char* what;
  std::uint32_t misalignment;  // added to an aligned address
  bool faultsWithoutTrap;      // false: only with CCR.UNALIGN_TRP
};

class UnalignedAccesses : public Faults, public ::testing::WithParamInterface<Alignment> {};

TEST_P(UnalignedAccesses, TakeTheUnalignedUsageFault) {
  const Alignment& c = GetParam();
  // The code is placed again for each setting, because an access that is allowed moves the PC past
  // it, and a fault in the second round is expected at kCode.
  for (const bool trap : {false, true}) {
    program(c.code);
    // The first argument traps unaligned accesses, the second division by zero.
    core.setTraps(trap, false);
    set(Reg::R1, kData + c.misalignment);
    const ArmCore::StopInfo stop = steps(1);
    if (trap || c.faultsWithoutTrap) {
      expectFault(stop, FaultKind::Unaligned);
      EXPECT_EQ(reg(Reg::PC), kCode) << c.what;
    } else {
      // A step that ends without a fault reports CycleLimit.
      EXPECT_EQ(stop.reason, Stop::CycleLimit) << c.what;
    }
  }
}

// Single word and halfword accesses may be unaligned unless trapped; pairs, multiples and
// exclusives fault either way. The halfword forms use a misalignment of 1, since 2 would still be
// aligned for them.
INSTANTIATE_TEST_SUITE_P(Forms, UnalignedAccesses,
    ::testing::Values(Alignment{{0x6808}, "ldr r0, [r1]", 2, false},
                      Alignment{{0x8008}, "strh r0, [r1]", 1, false},
                      Alignment{{0xE9D1, 0x2300}, "ldrd r2, r3, [r1]", 2, true},
                      Alignment{{0xE891, 0x000C}, "ldmia.w r1, {r2, r3}", 2, true},
                      Alignment{{0xE851, 0x0F00}, "ldrex r0, [r1]", 2, true},
                      Alignment{{0xE8D1, 0x0F5F}, "ldrexh r0, [r1]", 1, true}));

TEST_F(Faults, AnUnalignedWordLoadFromTheBusIsSplitIntoAlignedPieces) {
  program({0x6808});  // ldr r0, [r1]
  set(Reg::R1, kPeripheral + 1);
  bus.setWord(kPeripheral, 0x4433'2211);
  bus.setWord(kPeripheral + 4, 0x8877'6655);
  steps(1);
  // From +1 the load takes byte 0x22, then halfword 0x4433 at +2, then byte 0x55 at +4.
  // Little-endian, that makes 0x55443322, in accesses of 1, 2 and 1 bytes.
  EXPECT_EQ(reg(Reg::R0), 0x5544'3322u);
  ASSERT_EQ(bus.log.size(), 3u);
  EXPECT_EQ(bus.log[0].address, kPeripheral + 1);
  EXPECT_EQ(bus.log[0].size, 1u);
  EXPECT_EQ(bus.log[1].address, kPeripheral + 2);
  EXPECT_EQ(bus.log[1].size, 2u);
  EXPECT_EQ(bus.log[2].address, kPeripheral + 4);
  EXPECT_EQ(bus.log[2].size, 1u);
}

TEST_F(Faults, AnUnalignedWordLoadFromSramReadsTheBytesLittleEndian) {
  program({0x6808});  // ldr r0, [r1]
  set(Reg::R1, kData + 3);
  setSramWord(kData, 0x4433'2211);
  setSramWord(kData + 4, 0x8877'6655);
  steps(1);
  // Bytes 0x44, 0x55, 0x66 and 0x77 at +3 to +6, the lowest address giving the lowest byte.
  EXPECT_EQ(reg(Reg::R0), 0x7766'5544u);
}

TEST_F(Faults, DivisionByZeroGivesZeroUnlessTrapped) {
  program({0xFBB1, 0xF0F2});  // udiv r0, r1, r2
  set(Reg::R0, 0x1111);
  set(Reg::R1, 100);
  set(Reg::R2, 0);
  EXPECT_EQ(steps(1).reason, Stop::CycleLimit);
  // r0 held 0x1111, so the zero was really written by the division.
  EXPECT_EQ(reg(Reg::R0), 0u);

  // Placed again to bring the PC back to the division; r1 and r2 still hold 100 and 0.
  program({0xFBB1, 0xF0F2});
  set(Reg::R0, 0x1111);
  core.setTraps(false, true);
  expectFault(steps(1), FaultKind::DivideByZero);
  EXPECT_EQ(reg(Reg::R0), 0x1111u);
  EXPECT_EQ(reg(Reg::PC), kCode);
}

// The true quotient, 2^31, does not fit a signed word and wraps to 0x80000000. The same division
// on signed 32-bit integers in C++ is undefined behaviour, so the core has to treat this pair of
// operands with care.
TEST_F(Faults, SignedDivisionOfTheMostNegativeNumberByMinusOneGivesItBack) {
  program({0xFB91, 0xF0F2});  // sdiv r0, r1, r2
  set(Reg::R1, 0x8000'0000);
  set(Reg::R2, 0xFFFF'FFFF);
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 0x8000'0000u);
}

struct FetchFrom {
  std::uint32_t address;
  FaultKind kind;
};

class Fetches : public Faults, public ::testing::WithParamInterface<FetchFrom> {};

TEST_P(Fetches, FaultWithTheAddressWhereTheyCannotExecute) {
  const FetchFrom& c = GetParam();
  set(Reg::PC, c.address);
  // No code is placed at the address: the fetch itself must fail, and both the fault and the PC
  // name the place it was tried.
  expectFault(steps(1), c.kind, c.address);
  EXPECT_EQ(reg(Reg::PC), c.address);
}

// A violation is expected where the memory map forbids execution, a bus error where it allows it
// but no memory answers. The addresses ending in FFFE are the last halfwords of their regions, to
// catch a boundary that is off by one.
INSTANTIATE_TEST_SUITE_P(MemoryMap, Fetches,
    ::testing::Values(FetchFrom{0x4000'0000, FaultKind::InstructionAccessViolation},  // peripherals: execute never
                      FetchFrom{0x5FFF'FFFE, FaultKind::InstructionAccessViolation},
                      FetchFrom{0x6000'0000, FaultKind::InstructionBusError},  // external RAM: nothing answers
                      FetchFrom{0x9FFF'FFFE, FaultKind::InstructionBusError},
                      FetchFrom{0xA000'0000, FaultKind::InstructionAccessViolation},  // external device: execute never
                      FetchFrom{0xE000'E000, FaultKind::InstructionAccessViolation},  // system region
                      FetchFrom{testing::kSramEnd, FaultKind::InstructionBusError},    // just past SRAM
                      FetchFrom{ArmCore::kFlashBase + testing::kFlashSize, FaultKind::InstructionBusError},
                      FetchFrom{0x1FFF'F000, FaultKind::InstructionBusError}));  // system memory: not modelled

// An interworking branch to an even address clears EPSR.T, and the instruction at the target
// takes INVSTATE before it executes (A2.3.1, B1.4.2). The target here is the very next
// instruction, which a run reaches without a taken branch: it still faults there, in a run as
// in a step, and the MOVS r0 after the branch never runs.
struct EvenTarget {
  const char* name;
  std::vector<std::uint16_t> code;  // branches to kCode + the target offset below
  std::uint32_t target;
};

void PrintTo(const EvenTarget& c, std::ostream* os) { *os << c.name; }

class InterworkingToTheNextInstruction : public Faults, public ::testing::WithParamInterface<EvenTarget> {
 protected:
  void SetUp() override {
    program(GetParam().code);
    const std::uint32_t target = kCode + GetParam().target;
    set(Reg::R3, target);
    set(Reg::SP, kStackTop - 8);
    setSramWord(kStackTop - 8, target);  // for POP and LDR
    set(Reg::R0, 0);
  }
  void expectInvalidStateAtTheTarget(const ArmCore::StopInfo& stop) {
    expectFault(stop, FaultKind::InvalidState);
    EXPECT_EQ(reg(Reg::PC), kCode + GetParam().target);
    EXPECT_EQ(reg(Reg::XPSR) & testing::kThumb, 0u);
    EXPECT_EQ(reg(Reg::R0), 0u) << "the instruction at the target ran";
  }
};

TEST_P(InterworkingToTheNextInstruction, FaultsThereWhenStepped) { expectInvalidStateAtTheTarget(steps(2)); }

TEST_P(InterworkingToTheNextInstruction, FaultsThereInARun) { expectInvalidStateAtTheTarget(runFor(100)); }

INSTANTIATE_TEST_SUITE_P(
    Branches, InterworkingToTheNextInstruction,
    ::testing::Values(EvenTarget{"Bx", {0x4718, 0x2001, 0x2002}, 2},        // bx r3; movs r0, #1
                      EvenTarget{"Blx", {0x4798, 0x2001, 0x2002}, 2},       // blx r3
                      EvenTarget{"PopPc", {0xBD00, 0x2001, 0x2002}, 2},     // pop {pc}
                      EvenTarget{"LdrPc", {0xF85D, 0xFB04, 0x2001}, 4}),    // ldr pc, [sp], #4
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, AThirtyTwoBitInstructionRunningOffTheEndOfFlashIsAFetchBusError) {
  // The last halfword of flash: the second half of the instruction would lie just past the end.
  // The PC must stay on the first half.
  constexpr std::uint32_t last = ArmCore::kFlashBase + testing::kFlashSize - 2;
  program({0xF000}, last);  // the first half of a BL
  expectFault(steps(1), FaultKind::InstructionBusError);
  EXPECT_EQ(reg(Reg::PC), last);
}

// A direct branch finds its target's slot at a fixed distance only within its own code region;
// one that leaves it (past the end of SRAM, below flash, the branch of a CMP and B<c> pair) is
// fetched the slow way and faults there, having executed.
struct BranchOut {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::uint32_t at;
  std::vector<std::uint16_t> code;
  std::uint32_t target;
};

class DirectBranchesOutOfTheirRegion : public Faults, public ::testing::WithParamInterface<BranchOut> {};

TEST_P(DirectBranchesOutOfTheirRegion, FaultAtTheFetchOfTheirTarget) {
  const BranchOut& c = GetParam();
  program(c.code, c.at);
  set(Reg::R0, 0);
  // The run has cycles enough for the branch and the fetch after it. With r0 at 0 the compare with
  // 5 gives "not equal", so the BNE is taken. The PC then holds the target and not the branch.
  expectFault(runFor(100), FaultKind::InstructionBusError, c.target);
  EXPECT_EQ(reg(Reg::PC), c.target);
}

// A branch counts from its own address + 4. The B at kSramEnd - 2 has offset 0x100: -2 + 4 + 0x100
// = 0x102 past the end. The BNE is the second halfword of its pair, also at kSramEnd - 2, with
// offset 0x40: 0x42 past the end. The BL goes back 0x1000 from kFlashBase + 4.
INSTANTIATE_TEST_SUITE_P(
    Branches, DirectBranchesOutOfTheirRegion,
    ::testing::Values(BranchOut{"BPastTheEndOfSram", testing::kSramEnd - 2, {0xE080}, testing::kSramEnd + 0x102},  // b.n
                      BranchOut{"BlBelowFlash", ArmCore::kFlashBase, {0xF7FF, 0xF800}, ArmCore::kFlashBase + 4 - 0x1000},
                      BranchOut{"BranchOfACompareAndBranchPair", testing::kSramEnd - 4,
                                {0x2805, 0xD120},  // cmp r0, #5; bne .+0x44
                                testing::kSramEnd + 0x42}),
    [](const ::testing::TestParamInfo<BranchOut>& info) { return std::string(info.param.name); });

struct Missing {
  std::vector<std::uint16_t> code;
  const char* what;
  FaultKind kind;
};

class MissingEncodings : public Faults, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingEncodings, StopWithTheFaultTheM3Takes) {
  const Missing& c = GetParam();
  program(c.code);
  expectFault(steps(1), c.kind);
  // The instruction was refused before it took effect, so the PC still points at its first
  // halfword, for the 32-bit encodings too.
  EXPECT_EQ(reg(Reg::PC), kCode) << c.what;
}

// Coprocessor encodings must give their own fault kind, not the general undefined one. For the
// UNPREDICTABLE add to SP the core's choice is to treat it as undefined, and this case pins that
// down.
INSTANTIATE_TEST_SUITE_P(Encodings, MissingEncodings,
    ::testing::Values(Missing{{0xEE00, 0x0A10}, "vmov s0, r0: coprocessor", FaultKind::NoCoprocessor},
                      Missing{{0xFE00, 0x0000}, "cdp2: coprocessor", FaultKind::NoCoprocessor},
                      Missing{{0xF000, 0xC000}, "blx (immediate): no ARM state", FaultKind::UndefinedInstruction},
                      Missing{{0xDE00}, "udf #0", FaultKind::UndefinedInstruction},
                      Missing{{0xEB00, 0x0D01}, "add.w sp, r0, r1: UNPREDICTABLE", FaultKind::UndefinedInstruction},
                      Missing{{0xFB20, 0xF001}, "smulbb (DSP extension only)", FaultKind::UndefinedInstruction},
                      Missing{{0xB650}, "setend: not in Armv7-M", FaultKind::UndefinedInstruction}));

}  // namespace
}  // namespace varnock::sim::cpu
