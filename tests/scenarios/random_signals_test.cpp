// Random edge trains on PA0, checked against what must hold for any input: the serial output is a
// whole number of well-formed lines, each carrying the first rising edge's count; the LED is high
// exactly from the first line on; nothing starts once the second rising edge has been handled.
//
// rapidcheck draws the trains (and shrinks a failing one); a failure prints the seed to replay it
// with RC_PARAMS="reproduce=...". RC_PARAMS also sets the number of cases (max_success).
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <sstream>

#include "property_check.h"
#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

// Enough trains to meet the interesting shapes (none, one, several rising edges; starting high or
// low), few enough to keep the suite quick.
constexpr int kCases = 30;

// Edges are at least this far apart: more than the capture interrupt needs, so every edge is
// handled on its own and the loop always sees the first rising edge alone before the next.
constexpr int kShortestIntervalUs = 20;
constexpr int kLongestIntervalUs = 4000;
constexpr std::size_t kMostEdges = 10;

template <typename Property>
void checkProperty(Property&& property) {
  test_support::checkProperty(kCases, std::forward<Property>(property));
}


TEST(RandomSignals, OutputIsWholeLinesOfTheFirstRisingEdgeUntilTheSecond) {
  checkProperty([] {
    const bool startsHigh = *rc::gen::arbitrary<bool>();
    const auto edgeCount = *rc::gen::inRange<std::size_t>(0, kMostEdges + 1);
    const auto intervalsUs =
        *rc::gen::container<std::vector<int>>(edgeCount, rc::gen::inRange(kShortestIntervalUs, kLongestIntervalUs + 1));
    // Sub-microsecond placement, so edges fall anywhere inside a count.
    const auto jitterTicks = *rc::gen::inRange<Ticks>(0, microseconds(1));

    VarnockBoard b;
    if (startsHigh) b.chip().pa0().levelAt(0, Level::High);
    b.bootToLoop();

    std::vector<Ticks> rising;
    Ticks t = b.now() + jitterTicks;
    bool high = startsHigh;
    for (const int us : intervalsUs) {
      t += microseconds(static_cast<std::uint64_t>(us));
      high = !high;
      b.chip().pa0().levelAt(t, high ? Level::High : Level::Low);
      if (high) rising.push_back(t);
    }
    b.runFor(t - b.now() + milliseconds(5));
    b.runUntilLineComplete();
    const Ticks end = b.now();

    auto& decoder = b.chip().pa9Decoder();
    RC_ASSERT(decoder.framingErrors() == 0u);
    RC_ASSERT(decoder.partialLine().empty());
    const auto& lines = b.lines();
    const auto ledRises = b.ledHistory().risingEdges();
    RC_ASSERT(b.word("count") == rising.size());

    if (rising.empty()) {
      RC_ASSERT(lines.empty());
      RC_ASSERT(ledRises.empty());
      return;
    }

    // Every line carries the first rising edge's count.
    RC_ASSERT(!lines.empty());
    const std::string first = lines.front().text;
    RC_ASSERT(first.rfind("Result: ", 0) == 0u);
    const auto value = static_cast<std::uint32_t>(std::stoul(first.substr(8)));
    RC_ASSERT(printable(first) == printable(reportLine(value)));
    RC_ASSERT(countDistance(value, b.countAt(rising.front())) <= 1u);
    for (const auto& line : lines) RC_ASSERT(printable(line.text) == printable(first));

    // The LED goes high once, when reporting starts, before the first line's start bit.
    RC_ASSERT(ledRises.size() == 1u);
    RC_ASSERT(ledRises.front() > rising.front());
    RC_ASSERT(ledRises.front() <= lines.front().start);
    RC_ASSERT(lines.front().start - rising.front() < kReportLatencyBound);
    RC_ASSERT(b.led() == Level::High);

    // Back to back while reporting.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) RC_ASSERT(lines[i + 1].start - lines[i].end < kLoopPassBound);

    if (rising.size() == 1) {
      // Still reporting at the end of the run.
      RC_ASSERT(lines.back().end + kLongestLineTime + kLoopPassBound > end);
    } else {
      // Once the second rising edge is handled, only a pass that had already read the record
      // (and is formatting its line) may still start a line, right away.
      std::size_t startedAfter = 0;
      for (const auto& line : lines) {
        if (line.start < rising[1]) continue;
        ++startedAfter;
        RC_ASSERT(line.start < rising[1] + kReportLatencyBound);
      }
      RC_ASSERT(startedAfter <= 1u);
    }
  });
}

}  // namespace
}  // namespace varnock::scenarios
