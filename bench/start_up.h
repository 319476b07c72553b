#pragma once

// Simulated time from reset to channel 1 armed, against the time the board's oscillators need.

#include <string>

#include "base/time.h"

namespace varnock::bench {

struct StartUpFigures {
  varnock::sim::Ticks armed = 0;         // reset to CC1E, CC1IE and CEN all set
  varnock::sim::Ticks fullSpeed = 0;     // reset to the core running at 72 MHz
  varnock::sim::Ticks hseStartUp = 0;    // the board's crystal start-up time
  varnock::sim::Ticks pllLock = 0;       // and its PLL lock time
  varnock::sim::Ticks oscillators() const { return hseStartUp + pllLock; }
};

StartUpFigures measureStartUp(const std::string& elf);

}  // namespace varnock::bench
