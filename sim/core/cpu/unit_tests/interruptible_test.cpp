// The instructions an interrupt does not wait for (Cortex-M3 TRM, "Interrupt latency"; ARMv7-M
// B1.5.10): a run's limit inside an LDM, STM, PUSH, POP or divide stops it there, with what it
// has done by then; the next run resumes it as if nothing had happened, while a write of xPSR
// between the two (what the board's exception entry and return do) makes it start again: a
// divide from the beginning, a multiple from the register EPSR.ICI names.

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace varnock::sim::cpu {
namespace {

using Stop = ArmCore::Stop;
using FaultKind = ArmCore::FaultKind;
constexpr std::uint32_t kData = ArmCore::kSramBase + 0x100;

// xPSR's ICI field: the register to continue from, in bits 15:12 (bits 26:25 and 11:10 zero).
constexpr std::uint32_t iciOf(std::uint32_t xpsr) { return (xpsr >> 12) & 0xFu; }
constexpr std::uint32_t kIciAndItBits = 0x0600'FC00;

class Interruptible : public testing::CoreTest {
 protected:
  void SetUp() override {
    for (unsigned i = 0; i < 8; ++i) setSramWord(kData + 4 * i, 0x100 + i);
    start = core.cycles();
  }
  // Runs to `cycles` after the start; the stop.
  ArmCore::StopInfo runTo(std::uint64_t cycles) { return core.run(start + cycles); }
  // What the board's exception entry and return leave behind: xPSR (with ICI) written back.
  void takeAnException() { set(Reg::XPSR, reg(Reg::XPSR)); }

  std::uint64_t start = 0;
};

TEST_F(Interruptible, AMultipleLoadStopsAtTheLimitWithTheTransfersBeforeItDoneAndIciNamingTheNext) {
  program({0xE891, 0x003C, 0xBF00});  // ldmia.w r1, {r2-r5}: 1 + 4 cycles; nop
  set(Reg::R1, kData);
  const std::uint64_t instructions = core.instructionsExecuted();
  // The limit after 3 cycles: the address cycle and the transfers of r2 and r3.
  EXPECT_EQ(runTo(3).reason, Stop::CycleLimit);
  EXPECT_EQ(core.cycles(), start + 3);
  EXPECT_EQ(reg(Reg::PC), kCode);
  EXPECT_EQ(core.instructionsExecuted(), instructions) << "not executed yet";
  EXPECT_EQ(reg(Reg::R2), 0x100u);
  EXPECT_EQ(reg(Reg::R3), 0x101u);
  EXPECT_EQ(reg(Reg::R4), 0u);
  EXPECT_EQ(iciOf(reg(Reg::XPSR)), 4u);
  // Resumed: the rest, ending when it would have ended anyway.
  EXPECT_EQ(runTo(5).reason, Stop::CycleLimit);
  EXPECT_EQ(core.cycles(), start + 5);
  EXPECT_EQ(reg(Reg::R4), 0x102u);
  EXPECT_EQ(reg(Reg::R5), 0x103u);
  EXPECT_EQ(reg(Reg::XPSR) & kIciAndItBits, 0u);
  EXPECT_EQ(reg(Reg::PC), kCode + 4);
  EXPECT_EQ(core.instructionsExecuted(), instructions + 1);
}

TEST_F(Interruptible, AfterAnExceptionAMultipleLoadContinuesFromItsIciRegisterWithAnAddressCycleOfItsOwn) {
  program({0xE891, 0x003C, 0xBF00});  // ldmia.w r1, {r2-r5}
  set(Reg::R1, kData);
  runTo(3);
  takeAnException();
  set(Reg::R2, 0xAAAA);  // (the handler's; the frame would restore r0-r3, r12: not r2 here)
  const std::uint64_t resumed = core.cycles();
  steps(1);
  EXPECT_EQ(core.cycles(), resumed + 1 + 2) << "1 + the two transfers left";
  EXPECT_EQ(reg(Reg::R2), 0xAAAAu) << "r2 was done: not loaded again";
  EXPECT_EQ(reg(Reg::R4), 0x102u);
  EXPECT_EQ(reg(Reg::R5), 0x103u);
  EXPECT_EQ(reg(Reg::XPSR) & kIciAndItBits, 0u);
}

// While one is interrupted, a base register it writes back holds the lowest address of its
// transfer: PUSH has moved SP down at its start, POP moves it up at its end.
struct StackCase {
  const char* name;
  std::vector<std::uint16_t> code;
  std::uint32_t spInterrupted, spAfter;
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

class StackOperations : public Interruptible, public ::testing::WithParamInterface<StackCase> {};

TEST_P(StackOperations, KeepTheStackPointerBelowNothingTheyStillNeed) {
  const StackCase& c = GetParam();
  program(c.code);
  set(Reg::SP, kData + 0x20);
  EXPECT_EQ(runTo(4).reason, Stop::CycleLimit);
  EXPECT_EQ(reg(Reg::SP), c.spInterrupted);
  EXPECT_EQ(iciOf(reg(Reg::XPSR)), 7u) << "r4, r5, r6 done";
  takeAnException();
  steps(1);
  EXPECT_EQ(reg(Reg::SP), c.spAfter);
  EXPECT_EQ(reg(Reg::XPSR) & kIciAndItBits, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PushAndPop, StackOperations,
    ::testing::Values(StackCase{"Push", {0xE92D, 0x0FF0}, kData, kData},              // push.w {r4-r11}
                      StackCase{"Pop", {0xE8BD, 0x0FF0}, kData + 0x20, kData + 0x40}),  // pop.w {r4-r11}
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interruptible, APushContinuedAfterAnExceptionStoresEveryRegisterWhereItBelongs) {
  program({0xE92D, 0x0FF0});  // push.w {r4-r11}
  set(Reg::SP, kData + 0x20);
  for (unsigned r = 4; r <= 11; ++r) set(static_cast<Reg>(r), 0xA0 + r);
  runTo(4);
  takeAnException();
  steps(1);
  for (unsigned r = 4; r <= 11; ++r) EXPECT_EQ(sramWord(kData + 4 * (r - 4)), 0xA0 + r) << "r" << r;
}

TEST_F(Interruptible, ADivideIsAbandonedAtTheLimitAndRestartedAfterAnException) {
  program({0xFBB1, 0xF0F2, 0xBF00});  // udiv r0, r1, r2: a 32-bit quotient, 2 + 10 cycles
  set(Reg::R0, 0x5555);
  set(Reg::R1, 0xFFFF'FFFF);
  set(Reg::R2, 1);
  EXPECT_EQ(runTo(5).reason, Stop::CycleLimit);
  EXPECT_EQ(core.cycles(), start + 5);
  EXPECT_EQ(reg(Reg::PC), kCode);
  EXPECT_EQ(reg(Reg::R0), 0x5555u) << "abandoned: Rd as it was";
  // Resumed with nothing in between: it ends at its own 12th cycle, the nop after it.
  runTo(13);
  EXPECT_EQ(reg(Reg::R0), 0xFFFF'FFFFu);
  EXPECT_EQ(core.cycles(), start + 13);
  EXPECT_EQ(reg(Reg::PC), kCode + 6);

  program({0xFBB1, 0xF0F2, 0xBF00});
  start = core.cycles();
  runTo(5);
  takeAnException();
  const std::uint64_t restarted = core.cycles();
  steps(1);
  EXPECT_EQ(core.cycles(), restarted + 12) << "from the beginning";
}

TEST_F(Interruptible, InsideAnItBlockOrWithItsBaseInTheListAMultipleLoadIsRestartedWithNothingDone) {
  const struct {
    const char* name;
    std::vector<std::uint16_t> code;
    std::uint64_t limit;  // cycles into the load
  } cases[] = {
      {"in an IT block", {0xBF08, 0xE891, 0x003C}, 3},  // it eq; ldmeq.w r1, {r2-r5}
      {"base in the list", {0xE891, 0x001E}, 3},         // ldm.w r1, {r1-r4}
  };
  for (const auto& c : cases) {
    program(c.code);
    set(Reg::R1, kData);
    set(Reg::R2, 0);
    setFlags(0b0100);  // Z: EQ holds
    if (c.code.size() == 3) steps(1);  // the IT
    const std::uint32_t pc = reg(Reg::PC);
    const std::uint32_t itOrIci = reg(Reg::XPSR) & kIciAndItBits;
    start = core.cycles();
    EXPECT_EQ(runTo(c.limit).reason, Stop::CycleLimit) << c.name;
    EXPECT_EQ(reg(Reg::PC), pc) << c.name;
    EXPECT_EQ(reg(Reg::R2), 0u) << c.name << ": nothing loaded";
    EXPECT_EQ(reg(Reg::XPSR) & kIciAndItBits, itOrIci) << c.name << ": no ICI";
    takeAnException();
    steps(1);
    EXPECT_EQ(reg(Reg::R2), c.code.size() == 3 ? 0x100u : 0x101u) << c.name << ": loaded whole";
  }
}

TEST_F(Interruptible, IciBitsAtAnInstructionThatIsNoMultipleLoadOrStoreTakeInvalidState) {
  program({0xBF00});  // nop
  set(Reg::XPSR, testing::kThumb | 4u << 12);
  const ArmCore::StopInfo stop = core.run(core.cycles() + 10);
  EXPECT_EQ(stop.reason, Stop::Fault);
  EXPECT_EQ(stop.fault.kind, FaultKind::InvalidState);
  EXPECT_EQ(reg(Reg::PC), kCode);
}

// An observer may charge cycles itself (the idle-loop fast-forward), moving the core past the
// run's limit before an instruction starts: that one then runs whole, as any started instruction.
class ChargesCycles final : public CoreObserver {
 public:
  explicit ChargesCycles(ArmCore& core) : core_(core) {}
  void beforeInstruction(std::uint32_t) override {}
  BlockReply beforeBlock(std::uint32_t, std::uint32_t, std::uint32_t, bool) override {
    if (!charged_) core_.addCycles(100);
    charged_ = true;
    return BlockReply::Continue;
  }

 private:
  ArmCore& core_;
  bool charged_ = false;
};

TEST_F(Interruptible, AnInstructionStartedPastTheLimitRunsWhole) {
  program({0xFBB1, 0xF0F2});  // udiv r0, r1, r2: 12 cycles
  set(Reg::R1, 0xFFFF'FFFF);
  set(Reg::R2, 1);
  ChargesCycles observer(core);
  core.setObserver(&observer, false, BlockNotices::Every);
  EXPECT_EQ(runTo(5).reason, Stop::CycleLimit);
  EXPECT_EQ(core.cycles(), start + 100 + 12);
  EXPECT_EQ(reg(Reg::R0), 0xFFFF'FFFFu);
  core.setObserver(nullptr, false, BlockNotices::None);
}

TEST_F(Interruptible, AStepNeverStopsInsideAnInstruction) {
  program({0xE891, 0x003C});
  set(Reg::R1, kData);
  steps(1);
  EXPECT_EQ(core.cycles(), start + 5);
  EXPECT_EQ(reg(Reg::R5), 0x103u);
}

// Once resumed and finished, the pause is over: the same instruction met again at the start of
// a later run (a loop's next pass) runs whole, with all its cycles.
TEST_F(Interruptible, AResumedInstructionMetAgainAtARunsStartRunsWhole) {
  program({0xE891, 0x003C, 0xE7FC});  // loop: ldmia.w r1, {r2-r5}; b.n loop
  set(Reg::R1, kData);
  steps(2);
  const std::uint64_t pass = core.cycles() - start;
  ASSERT_EQ(reg(Reg::PC), kCode);
  const std::uint64_t paused = core.cycles();
  core.run(paused + 3);
  ASSERT_TRUE(core.insideAnInstruction());
  core.run(paused + pass);  // the rest of the load, and the branch back to it
  ASSERT_EQ(reg(Reg::PC), kCode);
  EXPECT_FALSE(core.insideAnInstruction());
  const std::uint64_t again = core.cycles();
  steps(1);
  EXPECT_EQ(core.cycles(), again + 5);
  core.run(core.cycles() + pass - 5);
  const std::uint64_t third = core.cycles();
  core.run(third + 5);
  EXPECT_EQ(core.cycles(), third + 5);
  EXPECT_EQ(reg(Reg::PC), kCode + 4) << "one load in one run";
}

}  // namespace
}  // namespace varnock::sim::cpu
