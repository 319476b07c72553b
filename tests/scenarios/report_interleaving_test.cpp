// A reporting pass tests the gate (count == 1), drives the LED, reads period, and only then formats
// and sends. A second capture handled anywhere in that stretch must never reach a line: the pass
// that read period after the second capture sends nothing, and reporting stops.
//
// The interleaving is forced: the core is stopped at each instruction boundary of the stretch in
// turn, a rising edge is made on PA0 right then (so TIM2's interrupt is taken before the next
// instruction), and the core is let go.
#include <gtest/gtest.h>

#include <cstdio>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

// "Result: 100\r\n"
constexpr std::uint64_t kFirstCount = 100;
// Interrupt entry after the edge: the core takes it before the instruction it stopped at.
constexpr Ticks kEntryBound = 16 * kCycle;

struct Stretch {
  std::uint32_t mainLow, mainHigh;  // main's code
  std::uint32_t afterLedWrite;      // where the LED write returns to in main
};

// Stops the core in a reporting pass, right after the gate test: at the LED write's first
// instruction. Then, for `steps` > 0, goes on to the LED write's return and executes `steps - 1`
// instructions of main. False when those steps leave main (the stretch is over).
bool stopInThePass(VarnockBoard& b, unsigned steps, Stretch& s) {
  b.bootToLoop();
  b.pulseAt(b.middleOfCount(kFirstCount));
  b.runUntilLines(1, milliseconds(10));
  b.runToFunction("HAL_GPIO_WritePin", milliseconds(5));
  const auto main = b.board().symbol("main");
  s = {main->address, main->address + main->size, b.board().reg(Reg::LR) & ~1u};
  if (steps == 0) return true;
  b.runToAddress(s.afterLedWrite, microseconds(50));
  for (unsigned i = 1; i < steps; ++i) {
    const std::uint32_t pc = b.board().reg(Reg::PC) & ~1u;
    b.board().step();
    if (b.board().where().activeException != 0) {
      // An interrupt fell due: let it finish, then execute the instruction it stood before.
      b.runToAddress(pc, milliseconds(1));
      b.board().step();
    }
    const std::uint32_t next = b.board().reg(Reg::PC) & ~1u;
    if (next < s.mainLow || next >= s.mainHigh) return false;
  }
  return true;
}

TEST(ReportInterleaving, ReportNeverCarriesASecondCaptureHandledAfterTheGateTest) {
  // Boundary 0: after the gate, before the LED write. Boundary 1: before the read of period.
  // Then each instruction boundary of main up to the call that formats the line.
  constexpr unsigned kMostSteps = 40;  // far more than the stretch holds; the loop ends at its end
  unsigned covered = 0;
  for (unsigned steps = 0; steps < kMostSteps; ++steps) {
    VarnockBoard b;
    Stretch s;
    if (!stopInThePass(b, steps, s)) break;
    ++covered;
    const std::uint32_t stoppedAt = b.board().reg(Reg::PC) & ~1u;
    SCOPED_TRACE("second capture at the boundary before 0x" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08X", stoppedAt);
      return std::string(hex);
    }());

    const Ticks edge = b.now();
    const std::size_t linesBefore = b.lines().size();
    const std::uint32_t second = b.countAt(edge);
    ASSERT_NE(second, kFirstCount);
    b.risingEdgeNow();
    b.runFor(3 * kLongestLineTime);
    b.runUntilLineComplete();

    // The interrupt was taken right at the boundary.
    bool enteredThere = false;
    for (const auto& e : b.board().exceptionLog())
      if (e.kind == sim::ExceptionEvent::Kind::Entry && e.exception == sim::exception::irq(kTim2Irq) &&
          e.time >= edge && e.time - edge <= kEntryBound)
        enteredThere = true;
    EXPECT_TRUE(enteredThere);

    EXPECT_EQ(b.word("count"), 2u);
    EXPECT_EQ(b.word("period"), second);
    for (std::size_t i = 0; i < b.lines().size(); ++i) b.expectLine(i, kFirstCount);
    // At most the line this pass was already committed to; before the second read of count none.
    EXPECT_LE(b.lines().size() - linesBefore, 1u);
    if (steps <= 1) {
      EXPECT_EQ(b.lines().size(), linesBefore) << "the pass that read period sends nothing";
    }
    b.expectIdleFor(milliseconds(10));
  }
  EXPECT_GE(covered, 3u) << "the stretch from the gate to the formatting holds several instructions";
}

}  // namespace
}  // namespace varnock::scenarios
