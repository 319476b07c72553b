// Breakpoints, watchpoints and the observer: where they stop, what they report, and the blocks
// the observer is told about.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"

namespace varnock::sim::cpu {
namespace {

using testing::CoreTest;
using Stop = ArmCore::Stop;
constexpr std::uint32_t kData = ArmCore::kSramBase + 0x100;
constexpr std::uint16_t kNop = 0xBF00;

using Breakpoints = CoreTest;

TEST_F(Breakpoints, StopBeforeTheInstructionAtTheirAddress) {
  program({kNop, kNop, 0x2005, kNop});  // movs r0, #5 at kCode + 4
  core.setBreakpoints({kCode + 4});
  const ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::Breakpoint);
  EXPECT_EQ(reg(Reg::PC), kCode + 4);
  EXPECT_EQ(reg(Reg::R0), 0u);
}

TEST_F(Breakpoints, CanBePassedAtTheStartOfARunOrByAStep) {
  program({0x2005, 0xE7FD});  // movs r0, #5; b back to it
  core.setBreakpoints({kCode});
  EXPECT_EQ(runFor(100).reason, Stop::Breakpoint);
  const ArmCore::StopInfo passed = core.run(core.cycles() + 100, true);
  EXPECT_EQ(passed.reason, Stop::Breakpoint) << "the loop comes back to it";
  EXPECT_EQ(reg(Reg::R0), 5u);
  EXPECT_EQ(core.step().reason, Stop::CycleLimit);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
}

TEST_F(Breakpoints, StopOnlyAtTheirOwnFlashAddressNotItsAlias) {
  program({kNop, 0x2005, kNop, kNop});
  core.setBreakpoints({kCode + 2});
  set(Reg::PC, kCode & 0xFFFF);  // the same code at the alias at 0
  EXPECT_EQ(runFor(4).reason, Stop::CycleLimit);
  EXPECT_EQ(reg(Reg::R0), 5u);
}

TEST_F(Breakpoints, StayWhenTheCodeUnderThemIsDecodedAgain) {
  program({kNop, 0x2005, kNop});
  core.setBreakpoints({kCode + 2});
  flash[(kCode & 0xFFFF) + 2] = 0x07;  // movs r0, #7
  core.codeChanged(kCode + 2, kCode + 4);
  EXPECT_EQ(runFor(100).reason, Stop::Breakpoint);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
  core.setBreakpoints({});
  runFor(1);
  EXPECT_EQ(reg(Reg::R0), 7u);
}

TEST_F(Breakpoints, StopAtTheBranchOfACompareAndBranchPair) {
  program({0x2805,  // cmp r0, #5
           0xD1FD,  // bne .-2
           kNop});
  core.setBreakpoints({kCode + 2});
  EXPECT_EQ(runFor(100).reason, Stop::Breakpoint);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
}

// Set once a fused run ("add; cmp; bne", "cmp; add; bne") has run as one handler from its first
// slot: it must not run the trapped instructions after the first.
TEST_F(Breakpoints, StopAtALaterInstructionOfAFusedRunThatHasAlreadyRun) {
  struct Run {
    std::vector<std::uint16_t> code;  // a loop counting r0 up to 5
    std::uint64_t pass;               // the cycles of one pass
    std::vector<std::uint32_t> later;  // the instructions after the first
  };
  for (const Run& r : {Run{{0x3001,            // adds r0, #1
                            0x2805,            // cmp r0, #5
                            0xD1FC,            // bne .-4 (to the adds)
                            kNop},
                           1 + 1 + 2, {kCode + 2, kCode + 4}},
                       Run{{0xF100, 0x0001,    // add.w r0, r0, #1
                            0x2805,            // cmp r0, #5
                            0xD1FB,            // bne .-6 (to the add.w)
                            kNop},
                           1 + 1 + 2, {kCode + 4, kCode + 6}},
                       Run{{0x3001,            // adds r0, #1
                            0x2805,            // cmp r0, #5
                            0x441A,            // add r2, r3
                            0xD1FB,            // bne .-6 (to the adds)
                            kNop},
                           1 + 1 + 1 + 2, {kCode + 4, kCode + 6}}}) {
    for (const std::uint32_t at : r.later) {
      program(r.code);
      set(Reg::R0, 0);
      EXPECT_EQ(runFor(r.pass).reason, Stop::CycleLimit);  // one pass
      EXPECT_EQ(reg(Reg::PC), kCode);
      core.setBreakpoints({at});
      EXPECT_EQ(runFor(100).reason, Stop::Breakpoint);
      EXPECT_EQ(reg(Reg::PC), at);
      EXPECT_EQ(reg(Reg::R0), 2u);
      core.setBreakpoints({});
      EXPECT_EQ(runFor(100).reason, Stop::CycleLimit);
      EXPECT_EQ(reg(Reg::R0), 5u);
    }
  }
}

TEST_F(Breakpoints, StopInsideAnItBlock) {
  program({0xBF04,  // itt eq
           kNop, 0x2005});
  core.setBreakpoints({kCode + 4});
  setFlags(0b0100);
  EXPECT_EQ(runFor(100).reason, Stop::Breakpoint);
  EXPECT_EQ(reg(Reg::PC), kCode + 4);
}

TEST_F(Breakpoints, StopBeforeTheObserverHearsOfTheInstruction) {
  class Counter final : public CoreObserver {
   public:
    void beforeInstruction(std::uint32_t pc) override { seen.push_back(pc); }
    BlockReply beforeBlock(std::uint32_t, std::uint32_t, std::uint32_t, bool) override { return BlockReply::Continue; }
    std::vector<std::uint32_t> seen;
  } counter;
  program({kNop, kNop, kNop});
  core.setObserver(&counter, true, BlockNotices::None);
  core.setBreakpoints({kCode + 2});
  EXPECT_EQ(runFor(100).reason, Stop::Breakpoint);
  core.run(core.cycles() + 1, true);  // passing it: the instruction is told of once, now
  EXPECT_EQ(counter.seen, (std::vector<std::uint32_t>{kCode, kCode + 2}));
}

using Watchpoints = CoreTest;

TEST_F(Watchpoints, StopAfterTheInstructionThatTouchedAWatchedByte) {
  program({0x6848,  // ldr r0, [r1, #4]: reads kData + 4..7
           kNop});
  set(Reg::R1, kData);
  core.setWatchpoints({{kData + 6, 8, WatchKind::Read}});
  const ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::Watchpoint);
  EXPECT_EQ(stop.watch.address, kData + 6);
  EXPECT_EQ(stop.watch.access, WatchKind::Read);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
}

TEST_F(Watchpoints, MatchTheKindOfAccess) {
  program({0x6008,  // str r0, [r1]
           0x6808,  // ldr r0, [r1]
           kNop});
  set(Reg::R1, kData);
  core.setWatchpoints({{kData, 4, WatchKind::Read}});
  ArmCore::StopInfo stop = runFor(100);
  EXPECT_EQ(stop.reason, Stop::Watchpoint);
  EXPECT_EQ(reg(Reg::PC), kCode + 4) << "the store does not trip a read watch";

  program({0x6008, 0x6808, kNop});
  core.setWatchpoints({{kData, 4, WatchKind::Access}});
  stop = runFor(100);
  EXPECT_EQ(stop.watch.access, WatchKind::Write);
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
}

TEST_F(Watchpoints, IgnoreInstructionFetchesAndAreGoneWhenCleared) {
  program({kNop, kNop});
  core.setWatchpoints({{kCode, 4, WatchKind::Access}});
  EXPECT_EQ(runFor(2).reason, Stop::CycleLimit);
  program({0x6808, kNop});  // ldr r0, [r1]
  set(Reg::R1, kData);
  core.setWatchpoints({});
  EXPECT_EQ(runFor(3).reason, Stop::CycleLimit);
}

class Recorder final : public CoreObserver {
 public:
  struct Block {
    std::uint32_t address, bytes, instructions;
    bool onlyReads;
    bool operator==(const Block&) const = default;
  };
  void beforeInstruction(std::uint32_t pc) override { instructions.push_back(pc); }
  BlockReply beforeBlock(std::uint32_t address, std::uint32_t bytes, std::uint32_t count, bool onlyReads) override {
    blocks.push_back({address, bytes, count, onlyReads});
    if (stopAtBlock && blocks.size() == stopAtBlock) return BlockReply::Stop;
    if (awaiting) awaiting->awaitLoopHead(named, passing);
    return untilLoopHead ? BlockReply::UntilLoopHead : BlockReply::Continue;
  }
  std::vector<std::uint32_t> instructions;
  std::vector<Block> blocks;
  std::size_t stopAtBlock = 0;  // 1-based: the block whose notification stops the run
  bool untilLoopHead = false;   // every reply: no more blocks until the next loop head
  ArmCore* awaiting = nullptr;  // every reply: ArmCore::awaitLoopHead(named, passing)
  std::uint32_t named = ArmCore::kNoLoopHead;
  unsigned passing = 0;
};

using Observer = CoreTest;

TEST_F(Observer, IsToldOfEveryInstructionAndEveryBlockBeforeItRuns) {
  program({0x2003,    // movs r0, #3         block A: movs, subs, bne
           0x3801,    // subs r0, #1         block B (the loop): subs, bne
           0xD1FD,    // bne .-2
           0x6008,    // str r0, [r1]        block C: str, b .
           0xE7FE});  // b .
  set(Reg::R1, kData);
  Recorder recorder;
  core.setObserver(&recorder, true, BlockNotices::Every);
  core.run(core.cycles() + 12);
  const std::vector<Recorder::Block> expected = {
      {kCode, 6, 3, true},      // the run starts at the movs
      {kCode + 2, 4, 2, true},  // after the taken bne
      {kCode + 2, 4, 2, true},
      {kCode + 6, 4, 2, false},  // the fall-through: a store is not only reading
  };
  EXPECT_EQ(recorder.blocks, expected);
  const std::vector<std::uint32_t> pcs = {kCode, kCode + 2, kCode + 4, kCode + 2, kCode + 4,
                                          kCode + 2, kCode + 4, kCode + 6, kCode + 8};
  ASSERT_GE(recorder.instructions.size(), pcs.size());
  EXPECT_EQ(std::vector<std::uint32_t>(recorder.instructions.begin(), recorder.instructions.begin() + pcs.size()), pcs);
}

TEST_F(Observer, FromLoopHeadsIsToldOfBlocksFromAReadOnlyLoopHeadThatComesRoundUntilItReplies) {
  const std::vector<std::uint16_t> code = {
      0x2003,    // movs r0, #3         not told of: the run starts between loop heads
      0x3801,    // subs r0, #1         a loop head: the bne below goes back to it, twice
      0xD1FD,    // bne .-2
      0x2202,    // movs r2, #2
      0x6008,    // str r0, [r1]        a loop head whose block stores: never told of
      0x3A01,    // subs r2, #1
      0xD1FC,    // bne .-6
      0xE7FE};   // b .                 a loop head of its own
  using B = Recorder::Block;
  const struct {
    bool untilLoopHead;
    std::vector<B> expected;
  } cases[] = {
      // Told of a read-only loop head each time it comes round: the second time in a row on.
      {true, {{kCode + 2, 4, 2, true}, {kCode + 14, 2, 1, true}, {kCode + 14, 2, 1, true}}},
      // Told of every block from the first loop head that came round.
      {false, {{kCode + 2, 4, 2, true}, {kCode + 6, 8, 4, false}, {kCode + 8, 6, 3, false}, {kCode + 14, 2, 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.untilLoopHead ? "replying UntilLoopHead" : "replying Continue");
    program(code);
    set(Reg::R1, kData);
    set(Reg::PC, kCode);
    Recorder recorder;
    recorder.untilLoopHead = c.untilLoopHead;
    core.setObserver(&recorder, false, BlockNotices::FromLoopHeads);
    core.run(core.cycles() + 60);
    ASSERT_GE(recorder.blocks.size(), c.expected.size());
    EXPECT_EQ(std::vector<B>(recorder.blocks.begin(), recorder.blocks.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(reg(Reg::PC), kCode + 14);
    EXPECT_EQ(reg(Reg::R0) | reg(Reg::R2), 0u) << "the code between notices ran as it would unobserved";
  }
}

TEST_F(Observer, AnAwaitedLoopHeadIsToldOfAtOnceAndPassedOnesAreNot) {
  // b . : a loop head every 2 cycles (1 + P); 99 of them before the run's 200 cycles end.
  const struct {
    const char* what;
    std::uint32_t named;
    unsigned passing;
    std::size_t notices;
  } cases[] = {
      {"the second arrival on", ArmCore::kNoLoopHead, 0, 98},
      {"named: from the first arrival", kCode, 0, 99},
      {"one passed after each notice", ArmCore::kNoLoopHead, 1, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    program({0xE7FE});
    set(Reg::PC, kCode);
    Recorder recorder;
    recorder.untilLoopHead = true;
    recorder.awaiting = &core;
    recorder.named = c.named;
    recorder.passing = c.passing;
    core.setObserver(&recorder, false, BlockNotices::FromLoopHeads);
    core.awaitLoopHead(c.named, 0);
    core.run(core.cycles() + 200);
    EXPECT_EQ(recorder.blocks.size(), c.notices);
  }
}

TEST_F(Observer, SeesBlocksOfAtMostSixtyFourInstructions) {
  program(std::vector<std::uint16_t>(100, kNop));
  Recorder recorder;
  core.setObserver(&recorder, false, BlockNotices::Every);
  core.run(core.cycles() + 70);
  ASSERT_GE(recorder.blocks.size(), 2u);
  EXPECT_EQ(recorder.blocks[0].instructions, 64u);
  EXPECT_EQ(recorder.blocks[1].address, kCode + 128);
}

TEST_F(Observer, StopsTheRunBeforeABlockWhenItSaysSo) {
  program({0x3801, 0xD1FD});  // subs r0, #1; bne .-2
  set(Reg::R0, 100);
  Recorder recorder;
  recorder.stopAtBlock = 3;
  core.setObserver(&recorder, false, BlockNotices::Every);
  const ArmCore::StopInfo stop = core.run(core.cycles() + 1000);
  EXPECT_EQ(stop.reason, Stop::Requested);
  EXPECT_EQ(reg(Reg::PC), kCode);
  EXPECT_EQ(reg(Reg::R0), 98u) << "two passes ran, the third did not start";
}

TEST_F(Observer, ForgetsItsBlocksWhenTheirCodeChanges) {
  program({kNop, 0xE7FD});  // nop; b back to it
  Recorder recorder;
  core.setObserver(&recorder, false, BlockNotices::Every);
  core.run(core.cycles() + 3);
  flash[(kCode & 0xFFFF) + 2] = 0x00;  // the branch becomes lsls r0, r0, #0 (a movs): the block grows
  flash[(kCode & 0xFFFF) + 3] = 0x00;
  core.codeChanged(kCode + 2, kCode + 4);
  set(Reg::PC, kCode);
  recorder.blocks.clear();
  core.run(core.cycles() + 1);
  ASSERT_FALSE(recorder.blocks.empty());
  EXPECT_GT(recorder.blocks[0].instructions, 2u);
}

}  // namespace
}  // namespace varnock::sim::cpu
