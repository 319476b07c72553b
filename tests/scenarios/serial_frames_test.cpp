// PA9 as a logic analyser sees it: every byte an 8N1 frame at 115200 baud, the characters of a
// line back to back, and the lines of a report one right after the other.
#include <gtest/gtest.h>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

class SerialFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    b.bootToCounterStart();
    b.risingEdgeAt(b.middleOfCount(kValue));
    b.runUntilLines(kLines, milliseconds(20));
  }

  // 0x31 0x32 0x33 0x34 between the fixed text: a varied bit pattern.
  static constexpr std::uint32_t kValue = 1234;
  static constexpr std::size_t kLines = 4;
  VarnockBoard b;
};

TEST_F(SerialFrames, EveryByteIsALowStartBitEightDataBitsLeastSignificantFirstAndAHighStopBit) {
  const auto frames = b.framesOnWire(b.lines().front().start, b.lines().back().end);
  const std::string line = reportLine(kValue);
  ASSERT_EQ(frames.size(), kLines * line.size());
  std::string text;
  for (const WireFrame& f : frames) {
    EXPECT_TRUE(f.startBitLow) << "frame at " << sim::toMicroseconds(f.start) << " us";
    EXPECT_TRUE(f.stopBitHigh) << "frame at " << sim::toMicroseconds(f.start) << " us";
    // Every level change on a multiple of 8.68 us from the start bit: the bit time of 115200 baud.
    EXPECT_TRUE(f.alignedEdges) << "frame at " << sim::toMicroseconds(f.start) << " us";
    text += static_cast<char>(f.value);
  }
  std::string expected;
  for (std::size_t i = 0; i < kLines; ++i) expected += line;
  EXPECT_EQ(printable(text), printable(expected));
  EXPECT_EQ(printable(b.serialText().substr(0, expected.size())), printable(expected))
      << "the board's decoder reads the same";
  EXPECT_EQ(b.chip().pa9Decoder().framingErrors(), 0u);
}

TEST_F(SerialFrames, CharactersOfALineFollowEachOtherWithoutAGap) {
  const auto frames = b.framesOnWire(b.lines().front().start, b.lines().back().end);
  const std::size_t perLine = reportLine(kValue).size();
  ASSERT_EQ(frames.size(), kLines * perLine);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    if ((i + 1) % perLine == 0) continue;  // the next frame begins another line
    EXPECT_EQ(frames[i + 1].start - frames[i].start, kCharTime) << "frame " << i;
  }
  // 14 chars x 10 bits x 8.68 us.
  for (const auto& l : b.lines()) EXPECT_EQ(l.end - l.start, perLine * kCharTime);
}

TEST_F(SerialFrames, LinesFollowEachOtherBackToBack) {
  const auto& lines = b.lines();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_GT(lines[i + 1].start, lines[i].end) << "line " << i;
    EXPECT_LT(lines[i + 1].start - lines[i].end, kLoopPassBound) << "gap after line " << i;
  }
  // Between lines the line idles high.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(b.txHistory().levelAt(lines[i].end + (lines[i + 1].start - lines[i].end) / 2), Level::High);
}

TEST(SerialLine, IdlesHighOnceTheTransmitterIsEnabledAndFloatsBefore) {
  VarnockBoard b;
  b.runToFunction("MX_USART1_UART_Init");
  EXPECT_EQ(b.txHistory().samples().size(), 1u) << "nothing drives PA9 before its set-up";
  EXPECT_EQ(b.txHistory().levelAt(b.now()), Level::Floating);
  b.bootToLoop();
  b.expectIdleFor(milliseconds(5));
  EXPECT_EQ(b.txHistory().levelAt(b.now()), Level::High);
  EXPECT_TRUE(b.txHistory().fallingEdges().empty()) << "no frame before the first report";
}

}  // namespace
}  // namespace varnock::scenarios
