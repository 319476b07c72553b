/*
 * Checks the waveform dump by reading it back with a small strict parser instead of comparing
 * text. parseVcd walks the tokens once, first as header definitions and then as timestamps and
 * value changes, and throws on the first rule broken. The tests drive port pins at known times,
 * complete the dump by destroying the writer or calling finish, and compare the parsed changes.
 * The dump has to be complete before it is parsed, since the end time is checked too.
 */
#include "models/vcd_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "model_fixture.h"

namespace varnock::sim {
namespace {

using testing::ModelBench;

// A reader of the subset of VCD the board writes, strict where viewers are: every $-section ends
// with $end, $var declares `wire 1 <id> <name>`, timestamps increase, value changes name a
// declared id.
struct ParsedVcd {
  std::string timescale;
  std::map<std::string, std::string> names;  // id -> signal name
  std::vector<std::tuple<std::uint64_t, std::string, char>> changes;  // time, name, value
  std::uint64_t lastTime = 0;
};

// Changes come back under signal names, so tests do not depend on the ids the writer picks. A
// malformed dump ends in an exception, not in a partial result.
ParsedVcd parseVcd(const std::string& text) {
  ParsedVcd vcd;
  std::istringstream in(text);
  std::string token;
  bool definitions = true;
  std::uint64_t time = 0;
  // Separate from time because 0 is a valid first timestamp: it tells "none yet" from "at 0".
  bool haveTime = false;
  auto section = [&](std::vector<std::string>& words) {
    std::string w;
    while (in >> w && w != "$end") words.push_back(w);
    // If the text runs out first, w holds something other than $end and the section is rejected.
    if (w != "$end") throw std::runtime_error("unterminated section");
  };
  while (in >> token) {
    std::vector<std::string> words;
    if (token == "$timescale") {
      section(words);
      for (auto& w : words) vcd.timescale += w;
    } else if (token == "$var") {
      section(words);
      // The four words are type, width, id and name. A bit range after the name would make a fifth
      // and be refused.
      if (words.size() != 4 || words[0] != "wire" || words[1] != "1") throw std::runtime_error("bad $var");
      vcd.names[words[2]] = words[3];
    } else if (token == "$enddefinitions") {
      section(words);
      // From here on, a token that is no known keyword is taken as a timestamp or a value change.
      definitions = false;
    } else if (token == "$version" || token == "$scope" || token == "$upscope" || token == "$date") {
      section(words);
    } else if (token == "$dumpvars" || token == "$end") {
      // the initial values follow as ordinary changes
    } else if (definitions) {
      throw std::runtime_error("unexpected " + token + " in the header");
    } else if (token[0] == '#') {
      const std::uint64_t t = std::stoull(token.substr(1));
      // An equal time is refused as well, so changes at one instant must share a single timestamp.
      if (haveTime && t <= time) throw std::runtime_error("time does not increase");
      time = t;
      haveTime = true;
      vcd.lastTime = t;
    } else {
      if (!haveTime) throw std::runtime_error("change before any time");
      // The first character is the value and the rest is the id: "1!" sets the signal with id "!"
      // to 1.
      const char value = token[0];
      if (value != '0' && value != '1' && value != 'z') throw std::runtime_error("bad value " + token);
      auto it = vcd.names.find(token.substr(1));
      if (it == vcd.names.end()) throw std::runtime_error("undeclared id " + token);
      vcd.changes.emplace_back(time, it->second, value);
    }
  }
  return vcd;
}

TEST(VcdWriter, WritesAHeaderInitialValuesAndChangesViewersRead) {
  ModelBench bench;
  GpioPort port{"GPIOA", bench.scheduler, bench.violations};
  // Each hex digit configures one pin, with pin 0 on the right. The 2 is at pin 5, and the 4s
  // leave the other pins floating inputs.
  port.write(GpioPort::kCrl, 0x4424'4444, 4);  // PA5 a push-pull output, low
  std::ostringstream out;
  {
    // The writer lives in an inner scope so that its destructor completes the text before out is
    // read.
    VcdWriter vcd(bench.scheduler, out, {{"PA0", &port, 0}, {"PA5", &port, 5}, {"PA9", &port, 9}});
    bench.runUntil(microseconds(2));
    port.drive(0, Level::High);
    port.write(GpioPort::kBsrr, 1u << 5, 4);  // same nanosecond: one timestamp
    // One tick past 3 us is a tiny part of a nanosecond, and the time is cut down to 3000.
    bench.runUntil(microseconds(3) + 1);
    port.drive(0, Level::Floating);
    bench.runUntil(microseconds(10));
  }
  ParsedVcd vcd;
  ASSERT_NO_THROW(vcd = parseVcd(out.str())) << out.str();
  EXPECT_EQ(vcd.timescale, "1ns");
  EXPECT_EQ(vcd.names.size(), 3u);
  using Change = std::tuple<std::uint64_t, std::string, char>;
  const std::vector<Change> expected = {{0, "PA0", 'z'},    {0, "PA5", '0'},    {0, "PA9", 'z'},
                                        {2000, "PA0", '1'}, {2000, "PA5", '1'}, {3000, "PA0", 'z'}};
  EXPECT_EQ(vcd.changes, expected);
  EXPECT_EQ(vcd.lastTime, 10'000u) << "the trace runs to the end of the dump";
}

TEST(VcdWriter, PicosecondTimescaleKeepsBitEdgesApart) {
  ModelBench bench;
  GpioPort port{"GPIOA", bench.scheduler, bench.violations};
  std::ostringstream out;
  VcdWriter vcd(bench.scheduler, out, {{"PA0", &port, 0}}, VcdWriter::Timescale::Picoseconds);
  bench.runUntil(periodOf(115200));
  port.drive(0, Level::Low);
  // The writer is still alive when out is read, so the dump has to be completed by hand.
  vcd.finish();
  const ParsedVcd parsed = parseVcd(out.str());
  EXPECT_EQ(parsed.timescale, "1ps");
  // One bit is 8680555.55... ps, cut to whole picoseconds. The nanosecond scale would keep just
  // 8680.
  EXPECT_EQ(std::get<0>(parsed.changes.back()), 8'680'555u);  // 8.680555 us
}

}  // namespace
}  // namespace varnock::sim
