/*
 * Checks the timer model through its registers: counting, update events, input capture, status
 * flags and the interrupt line. The fixture publishes a 72 MHz clock tree, and its helpers program
 * the time base, move simulated time and drive input TI1. Expected values are worked out as whole
 * or half counts from the tick at which counting started. Register reads are part of the behaviour
 * under test, since reading a capture register clears its flag, so the order of reads within a
 * test matters.
 */
#include "models/tim2.h"

#include <gtest/gtest.h>

#include "model_fixture.h"

namespace varnock::sim {
namespace {

using testing::IrqProbe;
using testing::ModelBench;

// Register bits as RM0008 names them.
constexpr std::uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, ARPE = 1u << 7;
constexpr std::uint32_t UIE = 1u << 0, CC1IE = 1u << 1, CC2IE = 1u << 2;
// The status flags sit at the same bit positions as their enables in the line above. CC1OF has no
// enable among these constants.
constexpr std::uint32_t UIF = 1u << 0, CC1IF = 1u << 1, CC2IF = 1u << 2, CC1OF = 1u << 9;
constexpr std::uint32_t UG = 1u << 0, CC1G = 1u << 1;
constexpr std::uint32_t CC1E = 1u << 0, CC2E = 1u << 4, CC2P = 1u << 5;
constexpr std::uint32_t kCc1OnTi1Cc2OnTi1 = 0x0201;  // CC1S = 01 (TI1), CC2S = 10 (TI1, indirect)

// Tests place events at multiples of this and at kCount / 2, which falls safely between two
// counter steps.
constexpr Ticks kCount = microseconds(5);  // 72 MHz / (359 + 1)

class Tim2Test : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the timer already exists when the clock tree
  // arrives. Without this the counts would not last kCount.
  Tim2Test() { bench.clocks.publish(testing::runningClockTree()); }

  std::uint32_t reg(std::uint32_t offset) { return tim.read(offset, 4); }
  void set(std::uint32_t offset, std::uint32_t value) { tim.write(offset, value, 4); }

  // The firmware's time base: 200 kHz, ARR as given, cleared by UG, then started. Returns the start.
  Ticks startCounting(std::uint32_t arr = 0xFFFF, std::uint32_t psc = 359) {
    set(Tim2::kPsc, psc);
    set(Tim2::kArr, arr);
    set(Tim2::kEgr, UG);
    set(Tim2::kSr, ~UIF);
    set(Tim2::kCr1, CEN);
    // The register writes above take no simulated time, so this is the instant CEN was set and
    // count n begins at the returned time plus n * kCount. UG comes before CEN because it loads
    // the prescaler, and the UIF it sets is cleared so that a later UIF means a real overflow.
    return bench.now();
  }
  // Channel 1 on rising and channel 2 on falling edges of TI1, both with interrupts, then counting.
  Ticks startCapture() {
    set(Tim2::kCcmr1, kCc1OnTi1Cc2OnTi1);
    set(Tim2::kCcer, CC1E | CC2E | CC2P);
    set(Tim2::kDier, CC1IE | CC2IE);
    // Channel selection is written before CCER because CC1S can be changed only while CC1E is 0.
    // startCounting touches none of the capture registers, so the set-up survives it.
    return startCounting();
  }
  // Time moves first and the input changes afterwards, so the edge lands exactly at t. Calls in
  // one test go forward in time.
  void risingEdgeAt(Ticks t) {
    bench.runUntil(t);
    tim.setInput(1, true);
  }
  void fallingEdgeAt(Ticks t) {
    bench.runUntil(t);
    tim.setInput(1, false);
  }
  std::uint32_t cntAt(Ticks t) {
    bench.runUntil(t);
    return reg(Tim2::kCnt);
  }

  ModelBench bench;
  // Declared before the timer, which takes its line. It keeps the current level and a list of
  // (time, level) changes.
  IrqProbe irq{bench.scheduler};
  Tim2 tim{bench.scheduler, bench.violations, bench.clocks, irq.line()};
};

TEST_F(Tim2Test, ResetValues) {
  const std::pair<std::uint32_t, std::uint32_t> table[] = {
      {Tim2::kCr1, 0},   {Tim2::kCr2, 0},   {Tim2::kSmcr, 0},   {Tim2::kDier, 0},      {Tim2::kSr, 0},
      {Tim2::kCcmr1, 0}, {Tim2::kCcmr2, 0}, {Tim2::kCcer, 0},   {Tim2::kCnt, 0},       {Tim2::kPsc, 0},
      {Tim2::kArr, 0xFFFF}, {Tim2::kCcr1, 0}, {0x38, 0},        {0x3C, 0},             {0x40, 0},
  };
  // The status register is read while the counter is stopped, so no update can have set a flag.
  for (auto [offset, value] : table) EXPECT_EQ(reg(offset), value) << "offset 0x" << std::hex << offset;
  bench.runFor(milliseconds(10));
  EXPECT_EQ(reg(Tim2::kCnt), 0u) << "a stopped counter stays";
  // Reading the offsets in the table must not be recorded as a violation, unlike offset 0x50 in
  // the last test.
  EXPECT_TRUE(bench.violations.empty());
}

TEST_F(Tim2Test, CounterAdvancesOncePerPrescaledPeriodFromTheTimeOfAccess) {
  const Ticks t0 = startCounting();
  EXPECT_EQ(cntAt(t0 + 1000 * kCount - 1), 999u);
  EXPECT_EQ(cntAt(t0 + 1000 * kCount), 1000u);
  EXPECT_EQ(cntAt(t0 + 65535 * kCount), 65535u);
  EXPECT_EQ(cntAt(t0 + 65536 * kCount), 0u) << "wraps after 65536 counts, 327.68 ms";
}

TEST_F(Tim2Test, OverflowSetsUifSeenAtTheSrReadWithoutInterrupt) {
  // The counter runs from 0 to ARR inclusive, so ARR = 99 gives a period of 100 counts.
  const Ticks t0 = startCounting(99);
  bench.runUntil(t0 + 100 * kCount - 1);
  EXPECT_EQ(reg(Tim2::kCnt), 99u);
  EXPECT_EQ(reg(Tim2::kSr) & UIF, 0u);
  bench.runUntil(t0 + 100 * kCount);
  EXPECT_EQ(reg(Tim2::kCnt), 0u);
  EXPECT_EQ(reg(Tim2::kSr) & UIF, UIF);
  EXPECT_TRUE(irq.changes.empty()) << "UIE is 0";
  // With no event pending, the overflow cannot have been delivered by the scheduler. CNT and UIF
  // have to be brought up to date from the elapsed time when a register is accessed.
  EXPECT_FALSE(bench.scheduler.nextEventTime() != kNever) << "nothing scheduled without UIE";
}

TEST_F(Tim2Test, UpdateInterruptRaisesTheLineAtEachOverflow) {
  const Ticks t0 = startCounting(99);
  set(Tim2::kDier, UIE);
  bench.runUntil(t0 + 100 * kCount - 1);
  EXPECT_FALSE(irq.level);
  bench.runUntil(t0 + 100 * kCount);
  EXPECT_TRUE(irq.level);
  set(Tim2::kSr, ~UIF);  // rc_w0
  EXPECT_FALSE(irq.level);
  bench.runUntil(t0 + 200 * kCount);
  // The three changes are the rise at 100 counts, the fall when UIF was cleared at that same tick,
  // and the rise at 200 counts.
  ASSERT_EQ(irq.changes.size(), 3u);
  EXPECT_EQ(irq.changes[2], std::make_pair(t0 + 200 * kCount, true));
}

TEST_F(Tim2Test, SettingUieWithAStaleUifRaisesTheLineAtOnce) {
  const Ticks t0 = startCounting(99);
  // The overflow at count 100 has set UIF while UIE was still 0, so the flag is 50 counts old when
  // the interrupt is enabled.
  bench.runUntil(t0 + 150 * kCount);
  set(Tim2::kDier, UIE);
  EXPECT_TRUE(irq.level);
}

TEST_F(Tim2Test, UpdateGenerationClearsCounterLoadsPrescalerAndSetsUif) {
  const Ticks t0 = startCounting();
  bench.runUntil(t0 + 10 * kCount);
  set(Tim2::kPsc, 35);  // preloaded: no effect yet
  EXPECT_EQ(cntAt(t0 + 20 * kCount), 20u);
  set(Tim2::kEgr, UG);
  EXPECT_EQ(reg(Tim2::kCnt), 0u);
  EXPECT_EQ(reg(Tim2::kSr) & UIF, UIF);
  // UG restarts the count, so the new rate is measured from here: 72 cycles in 1 us, divided by
  // 36, give 2.
  const Ticks t1 = bench.now();
  EXPECT_EQ(cntAt(t1 + microseconds(1)), 2u) << "36 kernel cycles per count: 0.5 us";
}

TEST_F(Tim2Test, UpdateGenerationLeavesUifWhenUrsOrUdisIsSet) {
  // URS keeps UG from setting UIF, while UDIS suppresses the update event altogether. UDIS comes
  // last because the steps after the loop need it still set.
  for (std::uint32_t cr1 : {URS, UDIS}) {
    set(Tim2::kSr, 0);
    set(Tim2::kCr1, cr1);
    set(Tim2::kEgr, UG);
    EXPECT_EQ(reg(Tim2::kSr) & UIF, 0u) << "CR1 " << cr1;
  }
  // UDIS also keeps the preload registers from loading.
  set(Tim2::kPsc, 7);
  set(Tim2::kEgr, UG);
  set(Tim2::kCr1, CEN | UDIS);
  // 10 us at 72 MHz are 720 cycles. Had the prescaler value 7 been loaded, the counter would show
  // 90.
  EXPECT_EQ(cntAt(bench.now() + microseconds(10)), 720u) << "still dividing by 1";
}

TEST_F(Tim2Test, PrescalerWrittenWhileCountingTakesEffectAfterTheNextOverflow) {
  const Ticks t0 = startCounting(9);
  bench.runUntil(t0 + 5 * kCount);
  set(Tim2::kPsc, 719);  // 10 us per count from the next update on
  EXPECT_EQ(cntAt(t0 + 9 * kCount), 9u);
  // ARR = 9 makes the first period 10 counts of 5 us. The nine counts before this point keep the
  // old rate although PSC has already been written.
  const Ticks update = t0 + 10 * kCount;
  EXPECT_EQ(cntAt(update), 0u);
  EXPECT_EQ(cntAt(update + microseconds(10) - 1), 0u);
  EXPECT_EQ(cntAt(update + microseconds(10)), 1u);
}

TEST_F(Tim2Test, AutoReloadPreloadDefersArrToTheUpdateEvent) {
  set(Tim2::kCr1, ARPE);
  // ARR is written with ARPE set and then loaded by UG. startCounting finishes by writing CR1 =
  // CEN, which drops ARPE, so it has to be set again afterwards.
  const Ticks t0 = startCounting(99);
  set(Tim2::kCr1, ARPE | CEN);
  bench.runUntil(t0 + 50 * kCount);
  set(Tim2::kArr, 9);
  // Had ARR = 9 applied at once, the counter at 50 would already be past it and would not wrap at
  // 100.
  EXPECT_EQ(cntAt(t0 + 99 * kCount), 99u) << "the old ARR holds until the update";
  EXPECT_EQ(cntAt(t0 + 100 * kCount), 0u);
  EXPECT_EQ(cntAt(t0 + 110 * kCount), 0u) << "then the new period of 10 counts";
}

TEST_F(Tim2Test, ArrBelowTheCounterWithoutPreloadRunsOnToTheTopBeforeWrapping) {
  const Ticks t0 = startCounting();
  bench.runUntil(t0 + 100 * kCount);
  set(Tim2::kArr, 50);
  // The new ARR applies at once, but the counter stands at 100 and has passed 50, so it finds no
  // match before the 16-bit top. The following period is 51 counts: 65536 + 51 = 65587.
  EXPECT_EQ(cntAt(t0 + 65535 * kCount), 65535u);
  EXPECT_EQ(cntAt(t0 + 65536 * kCount), 0u);
  EXPECT_EQ(cntAt(t0 + 65587 * kCount), 0u) << "then wraps after 51 counts";
}

TEST_F(Tim2Test, CounterWriteAndStopResumeKeepTheTimeBase) {
  const Ticks t0 = startCounting();
  // Half a count has gone by in the prescaler. If the CNT write reset it, 501 would appear half a
  // count later than checked below.
  bench.runUntil(t0 + 10 * kCount + kCount / 2);
  set(Tim2::kCnt, 500);
  EXPECT_EQ(reg(Tim2::kCnt), 500u);
  EXPECT_EQ(cntAt(t0 + 11 * kCount), 501u) << "the prescaler's phase survives a CNT write";
  // Stops with half a count done, so the other half is still due when CEN is set again at 100
  // counts.
  bench.runUntil(t0 + 11 * kCount + kCount / 2);
  set(Tim2::kCr1, 0);
  EXPECT_EQ(cntAt(t0 + 100 * kCount), 501u) << "stopped";
  set(Tim2::kCr1, CEN);
  EXPECT_EQ(cntAt(t0 + 100 * kCount + kCount / 2 - 1), 501u);
  EXPECT_EQ(cntAt(t0 + 100 * kCount + kCount / 2), 502u) << "resumes mid-count where it stopped";
}

TEST_F(Tim2Test, ClockChangeRebasesTheCounter) {
  // Replaces the 72 MHz tree from the constructor before the timer is started.
  bench.clocks.publish(ClockTree{});  // HSI 8 MHz
  const Ticks t0 = startCounting(0xFFFF, 7);  // 1 us per count
  EXPECT_EQ(cntAt(t0 + microseconds(100)), 100u);
  bench.clocks.publish(testing::runningClockTree());  // now 9 counts per us
  // The 100 counts made at the old rate stay, and 1 us at 9 MHz adds 9. Applying the new rate to
  // the whole time would give 909.
  EXPECT_EQ(cntAt(t0 + microseconds(101)), 109u);
}

TEST_F(Tim2Test, RisingEdgeCapturesIntoCcr1AndRaisesTheLine) {
  const Ticks t0 = startCapture();
  // The extra half count checks that a capture takes the current whole count and does not round
  // up.
  risingEdgeAt(t0 + 12345 * kCount + kCount / 2);
  EXPECT_TRUE(irq.level);
  EXPECT_EQ(reg(Tim2::kSr) & (CC1IF | CC2IF), CC1IF);
  EXPECT_EQ(reg(Tim2::kCcr1), 12345u);
  EXPECT_EQ(reg(Tim2::kSr) & CC1IF, 0u) << "reading CCR1 clears CC1IF";
  EXPECT_FALSE(irq.level);
}

TEST_F(Tim2Test, FallingEdgeCapturesIntoCcr2ThroughTheIndirectInput) {
  const Ticks t0 = startCapture();
  risingEdgeAt(t0 + 100 * kCount);
  // This read also clears CC1IF and drops the line, so the level checked after the falling edge
  // comes from channel 2 alone.
  EXPECT_EQ(reg(Tim2::kCcr1), 100u);
  fallingEdgeAt(t0 + 300 * kCount);
  EXPECT_EQ(reg(Tim2::kSr) & (CC1IF | CC2IF), CC2IF);
  EXPECT_TRUE(irq.level);
  EXPECT_EQ(reg(Tim2::kCcr2), 300u);
  EXPECT_EQ(reg(Tim2::kCcr1), 100u) << "channel 1 keeps its capture";
  EXPECT_FALSE(irq.level);
}

TEST_F(Tim2Test, CapturesAroundTheWrapReadTopThenZero) {
  const Ticks t0 = startCapture();
  risingEdgeAt(t0 + 65535 * kCount);
  EXPECT_EQ(reg(Tim2::kCcr1), 65535u);
  // Brings the input low again so that the next call makes a rising edge. It lies within the last
  // count before the wrap.
  fallingEdgeAt(t0 + 65535 * kCount + kCount / 2);
  risingEdgeAt(t0 + 65536 * kCount);
  EXPECT_EQ(reg(Tim2::kCcr1), 0u);
  risingEdgeAt(t0 + 2 * 65536 * kCount + 7 * kCount);
  fallingEdgeAt(t0 + 2 * 65536 * kCount + 8 * kCount);
  // 3 * 65536 + 7 counts after the start, the 16-bit counter again holds 7.
  risingEdgeAt(t0 + 3 * 65536 * kCount + 7 * kCount);
  EXPECT_EQ(reg(Tim2::kCcr1), 7u) << "edges a whole wrap apart latch the same value";
}

TEST_F(Tim2Test, SecondCaptureBeforeServiceOverwritesAndSetsOverCapture) {
  const Ticks t0 = startCapture();
  risingEdgeAt(t0 + 10 * kCount);
  // The input must fall before it can rise again. That fall is captured by channel 2, whose flag
  // is then cleared to leave channel 1 under test.
  fallingEdgeAt(t0 + 11 * kCount);
  set(Tim2::kSr, ~CC2IF);
  risingEdgeAt(t0 + 20 * kCount);
  EXPECT_EQ(reg(Tim2::kSr) & (CC1IF | CC1OF), CC1IF | CC1OF);
  EXPECT_EQ(reg(Tim2::kCcr1), 20u);
  EXPECT_EQ(reg(Tim2::kSr) & (CC1IF | CC1OF), CC1OF) << "the read clears CC1IF only";
  set(Tim2::kSr, ~CC1OF);
  EXPECT_EQ(reg(Tim2::kSr) & CC1OF, 0u);
}

TEST_F(Tim2Test, StatusWriteClearsOnlyTheZeroBits) {
  const Ticks t0 = startCapture();
  risingEdgeAt(t0 + kCount);
  fallingEdgeAt(t0 + 2 * kCount);
  set(Tim2::kEgr, UG);
  // The mask 0x7 covers UIF, CC1IF and CC2IF. An over-capture flag would lie outside it.
  ASSERT_EQ(reg(Tim2::kSr) & 0x7u, UIF | CC1IF | CC2IF);
  set(Tim2::kSr, 0xFFFF);
  EXPECT_EQ(reg(Tim2::kSr) & 0x7u, UIF | CC1IF | CC2IF) << "ones leave flags";
  set(Tim2::kSr, ~CC1IF);
  EXPECT_EQ(reg(Tim2::kSr) & 0x7u, UIF | CC2IF);
  EXPECT_TRUE(irq.level) << "CC2IF with CC2IE still requests";
  set(Tim2::kSr, ~CC2IF);
  EXPECT_FALSE(irq.level) << "UIF alone does not: UIE is 0";
}

TEST_F(Tim2Test, InputPrescalerCapturesOnceEveryNEdges) {
  for (std::uint32_t icpsc : {0u, 1u, 2u, 3u}) {
    set(Tim2::kCcer, 0);
    set(Tim2::kCcmr1, 0x01 | (icpsc << 2));
    set(Tim2::kCcer, CC1E);
    unsigned captures = 0;
    // Sixteen edges are a multiple of the largest divider, 8, so the four settings give exactly
    // 16, 8, 4 and 2 captures. The counter is not running, and captures do not need it to.
    for (int i = 0; i < 16; ++i) {
      bench.runFor(kCount);
      tim.setInput(1, true);
      bench.runFor(kCount);
      tim.setInput(1, false);
      if (reg(Tim2::kSr) & CC1IF) {
        ++captures;
        // Read for its side effect: it clears CC1IF, so one capture is not counted again on the
        // next pass.
        reg(Tim2::kCcr1);
      }
    }
    EXPECT_EQ(captures, 16u >> icpsc) << "ICxPSC " << icpsc;
  }
}

TEST_F(Tim2Test, EdgesAreIgnoredWhileTheChannelIsDisabled) {
  set(Tim2::kCcmr1, kCc1OnTi1Cc2OnTi1);
  const Ticks t0 = startCounting();
  risingEdgeAt(t0 + 10 * kCount);
  fallingEdgeAt(t0 + 20 * kCount);
  EXPECT_EQ(reg(Tim2::kSr) & (CC1IF | CC2IF), 0u);
  // A level already high when the channel starts is no edge.
  risingEdgeAt(t0 + 30 * kCount);
  set(Tim2::kCcer, CC1E);
  bench.runFor(kCount);
  EXPECT_EQ(reg(Tim2::kSr) & CC1IF, 0u);
}

TEST_F(Tim2Test, CaptureRegistersAndSelectionAreProtectedInInputMode) {
  set(Tim2::kCcmr1, kCc1OnTi1Cc2OnTi1);
  set(Tim2::kCcer, CC1E);
  set(Tim2::kCcr1, 1234);
  EXPECT_EQ(reg(Tim2::kCcr1), 0u) << "CCR1 is read-only in input mode";
  set(Tim2::kCcmr1, 0x0200);  // tries CC1S = 00 while CC1E is set
  EXPECT_EQ(reg(Tim2::kCcmr1) & 0x3u, 1u) << "CC1S is writable only while CC1E is 0";
}

TEST_F(Tim2Test, CaptureGenerationLatchesTheCounter) {
  set(Tim2::kCcmr1, 0x01);
  const Ticks t0 = startCounting();
  bench.runUntil(t0 + 42 * kCount);
  set(Tim2::kEgr, CC1G);
  // CCER is not written in this test, so the capture requested by CC1G works without CC1E.
  EXPECT_EQ(reg(Tim2::kSr) & CC1IF, CC1IF);
  EXPECT_EQ(reg(Tim2::kCcr1), 42u);
}

TEST_F(Tim2Test, UnmodelledModesAreRecorded) {
  set(Tim2::kCr1, 1u << 4);  // DIR: down-counting
  set(Tim2::kSmcr, 0x4);     // reset mode
  EXPECT_TRUE(bench.violated("down or centre-aligned"));
  EXPECT_TRUE(bench.violated("slave mode"));
  // The value is dropped, because the point is the entry that an access to this offset leaves in
  // the violation list.
  tim.read(0x50, 4);
  EXPECT_TRUE(bench.violated("offset 0x050"));
}

}  // namespace
}  // namespace varnock::sim
