// The exception model: priorities and the order of pending exceptions, then entry, return,
// pre-emption, tail-chaining, the frame and faults, shown by the test firmware's handlers.
#include "core/exceptions.h"

#include <gtest/gtest.h>

#include "base/scheduler.h"
#include "core_test_board.h"

namespace varnock::sim {
namespace {

using testing::CoreTestBoard;
using testing::entriesOf;
using testing::kLeave;

// ---- priorities, without a core

TEST(ExceptionPriorityTest, PriorityGroupingSplitsGroupFromSubPriority) {
  ExceptionModel model;
  const struct {
    unsigned group;
    int priority, expected;
  } cases[] = {
      {0, 0xB0, 0xB0}, {3, 0xB0, 0xB0},  // 4 implemented bits: groups 0-3 all pre-empt on them
      {4, 0xB0, 0xA0}, {5, 0xB0, 0x80},  // bit 4, then bits 5:4 become sub-priority
      {6, 0xB0, 0x80}, {7, 0xB0, 0x00},  // no group bits at all: nothing pre-empts
      {7, -1, -1},                       // fixed priorities are not split
  };
  for (const auto& c : cases) {
    model.config.priorityGroup = c.group;
    EXPECT_EQ(model.groupPriority(c.priority), c.expected) << "PRIGROUP " << c.group;
  }
}

TEST(ExceptionPriorityTest, MasksRaiseTheExecutionPriority) {
  ExceptionModel model;
  EXPECT_EQ(model.executionPriority({}), ExceptionModel::kNoPriority);
  EXPECT_EQ(model.executionPriority({false, 0x40, false}), 0x40);
  EXPECT_EQ(model.executionPriority({false, 0x4F, false}), 0x40) << "BASEPRI's unimplemented bits";
  EXPECT_EQ(model.executionPriority({true, 0x40, false}), 0) << "PRIMASK: every configurable priority";
  EXPECT_EQ(model.executionPriority({true, 0, true}), -1) << "FAULTMASK: HardFault too";
}

TEST(ExceptionPriorityTest, BasepriRaisesThePriorityToItsGroupNotToItsRawValue) {
  // ExecutionPriority (B1.5.4): BASEPRI less its sub-priority bits. PRIGROUP 5: groups of 0x40.
  ExceptionModel model;
  model.config.priorityGroup = 5;
  EXPECT_EQ(model.executionPriority({false, 0x60, false}), 0x40);
  EXPECT_EQ(model.executionPriority({false, 0x70, false}), 0x40);
  // So an interrupt at 0x50, of group 0x40, is held back by BASEPRI 0x60 (0x50 < 0x60 raw).
  model.setIrqEnabled(3, true);
  model.setPriority(exception::irq(3), 0x50);
  model.setPending(exception::irq(3));
  EXPECT_FALSE(model.preempting(model.executionPriority({false, 0x60, false})));
  EXPECT_EQ(model.preempting(model.executionPriority({false, 0x80, false})), exception::irq(3));
}

TEST(ExceptionPriorityTest, PendingOrderIsPriorityThenExceptionNumber) {
  ExceptionModel model;
  model.config.priorityGroup = 5;  // group: bits 7:6
  for (unsigned irq : {1u, 2u, 3u}) model.setIrqEnabled(irq, true);
  model.setPriority(exception::irq(1), 0x30);
  model.setPriority(exception::irq(2), 0x30);
  model.setPriority(exception::irq(3), 0x10);
  for (unsigned irq : {2u, 1u, 3u}) model.setPending(exception::irq(irq));
  EXPECT_EQ(model.highestPending(), exception::irq(3)) << "sub-priority first";
  model.clearPending(exception::irq(3));
  EXPECT_EQ(model.highestPending(), exception::irq(1)) << "then the lower number";
  EXPECT_EQ(model.preempting(0x40), exception::irq(1));
  EXPECT_FALSE(model.preempting(0x00)) << "group 0 does not pre-empt group 0";
  // The last lines too (the second word of the sets), and only while enabled.
  model.setPriority(exception::irq(60), 0x20);
  model.setPending(exception::irq(60));
  EXPECT_EQ(model.highestPending(), exception::irq(1)) << "IRQ 60 is not enabled";
  model.setIrqEnabled(60, true);
  EXPECT_EQ(model.highestPending(), exception::irq(60));
  EXPECT_TRUE(model.anyIrqPending());
}

TEST(ExceptionPriorityTest, ALonePendingExceptionIsTheHighestOnlyWhileEnabled) {
  // Every number, pending alone, against the set of enabled exceptions, with each switch of
  // enabling both ways: the fixed ones always, the three faults by SHCSR, the lines by ISER.
  for (const bool on : {false, true}) {
    ExceptionModel model;
    model.config.memManageEnabled = model.config.busFaultEnabled = model.config.usageFaultEnabled = on;
    for (unsigned irq = 0; irq < ExceptionModel::kIrqLines; irq += 7) model.setIrqEnabled(irq, on);
    const ExceptionSet enabled = model.enabledSet();
    for (unsigned n = 1; n < ExceptionModel::kCount; ++n) {
      model.setPending(n);
      EXPECT_EQ(model.enabled(n), enabled[n]) << "exception " << n;
      EXPECT_EQ(model.highestPending(), enabled[n] ? std::optional(n) : std::nullopt) << "exception " << n;
      model.clearPending(n);
    }
    EXPECT_EQ(enabled[exception::kBusFault], on);
    EXPECT_TRUE(enabled[exception::kSysTick]);
    EXPECT_FALSE(enabled[exception::kDebugMonitor]) << "no monitor debug";
  }
}

TEST(ExceptionPriorityTest, FaultsEscalateToHardFaultUnlessEnabledAndAbleToPreempt) {
  const struct {
    bool enabled;
    int executionPriority;
    std::optional<unsigned> taker;
  } cases[] = {
      {false, ExceptionModel::kNoPriority, exception::kHardFault},
      {true, ExceptionModel::kNoPriority, exception::kBusFault},
      {true, 0, exception::kHardFault},   // BusFault at 0 cannot pre-empt priority 0
      {true, -1, std::nullopt},           // in HardFault: lockup
  };
  for (const auto& c : cases) {
    ExceptionModel model;
    model.config.busFaultEnabled = c.enabled;
    EXPECT_EQ(model.routeFault(FaultCause::PreciseDataBusError, c.executionPriority, 0x6000'0000), c.taker);
    EXPECT_EQ(model.faults.bfar, 0x6000'0000u);
    EXPECT_EQ((model.faults.hfsr & ExceptionModel::kHfsrForced) != 0, c.taker == exception::kHardFault);
  }
}

// ---- the firmware's handlers

class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override { board.boot(); }
  // IRQ 0's handler pends IRQ 1.
  std::vector<std::uint32_t> runIrq0PendingIrq1(unsigned group, std::uint8_t irq0, std::uint8_t irq1) {
    board.setPriorityGroup(group);
    board.enableIrq(0, irq0);
    board.enableIrq(1, irq1);
    board.setVariable("pend_on_entry", 1u << 1, exception::irq(0));
    board.setWord(testing::kIspr0, 1u << 0);
    board.machine.runFor(milliseconds(1));
    return board.events();
  }
  CoreTestBoard board;
};

const std::uint32_t kIrq0 = exception::irq(0), kIrq1 = exception::irq(1);

TEST_F(ExceptionTest, AHigherGroupPriorityPreemptsAndNests) {
  EXPECT_EQ(runIrq0PendingIrq1(0, 0x40, 0x20), (std::vector<std::uint32_t>{kIrq0, kIrq1, kIrq1 | kLeave, kIrq0 | kLeave}));
  EXPECT_EQ(board.variable("seen_exc_return", kIrq0), ExceptionModel::kReturnToThreadMsp);
  EXPECT_EQ(board.variable("seen_exc_return", kIrq1), ExceptionModel::kReturnToHandler);
}

TEST_F(ExceptionTest, EqualGroupPriorityWaitsAndTailChainsOnTheSameFrame) {
  // PRIGROUP 5: 0x60 and 0x40 share group 0x40; IRQ 1's better sub-priority does not pre-empt.
  EXPECT_EQ(runIrq0PendingIrq1(5, 0x60, 0x40), (std::vector<std::uint32_t>{kIrq0, kIrq0 | kLeave, kIrq1, kIrq1 | kLeave}));
  const auto& log = board.machine.exceptionLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].kind, ExceptionEvent::Kind::Return);
  EXPECT_EQ(log[2].exception, kIrq1);
  EXPECT_TRUE(log[2].tailChained);
  EXPECT_EQ(log[2].time, log[1].time) << "no unstacking in between";
  EXPECT_EQ(board.variable("seen_frame", kIrq1), board.variable("seen_frame", kIrq0));
  EXPECT_EQ(board.variable("seen_exc_return", kIrq1), ExceptionModel::kReturnToThreadMsp);
}

TEST_F(ExceptionTest, LowerPriorityWaitsForTheReturn) {
  EXPECT_EQ(runIrq0PendingIrq1(0, 0x20, 0x40), (std::vector<std::uint32_t>{kIrq0, kIrq0 | kLeave, kIrq1, kIrq1 | kLeave}));
  EXPECT_EQ(runIrq0PendingIrq1(7, 0xF0, 0x00).size(), 8u) << "PRIGROUP 7: no pre-emption at all";
}

TEST_F(ExceptionTest, PrimaskHoldsInterruptsBackUntilTheInstructionThatClearsIt) {
  board.enableIrq(2, 0x80);
  const CallResult call = board.call("unmask_with_pending", {2});
  ASSERT_TRUE(call.returned());
  EXPECT_EQ(board.variable("entries", exception::irq(2)), 1u);
  EXPECT_EQ(board.variable("seen_pc", exception::irq(2)), board.addressOf("unmasked_here"))
      << "taken right after CPSIE, not at some later event";
}

TEST_F(ExceptionTest, PrimaskDoesNotMaskHardFault) {
  board.machine.setReg(Reg::PRIMASK, 1);
  board.call("read_nowhere");
  EXPECT_EQ(board.machine.where().activeException, exception::kHardFault);
}

TEST_F(ExceptionTest, FrameIsAlignedToEightBytesOnlyWithStkAlignAndXpsrBit9RecordsThePadding) {
  for (const bool align : {false, true}) {
    board.setWord(testing::kCcr, align ? 1u << 9 : 0);
    board.enableIrq(0, 0x00);
    ASSERT_TRUE(board.call("pend_with_odd_stack", {0}).returned());
    const std::uint32_t before = board.variable("sp_before");  // 8-byte aligned (the call aligns it)
    const std::uint32_t interrupted = before - 4;
    const std::uint32_t frame = board.variable("seen_frame", kIrq0);
    const std::uint32_t xpsr = board.variable("seen_xpsr", kIrq0);
    EXPECT_EQ(frame, align ? (interrupted - 32) & ~7u : interrupted - 32) << "STKALIGN " << align;
    EXPECT_EQ((xpsr >> 9) & 1u, align ? 1u : 0u) << "STKALIGN " << align;
    EXPECT_EQ(board.variable("sp_after"), before) << "the return gives the padding word back";
  }
}

TEST_F(ExceptionTest, ThreadCodeOnTheProcessStackGetsExcReturnFd) {
  board.enableIrq(0, 0x00);
  const std::uint32_t processStackTop = 0x2000'1800;
  ASSERT_TRUE(board.call("pend_on_process_stack", {0, processStackTop}).returned());
  EXPECT_EQ(board.variable("seen_exc_return", kIrq0), ExceptionModel::kReturnToThreadPsp);
  // The frame went on the process stack: its return address is inside the routine.
  const auto interrupted = board.image.functionAt(board.word(processStackTop - 32 + 24));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->name, "pend_on_process_stack");
  EXPECT_EQ(board.machine.reg(Reg::SP), board.machine.reg(Reg::MSP)) << "back on the main stack";
}

TEST_F(ExceptionTest, ALevelSensitiveLineStillAssertedAtReturnPendsAgain) {
  board.enableIrq(testing::kFakeIrq, 0x00);
  board.setVariable("release_line_after", 3);
  board.setWord(testing::kFakeBase, 1);  // assert
  board.machine.runFor(milliseconds(1));
  EXPECT_EQ(board.variable("entries", exception::irq(testing::kFakeIrq)), 3u);
  EXPECT_FALSE(board.machine.exceptions().pending.bits[exception::irq(testing::kFakeIrq)]);
}

TEST_F(ExceptionTest, AnExceptionEntryClosesTheExclusiveMonitorSoTheStrexAfterItFails) {
  // A3.4.4: the local monitor goes to Open Access on exception entry and return; a STREX after
  // an interrupt taken between it and its LDREX stores nothing and returns 1.
  const std::uint32_t word = board.addressOf("watched_word");
  board.setWord(word, 0x1111);
  board.enableIrq(0, 0x00);
  CallResult r = board.call("exclusive_across_interrupt", {0, word});
  ASSERT_TRUE(r.returned());
  EXPECT_EQ(board.variable("entries", kIrq0), 1u);
  EXPECT_EQ(r.r0, 1u) << "the STREX stored";
  // Without the interrupt (IRQ 0 disabled) the pair succeeds.
  board.setWord(testing::kIser0 + 0x80, 1u);  // ICER0
  r = board.call("exclusive_across_interrupt", {0, word});
  ASSERT_TRUE(r.returned());
  EXPECT_EQ(r.r0, 0u);
}

TEST_F(ExceptionTest, AStrexInAHandlerAfterAnLdrexOfTheInterruptedCodeFails) {
  // The entry itself closes the monitor (A3.4.4), not only the return.
  const std::uint32_t word = board.addressOf("watched_word");
  board.setVariable("strex_on_entry", word);
  board.setWord(word, 0x1111);
  board.enableIrq(0, 0x00);
  ASSERT_TRUE(board.call("exclusive_across_interrupt", {0, word}).returned());
  EXPECT_EQ(board.variable("seen_strex_status"), 1u) << "the handler's STREX stored";
  EXPECT_EQ(board.word(word), 0x1111u);
}

TEST_F(ExceptionTest, AnInterruptAPeripheralWriteAssertsIsTakenRightAfterTheWrite) {
  // The write asserts the fake device's line, IRQ 5: taken at the next instruction boundary, not
  // at whatever event comes next.
  board.enableIrq(testing::kFakeIrq, 0x00);
  board.setVariable("release_line_after", 1);
  ASSERT_TRUE(board.call("write_line", {1}).returned());
  EXPECT_EQ(board.variable("entries", exception::irq(testing::kFakeIrq)), 1u);
  EXPECT_EQ(board.variable("seen_pc", exception::irq(testing::kFakeIrq)), board.addressOf("after_line_write"));
}

TEST_F(ExceptionTest, SupervisorCallIsTakenAtOnceWithTheReturnAddressAfterIt) {
  ASSERT_TRUE(board.call("supervisor_call").returned());
  EXPECT_EQ(board.variable("entries", exception::kSvCall), 1u);
  EXPECT_EQ(board.variable("seen_pc", exception::kSvCall), board.addressOf("supervisor_call") + 2);
}

// Late arrival (Cortex-M3 TRM, "Late-arriving"): PendSV, pended by software, starts its entry at
// cycle S; SysTick, of higher priority, becomes pending k cycles later. Until PendSV's first
// instruction (S + 12) SysTick is taken on the same frame, once its own vector is fetched: 6
// cycles from its arrival, what a tail-chain (a vector fetch and nothing else) takes; PendSV
// stays pending and tail-chains after it. Arriving with PendSV's first instruction, it pre-empts
// that handler with an entry of its own.
TEST(LateArrivalTest, AnExceptionArrivingDuringTheEntryIsTakenOnTheSameFrameOnceItsVectorIsFetched) {
  const struct {
    std::uint64_t arrives;                     // cycles after S
    std::uint64_t sysTickStarts, pendSvStarts;  // the handlers' first instructions, cycles after S
    const char* why;
  } cases[] = {
      {1, 12, 0, "early in the stacking: the entry's own 12 cycles"},
      {6, 12, 0, "its vector fetched by the end of the stacking"},
      {9, 15, 0, "its vector fetch ends 3 cycles after the stacking"},
      {11, 17, 0, "in the last cycle of the stacking"},
      {12, 24, 12, "with PendSV's first instruction: a new entry of 12 cycles"},
  };
  constexpr std::uint32_t kPendSvLowestSysTickHighest = 0x00F0'0000;  // SHPR3: PendSV 0xF0, SysTick 0
  for (const auto& c : cases) {
    CoreTestBoard board;
    board.boot();
    board.setWord(testing::kShpr3, kPendSvLowestSysTickHighest);
    const Ticks start = board.machine.now();
    Timer arrival(board.scheduler, [&] { board.machine.exceptions().setPending(exception::kSysTick); });
    arrival.armAt(start + c.arrives * kOscillatorPeriod);
    board.machine.exceptions().setPending(exception::kPendSv);
    board.machine.runFor(microseconds(100));

    const auto& log = board.machine.exceptionLog();
    ASSERT_GE(log.size(), 4u) << c.why;
    const auto entryOf = [&](unsigned n) {
      for (const auto& e : log)
        if (e.kind == ExceptionEvent::Kind::Entry && e.exception == n) return e;
      ADD_FAILURE() << c.why << ": no entry of " << n;
      return ExceptionEvent{};
    };
    EXPECT_EQ(entryOf(exception::kSysTick).time, start + c.sysTickStarts * kOscillatorPeriod) << c.why;
    if (c.pendSvStarts) {
      EXPECT_EQ(log[0].exception, exception::kPendSv) << c.why;
      EXPECT_EQ(log[0].time, start + c.pendSvStarts * kOscillatorPeriod) << c.why;
    } else {
      EXPECT_EQ(log[0].exception, exception::kSysTick) << c.why << ": PendSV's entry became SysTick's";
      EXPECT_TRUE(entryOf(exception::kPendSv).tailChained) << c.why;
    }
  }
}

// ---- faults

struct FaultCase {
  const char* routine;
  std::uint32_t cfsr;      // the status bits set
  bool faultAtRoutine;     // the stacked PC is inside the routine
};

class FaultTest : public ExceptionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, EscalatesToHardFaultWithTheCauseRecorded) {
  const FaultCase& c = GetParam();
  const CallResult call = board.call(c.routine);
  EXPECT_FALSE(call.returned()) << "the HardFault handler loops";
  EXPECT_EQ(board.machine.where().state, CoreState::InFaultHandler);
  EXPECT_EQ(board.machine.where().activeException, exception::kHardFault);
  EXPECT_EQ(board.variable("fault_hfsr"), ExceptionModel::kHfsrForced);
  EXPECT_EQ(board.variable("fault_cfsr") & c.cfsr, c.cfsr);
  if (c.faultAtRoutine) {
    const auto routine = board.image.functionAt(board.variable("fault_pc"));
    ASSERT_TRUE(routine);
    EXPECT_EQ(routine->name, c.routine);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FaultTest,
    // A load's bus error is precise: the stacked PC is the load's. A store's is imprecise, taken
    // after the store, still inside the routine.
    ::testing::Values(FaultCase{"read_nowhere", 0x8200, true},          // PRECISERR, BFARVALID
                      FaultCase{"write_flash", 0x0400, true},           // IMPRECISERR
                      FaultCase{"undefined_instruction", 0x10000, true},  // UNDEFINSTR
                      FaultCase{"branch_to_even_address", 0x20000, false},   // INVSTATE
                      FaultCase{"execute_never", 0x01, false}),              // IACCVIOL
    [](const auto& info) { return std::string(info.param.routine); });

TEST_F(ExceptionTest, ABadReadFaultsPreciselyAfterRecordingTheViolationAndTheAddress) {
  board.call("read_nowhere");
  EXPECT_EQ(board.variable("fault_bfar"), 0x6000'0000u);
  // read_nowhere: mov.w r3, #0x60000000 (4 bytes), then the load that fails.
  EXPECT_EQ(board.variable("fault_pc"), board.addressOf("read_nowhere") + 4) << "the load's own address is stacked";
  ASSERT_FALSE(board.violations.empty());
  EXPECT_EQ(board.violations.log().front().what, "read of 4 bytes at 0x60000000: nothing is mapped there");
}

TEST_F(ExceptionTest, AWriteToFlashIsRefusedAndFaults) {
  const std::uint32_t before = board.word(0x0800'0100);
  board.call("write_flash");
  EXPECT_EQ(board.word(0x0800'0100), before);
  ASSERT_FALSE(board.violations.empty());
  EXPECT_EQ(board.violations.log().front().what, "write of 0x12345678 (4 bytes) to flash at 0x08000100: flash is not writable");
}

TEST_F(ExceptionTest, UndefinedInstructionStacksItsOwnAddress) {
  board.call("undefined_instruction");
  EXPECT_EQ(board.variable("fault_pc"), board.addressOf("undefined_instruction") + 2);
}

TEST_F(ExceptionTest, AnEnabledBusFaultTakesItsOwnHandler) {
  board.setWord(testing::kShcsr, 1u << 17);  // BUSFAULTENA
  board.call("read_nowhere");
  EXPECT_EQ(board.variable("entries", exception::kBusFault), 1u);
  EXPECT_EQ(board.machine.exceptionsTaken(exception::kHardFault), 0u);
}

TEST_F(ExceptionTest, AFaultInsideHardFaultLocksTheCoreUp) {
  board.setVariable("fault_again", 1);
  const CallResult call = board.call("read_nowhere");
  EXPECT_EQ(call.reason, StopReason::LockedUp);
  EXPECT_TRUE(board.machine.lockedUp());
  const CoreLocation where = board.machine.where();
  EXPECT_EQ(where.state, CoreState::LockedUp);
  EXPECT_EQ(where.function, "hardfault_body");
  EXPECT_EQ(board.machine.reg(Reg::PC), 0xFFFF'FFFEu);
  const Ticks before = board.machine.now();
  EXPECT_EQ(board.machine.runFor(milliseconds(2)).reason, StopReason::TimeLimit) << "time goes on";
  EXPECT_EQ(board.machine.now(), before + milliseconds(2));
}

TEST_F(ExceptionTest, AnInstructionAccessViolationRecordsNoFaultAddress) {
  constexpr std::uint32_t kMmfar = 0xE000'ED34, kMarker = 0x1234'5678;
  board.setWord(kMmfar, kMarker);  // writable: a value the fault must leave alone
  board.call("execute_never");
  ASSERT_EQ(board.machine.where().activeException, exception::kHardFault);
  EXPECT_EQ(board.variable("fault_cfsr") & 0xFFu, 0x01u) << "IACCVIOL, and MMARVALID clear";
  EXPECT_EQ(board.variable("fault_mmfar"), kMarker);
  EXPECT_EQ(board.variable("fault_pc"), 0xE000'0000u) << "the fetch's own address is stacked";
}

// ---- exception return (B1.5.8)

constexpr std::uint32_t kUsageFaultEnable = 1u << 18;  // SHCSR.USGFAULTENA
constexpr std::uint32_t kInvalidState = 1u << 17, kInvalidPcLoad = 1u << 18;  // CFSR.UFSR
constexpr std::uint32_t kPendSv = exception::kPendSv, kUsageFault = exception::kUsageFault;

TEST_F(ExceptionTest, AFrameWithThumbClearReturnsIntoAnInvalidStateFaultAtItsReturnAddress) {
  // An RTOS's classic slip: a task frame built with xPSR 0. The return restores T from the frame
  // and the first instruction there takes INVSTATE; the UsageFault handler sets T again.
  board.setWord(testing::kShcsr, kUsageFaultEnable);
  board.setVariable("clear_thumb_in_frame", 1, kPendSv);
  ASSERT_TRUE(board.call("pend_pendsv").returned()) << board.machine.where().describe();
  EXPECT_EQ(board.events(), (std::vector<std::uint32_t>{kPendSv, kPendSv | kLeave, kUsageFault, kUsageFault | kLeave}));
  EXPECT_EQ(board.variable("seen_cfsr", kUsageFault), kInvalidState);
  EXPECT_EQ(board.variable("seen_pc", kUsageFault), board.variable("seen_pc", kPendSv))
      << "faults at the return address, before anything there executes";
  EXPECT_EQ(board.variable("seen_xpsr", kUsageFault) & (1u << 24), 0u) << "the fault's frame holds T clear";
  EXPECT_EQ(board.variable("seen_exc_return", kUsageFault), ExceptionModel::kReturnToThreadMsp);
}

TEST_F(ExceptionTest, AnIllegalExcReturnTakesTheUsageFaultOnTheFrameAlreadyThereWithThatValueInLr) {
  const struct {
    std::uint32_t excReturn;
    const char* why;
  } cases[] = {
      {0xFFFF'FFF5, "a reserved return kind"},
      {0xFFFF'FFF1, "Handler mode with no other exception active"},
      {0xFFFF'FFE9, "bits 27:4 not all ones"},
  };
  for (const auto& c : cases) {
    CoreTestBoard fresh;
    fresh.boot();
    fresh.setWord(testing::kShcsr, kUsageFaultEnable);
    fresh.setVariable("exit_with", c.excReturn, kPendSv);
    // The UsageFault handler goes back to the thread through PendSV's frame.
    fresh.setVariable("exit_with", ExceptionModel::kReturnToThreadMsp, kUsageFault);
    ASSERT_TRUE(fresh.call("pend_pendsv").returned()) << c.why << ": " << fresh.machine.where().describe();
    EXPECT_EQ(fresh.events(), (std::vector<std::uint32_t>{kPendSv, kPendSv | kLeave, kUsageFault, kUsageFault | kLeave}))
        << c.why;
    EXPECT_EQ(fresh.variable("seen_exc_return", kUsageFault), c.excReturn) << c.why;
    EXPECT_EQ(fresh.variable("seen_frame", kUsageFault), fresh.variable("seen_frame", kPendSv))
        << c.why << ": no frame is stacked";
    EXPECT_EQ(fresh.variable("seen_cfsr", kUsageFault), kInvalidPcLoad) << c.why;
    // PendSV is no longer active when the UsageFault starts: its return is in the log first.
    const auto& log = fresh.machine.exceptionLog();
    ASSERT_EQ(log.size(), 4u) << c.why;
    EXPECT_EQ(log[1].kind, ExceptionEvent::Kind::Return) << c.why;
    EXPECT_EQ(log[1].exception, kPendSv) << c.why;
    EXPECT_TRUE(fresh.machine.exceptions().active.bits.none()) << c.why;
  }
}

TEST_F(ExceptionTest, AnIllegalExcReturnWithTheUsageFaultDisabledEscalatesOnTheSameFrame) {
  board.setVariable("exit_with", 0xFFFF'FFF5, kPendSv);
  board.call("pend_pendsv");
  ASSERT_EQ(board.machine.where().activeException, exception::kHardFault);
  EXPECT_EQ(board.variable("fault_hfsr"), ExceptionModel::kHfsrForced);
  EXPECT_EQ(board.variable("fault_cfsr"), kInvalidPcLoad);
  EXPECT_EQ(board.variable("fault_pc"), board.variable("seen_pc", kPendSv)) << "the frame is PendSV's";
  EXPECT_FALSE(board.machine.exceptions().active.bits[kPendSv]);
}

TEST_F(ExceptionTest, BasepriHoldsOnlyTheFourPriorityBitsTheDeviceImplements) {
  // The STM32F103's priority fields, BASEPRI's included, implement bits 7:4; bits 3:0 read as 0.
  board.machine.setReg(Reg::BASEPRI, 0xFF);
  EXPECT_EQ(board.machine.reg(Reg::BASEPRI), 0xF0u);
  board.machine.setReg(Reg::BASEPRI, 0x0F);
  EXPECT_EQ(board.machine.reg(Reg::BASEPRI), 0u) << "0x0F masks nothing: it reads as 0";
}

TEST_F(ExceptionTest, TheLogRecordsEntriesAndReturnsWithTheirTimes) {
  board.setHclk(8'000'000);
  board.setWord(testing::kSysTickLoad, 7999);  // 1 ms at 8 MHz
  board.setWord(testing::kSysTickVal, 0);
  board.setWord(testing::kSysTickCtrl, 7);
  const Ticks start = board.machine.now();
  board.machine.runFor(microseconds(3500));
  const auto& log = board.machine.exceptionLog();
  ASSERT_EQ(entriesOf(log), (std::vector<unsigned>{15, 15, 15}));
  EXPECT_EQ(log[0].kind, ExceptionEvent::Kind::Entry);
  EXPECT_EQ(log[1].kind, ExceptionEvent::Kind::Return);
  for (unsigned k = 0; k < 3; ++k) {
    const Ticks due = start + (k + 1) * milliseconds(1);
    // Taken at the first instruction boundary at or after the wrap (the idle loop's longest
    // instruction is a 2-cycle branch); the entry is logged when the handler starts, after the
    // 12 cycles of stacking.
    EXPECT_GE(log[2 * k].time, due + 12 * kOscillatorPeriod);
    EXPECT_LE(log[2 * k].time, due + 14 * kOscillatorPeriod);
  }
}

}  // namespace
}  // namespace varnock::sim
