#include "models/level_file.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varnock::sim {
namespace {

TEST(ParseTime, ReadsDecimalNumbersWithUnits) {
  const std::pair<const char*, Ticks> table[] = {
      {"2", seconds(2)},
      {"0.5s", milliseconds(500)},
      {"1.5ms", microseconds(1500)},
      {"250us", microseconds(250)},
      {"3 ms", milliseconds(3)},
      {"1000ns", microseconds(1)},
      {"1ns", 5766},  // 5765.76 ticks, rounded
      {"0.000001", microseconds(1)},
  };
  for (auto [text, ticks] : table) EXPECT_EQ(parseTime(text), ticks) << text;
}

TEST(ParseTime, RejectsWhatIsNotATime) {
  for (const char* text : {"", "ms", "abc", "1.5 min", "-1ms", "1e3", "1.2.3"})
    EXPECT_THROW(parseTime(text), std::invalid_argument) << text;
}

TEST(ParseLevelFile, ReadsTimeLevelLinesSkippingCommentsAndBlanks) {
  std::istringstream in(
      "# a pulse on PA0\n"
      "\n"
      "0      z\n"
      "1ms    1   # rising\n"
      "1.5 ms low\n"
      "2ms    HIGH\n");
  const std::vector<LevelChange> expected = {{0, Level::Floating},
                                             {milliseconds(1), Level::High},
                                             {microseconds(1500), Level::Low},
                                             {milliseconds(2), Level::High}};
  EXPECT_EQ(parseLevelFile(in, "pulse.txt"), expected);
}

TEST(ParseLevelFile, NamesTheLineAndTheProblem) {
  const std::pair<const char*, const char*> table[] = {
      {"1ms 1\n2ms 7\n", "edges.txt:2: unknown level '7' (use 0, 1 or z)"},
      {"1ms 1\n\n0.5ms 0\n", "edges.txt:3: time goes backwards"},
      {"# only a time\n5ms\n", "edges.txt:2: expected '<time> <level>', got '5ms'"},
      {"1 minute 1\n", "edges.txt:1: unknown time unit 'minute' in '1 minute' (use s, ms, us or ns)"},
  };
  for (auto [text, message] : table) {
    std::istringstream in(text);
    try {
      parseLevelFile(in, "edges.txt");
      ADD_FAILURE() << "no error for: " << text;
    } catch (const LevelFileError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace varnock::sim
