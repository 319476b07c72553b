#pragma once

// How fast the simulated board runs Varnock on this host: instructions executed per host second,
// instructions fast-forwarded (loops that only an event can end, counted as executed but not run)
// per host second, and simulated seconds per host second, while the loop waits for an edge and
// while it reports.

#include <cstdint>
#include <string>

namespace varnock::bench {

struct SpeedFigures {
  unsigned windows = 1;  // the figures are those of the fastest of this many windows of host time
  double hostSeconds = 0;
  double simulatedSeconds = 0;
  std::uint64_t instructions = 0;       // executed, the fast-forwarded ones included
  std::uint64_t fastForwarded = 0;      // of those, skipped
  double instructionsPerSecond() const { return hostSeconds > 0 ? instructions / hostSeconds : 0; }
  double executedPerSecond() const { return hostSeconds > 0 ? (instructions - fastForwarded) / hostSeconds : 0; }
  double fastForwardedPerSecond() const { return hostSeconds > 0 ? fastForwarded / hostSeconds : 0; }
  double realTimeFactor() const { return hostSeconds > 0 ? simulatedSeconds / hostSeconds : 0; }
};

struct SimulatorSpeedFigures {
  SpeedFigures waiting;    // no edge on PA0: the loop re-reads count
  SpeedFigures reporting;  // after one rising edge: the loop formats and transmits lines
};

// Runs each state in slices of simulated time until `hostBudgetSeconds` of host time have passed,
// in windows of equal length; the fastest window stands for the state (the host is shared, and
// other work only ever slows a window down), as the compute figure is the best of its runs.
SimulatorSpeedFigures measureSimulatorSpeed(const std::string& elf, double hostBudgetSeconds);

}  // namespace varnock::bench
