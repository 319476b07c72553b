#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixture.h"
#include "models/serial_source.h"
#include "models/uart_decoder.h"

namespace varnock::sim {
namespace {

using testing::ModelBench;

constexpr Ticks kBit = periodOf(115200);  // 8.68 us
constexpr Ticks kFrame = 10 * kBit;        // 8N1

// An external sender and a receiving decoder on the same pin.
class SerialProbeTest : public ::testing::Test {
 protected:
  ModelBench bench;
  GpioPort port{"GPIOA", bench.scheduler, bench.violations};
  SerialSource source{bench.scheduler, port, 10};
  UartDecoder decoder{bench.scheduler, port, 10};
};

TEST_F(SerialProbeTest, DecodesBytesAndLinesWithTheirTimes) {
  const Ticks t0 = microseconds(100);
  source.send(t0, "ok\r\nno");
  bench.runUntil(t0 + 6 * kFrame);
  EXPECT_EQ(decoder.text(), "ok\r\nno");
  ASSERT_EQ(decoder.bytes().size(), 6u);
  EXPECT_EQ(decoder.bytes()[1].start, t0 + kFrame) << "back to back";
  EXPECT_EQ(decoder.bytes()[1].end, t0 + 2 * kFrame);
  ASSERT_EQ(decoder.lines().size(), 1u);
  EXPECT_EQ(decoder.lines()[0].text, "ok\r\n");
  EXPECT_EQ(decoder.lines()[0].start, t0);
  EXPECT_EQ(decoder.lines()[0].end, t0 + 4 * kFrame);  // 4 chars x 10 bits x 8.68 us
  EXPECT_EQ(decoder.partialLine(), "no");
  EXPECT_EQ(decoder.framingErrors(), 0u);
}

TEST_F(SerialProbeTest, WithoutHistoryLinesReachOnlyTheListenerAndAreCounted) {
  decoder.keepHistory(false);
  std::vector<std::string> heard;
  decoder.onLine([&](const DecodedLine& line) { heard.push_back(line.text); });
  source.send(0, "a\nb\nc");
  bench.runUntil(6 * kFrame);
  EXPECT_EQ(heard, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_TRUE(decoder.lines().empty());
  EXPECT_TRUE(decoder.bytes().empty());
  EXPECT_EQ(decoder.lineCount(), 2u);
  EXPECT_EQ(decoder.byteCount(), 5u);
  EXPECT_EQ(decoder.partialLine(), "c");
}

TEST_F(SerialProbeTest, SourceHandsEachFrameOverWhenItsStopBitEnds) {
  std::vector<std::pair<Ticks, std::uint16_t>> frames;
  source.onFrame([&](std::uint16_t data, Ticks bitTime) {
    EXPECT_EQ(bitTime, kBit);
    frames.emplace_back(bench.now(), data);
  });
  source.send(0, "AB");
  source.send(kFrame / 2, "C");  // while 'A' is on the wire: queued behind 'B'
  bench.runUntil(milliseconds(1));
  const std::vector<std::pair<Ticks, std::uint16_t>> expected = {{kFrame, 'A'}, {2 * kFrame, 'B'}, {3 * kFrame, 'C'}};
  EXPECT_EQ(frames, expected);
  EXPECT_TRUE(source.idle());
  EXPECT_EQ(port.level(10), Level::High) << "idles high";
}

TEST_F(SerialProbeTest, LowStopBitIsAFramingError) {
  port.drive(10, Level::High);
  bench.runUntil(microseconds(10));
  port.drive(10, Level::Low);  // a break: low for longer than a frame
  bench.runFor(2 * kFrame);
  port.drive(10, Level::High);
  bench.runFor(kFrame);
  ASSERT_EQ(decoder.bytes().size(), 1u);
  EXPECT_EQ(decoder.bytes()[0].value, 0u);
  EXPECT_TRUE(decoder.bytes()[0].framingError);
  EXPECT_EQ(decoder.framingErrors(), 1u);
}

TEST_F(SerialProbeTest, GlitchShorterThanHalfABitIsNoStartBit) {
  port.drive(10, Level::High);
  port.drive(10, Level::Low);
  bench.runFor(kBit / 4);
  port.drive(10, Level::High);
  bench.runFor(2 * kFrame);
  EXPECT_TRUE(decoder.bytes().empty());
}

TEST_F(SerialProbeTest, OtherFormatsRoundTrip) {
  const SerialFormat formats[] = {
      {9600, 8, Parity::None, 1}, {115200, 8, Parity::Even, 1}, {57600, 7, Parity::Odd, 2}};
  for (const auto& f : formats) {
    ModelBench b;
    GpioPort p{"GPIOA", b.scheduler, b.violations};
    SerialSource s{b.scheduler, p, 10, f};
    UartDecoder d{b.scheduler, p, 10, f};
    s.send(0, "Az\n");
    b.runUntil(4 * f.frameTime());
    EXPECT_EQ(d.text(), "Az\n") << f.baud;
    for (const auto& byte : d.bytes()) EXPECT_FALSE(byte.parityError || byte.framingError) << f.baud;
  }
}

TEST_F(SerialProbeTest, WrongBaudShowsAsErrors) {
  decoder.setFormat({9600, 8, Parity::None, 1});
  source.send(0, "UUUU");
  bench.runUntil(milliseconds(5));
  EXPECT_NE(decoder.text(), "UUUU");
}

}  // namespace
}  // namespace varnock::sim
