// The real firmware on two boards, one whose core translates its code and one whose handlers run
// everything (ArmCore::setTranslation): from reset through the PLL's start into code at 72 MHz
// with two flash wait states, edges on PA0 at random times (each a capture interrupt that lands at
// a cycle of its own in whatever runs then), with and without the idle-loop fast-forward. Nothing
// a user or a test can observe may differ: the bytes on PA9 and their times, every edge of PA9 and
// PA5, the instructions and cycles counted, every exception's entry and return with its time, the
// stack's low water mark and where the core is at the end.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/cpu/arm_core.h"
#include "models/chip.h"
#include "property_check.h"

namespace varnock::sim {
namespace {

struct Observed {
  std::vector<DecodedByte> bytes;
  std::vector<PinHistory::Sample> pa9, pa5;
  std::uint64_t instructions = 0, cycles = 0;
  std::vector<ExceptionEvent> log;
  std::uint32_t stackLowWater = 0;
  CoreLocation where;
  std::size_t translatedBlocks = 0;
};

// PA0's edges, in microseconds from reset (alternately rising and falling).
Observed observe(const std::vector<std::uint64_t>& edges, bool fastForward, bool translate, Ticks duration) {
  BoardOptions options;
  options.fastForwardIdleLoops = fastForward;
  Board board(VARNOCK_ELF, options);
  board.core().setTranslation(translate);
  ChipPeripherals& chip = board.chip();
  PinHistory& pa9 = chip.history(chip.gpioa(), ChipPeripherals::kTxPin);
  PinHistory& pa5 = chip.history(chip.gpioa(), ChipPeripherals::kLedPin);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    if (k % 2 == 0) chip.pa0().risingEdgeAt(microseconds(edges[k]));
    else chip.pa0().fallingEdgeAt(microseconds(edges[k]));
  }
  board.runFor(duration);
  return {chip.pa9Decoder().bytes(), pa9.samples(), pa5.samples(), board.instructionsExecuted(), board.cycles(),
          board.exceptionLog(), board.stackLowWater(), board.where(), board.core().translatedBlocks()};
}

// What differs between the two, or nothing.
std::string differences(const Observed& translated, const Observed& handlers) {
  std::ostringstream out;
  if (translated.bytes.size() != handlers.bytes.size()) out << "bytes " << translated.bytes.size() << " against " << handlers.bytes.size() << "; ";
  for (std::size_t i = 0; i < std::min(translated.bytes.size(), handlers.bytes.size()); ++i) {
    if (translated.bytes[i].value != handlers.bytes[i].value || translated.bytes[i].start != handlers.bytes[i].start) {
      out << "byte " << i << " differs; ";
      break;
    }
  }
  if (translated.pa9 != handlers.pa9) out << "PA9's edges differ; ";
  if (translated.pa5 != handlers.pa5) out << "PA5's edges differ; ";
  if (translated.instructions != handlers.instructions)
    out << "instructions " << translated.instructions << " against " << handlers.instructions << "; ";
  if (translated.cycles != handlers.cycles) out << "cycles " << translated.cycles << " against " << handlers.cycles << "; ";
  if (translated.log.size() != handlers.log.size())
    out << "exception events " << translated.log.size() << " against " << handlers.log.size() << "; ";
  for (std::size_t i = 0; i < std::min(translated.log.size(), handlers.log.size()); ++i) {
    if (translated.log[i].time != handlers.log[i].time || translated.log[i].exception != handlers.log[i].exception) {
      out << "exception event " << i << " differs; ";
      break;
    }
  }
  if (translated.stackLowWater != handlers.stackLowWater) out << "stack low water differs; ";
  if (translated.where.pc != handlers.where.pc || translated.where.state != handlers.where.state)
    out << "the core ends elsewhere; ";
  return out.str();
}

TEST(TranslationBoardTest, TheFirmwareRunsAlikeTranslatedAndOnItsHandlersWithEdgesAtRandomTimes) {
  test_support::checkProperty(6, [] {
    const bool fastForward = *rc::gen::arbitrary<bool>();
    // Edges after the start-up (the capture is armed about 1.9 ms after reset), sorted: a first
    // rising edge starts the reports, the later ones land in them.
    auto edges = *rc::gen::container<std::vector<std::uint64_t>>(*rc::gen::inRange<std::size_t>(1, 7),
                                                                  rc::gen::inRange<std::uint64_t>(2'000, 14'000));
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const Ticks duration = milliseconds(16);
    const Observed translated = observe(edges, fastForward, true, duration);
    const Observed handlers = observe(edges, fastForward, false, duration);
    RC_ASSERT(translated.translatedBlocks > 0u);
    RC_ASSERT(handlers.translatedBlocks == 0u);
    RC_ASSERT(!translated.bytes.empty());
    const std::string differ = differences(translated, handlers);
    if (!differ.empty()) {
      std::ostringstream edgesText;
      for (const std::uint64_t e : edges) edgesText << " " << e << " us";
      RC_FAIL(std::string(fastForward ? "fast-forward on" : "fast-forward off") + ", edges at" + edgesText.str() +
              ": " + differ);
    }
  });
}

}  // namespace
}  // namespace varnock::sim
