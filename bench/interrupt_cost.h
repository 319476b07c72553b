#pragma once

// What one TIM2 capture interrupt costs, in core cycles (the board's Cortex-M3 cycle model, the
// 12-cycle exception entry included) and in instructions: from exception entry to return for a
// channel-1 and a channel-2 event, with the functions the instructions were spent in, and from the
// capture flag being set to the store of `count`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "function_profiles.h"

namespace varnock::bench {

// The least a capture interrupt can cost on a Cortex-M3: the core's 12-cycle exception entry
// (stacking eight registers and fetching the vector), then the callback's own memory accesses.
inline constexpr unsigned kExceptionEntryCycles = 12;
// Channel 1: loads of the handle's Instance and Channel (the guard), of CCR1, CCR2 and count;
// stores of period, pulseWidth and count. The count store is the last of them.
inline constexpr unsigned kChannelOneCallbackAccesses = 8;
// Channel 2: the two guard loads, and the callback is done.
inline constexpr unsigned kChannelTwoCallbackAccesses = 2;

struct Activation {
  std::uint64_t instructions = 0;        // entry to return, as the board's exception cost counts it
  std::uint64_t cycles = 0;              // the same, in core cycles (entry included, return not)
  std::vector<FunctionShare> byFunction;  // where they went, most first
};

struct InterruptCostFigures {
  Activation channelOne;
  Activation channelTwo;
  // From the moment CC1IF is set to the store of `count` executed, and its two parts: until the
  // core enters TIM2 (the thread's block in progress), and from the entry on. nullopt when the
  // store instruction could not be found in the callback.
  std::optional<std::uint64_t> flagToCountStore;  // instructions
  std::uint64_t flagToCountStoreCycles = 0;
  std::uint64_t flagToEntry = 0;                   // instructions
  std::uint32_t countStoreAddress = 0;
};

InterruptCostFigures measureInterruptCost(const std::string& elf);

}  // namespace varnock::bench
