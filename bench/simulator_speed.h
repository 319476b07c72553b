#pragma once

// How fast the simulated board runs Varnock on this host: simulated instructions per host second
// and simulated seconds per host second, while the loop waits for an edge and while it reports.

#include <cstdint>
#include <string>

namespace varnock::bench {

struct SpeedFigures {
  double hostSeconds = 0;
  double simulatedSeconds = 0;
  std::uint64_t instructions = 0;
  double instructionsPerSecond() const { return hostSeconds > 0 ? instructions / hostSeconds : 0; }
  double realTimeFactor() const { return hostSeconds > 0 ? simulatedSeconds / hostSeconds : 0; }
};

struct SimulatorSpeedFigures {
  SpeedFigures waiting;    // no edge on PA0: the loop re-reads count
  SpeedFigures reporting;  // after one rising edge: the loop formats and transmits lines
};

// Runs each state in slices of simulated time until `hostBudgetSeconds` of host time have passed.
SimulatorSpeedFigures measureSimulatorSpeed(const std::string& elf, double hostBudgetSeconds);

}  // namespace varnock::bench
