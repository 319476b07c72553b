#include "cli/arguments.h"

#include <gtest/gtest.h>

namespace varnock::sim::cli {
namespace {

TEST(ParseTimeTest, ConvertsDecimalTimesExactlyIntoTicks) {
  const struct {
    const char* text;
    Ticks ticks;
  } cases[] = {
      {"2s", seconds(2)},
      {"500ms", milliseconds(500)},
      {"150us", microseconds(150)},
      {"12.5ms", milliseconds(12) + microseconds(500)},
      {"0.000001s", microseconds(1)},
      {"1.000000001s", seconds(1) + 5766},  // 1 ns is 5765.76 ticks: rounded to the nearest
      {"3 ms", milliseconds(3)},
      {"0s", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.text), c.ticks) << c.text;
}

TEST(ParseTimeTest, RefusesWhatIsNotATime) {
  for (const char* text : {"", "5", "ms", "5xs", "-5ms", "1.2.3ms", "5 m s", "99999999999999999999999999999s"})
    EXPECT_THROW(parseTime(text), ArgumentError) << text;
}

TEST(ParsePa0EventsTest, ReadsEdgesAndSquareWaves) {
  const auto events = parsePa0Events("rise@10ms, fall@12.5ms,square:50Hz,square:1kHz:25%");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, Pa0Event::Kind::Rise);
  EXPECT_EQ(events[0].at, milliseconds(10));
  EXPECT_EQ(events[1].kind, Pa0Event::Kind::Fall);
  EXPECT_EQ(events[1].at, milliseconds(12) + microseconds(500));
  EXPECT_EQ(events[2].period, milliseconds(20));
  EXPECT_EQ(events[2].high, milliseconds(10));
  EXPECT_EQ(events[3].period, milliseconds(1));
  EXPECT_EQ(events[3].high, microseconds(250));
}

TEST(ParsePa0EventsTest, NamesTheItemThatIsWrong) {
  try {
    parsePa0Events("rise@1ms,rise@2ms,up@3ms");
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "malformed event 'up@3ms' (item 3): expected rise@TIME, fall@TIME or square:FREQ[:DUTY%]");
  }
  for (const char* text : {"", "rise@", "square:", "square:0Hz", "square:50Hz:0%", "square:50Hz:50", "rise@1ms,"})
    EXPECT_THROW(parsePa0Events(text), ArgumentError) << text;
}

TEST(ParseRxTest, SplitsAtTheLastAtSignAndDecodesEscapes) {
  const RxBytes rx = parseRx("a@b\\r\\n\\x41@1.5ms");
  EXPECT_EQ(rx.bytes, "a@b\r\nA");
  EXPECT_EQ(rx.at, milliseconds(1) + microseconds(500));
  EXPECT_THROW(parseRx("no time"), ArgumentError);
  EXPECT_THROW(parseRx("bad\\q@1ms"), ArgumentError);
  EXPECT_THROW(parseRx("short\\x4@1ms"), ArgumentError);
}

TEST(FormatTimeTest, ShowsMillisecondsToTheMicrosecond) {
  EXPECT_EQ(formatTime(milliseconds(50) + microseconds(12)), "50.012 ms");
  EXPECT_EQ(formatTime(0), "0.000 ms");
  EXPECT_EQ(formatTime(seconds(2)), "2000.000 ms");
}

}  // namespace
}  // namespace varnock::sim::cli
