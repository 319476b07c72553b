// Edges on PA0 in, report lines on PA9 and the LED on PA5 out: what is reported, from when, and
// until when.
#include <gtest/gtest.h>

#include <algorithm>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

// ---- no edge

struct QuietInput {
  const char* name;
  std::optional<Level> heldAt;  // from power-up; nullopt: nothing drives PA0
};
void PrintTo(const QuietInput& q, std::ostream* os) { *os << q.name; }

class ConstantInput : public ::testing::TestWithParam<QuietInput> {};

TEST_P(ConstantInput, SendsNothingAndKeepsTheLedOffAcrossCounterWraps) {
  VarnockBoard b;
  if (GetParam().heldAt) b.chip().pa0().levelAt(0, *GetParam().heldAt);
  b.bootToLoop();
  // Longer than a wrap of the counter (327.68 ms), which raises no interrupt.
  b.expectIdleFor(kWrapTime + milliseconds(50));
  EXPECT_EQ(b.led(), Level::Low);
  EXPECT_EQ(b.word("count"), 0u);
  EXPECT_EQ(b.peek(reg::kTim2Ccr1), 0u);
  EXPECT_EQ(b.peek(reg::kTim2Ccr2), 0u);
  EXPECT_EQ(b.board().exceptionsTaken(sim::exception::irq(kTim2Irq)), 0u);
  // The loop keeps polling.
  EXPECT_EQ(b.board().where().activeException, 0u);
  EXPECT_EQ(b.board().where().function, "main");
}

INSTANTIATE_TEST_SUITE_P(Levels, ConstantInput,
                         ::testing::Values(QuietInput{"Undriven", std::nullopt}, QuietInput{"HeldLow", Level::Low},
                                           QuietInput{"HeldHigh", Level::High}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- one rising edge

TEST(Reporting, ReportsTheFirstRisingEdgeOverAndOverWithTheLedOn) {
  VarnockBoard b;
  b.bootToLoop();
  // Not on a count boundary, nor in a count's middle: 12.003 ms and 0.06 us after the start. The
  // value is the count at the edge, to within one (the start is known to within a few cycles).
  const Ticks edge = b.captureStartTime() + milliseconds(12) + microseconds(3) + 345'678;
  b.risingEdgeAt(edge);
  b.runUntilLines(5, milliseconds(20));

  const std::uint32_t value = b.word("period");
  EXPECT_LE(countDistance(value, b.countAt(edge)), 1u) << "period " << value;
  for (std::size_t i = 0; i < b.lines().size(); ++i) b.expectLine(i, value);
  EXPECT_EQ(b.word("count"), 1u);
  EXPECT_EQ(b.peek(reg::kTim2Ccr1), value);

  // The LED goes high when reporting starts: after the edge, by the first line's start bit.
  const auto ledRises = b.ledHistory().risingEdges();
  ASSERT_EQ(ledRises.size(), 1u);
  EXPECT_GT(ledRises[0], edge);
  EXPECT_LE(ledRises[0], b.lines()[0].start);
  EXPECT_LT(b.lines()[0].start - edge, kReportLatencyBound);
  EXPECT_EQ(b.led(), Level::High);
}

// The line for the count latched at an edge placed in the middle of that count, so its value is
// exact: the decimal digits with no padding, CR LF, and nothing else on the wire.
struct CountCase {
  std::uint64_t countsAfterStart;
  const char* line;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.countsAfterStart; }

class LineForCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(LineForCount, CarriesTheLatchedCountInDecimal) {
  const CountCase& c = GetParam();
  const std::string expected = c.line;
  VarnockBoard b;
  b.bootToCounterStart();
  b.risingEdgeAt(b.middleOfCount(c.countsAfterStart));
  b.runUntilLines(2, b.middleOfCount(c.countsAfterStart) - b.now() + milliseconds(5));

  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(printable(b.lines()[i].text), printable(expected)) << "line " << i;
    // Each character 10 bit times, back to back: chars x 10 bits x 8.68 us.
    EXPECT_EQ(b.lines()[i].end - b.lines()[i].start, expected.size() * kCharTime) << "line " << i;
  }
  // The buffer holds the line and its terminating zero, which is not sent.
  EXPECT_EQ(b.word("len"), expected.size());
  const auto buffer = b.bytes(b.address("buffer"), static_cast<std::uint32_t>(expected.size() + 1));
  EXPECT_EQ(printable(std::string(buffer.begin(), buffer.end() - 1)), printable(expected));
  EXPECT_EQ(buffer.back(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LineForCount,
    ::testing::Values(CountCase{0, "Result: 0\r\n"},            // 11 bytes, right after the start
                      CountCase{9, "Result: 9\r\n"},            // the last one-digit value
                      CountCase{10, "Result: 10\r\n"},          // the first two-digit value
                      CountCase{1234, "Result: 1234\r\n"},      // 52 65 73 75 6C 74 3A 20 31 32 33 34 0D 0A
                      CountCase{65535, "Result: 65535\r\n"},    // 15 bytes, the last count before the wrap
                      CountCase{65536, "Result: 0\r\n"},        // the wrap
                      CountCase{65537, "Result: 1\r\n"}),
    [](const auto& info) { return "Count" + std::to_string(info.param.countsAfterStart); });

// ---- the second rising edge

struct SecondEdgeCase {
  const char* name;
  Ticks intoLine;  // when the second edge comes, measured from the start bit of the line in transit
};
void PrintTo(const SecondEdgeCase& c, std::ostream* os) { *os << c.name; }

class SecondRisingEdge : public ::testing::TestWithParam<SecondEdgeCase> {};

// "Result: 100\r\n": 13 characters.
constexpr std::uint64_t kFirstCount = 100;
constexpr Ticks kFirstLineTime = 13 * kCharTime;

TEST_P(SecondRisingEdge, EndsReportingOnceTheLineInTransitIsComplete) {
  VarnockBoard b;
  b.bootToLoop();
  b.pulseAt(b.middleOfCount(kFirstCount));
  b.runUntilLines(2, milliseconds(10));
  // The third line's start bit.
  const Ticks secondEnd = b.lines()[1].end;
  const RunResult r = b.board().runUntil(
      [&] {
        const auto falls = b.txHistory().fallingEdges();
        return !falls.empty() && falls.back() >= secondEnd;
      },
      kLoopPassBound, /*everyBlock=*/true);
  ASSERT_EQ(r.reason, StopReason::Condition) << b.where();
  const Ticks lineStart = b.txHistory().fallingEdges().back();

  const Ticks edge = lineStart + GetParam().intoLine;
  b.risingEdgeAt(edge);
  b.runFor(edge - b.now() + kFirstLineTime);

  ASSERT_EQ(b.lines().size(), 3u) << "the line in transit is completed, no other starts";
  for (std::size_t i = 0; i < 3; ++i) b.expectLine(i, kFirstCount);
  EXPECT_EQ(b.lines()[2].start, lineStart);
  b.expectIdleFor(milliseconds(20));
  EXPECT_EQ(b.word("count"), 2u);
  EXPECT_EQ(b.word("period"), b.countAt(edge)) << "the record holds the second capture";
  EXPECT_EQ(b.led(), Level::High);
}

INSTANTIATE_TEST_SUITE_P(
    PlacesInTheLine, SecondRisingEdge,
    ::testing::Values(SecondEdgeCase{"DuringItsFirstStartBit", kBitTime / 2},
                      SecondEdgeCase{"HalfwayThrough", kFirstLineTime / 2},
                      SecondEdgeCase{"DuringItsLastStopBit", kFirstLineTime - kBitTime / 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reporting, TwoRisingEdgesHandledBeforeTheLoopSeesOneSendNothing) {
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(200));
  b.runToFunction("HAL_TIM_IC_CaptureCallback", milliseconds(2));
  b.runToReturn();  // count is 1 now, and the core is still in the TIM2 handler
  ASSERT_EQ(b.word("count"), 1u);
  ASSERT_NE(b.board().where().activeException, 0u);
  // A short low pulse while the first interrupt is still being served: the second rising edge's
  // interrupt follows the first at once, before thread mode runs again.
  const Ticks pulse = b.now();
  b.fallingEdgeAt(pulse);
  b.risingEdgeAt(pulse + 2 * kCycle);

  b.expectIdleFor(milliseconds(20));
  EXPECT_EQ(b.word("count"), 2u);
  EXPECT_EQ(b.led(), Level::Low);
  const auto& log = b.board().exceptionLog();
  const auto chained = std::count_if(log.begin(), log.end(), [&](const sim::ExceptionEvent& e) {
    return e.kind == sim::ExceptionEvent::Kind::Entry && e.exception == sim::exception::irq(kTim2Irq) &&
           e.time >= pulse && e.tailChained;
  });
  EXPECT_GE(chained, 1) << "the second capture's interrupt is taken without returning to the loop";
}

// ---- falling edges, and both kinds at one interrupt

TEST(Reporting, FallingEdgeAloneReachesTheCallbackAsChannelTwoAndChangesNothing) {
  VarnockBoard b;
  b.chip().pa0().levelAt(0, Level::High);
  b.bootToLoop();
  const Ticks edge = b.middleOfCount(500);
  b.fallingEdgeAt(edge);
  const auto calls = b.runRecordingCallbacks(edge - b.now() + milliseconds(1));

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].channel, 2u);
  EXPECT_EQ(b.peek(reg::kTim2Ccr2), 500u);
  EXPECT_EQ(b.peek(reg::kTim2Ccr1), 0u);
  EXPECT_EQ(b.word("count"), 0u);
  EXPECT_EQ(b.word("period"), 0u);
  EXPECT_EQ(b.word("pulseWidth"), 0u);
  EXPECT_EQ(b.board().read8(b.address("htim2") + VarnockBoard::activeChannelOffset()), 0u)
      << "no channel active once the interrupt has returned";
  b.expectIdleFor(milliseconds(20));
  EXPECT_EQ(b.led(), Level::Low);
}

struct EdgePair {
  const char* name;
  Level before;  // PA0 from power-up
};
void PrintTo(const EdgePair& p, std::ostream* os) { *os << p.name; }

class EdgesOneCycleApart : public ::testing::TestWithParam<EdgePair> {};

TEST_P(EdgesOneCycleApart, GiveOneInterruptAndOneCallbackForChannelOne) {
  VarnockBoard b;
  b.chip().pa0().levelAt(0, GetParam().before);
  b.bootToLoop();
  const Ticks first = b.middleOfCount(300);
  const Ticks second = first + kCycle;
  const bool risingFirst = GetParam().before == Level::Low;
  b.chip().pa0().levelAt(first, risingFirst ? Level::High : Level::Low);
  b.chip().pa0().levelAt(second, risingFirst ? Level::Low : Level::High);

  const auto calls = b.runRecordingCallbacks(second - b.now() + milliseconds(1));
  ASSERT_EQ(calls.size(), 1u) << "the channel-1 callback's read of CCR2 clears the channel-2 flag";
  EXPECT_EQ(calls[0].channel, 1u);
  EXPECT_EQ(b.board().exceptionsTaken(sim::exception::irq(kTim2Irq)), 1u);
  EXPECT_EQ(b.word("count"), 1u);
  EXPECT_EQ(b.word("period"), 300u);
  EXPECT_EQ(b.word("pulseWidth"), 300u) << "both edges fall into the same count";
  EXPECT_EQ(b.peek(reg::kTim2Sr) & (reg::kTim2Cc1if | reg::kTim2Cc2if), 0u);
  b.runUntilLines(2, milliseconds(5));
  b.expectLine(1, 300);
}

INSTANTIATE_TEST_SUITE_P(Orders, EdgesOneCycleApart,
                         ::testing::Values(EdgePair{"RisingThenFalling", Level::Low},
                                           EdgePair{"FallingThenRising", Level::High}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- around the capture start

enum class Moment { DuringTheClockSetUp, AtTheChannelOneStartCall, RightAfterTheCounterStarts, AtTheChannelTwoStartCall };

struct StartCase {
  const char* name;
  Moment moment;
  bool reported;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class EdgeAroundTheCaptureStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(EdgeAroundTheCaptureStart, IsCapturedOnlyOnceChannelOneRuns) {
  const StartCase& c = GetParam();
  VarnockBoard b;
  switch (c.moment) {
    case Moment::DuringTheClockSetUp: b.runToFunction("SystemClock_Config"); break;
    case Moment::AtTheChannelOneStartCall: b.runToFunction("HAL_TIM_IC_Start_IT"); break;
    case Moment::RightAfterTheCounterStarts: b.bootToCounterStart(); break;
    case Moment::AtTheChannelTwoStartCall:
      b.bootToCounterStart();
      b.runToFunction("HAL_TIM_IC_Start_IT", milliseconds(1));
      break;
  }
  b.risingEdgeNow();
  b.bootToLoop();

  if (c.reported) {
    EXPECT_EQ(b.word("count"), 1u) << "already 1 when the loop begins";
    b.runUntilLines(2, milliseconds(5));
    EXPECT_LT(b.lines()[0].start - b.loopEntryTime(), kReportLatencyBound) << "the first pass reports";
    b.expectLine(0, 0);
    b.expectLine(1, 0);
  } else {
    b.expectIdleFor(milliseconds(20));
    EXPECT_EQ(b.word("count"), 0u);
    EXPECT_EQ(b.peek(reg::kTim2Ccr1), 0u);
    EXPECT_EQ(b.board().exceptionsTaken(sim::exception::irq(kTim2Irq)), 0u);
    EXPECT_EQ(b.led(), Level::Low);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, EdgeAroundTheCaptureStart,
    ::testing::Values(StartCase{"DuringTheClockSetUp", Moment::DuringTheClockSetUp, false},
                      StartCase{"AtTheChannelOneStartCall", Moment::AtTheChannelOneStartCall, false},
                      StartCase{"RightAfterTheCounterStarts", Moment::RightAfterTheCounterStarts, true},
                      StartCase{"AtTheChannelTwoStartCall", Moment::AtTheChannelTwoStartCall, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the count of handled events wraps

TEST(Reporting, WindowOpensOnceMoreAfterTwoToTheThirtyTwoEvents) {
  VarnockBoard b;
  b.bootToLoop();
  b.setWord("count", 0xFFFF'FFFFu);  // 2^32 - 1 events handled so far

  b.pulseAt(b.middleOfCount(1000));  // the 2^32-th: count wraps to 0
  b.runFor(b.middleOfCount(1000) - b.now() + milliseconds(1));
  EXPECT_EQ(b.word("count"), 0u);
  b.expectIdleFor(milliseconds(10));
  EXPECT_EQ(b.led(), Level::Low);

  b.pulseAt(b.middleOfCount(4000));  // count 1: reporting again, this edge's value
  b.runUntilLines(3, b.middleOfCount(4000) - b.now() + milliseconds(5));
  for (std::size_t i = 0; i < 3; ++i) b.expectLine(i, 4000);
  EXPECT_EQ(b.led(), Level::High);

  b.risingEdgeAt(b.now() + milliseconds(1));  // count 2: silent again
  b.runFor(milliseconds(1) + 2 * kLongestLineTime);
  const std::size_t sent = b.lines().size();
  b.expectIdleFor(milliseconds(10));
  EXPECT_EQ(b.lines().size(), sent);
  EXPECT_EQ(b.word("count"), 2u);
}

}  // namespace
}  // namespace varnock::scenarios
