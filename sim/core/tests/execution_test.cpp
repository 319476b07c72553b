// The core in time and on the bus: instructions per HCLK cycle, SysTick, register accesses,
// calls, runs to an address, sleeping, and the observations the board offers.
#include <gtest/gtest.h>

#include "core_test_board.h"

namespace varnock::sim {
namespace {

using testing::CoreTestBoard;

// Runs short assembly routines on a freshly booted board and checks what the core reports from
// outside: cycles, time, registers, bus accesses and exceptions. GoogleTest builds the fixture
// anew for each test and SetUp boots its board, so memory, clock and counters changed in one test
// never reach another. A test starts code either through board.call, which comes back with a
// CallResult, or by setting PC and letting the machine run. The counters are cumulative, so a test
// takes them before the run and compares differences.
class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override { board.boot(); }
  CoreTestBoard board;
};

TEST_F(ExecutionTest, CountsOneCyclePerHclkPeriod) {
  for (const std::uint64_t hz : {8'000'000ull, 72'000'000ull}) {
    board.setHclk(hz);
    const std::uint64_t before = board.machine.cycles();
    const Ticks start = board.machine.now();
    board.machine.runFor(milliseconds(1));
    const std::uint64_t cycles = board.machine.cycles() - before;
    // One millisecond of cycles, to within the idle loop's longest instruction (a 2-cycle branch).
    EXPECT_GE(cycles, hz / 1000) << hz;
    EXPECT_LE(cycles, hz / 1000 + 2) << hz;
    // Exact, unlike the two bounds above: however far the last instruction overran, time has to be
    // the cycles spent times the period.
    EXPECT_EQ(board.machine.now() - start, cycles * periodOf(hz)) << hz;
  }
}

struct SysTickRate {
  std::uint64_t hclk;
  bool coreClock;  // CLKSOURCE
  // The counter passes through reload + 1 values. At 72 MHz / 8 it gets 9'000 counts a
  // millisecond, hence 8'999.
  std::uint32_t reload;
};

class SysTickRateTest : public ExecutionTest, public ::testing::WithParamInterface<SysTickRate> {};

TEST_P(SysTickRateTest, InterruptsOncePerMillisecond) {
  const SysTickRate& r = GetParam();
  board.setHclk(r.hclk);
  board.setWord(testing::kSysTickLoad, r.reload);
  // A write to the current value clears it, so the first period starts from the reload value. It
  // has to come before the enable below.
  board.setWord(testing::kSysTickVal, 0);
  // 7 is ENABLE, TICKINT and CLKSOURCE; 3 leaves CLKSOURCE clear and so counts HCLK / 8.
  board.setWord(testing::kSysTickCtrl, r.coreClock ? 7 : 3);
  // Ends 1 us short of the tenth interrupt, and the next run ends 1 us past it. A period wrong by
  // one count in a thousand would move the tenth by about 10 us and fail one of the two counts.
  board.machine.runFor(milliseconds(10) - microseconds(1));
  EXPECT_EQ(board.machine.exceptionsTaken(exception::kSysTick), 9u);
  board.machine.runFor(microseconds(2));
  EXPECT_EQ(board.machine.exceptionsTaken(exception::kSysTick), 10u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SysTickRateTest,
                         ::testing::Values(SysTickRate{72'000'000, true, 71'999},  // the firmware's set-up
                                           SysTickRate{72'000'000, false, 8'999},  // HCLK / 8
                                           SysTickRate{8'000'000, true, 7'999},
                                           SysTickRate{8'000'000, false, 999}));

TEST_F(ExecutionTest, CallPassesFourArgumentsAndRestoresTheCaller) {
  // The calling convention has a callee preserve r4, so a recognisable value here shows whether
  // the caller's registers survive.
  board.machine.setReg(Reg::R4, 0x4444'4444);
  const std::uint32_t pc = board.machine.reg(Reg::PC), sp = board.machine.reg(Reg::SP);
  const CallResult result = board.call("weighted_sum", {1, 2, 3, 4});
  ASSERT_TRUE(result.returned());
  // 1 + 4 + 9 + 16 = 30. Any other order of the same four arguments gives a smaller sum, so a swap
  // shows.
  EXPECT_EQ(result.r0, 1u + 2 * 2 + 3 * 3 + 4 * 4);
  EXPECT_EQ(board.machine.reg(Reg::PC), pc);
  EXPECT_EQ(board.machine.reg(Reg::SP), sp);
  EXPECT_EQ(board.machine.reg(Reg::R4), 0x4444'4444u);
}

TEST_F(ExecutionTest, ACallThatNeverReturnsEndsAtItsLimit) {
  const Ticks start = board.machine.now();
  const CallResult result = board.call("spin_forever");
  EXPECT_EQ(result.reason, StopReason::TimeLimit);
  // Exact, because 10 ms at 8 MHz is 80'000 cycles, a whole number of 2-cycle branches.
  EXPECT_EQ(board.machine.now(), start + milliseconds(10));
  // A call that hits its limit leaves the core where it was, inside the function, so the place it
  // hangs can still be asked for.
  EXPECT_EQ(board.machine.where().state, CoreState::SpinningInPlace);
  EXPECT_EQ(board.machine.where().function, "spin_forever");
}

TEST_F(ExecutionTest, SpinningInPlaceStillSpendsItsCycles) {
  board.machine.setReg(Reg::PC, board.addressOf("spin_forever"));
  const std::uint64_t instructions = board.machine.instructionsExecuted(), cycles = board.machine.cycles();
  board.machine.runFor(milliseconds(100));
  // 100 ms at 8 MHz; `b .` is a taken branch, 1 + P = 2 cycles.
  EXPECT_EQ(board.machine.cycles() - cycles, 800'000u);
  // 800'000 cycles at two a branch. The instruction count has to advance along with time, even
  // though nothing else about the core changes.
  EXPECT_EQ(board.machine.instructionsExecuted() - instructions, 400'000u);
}

TEST_F(ExecutionTest, RunToAddressStopsBeforeTheInstructionAndAnInterruptCanBeForcedThere) {
  board.enableIrq(0, 0x00);
  board.machine.setReg(Reg::PC, board.addressOf("marked_sequence"));
  const RunResult stop = board.machine.runToAddress(board.addressOf("mark_second"), milliseconds(1));
  EXPECT_EQ(stop.reason, StopReason::AddressReached);
  EXPECT_EQ(stop.address, board.addressOf("mark_second"));
  EXPECT_EQ(board.machine.reg(Reg::R0), 1u) << "the add at mark_second has not run";

  // Pend an interrupt now: it is taken before the instruction at mark_second.
  board.setWord(testing::kIspr0, 1);
  // On the way to mark_third the handler runs first, stores the pc and r0 it interrupted, and
  // returns to mark_second, whose add then takes r0 from 1 to 3.
  EXPECT_EQ(board.machine.runToAddress(board.addressOf("mark_third"), milliseconds(1)).reason, StopReason::AddressReached);
  EXPECT_EQ(board.variable("seen_pc", exception::irq(0)), board.addressOf("mark_second"));
  EXPECT_EQ(board.variable("seen_r0", exception::irq(0)), 1u);
  EXPECT_EQ(board.machine.reg(Reg::R0), 3u);
}

TEST_F(ExecutionTest, RunToTheAddressTheCoreIsAtRunsUntilItComesBack) {
  board.machine.setReg(Reg::PC, board.addressOf("mark_second"));
  board.machine.setReg(Reg::R0, 0);
  // The starting address doesn't count as reached, or this would stop at once with r0 still 0. The
  // code never comes back to it, so the limit ends the run.
  EXPECT_EQ(board.machine.runToAddress(board.addressOf("mark_second"), milliseconds(1)).reason, StopReason::TimeLimit);
  // mark_second adds 2, as the test above shows (1 to 3), and what follows it adds the other 4.
  EXPECT_EQ(board.machine.reg(Reg::R0), 6u) << "it ran on into the b . after";
}

TEST_F(ExecutionTest, RunUntilChecksBeforeEveryBlockWhenAsked) {
  const std::uint32_t counter = board.addressOf("idle_count");
  board.setWord(counter, 0);
  // Uses >= and not ==, since the second run below looks only after the count has gone far past
  // 100.
  const std::function<bool()> hundred = [&] { return board.word(counter) >= 100; };
  EXPECT_EQ(board.machine.runUntil(hundred, milliseconds(5), true).reason, StopReason::Condition);
  // Checked before each block, the condition stops the loop at the very count that fulfils it,
  // with no overshoot.
  EXPECT_EQ(board.word(counter), 100u);
  board.setWord(counter, 0);
  const Ticks start = board.machine.now();
  const RunResult late = board.machine.runUntil(hundred, milliseconds(5));
  EXPECT_EQ(late.reason, StopReason::Condition);
  EXPECT_EQ(late.time, start + milliseconds(5)) << "with no event in 5 ms the condition is seen only at the end";
}

TEST_F(ExecutionTest, WfiSleepsUntilTheNextInterrupt) {
  // 8'000 cycles, 1 ms at the 8 MHz the board boots with.
  board.setWord(testing::kSysTickLoad, 7999);
  board.setWord(testing::kSysTickVal, 0);
  board.setWord(testing::kSysTickCtrl, 7);
  const Ticks start = board.machine.now();
  const std::uint64_t before = board.machine.instructionsExecuted();
  ASSERT_TRUE(board.call("wait_for_interrupt").returned());
  EXPECT_EQ(board.machine.exceptionsTaken(exception::kSysTick), 1u);
  EXPECT_GE(board.machine.now(), start + milliseconds(1));
  // A core that polled through the millisecond would have run thousands of instructions in its
  // 8'000 cycles.
  EXPECT_LT(board.machine.instructionsExecuted() - before, 100u) << "asleep, not executing";
}

TEST_F(ExecutionTest, ABlockWhoseClockIsOffReadsZeroIgnoresWritesAndIsRecorded) {
  board.deviceClocked = false;
  // touch_fake writes its argument to the register and returns what it reads back, so one call
  // tries both directions.
  EXPECT_EQ(board.call("touch_fake", {1}).r0, 0u);
  EXPECT_TRUE(board.device.accessTimes.empty()) << "neither access reached the block";
  EXPECT_FALSE(board.machine.exceptions().pending.bits[exception::irq(testing::kFakeIrq)]) << "a write of 1 raises its line";
  // An ASSERT, as the next lines index both entries. They stand in program order, the store before
  // the load.
  ASSERT_EQ(board.violations.log().size(), 2u);
  EXPECT_EQ(board.violations.log()[0].what, "write of 0x00000001 to FAKE at offset 0x00 while its clock is off (ignored)");
  EXPECT_EQ(board.violations.log()[1].what, "read of FAKE at offset 0x00 while its clock is off (reads 0)");
  board.deviceClocked = true;
  EXPECT_EQ(board.call("touch_fake", {1}).r0, 1u);
  // With the clock on, the same call adds nothing to the log.
  EXPECT_EQ(board.violations.log().size(), 2u);
}

TEST_F(ExecutionTest, ARegisterAccessHappensAtItsOwnInstructionsCycle) {
  // The accesses are checked by index below, so only those of this call may be in the list.
  board.device.accessTimes.clear();
  const Ticks start = board.machine.now();
  board.call("touch_fake", {0});
  ASSERT_EQ(board.device.accessTimes.size(), 2u);
  EXPECT_GE(board.device.accessTimes[0], start);
  // touch_fake stores, then loads: the load's access comes the store's cycles (1 or 2, as it
  // pipelines) after the store's, not at the same time.
  const Ticks apart = board.device.accessTimes[1] - board.device.accessTimes[0];
  EXPECT_GE(apart, kOscillatorPeriod);
  EXPECT_LE(apart, 2 * kOscillatorPeriod);
}

TEST_F(ExecutionTest, BitBandAliasesAddressSingleBitsOfSramAndPeripherals) {
  const std::uint32_t target = board.addressOf("bit_band_target");
  // An alias word stands for one bit: 32 bytes of alias per byte of memory, 4 per bit. Bit 3 of
  // the byte at offset 0x10 is at 0x10 * 32 + 12 = 0x20C above the alias base.
  const std::uint32_t bit3 = Bus::kSramBitBand + (target - Bus::kSramBase) * 32 + 3 * 4;
  ASSERT_TRUE(board.call("bit_band_write", {bit3, 1}).returned());
  EXPECT_EQ(board.word(target), 1u << 3);
  EXPECT_EQ(board.call("bit_band_read", {bit3}).r0, 1u);
  // The next alias word is bit 4, which the write to bit 3 must leave alone.
  EXPECT_EQ(board.call("bit_band_read", {bit3 + 4}).r0, 0u);

  // Bit 0 of the fake device's LINE: asserting it through the alias raises the interrupt line.
  const std::uint32_t lineBit = Bus::kPeripheralBitBand + (testing::kFakeBase - Bus::kPeripheralBase) * 32;
  board.call("bit_band_write", {lineBit, 1});
  // lineAsserted is indexed by the IRQ number, whereas pending.bits takes the exception number
  // that exception::irq gives.
  EXPECT_TRUE(board.machine.exceptions().pending.lineAsserted[testing::kFakeIrq]);
}

TEST_F(ExecutionTest, TheStackLowWaterMarkFollowsTheDeepestFrame) {
  EXPECT_EQ(board.machine.initialSp(), 0x2000'2800u);
  const std::uint32_t afterBoot = board.machine.stackLowWater();
  // The stack grows downwards, so a deeper stack is a lower address and the mark can only be at or
  // below the initial SP.
  EXPECT_LE(afterBoot, board.machine.initialSp());
  board.enableIrq(0, 0x00);
  board.call("pend_with_odd_stack", {0});
  const std::uint32_t frame = board.variable("seen_frame", exception::irq(0));
  EXPECT_LT(board.machine.stackLowWater(), afterBoot);
  EXPECT_LE(board.machine.stackLowWater(), frame) << "the frame and the handler's own pushes below it";
}

TEST_F(ExecutionTest, ExceptionCostCountsFromEntryToReturnAndRangesCountTheirOwnInstructions) {
  // The handler is handler_entry (assembly, up to hardfault_entry), handler_body and log_event.
  RangeProfile& inEntry = board.machine.profileRange(board.addressOf("handler_entry"), board.addressOf("hardfault_entry"));
  const auto body = board.image.symbol("handler_body");
  const auto log = board.image.symbol("log_event");
  ASSERT_TRUE(body && log);
  RangeProfile& inBody = board.machine.profileRange(body->address, body->address + body->size);
  RangeProfile& inLog = board.machine.profileRange(log->address, log->address + log->size);
  board.setWord(testing::kSysTickLoad, 7999);
  board.setWord(testing::kSysTickVal, 0);
  board.setWord(testing::kSysTickCtrl, 7);
  // The ticks come at 1 to 5 ms; the extra half millisecond lets the fifth handler return, well
  // before the sixth tick.
  board.machine.runFor(milliseconds(5) + microseconds(500));
  const ExceptionCost& cost = board.machine.exceptionCost(exception::kSysTick);
  EXPECT_EQ(cost.activations, 5u);
  EXPECT_EQ(cost.fewest, cost.most) << "the same path every time";
  EXPECT_EQ(cost.instructions, 5 * cost.most);
  EXPECT_EQ(inEntry.instructions(), 5u * 7) << "seven instructions each time";
  // The three ranges split the handler without gap or overlap, so their sum is the whole cost. An
  // instruction missed or counted twice breaks the equality.
  EXPECT_EQ(inEntry.instructions() + inBody.instructions() + inLog.instructions(), cost.instructions);
}

TEST_F(ExecutionTest, CodeTheBoardWritesIntoFlashRunsAndCountsAsWritten) {
  // Called through the alias at 0, patched through the flash address: the same bytes.
  const std::uint32_t addTwo = board.addressOf("add_two");
  const std::uint32_t alias = addTwo - Bus::kFlashBase;
  // Gives the result together with the instructions the call took, as both have to change once the
  // code is patched.
  const auto instructionsOfACall = [&](std::uint32_t r0) {
    const std::uint64_t before = board.machine.instructionsExecuted();
    const std::uint32_t args[] = {r0};
    const CallResult r = board.machine.call(alias, args, milliseconds(1));
    EXPECT_TRUE(r.returned());
    return std::pair{r.r0, board.machine.instructionsExecuted() - before};
  };
  // Two adds and the return: 10 + 1 + 1 = 12 in three instructions. This call also runs the old
  // code once, so anything the core keeps of it must be dropped after the write.
  EXPECT_EQ(instructionsOfACall(10), std::pair(12u, std::uint64_t{3}));
  // add.w r0, r0, #5 over the two adds: a block of the same length with one instruction less.
  board.machine.bus().debugWrite(addTwo, 2, 0xF100);
  // A 32-bit Thumb instruction is stored as two halfwords, the leading one at the lower address.
  board.machine.bus().debugWrite(addTwo + 2, 2, 0x0005);
  // add.w and the return. Stale code would still give 12 in three instructions.
  EXPECT_EQ(instructionsOfACall(10), std::pair(15u, std::uint64_t{2}));
}

TEST_F(ExecutionTest, WhereTellsThreadModeAndTheFunction) {
  const CoreLocation where = board.machine.where();
  EXPECT_EQ(where.state, CoreState::Running);
  EXPECT_EQ(where.activeException, 0u);
  EXPECT_EQ(where.function, "reset_handler");
  // rfind with position 0 tests for a prefix; the rest of the address may vary with the build.
  EXPECT_EQ(where.describe().rfind("thread mode in reset_handler at 0x080", 0), 0u) << where.describe();
}

}  // namespace
}  // namespace varnock::sim
