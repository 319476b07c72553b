#pragma once

// How deep the main stack goes, against the 1 KB that the memory layout keeps for it
// (0x20002400 up to the initial stack pointer 0x20002800). Depth is the board's high-water mark:
// initial SP minus the lowest word that no longer holds the board's paint.

#include <cstdint>
#include <optional>
#include <string>

namespace varnock::bench {

inline constexpr std::uint32_t kStackReserve = 0x400;

struct StackFigures {
  // An edge storm while reporting: rising and falling edges every few microseconds, starting at
  // staggered moments of a reporting pass, over the rest of that pass. The deepest of all trials.
  std::uint32_t stormDepth = 0;
  unsigned stormTrials = 0;
  unsigned stormCaptures = 0;         // TIM2 activations over all trials
  unsigned stormNestedInSysTick = 0;  // of them, entered while SysTick was active

  // The worst nesting forced by hand: SysTick taken at the deepest point the thread reaches while
  // reporting, and a capture interrupt taken at SysTick's deepest point.
  struct Forced {
    std::uint32_t depth = 0;         // high-water mark of that run
    std::uint32_t threadDepth = 0;   // of it, the thread's own
    std::string threadFunction;      // where the thread was
    std::uint32_t sysTickDepth = 0;  // SysTick's frame and its own
    std::uint32_t tim2Depth = 0;     // TIM2's frame and everything below
  };
  std::optional<Forced> forced;      // nullopt when the board would not take the forced exceptions
  std::string forcedProblem;
};

StackFigures measureStackDepth(const std::string& elf, unsigned stormTrials);

}  // namespace varnock::bench
