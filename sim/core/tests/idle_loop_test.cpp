// The idle-loop fast-forward: which instructions may be in a loop it skips, and that a skipped
// loop ends exactly as the loop that runs every round (programs/poll_loops.S).
#include "core/idle_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock_tree.h"
#include "base/scheduler.h"
#include "base/violations.h"
#include "core/machine.h"

namespace varnock::sim {
namespace {

// ---- the white list

struct Encoding {
  const char* assembly;
  std::uint16_t first, second;
  bool onlyReads;
};

TEST(IdleLoopWhiteList, AdmitsDataProcessingLoadsAndBranchesOnly) {
  // Encodings as arm-none-eabi-as assembles them for the Cortex-M3.
  const Encoding table[] = {
      {"ldr r3, [r5]", 0x682B, 0, true},
      {"ldrb r3, [r5, r2]", 0x5CAB, 0, true},
      {"ldrsh r3, [r5, r2]", 0x5EAB, 0, true},
      {"ldrh r3, [r5, #2]", 0x886B, 0, true},
      {"ldr r3, [sp, #8]", 0x9B02, 0, true},
      {"ldr r3, [pc, #204]", 0x4B33, 0, true},
      {"ldmia r0!, {r1, r2}", 0xC806, 0, true},
      {"pop {r4, pc}", 0xBD10, 0, true},
      {"ldr.w r3, [r5, #256]", 0xF8D5, 0x3100, true},
      {"ldrb.w r3, [r5, #1]", 0xF895, 0x3001, true},
      {"ldrd r2, r3, [r0]", 0xE9D0, 0x2300, true},
      {"ldmia.w r0, {r1, r2, r8}", 0xE890, 0x0106, true},
      {"ldr.w pc, [r0]", 0xF8D0, 0xF000, true},
      {"tbb [r0, r1]", 0xE8D0, 0xF001, true},
      {"movs r0, #1", 0x2001, 0, true},
      {"adds r0, r0, r1", 0x1840, 0, true},
      {"lsls r6, r3, #24", 0x061E, 0, true},
      {"tst r2, r1", 0x420A, 0, true},
      {"cmp r8, r3", 0x4598, 0, true},
      {"mov r8, r3", 0x4698, 0, true},
      {"bic.w r3, r3, #416", 0xF423, 0x73D0, true},
      {"add.w r0, r1, r2, lsl #2", 0xEB01, 0x0082, true},
      {"ubfx r3, r3, #2, #2", 0xF3C3, 0x0381, true},
      {"movw r0, #0x1234", 0xF241, 0x2034, true},
      {"mul.w r0, r1, r0", 0xFB01, 0xF000, true},
      {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, true},
      {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, true},
      {"uxth r2, r0", 0xB282, 0, true},
      {"rev r0, r1", 0xBA08, 0, true},
      {"clz r0, r1", 0xFAB1, 0xF081, true},
      {"ite eq", 0xBF0C, 0, true},
      {"nop", 0xBF00, 0, true},
      {"b .", 0xE7FE, 0, true},
      {"beq.n", 0xD0FD, 0, true},
      {"beq.w", 0xF43F, 0xAFFC, true},
      {"b.w", 0xF7FF, 0xBFFA, true},
      {"bl", 0xF7FF, 0xFFF8, true},
      {"bx lr", 0x4770, 0, true},
      {"blx r3", 0x4798, 0, true},
      {"cbz r0, +4", 0xB110, 0, true},
      {"cbnz r0, +4", 0xB910, 0, true},
      {"sub sp, #8", 0xB082, 0, true},
      {"adr r0, +4", 0xA001, 0, true},
      // Anything that writes memory or changes system state.
      {"str r3, [r5]", 0x602B, 0, false},
      {"strb r3, [r5, #1]", 0x706B, 0, false},
      {"strh r3, [r5, r2]", 0x52AB, 0, false},
      {"str r3, [sp, #4]", 0x9301, 0, false},
      {"push {r4, lr}", 0xB510, 0, false},
      {"stmia r0!, {r1, r2}", 0xC006, 0, false},
      {"stmdb sp!, {r4, r5, lr}", 0xE92D, 0x4030, false},
      {"str.w r3, [r5, #256]", 0xF8C5, 0x3100, false},
      {"strb.w r3, [r5, #-1]", 0xF805, 0x3C01, false},
      {"strd r2, r3, [r0]", 0xE9C0, 0x2300, false},
      {"strex r0, r1, [r2]", 0xE842, 0x1000, false},
      {"ldrex r0, [r2]", 0xE852, 0x0F00, false},
      {"ldrexb r0, [r2]", 0xE8D2, 0x0F4F, false},
      {"strexh r0, r1, [r2]", 0xE8C2, 0x1F50, false},
      {"msr primask, r0", 0xF380, 0x8810, false},
      {"mrs r0, primask", 0xF3EF, 0x8010, false},
      {"cpsid i", 0xB672, 0, false},
      {"cpsie i", 0xB662, 0, false},
      {"svc #0", 0xDF00, 0, false},
      {"bkpt #0", 0xBE00, 0, false},
      {"wfi", 0xBF30, 0, false},
      {"wfe", 0xBF20, 0, false},
      {"sev", 0xBF40, 0, false},
      {"yield", 0xBF10, 0, false},
      {"dmb sy", 0xF3BF, 0x8F5F, false},
      {"isb sy", 0xF3BF, 0x8F6F, false},
      {"clrex", 0xF3BF, 0x8F2F, false},
      {"pld [r0]", 0xF890, 0xF000, false},
      {"udf #0", 0xDE00, 0, false},
      {"mcr p15, 0, r0, c1, c0, 0", 0xEE01, 0x0F10, false},
  };
  for (const Encoding& e : table) EXPECT_EQ(thumb::onlyReads(e.first, e.second), e.onlyReads) << e.assembly;
}

// ---- loops on the core

constexpr std::uint32_t kStatusBase = 0x4000'0000;
constexpr std::uint32_t kReady = 0x80;  // the flag the loops wait for
constexpr std::uint32_t kSysTickCtrl = 0xE000'E010, kSysTickLoad = 0xE000'E014, kSysTickVal = 0xE000'E018;

// A status register (offset 0) that reads kReady from `readyAt` on and 0 before, derived from the
// time of the read; with `promises` set it promises each value until it changes. Every read is
// recorded.
class StatusRegister final : public Peripheral {
 public:
  explicit StatusRegister(Scheduler& scheduler) : scheduler_(scheduler) {}
  std::uint32_t read(std::uint32_t, unsigned) override {
    const std::uint32_t value = scheduler_.now() >= readyAt ? kReady : 0;
    reads.push_back({scheduler_.now(), value});
    return value;
  }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
  Ticks readStableUntil(std::uint32_t, unsigned) const override {
    if (!promises) return 0;
    return scheduler_.now() < readyAt ? readyAt : kNever;
  }
  // When the loop first saw the flag (kNever: it never did).
  Ticks firstReadyRead() const {
    for (const auto& r : reads)
      if (r.value == kReady) return r.time;
    return kNever;
  }

  Ticks readyAt = kNever;
  bool promises = true;
  struct Read {
    Ticks time;
    std::uint32_t value;
  };
  std::vector<Read> reads;

 private:
  Scheduler& scheduler_;
};

// The core running poll_loops.elf with the status register at 0x40000000.
class PollBoard {
 public:
  explicit PollBoard(bool fastForward)
      : image(VARNOCK_POLL_LOOPS_ELF, {Bus::kFlashBase, Bus::kFlashSize, Bus::kSramBase, Bus::kSramSize}),
        status(scheduler),
        machine(scheduler, clocks, violations, image) {
    machine.addPeripheral({"STATUS", kStatusBase, 0x400, &status, nullptr});
    machine.powerOn();
    machine.idleLoops().setEnabled(fastForward);
  }
  void setHclk(std::uint64_t hz) {
    ClockTree tree = clocks.tree();
    tree.hclk = tree.sysclk = periodOf(hz);
    clocks.publish(tree);
  }
  // SysTick from the core clock, interrupting every `cycles`.
  void startSysTick(std::uint32_t cycles) {
    machine.bus().debugWrite(kSysTickLoad, 4, cycles - 1);
    machine.bus().debugWrite(kSysTickVal, 4, 0);
    machine.bus().debugWrite(kSysTickCtrl, 4, 0x7);  // ENABLE, TICKINT, CLKSOURCE = core
  }
  std::uint32_t addressOf(const std::string& name) const { return image.symbol(name).value().address; }
  CallResult call(const std::string& function, std::vector<std::uint32_t> args, Ticks limit = milliseconds(20)) {
    return machine.call(addressOf(function), args, limit);
  }

  Scheduler scheduler;
  Clocks clocks;
  Violations violations;
  ElfImage image;
  StatusRegister status;
  Machine machine;
};

// What a poll leaves behind that anyone could observe.
struct Outcome {
  StopReason reason;
  std::uint32_t r0;
  Ticks end;
  std::uint64_t instructions;
  Ticks firstReadyRead;
  std::uint64_t profiled;
  std::vector<ExceptionEvent> log;
  std::uint64_t systickInstructions;
  std::size_t reads;
  std::uint64_t skipped;
  std::uint64_t skips;
  std::uint64_t reentries;  // skips on a proof kept from before, with no round watched
};

struct Poll {
  std::uint64_t hclk = 8'000'000;
  unsigned flashWaitStates = 0;  // with the prefetch buffer on
  Ticks readyAt = kNever;
  bool promises = true;
  std::uint32_t sysTickCycles = 0;  // 0: off
  std::uint32_t flagTick = 0;       // the SysTick that sets `flag` (0: none)
  const char* function = "poll_register";
  std::vector<std::uint32_t> args;
  const char* profileFrom = nullptr;
  const char* profileTo = nullptr;
};

Outcome run(const Poll& poll, bool fastForward) {
  PollBoard board(fastForward);
  board.setHclk(poll.hclk);
  board.machine.setFlashTiming([&poll] { return std::pair{poll.flashWaitStates, true}; });
  board.status.readyAt = poll.readyAt;
  board.status.promises = poll.promises;
  if (poll.sysTickCycles) board.startSysTick(poll.sysTickCycles);
  board.machine.bus().debugWrite(board.addressOf("flag_tick"), 4, poll.flagTick);
  RangeProfile* profile = nullptr;
  if (poll.profileFrom) profile = &board.machine.profileRange(board.addressOf(poll.profileFrom), board.addressOf(poll.profileTo));
  const CallResult result = board.call(poll.function, poll.args);
  return {result.reason,
          result.r0,
          board.machine.now(),
          board.machine.instructionsExecuted(),
          board.status.firstReadyRead(),
          profile ? profile->instructions() : 0,
          board.machine.exceptionLog(),
          board.machine.exceptionCost(exception::kSysTick).instructions,
          board.status.reads.size(),
          board.machine.idleLoops().instructionsSkipped(),
          board.machine.idleLoops().skips(),
          board.machine.idleLoops().reentries()};
}

std::size_t sysTickEntries(const std::vector<ExceptionEvent>& log) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const ExceptionEvent& e) {
    return e.kind == ExceptionEvent::Kind::Entry && e.exception == exception::kSysTick;
  }));
}

// Runs `poll` with and without the fast-forward and expects the same observable outcome.
std::pair<Outcome, Outcome> expectSameWithAndWithout(const Poll& poll) {
  const Outcome fast = run(poll, true);
  const Outcome slow = run(poll, false);
  EXPECT_EQ(fast.reason, StopReason::FunctionReturned);
  EXPECT_EQ(fast.reason, slow.reason);
  EXPECT_EQ(fast.r0, slow.r0);
  EXPECT_EQ(fast.end, slow.end) << "the poll returns at the same time";
  EXPECT_EQ(fast.instructions, slow.instructions) << "skipped rounds count as executed";
  EXPECT_EQ(fast.firstReadyRead, slow.firstReadyRead) << "the change is seen by the same read";
  EXPECT_EQ(fast.profiled, slow.profiled);
  EXPECT_EQ(fast.systickInstructions, slow.systickInstructions);
  EXPECT_EQ(fast.log.size(), slow.log.size());
  for (std::size_t i = 0; i < std::min(fast.log.size(), slow.log.size()); ++i) {
    EXPECT_EQ(fast.log[i].time, slow.log[i].time) << "exception event " << i;
    EXPECT_EQ(fast.log[i].exception, slow.log[i].exception) << "exception event " << i;
  }
  EXPECT_EQ(slow.skipped, 0u);
  return {fast, slow};
}

TEST(IdleLoopFastForward, PollOfAPromisedRegisterEndsExactlyAsTheLoopThatRuns) {
  // poll_register: ldr (2), tst (1), beq taken (1 + P = 2) a round, 5 cycles. The change comes
  // at every phase of a round.
  constexpr Ticks kCycle8 = periodOf(8'000'000), kCycle72 = periodOf(72'000'000);
  const std::pair<std::uint64_t, Ticks> table[] = {
      {8'000'000, milliseconds(1)},
      {8'000'000, milliseconds(1) + 1},
      {8'000'000, milliseconds(1) + kCycle8},
      {8'000'000, milliseconds(1) + 2 * kCycle8 + 5},
      {8'000'000, milliseconds(1) + 4 * kCycle8 - 1},
      {72'000'000, milliseconds(3) + 7},
      {72'000'000, microseconds(10) + kCycle72 - 1},
  };
  for (auto [hclk, readyAt] : table) {
    SCOPED_TRACE("HCLK " + std::to_string(hclk) + " Hz, ready at tick " + std::to_string(readyAt));
    Poll poll;
    poll.hclk = hclk;
    poll.readyAt = readyAt;
    poll.args = {kStatusBase, kReady};
    poll.profileFrom = "poll_register";
    poll.profileTo = "poll_register_end";
    const auto [fast, slow] = expectSameWithAndWithout(poll);
    EXPECT_EQ(fast.r0, kReady);
    EXPECT_GE(fast.firstReadyRead, readyAt);
    EXPECT_LT(fast.firstReadyRead, readyAt + 5 * periodOf(hclk)) << "within one round of the change";
    EXPECT_GT(fast.skipped, 0u);
    EXPECT_LT(fast.reads, 10u) << "the rounds before the change were skipped, not run";
    EXPECT_GT(slow.reads, 100u);
    EXPECT_EQ(fast.profiled, fast.instructions) << "every instruction is inside poll_register";
  }
}

TEST(IdleLoopFastForward, LoopThatStoresOrReadsWithoutAPromiseRunsEveryRound) {
  struct Case {
    const char* what;
    const char* function;
    bool promises;
  };
  const Case table[] = {
      {"a store in the loop", "poll_register_storing", true},
      {"a store in the loop's second block", "poll_register_storing_later", true},
      {"a read without a promise", "poll_register", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    Poll poll;
    poll.readyAt = microseconds(500);
    poll.promises = c.promises;
    poll.function = c.function;
    poll.args = {kStatusBase, kReady};
    const auto [fast, slow] = expectSameWithAndWithout(poll);
    EXPECT_EQ(fast.skipped, 0u);
    EXPECT_EQ(fast.reads, slow.reads) << "one read a round, as without the fast-forward";
  }
}

TEST(IdleLoopFastForward, WaitOnRamStopsForEverySysTickThatCouldEndIt) {
  // wait_ticks polls `ticks`, which only the SysTick handler changes: skipped from tick to tick.
  Poll poll;
  poll.sysTickCycles = 8'000;  // 1 ms at 8 MHz
  poll.function = "wait_ticks";
  poll.args = {5};
  const auto [fast, slow] = expectSameWithAndWithout(poll);
  EXPECT_EQ(sysTickEntries(fast.log), 5u);
  EXPECT_GT(fast.skipped, fast.instructions * 9 / 10);
}

TEST(IdleLoopFastForward, LoopEnteredAgainAfterAHandlerIsSkippedAtOnceUntilTheHandlerChangesWhatItReads) {
  // wait_flag's rounds (ldr, cmp, beq) leave the same registers whether or not a SysTick came
  // between: only `flag` tells. The handler sets it at the sixth tick. Each period puts the ticks
  // at other points of the round, among them between the load and the compare, where the round
  // that comes back to the head after the handler still holds the old value; at 72 MHz with two
  // wait states the flash takes a round to settle after each return.
  struct Case {
    std::uint64_t hclk;
    unsigned waitStates;
    std::uint32_t sysTickCycles;
  };
  const Case table[] = {
      {8'000'000, 0, 1'000}, {8'000'000, 0, 1'001}, {8'000'000, 0, 1'002}, {8'000'000, 0, 1'003},
      {8'000'000, 0, 1'004}, {72'000'000, 2, 9'000}, {72'000'000, 2, 9'001}, {72'000'000, 2, 9'003},
  };
  constexpr std::uint32_t kFlagTick = 6;
  for (const Case& c : table) {
    SCOPED_TRACE("HCLK " + std::to_string(c.hclk) + " Hz, SysTick every " + std::to_string(c.sysTickCycles));
    Poll poll;
    poll.hclk = c.hclk;
    poll.flashWaitStates = c.waitStates;
    poll.sysTickCycles = c.sysTickCycles;
    poll.flagTick = kFlagTick;
    poll.function = "wait_flag";
    const auto [fast, slow] = expectSameWithAndWithout(poll);
    EXPECT_EQ(fast.r0, kFlagTick) << "the flag, as the handler set it";
    EXPECT_EQ(sysTickEntries(fast.log), kFlagTick);
    // Proven once, then entered again after each tick that left the flag alone.
    EXPECT_GE(fast.reentries, kFlagTick - 2);
    EXPECT_LE(fast.skips - fast.reentries, 2u) << "skips that needed a round watched";
  }
}

TEST(IdleLoopFastForward, TimedOutPollChargesItsRangeAsIfEveryRoundRan) {
  // poll_with_timeout: two blocks a round, bounded by the register's promise (never) and SysTick;
  // it gives up after 3 ticks.
  Poll poll;
  poll.hclk = 72'000'000;
  poll.sysTickCycles = 72'000;
  poll.function = "poll_with_timeout";
  poll.args = {kStatusBase, kReady, 3};
  poll.profileFrom = "poll_with_timeout";
  poll.profileTo = "poll_with_timeout_end";
  const auto [fast, slow] = expectSameWithAndWithout(poll);
  EXPECT_EQ(fast.r0, 0u) << "timed out";
  EXPECT_GT(fast.skipped, 0u);
  EXPECT_EQ(fast.profiled + fast.systickInstructions, fast.instructions)
      << "the instructions are the poll's or the SysTick handler's";
}

TEST(IdleLoopFastForward, LoopsInFlashWithWaitStatesAreSkippedWithWhatTheirFetchesCost) {
  // At 72 MHz with two wait states every round refills the loop's line from flash, and SysTick's
  // entries and returns fetch from it too: a skip charges rounds that cost what they would have,
  // and leaves the flash where the rounds would have, so the end is the same to the cycle.
  struct Case {
    const char* what;
    const char* function;
    std::uint32_t sysTickCycles;
    std::vector<std::uint32_t> args;
  };
  const Case table[] = {
      {"a poll of a promised register", "poll_register", 0, {kStatusBase, kReady}},
      {"the same over three flash lines", "poll_register_long", 0, {kStatusBase, kReady}},
      {"a poll that times out on SysTick", "poll_with_timeout", 72'000, {kStatusBase, kReady, 3}},
      {"a wait on RAM for SysTick", "wait_ticks", 72'000, {3}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    Poll poll;
    poll.hclk = 72'000'000;
    poll.flashWaitStates = 2;
    poll.readyAt = milliseconds(2) + 3;
    poll.sysTickCycles = c.sysTickCycles;
    poll.function = c.function;
    poll.args = c.args;
    const auto [fast, slow] = expectSameWithAndWithout(poll);
    EXPECT_GT(fast.skipped, 0u);
  }
}

TEST(IdleLoopFastForward, LoopWhoseRegistersChangeIsNeverSkipped) {
  Poll poll;
  poll.function = "count_down";
  poll.args = {50'000};
  const auto [fast, slow] = expectSameWithAndWithout(poll);
  EXPECT_EQ(fast.skipped, 0u);
  EXPECT_EQ(fast.instructions, 2u * 50'000 + 1) << "subs, bne a round, then bx lr";
}

// A core of its own with 1 KiB of flash and SRAM and a bus that reads 0, for the tracker alone.
struct BareCore {
  struct NoBus final : SystemBus {
    Access read(std::uint32_t, unsigned, std::uint32_t& value) override {
      value = 0;
      return Access::Ok;
    }
    Access write(std::uint32_t, unsigned, std::uint32_t) override { return Access::Ok; }
  } bus;
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(1024), sram = std::vector<std::uint8_t>(1024);
  ArmCore core{{flash.data(), 1024, sram.data(), 1024}, bus};
};

// A loop whose head only reads but whose way round writes (a switch whose cases store) fails the
// check on every round it is watched: it is watched less and less often, not on every round.
TEST(IdleLoopFastForward, ALoopThatWritesOnItsWayRoundIsWatchedLessAndLessOften) {
  BareCore bare;
  ArmCore& core = bare.core;
  IdleLoopSkip skip(core);
  const IdleLoopSkip::Block head{0x0800'0100, 8, 3}, storing{0x0800'0140, 4, 2};
  std::vector<unsigned> passing;
  for (int round = 0; round < 6; ++round) {
    skip.beforeBlock(head, true, 0, 0, 1, kNever);
    ASSERT_TRUE(skip.wantsEveryBlock()) << "the head that came round is watched";
    skip.beforeBlock(storing, false, 0, 0, 1, kNever);
    EXPECT_FALSE(skip.wantsEveryBlock());
    passing.push_back(skip.takeLoopHeadsToPass());
  }
  EXPECT_TRUE(std::is_sorted(passing.begin(), passing.end())) << "the heads let pass never shrink";
  EXPECT_GE(passing.back(), 15u) << "after six failed rounds, 2^5 - 1 heads pass untold";
}

TEST(IdleLoopFastForward, TheCoreIsInTheStateItPackedUntilAnyPartOfItChanges) {
  // The loop head's check compares in place what executionState() packs: r0-r14 (the PC is the
  // head itself), each part of xPSR, the other stack pointer and the mask and CONTROL bits count,
  // one at a time.
  BareCore bare;
  ArmCore& core = bare.core;
  for (unsigned r = 0; r <= 12; ++r) core.write(static_cast<Reg>(r), 0x1000 + r);
  core.write(Reg::XPSR, 0x6100'0000);  // Z, C, T
  core.write(Reg::MSP, 0x2000'0300);
  core.write(Reg::PSP, 0x2000'0200);
  const ArmCore::ExecutionState state = core.executionState();
  ASSERT_TRUE(core.inExecutionState(state));
  const struct {
    Reg reg;
    std::uint32_t value;
    const char* part;
  } changes[] = {
      {Reg::R0, 1, "r0"},           {Reg::R12, 1, "r12"},          {Reg::SP, 0x2000'02F8, "SP"},
      {Reg::LR, 0x0800'0101, "LR"}, {Reg::XPSR, 0xE100'0000, "N"},
      {Reg::XPSR, 0x6300'0000, "IT"}, {Reg::PSP, 0x2000'0100, "the other stack pointer"},
      {Reg::PRIMASK, 1, "PRIMASK"}, {Reg::FAULTMASK, 1, "FAULTMASK"}, {Reg::BASEPRI, 0x40, "BASEPRI"},
      {Reg::CONTROL, 1, "nPRIV"},
  };
  for (const auto& c : changes) {
    const std::uint32_t was = core.read(c.reg);
    core.write(c.reg, c.value);
    EXPECT_EQ(core.inExecutionState(state), core.executionState() == state) << c.part;
    EXPECT_FALSE(core.inExecutionState(state)) << c.part;
    core.write(c.reg, was);
    EXPECT_TRUE(core.inExecutionState(state)) << c.part << " back";
  }
}

}  // namespace
}  // namespace varnock::sim
