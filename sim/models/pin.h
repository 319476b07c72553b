#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace varnock::sim {

// The electrical state of a pin: driven low, driven high, or driven by nothing (floating, 'z').
enum class Level : std::uint8_t { Low, High, Floating };

constexpr Level levelOf(bool high) { return high ? Level::High : Level::Low; }

// The character a waveform viewer shows for the level.
constexpr char levelChar(Level level) {
  return level == Level::Low ? '0' : level == Level::High ? '1' : 'z';
}

// Called when a pin's level changes, with the time of the change.
using LevelListener = std::function<void(Ticks when, Level level)>;
// Called when the value the pin's input stage delivers (IDR, a timer input) changes.
using InputListener = std::function<void(Ticks when, bool high)>;

}  // namespace varnock::sim
