// Behaviour where the architecture is subtle: IT blocks, the exclusive monitor, the banked stack
// pointers and special registers, interworking, the stops the core makes for the board, and code
// that changes under the decoded copy.

#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"

namespace varnock::sim::cpu {
namespace {

using testing::CoreTest;
using Stop = ArmCore::Stop;
constexpr std::uint32_t kData = ArmCore::kSramBase + 0x100;

// xPSR's IT bits as an 8-bit ITSTATE (IT[7:2] in bits 15:10, IT[1:0] in bits 26:25).
std::uint32_t itState(std::uint32_t xpsr) { return ((xpsr >> 10) & 0x3Fu) << 2 | ((xpsr >> 25) & 3u); }

using ItBlock = CoreTest;

TEST_F(ItBlock, RunsThenAndElseByTheConditionAndKeepsSixteenBitFlagsOutOfIt) {
  program({0xBF06,          // itte eq
           0x1840,          // addeq r0, r0, r1   (16-bit ADD: no flags inside the block)
           0xF110, 0x0000,  // addseq.w r0, r0, #0
           0x2005,          // movne r0, #5
           0x1892});        // adds r2, r2, r2    (after the block: flags again)
  set(Reg::R0, 10);
  set(Reg::R1, 0xFFFF'FFF6);  // 10 + -10 = 0: would clear N and set C if the flags were set
  set(Reg::R2, 0x8000'0000);
  setFlags(0b1100);  // N and Z: EQ holds
  steps(1);
  EXPECT_EQ(itState(reg(Reg::XPSR)), 0x06u);
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 0u);
  EXPECT_EQ(flags(), 0b1100u) << "the 16-bit ADD inside the block set the flags";
  steps(1);
  EXPECT_EQ(flags(), 0b0100u);  // ADDS.W sets them: 0 + 0 is zero, not negative
  const std::uint64_t before = core.cycles();
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 0u) << "MOVNE ran although EQ held";
  EXPECT_EQ(core.cycles() - before, 1u);  // a skipped instruction takes one cycle
  EXPECT_EQ(itState(reg(Reg::XPSR)), 0u);
  steps(1);
  EXPECT_EQ(reg(Reg::R2), 0u);
  EXPECT_EQ(flags(), 0b0111u);  // Z, C, V from 0x80000000 + 0x80000000
}

TEST_F(ItBlock, RunsFromTheItStateTheBoardRestores) {
  // Returning from an exception in the middle of a block: the stacked xPSR carries ITSTATE.
  program({0x2001,    // movs r0, #1 (second instruction of an "ITT NE", as the board restores it)
           0x2102});  // movs r1, #2
  set(Reg::XPSR, testing::kThumb | (0x1Cu & 3u) << 25 | (0x1Cu >> 2) << 10);  // ITSTATE 0x1C: NE, one more after this
  setFlags(0b0100);  // Z: NE fails
  steps(2);
  EXPECT_EQ(reg(Reg::R0), 0u);
  EXPECT_EQ(reg(Reg::R1), 0u);
  EXPECT_EQ(itState(reg(Reg::XPSR)), 0u);
}

TEST_F(ItBlock, TakesABranchOnlyAsItsLastInstruction) {
  program({0xBF18,    // it ne
           0xE002});  // bne.n (B T2 made conditional by the block: allowed, it is the last)
  setFlags(0b0000);
  steps(2);
  EXPECT_EQ(reg(Reg::PC), kCode + 2 + 4 + 4);

  program({0xBF1C,  // itt ne
           0xE002,  // b.n: a branch that is not the last of its block is UNPREDICTABLE
           0xBF00});
  steps(1);
  const ArmCore::StopInfo stop = steps(1);
  EXPECT_EQ(stop.reason, Stop::Fault);
  EXPECT_EQ(stop.fault.kind, ArmCore::FaultKind::UndefinedInstruction);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
}

using ExclusiveMonitor = CoreTest;

TEST_F(ExclusiveMonitor, StoresOnlyBetweenLoadExclusiveAndTheFirstStoreOrClear) {
  program({0xE851, 0x0F00,    // ldrex r0, [r1]
           0xE841, 0x3200,    // strex r2, r3, [r1]: succeeds
           0xE841, 0x3200,    // strex r2, r3, [r1]: the monitor is closed now
           0xE851, 0x0F00,    // ldrex r0, [r1]
           0xF3BF, 0x8F2F,    // clrex
           0xE841, 0x3200});  // strex r2, r3, [r1]: fails
  set(Reg::R1, kData);
  setSramWord(kData, 7);
  set(Reg::R3, 42);
  steps(2);
  EXPECT_EQ(reg(Reg::R0), 7u);
  EXPECT_EQ(reg(Reg::R2), 0u);
  EXPECT_EQ(sramWord(kData), 42u);
  set(Reg::R3, 43);
  steps(1);
  EXPECT_EQ(reg(Reg::R2), 1u);
  EXPECT_EQ(sramWord(kData), 42u);
  steps(3);
  EXPECT_EQ(reg(Reg::R2), 1u);
  EXPECT_EQ(sramWord(kData), 42u);
}

TEST_F(ExclusiveMonitor, IsClosedByTheBoardOnExceptionEntryAndReturn) {
  program({0xE851, 0x0F00,    // ldrex r0, [r1]
           0xE841, 0x3200});  // strex r2, r3, [r1]
  set(Reg::R1, kData);
  steps(1);
  core.clearExclusiveMonitor();
  steps(1);
  EXPECT_EQ(reg(Reg::R2), 1u);
}

using StackPointers = CoreTest;

TEST_F(StackPointers, SpIsTheProcessStackOnlyInThreadModeWithSpselSet) {
  set(Reg::MSP, 0x2000'1000);
  set(Reg::PSP, 0x2000'2000);
  EXPECT_EQ(reg(Reg::SP), 0x2000'1000u);
  set(Reg::CONTROL, 2);  // SPSEL
  EXPECT_EQ(reg(Reg::SP), 0x2000'2000u);
  set(Reg::XPSR, testing::kThumb | 15);  // Handler mode (SysTick): the main stack
  EXPECT_EQ(reg(Reg::SP), 0x2000'1000u);
  EXPECT_EQ(reg(Reg::CONTROL), 2u) << "SPSEL is kept for the return to Thread mode";
  set(Reg::SP, 0x2000'0FF0);
  EXPECT_EQ(reg(Reg::MSP), 0x2000'0FF0u);
  EXPECT_EQ(reg(Reg::PSP), 0x2000'2000u);
  set(Reg::XPSR, testing::kThumb);
  EXPECT_EQ(reg(Reg::SP), 0x2000'2000u);
}

TEST_F(StackPointers, KeepBitsOneAndZeroClear) {
  program({0x4685});  // mov sp, r0
  set(Reg::R0, 0x2000'1003);
  steps(1);
  EXPECT_EQ(reg(Reg::SP), 0x2000'1000u);
}

TEST_F(StackPointers, MsrOfControlSwitchesTheStackInThreadModeButNotInHandlerMode) {
  program({0xF380, 0x8814});  // msr CONTROL, r0
  set(Reg::MSP, 0x2000'1000);
  set(Reg::PSP, 0x2000'2000);
  set(Reg::R0, 2);
  EXPECT_EQ(steps(1).reason, Stop::MasksChanged);
  EXPECT_EQ(reg(Reg::SP), 0x2000'2000u);

  program({0xF380, 0x8814});
  set(Reg::CONTROL, 0);
  set(Reg::XPSR, testing::kThumb | 11);  // SVCall
  steps(1);
  EXPECT_EQ(reg(Reg::CONTROL), 0u) << "SPSEL written in Handler mode";
}

using SpecialRegisters = CoreTest;

TEST_F(SpecialRegisters, UnprivilegedCodeCannotChangeTheMasks) {
  program({0xF380, 0x8810,  // msr PRIMASK, r0
           0xB672});        // cpsid i
  set(Reg::CONTROL, 1);  // nPRIV
  set(Reg::R0, 1);
  EXPECT_EQ(steps(2).reason, Stop::CycleLimit) << "an ignored write is not a change of the masks";
  EXPECT_EQ(reg(Reg::PRIMASK), 0u);
}

TEST_F(SpecialRegisters, BasepriMaxOnlyRaisesThePriority) {
  program({0xF380, 0x8812,    // msr BASEPRI_MAX, r0
           0xF380, 0x8812});  // msr BASEPRI_MAX, r0
  set(Reg::BASEPRI, 0x40);
  set(Reg::R0, 0x80);  // lower priority than 0x40: ignored
  EXPECT_EQ(steps(1).reason, Stop::CycleLimit);
  EXPECT_EQ(reg(Reg::BASEPRI), 0x40u);
  set(Reg::R0, 0x20);
  EXPECT_EQ(steps(1).reason, Stop::MasksChanged);
  EXPECT_EQ(reg(Reg::BASEPRI), 0x20u);
}

TEST_F(SpecialRegisters, BasepriKeepsOnlyTheImplementedPriorityBits) {
  program({0xF380, 0x8811,    // msr BASEPRI, r0
           0xF3EF, 0x8111});  // mrs r1, BASEPRI
  core.setPriorityBits(4);
  set(Reg::R0, 0xFF);
  EXPECT_EQ(steps(1).reason, Stop::MasksChanged);
  steps(1);
  EXPECT_EQ(reg(Reg::R1), 0xF0u);
}

TEST_F(SpecialRegisters, AreReadAllAtOnceInRegisterOrder) {
  set(Reg::R7, 7);
  set(Reg::BASEPRI, 0x40);
  const auto all = core.registers();
  for (unsigned i = 0; i < kRegCount; ++i) EXPECT_EQ(all[i], reg(static_cast<Reg>(i))) << i;
}

TEST_F(SpecialRegisters, CpsStopsTheRunSoTheBoardCanTakeAHeldInterrupt) {
  program({0xB672,    // cpsid i
           0xB662});  // cpsie i
  ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::MasksChanged);
  EXPECT_EQ(reg(Reg::PRIMASK), 1u);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
  stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::MasksChanged);
  EXPECT_EQ(reg(Reg::PRIMASK), 0u);
}

TEST_F(SpecialRegisters, MrsReadsTheProgramStatusViewsWithTheExecutionStateAsZero) {
  program({0xF3EF, 0x8003,    // mrs r0, xPSR
           0xF3EF, 0x8105,    // mrs r1, IPSR
           0xF3EF, 0x8208});  // mrs r2, MSP
  set(Reg::XPSR, testing::kThumb | 0xA000'0000u | 15);
  set(Reg::MSP, 0x2000'1230);
  steps(3);
  EXPECT_EQ(reg(Reg::R0), 0xA000'000Fu);  // APSR and IPSR, T reads as 0
  EXPECT_EQ(reg(Reg::R1), 15u);
  EXPECT_EQ(reg(Reg::R2), 0x2000'1230u);
}

using Interworking = CoreTest;

TEST_F(Interworking, ABranchToAnEvenAddressFaultsAtTheNextInstruction) {
  program({0x4700});  // bx r0
  set(Reg::R0, kCode + 0x20);  // bit 0 clear: ARM state, which the M3 does not have
  EXPECT_EQ(steps(1).reason, Stop::CycleLimit);
  EXPECT_EQ(reg(Reg::PC), kCode + 0x20);
  const ArmCore::StopInfo stop = steps(1);
  EXPECT_EQ(stop.reason, Stop::Fault);
  EXPECT_EQ(stop.fault.kind, ArmCore::FaultKind::InvalidState);
  EXPECT_EQ(reg(Reg::PC), kCode + 0x20);
  EXPECT_EQ(reg(Reg::XPSR) & testing::kThumb, 0u);
}

TEST_F(Interworking, BlxLinksTheReturnAddressWithTheThumbBit) {
  program({0x4780});  // blx r0
  set(Reg::R0, kCode + 0x41);
  steps(1);
  EXPECT_EQ(reg(Reg::LR), kCode + 2 + 1);
  EXPECT_EQ(reg(Reg::PC), kCode + 0x40);
}

using ExceptionReturn = CoreTest;

TEST_F(ExceptionReturn, InHandlerModeBxOfAnExcReturnValueStopsForTheBoard) {
  program({0x4770});  // bx lr
  set(Reg::XPSR, testing::kThumb | 15);
  set(Reg::LR, 0xFFFF'FFF9);
  const ArmCore::StopInfo stop = steps(1);
  EXPECT_EQ(stop.reason, Stop::ExceptionReturn);
  EXPECT_EQ(stop.value, 0xFFFF'FFF9u);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
}

TEST_F(ExceptionReturn, PopOfAnExcReturnValueHasUpdatedTheStack) {
  program({0xBD10});  // pop {r4, pc}
  set(Reg::XPSR, testing::kThumb | 15);
  set(Reg::SP, kStackTop - 8);
  setSramWord(kStackTop - 8, 0x1234);
  setSramWord(kStackTop - 4, 0xFFFF'FFFD);
  const ArmCore::StopInfo stop = steps(1);
  EXPECT_EQ(stop.reason, Stop::ExceptionReturn);
  EXPECT_EQ(stop.value, 0xFFFF'FFFDu);
  EXPECT_EQ(reg(Reg::SP), kStackTop);
  EXPECT_EQ(reg(Reg::R4), 0x1234u);
}

TEST_F(ExceptionReturn, InThreadModeTheValueIsAnAddressThatCannotBeExecuted) {
  program({0x4770});  // bx lr
  set(Reg::LR, 0xFFFF'FFF9);
  EXPECT_EQ(steps(1).reason, Stop::CycleLimit);
  const ArmCore::StopInfo stop = steps(1);
  EXPECT_EQ(stop.reason, Stop::Fault);
  EXPECT_EQ(stop.fault.kind, ArmCore::FaultKind::InstructionAccessViolation);
  EXPECT_EQ(stop.fault.address, 0xFFFF'FFF8u);
}

TEST_F(ExceptionReturn, IsNeverMadeByABranchToAnImmediate) {
  program({0xE7FE});  // b . : B cannot reach 0xFxxxxxxx, and BranchWritePC never returns
  set(Reg::XPSR, testing::kThumb | 15);
  EXPECT_EQ(runFor(10).reason, Stop::CycleLimit);
}

using Stops = CoreTest;

TEST_F(Stops, SvcStopsAfterItselfWithItsImmediate) {
  program({0xDF2A});  // svc #42
  const ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::SupervisorCall);
  EXPECT_EQ(stop.value, 42u);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
}

TEST_F(Stops, BkptStopsAtItselfWithoutExecuting) {
  program({0xBE07});  // bkpt #7
  const std::uint64_t executed = core.instructionsExecuted();
  const ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::BreakpointInstruction);
  EXPECT_EQ(stop.value, 7u);
  EXPECT_EQ(reg(Reg::PC), kCode);
  EXPECT_EQ(core.instructionsExecuted(), executed);
}

TEST_F(Stops, WfeGoesOnWhenTheEventRegisterIsSetAndClearsIt) {
  program({0xBF20,    // wfe
           0xBF20});  // wfe
  core.setEventRegister(true);
  const ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::WaitForEvent);
  EXPECT_EQ(reg(Reg::PC), kCode + 4);
  EXPECT_FALSE(core.eventRegister());
}

TEST_F(Stops, SevSetsTheEventRegisterForTheNextWfe) {
  program({0xBF40,  // sev
           0xBF20,  // wfe: consumes the event
           0xBF30});  // wfi
  const ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::WaitForInterrupt);
  EXPECT_EQ(reg(Reg::PC), kCode + 6);
}

TEST_F(Stops, ARequestFromABusAccessEndsTheRunAfterThatInstruction) {
  program({0x6808,  // ldr r0, [r1]  (a peripheral: the bus asks for a stop)
           0x3001,  // adds r0, #1
           0xE7FC});  // b to the ldr
  set(Reg::R1, testing::kPeripheral);
  bus.onAccess = [this] { core.requestStop(); };
  const ArmCore::StopInfo stop = runFor(1000);
  EXPECT_EQ(stop.reason, Stop::Requested);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
  EXPECT_EQ(bus.log.size(), 1u);
}

TEST_F(Stops, TheCycleLimitStopsAtTheFirstInstructionBoundaryAtOrAfterIt) {
  program({0xFBE1, 0x2302,  // umlal r2, r3, r1, r2: 4 cycles or more, never interrupted
           0xBF00});        // nop
  set(Reg::R1, 1);
  const std::uint64_t start = core.cycles();
  EXPECT_EQ(core.run(start + 1).reason, Stop::CycleLimit);
  EXPECT_EQ(core.cycles(), start + 4);
  EXPECT_EQ(core.run(start + 4).reason, Stop::CycleLimit);
  EXPECT_EQ(core.cycles(), start + 4) << "a limit already reached runs nothing";
}

using SelfModifyingCode = CoreTest;

TEST_F(SelfModifyingCode, AStoreIntoDecodedSramCodeIsSeenByTheNextExecution) {
  // In SRAM: a loop whose store rewrites the two instructions after it.
  constexpr std::uint32_t code = ArmCore::kSramBase + 0x200;
  program({0x600A,   // str r2, [r1]
           0x2001,   // movs r0, #1
           0xE7FC},  // b .-4 (to the str)
          code);
  set(Reg::R1, code + 2);
  set(Reg::R2, 0xE7FC'2001);  // the same two instructions
  steps(3);
  EXPECT_EQ(reg(Reg::R0), 1u);  // the movs has been decoded
  set(Reg::R2, 0xBF00'2007);    // now "movs r0, #7; nop"
  steps(2);
  EXPECT_EQ(reg(Reg::R0), 7u);
}

TEST_F(SelfModifyingCode, AStoreMultipleIntoDecodedSramCodeIsSeenByTheNextExecution) {
  constexpr std::uint32_t code = ArmCore::kSramBase + 0x200;
  program({0xE881, 0x000C,  // stmia.w r1, {r2, r3}
           0x2001,          // movs r0, #1
           0xE7FB},         // b .-6 (to the stm)
          code);
  set(Reg::R1, code + 4);
  set(Reg::R2, 0xE7FB'2001);  // the same two instructions
  set(Reg::R3, 0);
  steps(3);
  EXPECT_EQ(reg(Reg::R0), 1u);
  set(Reg::R2, 0xE7FB'2007);  // now "movs r0, #7"
  steps(2);
  EXPECT_EQ(reg(Reg::R0), 7u);
}

TEST_F(SelfModifyingCode, AFrameStackedOverDecodedSramCodeIsSeenByTheNextExecution) {
  // The board stacks exception frames through frameMemory(): decoded code under the frame goes,
  // as under a store. The frame's first word rewrites "movs r0, #1" into "movs r0, #7".
  constexpr std::uint32_t code = ArmCore::kSramBase + 0x200;
  program({0x2001,   // movs r0, #1
           0xE7FD},  // b . -2 (to the movs)
          code);
  steps(2);
  ASSERT_EQ(reg(Reg::R0), 1u);
  std::uint8_t* frame = core.frameMemory(code, 32);
  ASSERT_NE(frame, nullptr);
  const std::uint32_t word = 0xE7FD'2007;
  std::memcpy(frame, &word, 4);
  steps(2);
  EXPECT_EQ(reg(Reg::R0), 7u);
  EXPECT_EQ(core.frameMemory(ArmCore::kFlashBase, 32), nullptr) << "frames go to SRAM only";
  EXPECT_EQ(core.frameMemory(testing::kSramEnd - 16, 32), nullptr) << "nor past its end";
}

TEST_F(SelfModifyingCode, CodeChangedMakesTheCoreDecodeFlashAgain) {
  program({0x2001});  // movs r0, #1
  steps(1);
  flash[kCode & 0xFFFF] = 0x05;  // movs r0, #5
  core.codeChanged(kCode, kCode + 2);
  set(Reg::PC, kCode);
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 5u);
}

// "adds r0, #1; cmp r0, #5; bne" runs as one handler from the slot of the ADDS, which reads the
// CMP and the B<c> from their own slots: once it has run, a change to either of them must reach it.
TEST_F(SelfModifyingCode, AChangeToTheCompareOrBranchOfAFusedRunIsSeenByItsFirstInstruction) {
  struct Change {
    std::uint32_t at;        // where the run is (flash or SRAM)
    unsigned halfword;       // which of its instructions changes
    std::uint16_t code;      // into what
    std::uint32_t finalR0;   // where the loop ends then
  };
  constexpr std::uint32_t sramCode = ArmCore::kSramBase + 0x200;
  for (const Change c : {Change{kCode, 1, 0x2803, 3},     // cmp r0, #3
                         Change{kCode, 2, 0xBF00, 2},     // nop: the second pass falls through
                         Change{sramCode, 1, 0x2803, 3},
                         Change{sramCode, 2, 0xBF00, 2}}) {
    program({0x3001,   // adds r0, #1
             0x2805,   // cmp r0, #5
             0xD1FC,   // bne .-4 (to the adds)
             0xBE00},  // bkpt
            c.at);
    set(Reg::R0, 0);
    EXPECT_EQ(runFor(4).reason, Stop::CycleLimit);  // one pass, as one handler
    EXPECT_EQ(reg(Reg::PC), c.at);
    const std::uint32_t changed = c.at + 2 * c.halfword;
    std::uint8_t* memory = c.at >= ArmCore::kSramBase ? &sram[changed - ArmCore::kSramBase] : &flash[changed & 0xFFFF];
    memory[0] = static_cast<std::uint8_t>(c.code);
    memory[1] = static_cast<std::uint8_t>(c.code >> 8);
    core.codeChanged(changed, changed + 2);
    EXPECT_EQ(runFor(100).reason, Stop::BreakpointInstruction);
    EXPECT_EQ(reg(Reg::R0), c.finalR0) << std::hex << changed;
  }
}

TEST_F(SelfModifyingCode, BothFlashAddressesShareTheDecodedCode) {
  program({0x2001, 0x4770});  // movs r0, #1; bx lr
  set(Reg::PC, kCode & 0xFFFF);  // the alias at 0
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 1u);
  flash[kCode & 0xFFFF] = 0x05;
  core.codeChanged(kCode & 0xFFFF, (kCode & 0xFFFF) + 2);  // told at the alias
  set(Reg::PC, kCode);
  steps(1);
  EXPECT_EQ(reg(Reg::R0), 5u);
}

}  // namespace
}  // namespace varnock::sim::cpu
