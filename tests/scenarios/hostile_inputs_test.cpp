// Inputs the firmware does not ask for: bytes flooding the receive pin, and an edge storm on the
// capture pin faster than its interrupt can be served.
#include <gtest/gtest.h>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

constexpr std::uint64_t kCount = 4321;  // "Result: 4321\r\n", 14 characters

struct Flood {
  const char* name;
  std::uint32_t baud;
  bool framingErrors;  // a sender more than a few percent off the receiver's rate
};
void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

class ReceiveFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(ReceiveFlood, LeavesTheReportLinesAndTheirTimingUntouched) {
  VarnockBoard b;
  b.bootToLoop();
  b.pulseAt(b.middleOfCount(kCount));
  b.runUntilLines(2, b.middleOfCount(kCount) - b.now() + milliseconds(5));
  const Ticks linePeriod = b.lines()[1].start - b.lines()[0].start;

  // 300 bytes back to back: 26 ms at 115200 baud, longer at the slower rate.
  std::vector<std::uint8_t> noise(300);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  sim::SerialFormat format;
  format.baud = GetParam().baud;
  b.chip().pa10().setFormat(format);
  b.chip().pa10().send(b.now(), noise);
  constexpr std::size_t kLinesDuringFlood = 18;
  b.runUntilLines(2 + kLinesDuringFlood, milliseconds(30));
  ASSERT_GT(b.chip().pa10().busyUntil(), b.lines().back().end) << "the flood outlasts the lines checked";

  for (std::size_t i = 0; i < b.lines().size(); ++i) b.expectLine(i, kCount);
  EXPECT_EQ(b.chip().pa9Decoder().framingErrors(), 0u);
  for (std::size_t i = 1; i + 1 < b.lines().size(); ++i) {
    const Ticks period = b.lines()[i + 1].start - b.lines()[i].start;
    // Only the tick's interrupt, once a millisecond, moves a line by a few cycles.
    EXPECT_LT(period > linePeriod ? period - linePeriod : linePeriod - period, microseconds(2)) << "line " << i;
  }
  // Taken in by the hardware, never read: the first byte waits in RXNE, the rest overrun.
  const std::uint32_t sr = b.peek(reg::kUsart1Sr);
  EXPECT_TRUE(sr & reg::kUsartRxne);
  EXPECT_TRUE(sr & reg::kUsartOre);
  if (GetParam().framingErrors) {
    EXPECT_TRUE(sr & reg::kUsartFe);
  }
  EXPECT_EQ(b.board().exceptionsTaken(sim::exception::irq(kUsart1Irq)), 0u) << "no receive interrupt";
}

INSTANTIATE_TEST_SUITE_P(Rates, ReceiveFlood,
                         ::testing::Values(Flood{"AtTheLineRate", 115200, false}, Flood{"AtAWrongRate", 9600, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EdgeStorm, FasterThanTheCaptureInterruptCausesNoFaultAndEverythingResumesAfterIt) {
  VarnockBoard b;
  b.bootToLoop();
  // 2 MHz: a rising edge every 500 ns and a falling edge between, for 20 ms; an edge every 36
  // cycles, fewer than one capture interrupt takes from entry to return.
  constexpr double kStormHz = 2'000'000;
  constexpr std::uint64_t kRisingEdges = 40'000;  // 20 ms x 2 MHz
  const Ticks stormStart = b.now() + milliseconds(1);
  const Ticks stormEnd = stormStart + milliseconds(20);
  b.chip().pa0().add(sim::SquareWave::fromFrequency(kStormHz, 0.5, 0, stormStart, stormEnd));
  b.runFor(stormEnd - b.now() + milliseconds(1));

  EXPECT_EQ(b.board().exceptionsTaken(sim::exception::kHardFault), 0u);
  EXPECT_FALSE(b.board().lockedUp());
  EXPECT_TRUE(b.board().violations().empty());
  EXPECT_GE(b.board().stackLowWater(), kHeapLimit) << "the stack stayed inside its 1 KB reserve";
  EXPECT_LT(b.word("count"), kRisingEdges) << "the storm outran the interrupt (edges merged)";
  EXPECT_GE(b.word("count"), 2u);

  // The tick runs at its rate again.
  const std::uint32_t tick = b.word("uwTick");
  b.runFor(milliseconds(10) + kTickPeriod / 2);
  EXPECT_EQ(b.word("uwTick") - tick, 10u);
  EXPECT_EQ(b.board().where().activeException, 0u);
  EXPECT_EQ(b.board().where().function, "main");

  // The loop runs again: with the gate opened by hand, it reports at once.
  b.runUntilLineComplete();
  const std::size_t lines = b.lines().size();
  b.setWord("count", 1);
  b.runUntilLines(lines + 1, milliseconds(3));
  b.expectLine(lines, b.word("period"));
}

}  // namespace
}  // namespace varnock::scenarios
