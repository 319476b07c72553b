// The real firmware with and without the idle-loop fast-forward: its waits (the transmitter's TXE
// and TC polls, the clock start-up, the main loop's gate on `count`, HAL_Delay-like ticks) are
// skipped, and nothing a test can observe differs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/board.h"
#include "models/chip.h"

namespace varnock::sim {
namespace {

// Collects, by value, all that a run of the firmware leaves to compare, because the board it came
// from is gone when observe returns. The test runs each case on two new boards that differ only in
// the fast-forward option, then compares the two records field by field. Times are compared
// exactly, so a skip that ends one cycle off shows up.
struct Observed {
  std::vector<DecodedByte> bytes;
  std::vector<PinHistory::Sample> pa9, pa5;
  std::uint64_t instructions;
  std::vector<ExceptionEvent> log;
  std::uint64_t sysTickInstructions, captureInstructions;
  std::uint32_t stackLowWater;
  CoreLocation where;
};

struct Case {
  const char* what;
  BoardFaults faults;
  Ticks duration;
  bool reports;  // lines appear on PA9
};

Observed observe(const Case& c, bool fastForward) {
  BoardOptions options;
  options.faults = c.faults;
  options.fastForwardIdleLoops = fastForward;
  Board board(VARNOCK_ELF, options);
  ChipPeripherals& chip = board.chip();
  PinHistory& pa9 = chip.history(chip.gpioa(), ChipPeripherals::kTxPin);
  PinHistory& pa5 = chip.history(chip.gpioa(), ChipPeripherals::kLedPin);
  // At 10 ms the edge falls within even the shortest case, 25 ms, so the input changes during the
  // run and not only the clock.
  chip.pa0().risingEdgeAt(milliseconds(10));
  board.runFor(c.duration);
  return {chip.pa9Decoder().bytes(),
          pa9.samples(),
          pa5.samples(),
          board.instructionsExecuted(),
          board.exceptionLog(),
          board.exceptionCost(exception::kSysTick).instructions,
          board.exceptionCost(exception::irq(ChipPeripherals::kTim2Irq)).instructions,
          board.stackLowWater(),
          board.where()};
}

TEST(IdleLoopBoardTest, FirmwareBehavesTheSameWithAndWithoutTheFastForward) {
  const Case table[] = {
      {"reporting: TXE and TC polls between the SysTicks", {}, milliseconds(25), true},
      {"no crystal: the HSERDY wait times out, then Error_Handler's b .", {.noCrystal = true}, milliseconds(150), false},
      // The stuck transmitter's 1000 ms time-out ends on a SysTick; the next line begins after it.
      {"stuck transmitter: the TXE wait times out", {.uartTransmitterStuck = true}, milliseconds(1'030), false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    const Observed fast = observe(c, true);
    const Observed slow = observe(c, false);
    // Checking one run is enough, as the next line demands equally many bytes from the other. It
    // also keeps the reporting case from passing on two empty lists.
    EXPECT_EQ(!fast.bytes.empty(), c.reports);
    ASSERT_EQ(fast.bytes.size(), slow.bytes.size());
    for (std::size_t i = 0; i < fast.bytes.size(); ++i) {
      EXPECT_EQ(fast.bytes[i].value, slow.bytes[i].value) << "byte " << i;
      // The right bytes sent at another time would still be a difference.
      EXPECT_EQ(fast.bytes[i].start, slow.bytes[i].start) << "byte " << i;
    }
    EXPECT_EQ(fast.pa9, slow.pa9) << "the serial waveform, edge for edge";
    EXPECT_EQ(fast.pa5, slow.pa5);
    // Rounds that were skipped have to be counted as if they had run.
    EXPECT_EQ(fast.instructions, slow.instructions);
    // An ASSERT, since the loop indexes both logs by the length of one.
    ASSERT_EQ(fast.log.size(), slow.log.size());
    for (std::size_t i = 0; i < fast.log.size(); ++i) {
      EXPECT_EQ(fast.log[i].time, slow.log[i].time) << "exception event " << i;
      EXPECT_EQ(fast.log[i].exception, slow.log[i].exception) << "exception event " << i;
    }
    EXPECT_EQ(fast.sysTickInstructions, slow.sysTickInstructions);
    EXPECT_EQ(fast.captureInstructions, slow.captureInstructions);
    EXPECT_EQ(fast.stackLowWater, slow.stackLowWater);
    // The run can end in the middle of a wait, so a skip must also stop at the same instruction of
    // the round.
    EXPECT_EQ(fast.where.pc, slow.where.pc);
    EXPECT_EQ(fast.where.state, slow.where.state);
  }
}

}  // namespace
}  // namespace varnock::sim
