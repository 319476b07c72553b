#pragma once

// The peak memory of `varnock-sim` during a long reporting run, measured on the tool itself in a
// child process: two shorter runs give the peak and its growth per simulated second, and the
// growth is carried on to the run length asked for.

#include <string>

namespace varnock::bench {

struct ToolMemoryFigures {
  double shortSeconds = 0, longSeconds = 0;  // simulated seconds of the two runs
  double shortPeakMiB = 0, longPeakMiB = 0;  // their peak resident sizes
  double targetSeconds = 0;
  // Peaks of runs of the same length differ by a few hundred KiB (heap layout, page rounding): a
  // difference below kNoiseMiB is no growth, or it would be carried on a thousandfold.
  static constexpr double kNoiseMiB = 1.0;
  bool grows() const { return longPeakMiB - shortPeakMiB >= kNoiseMiB; }
  double growthMiBPerSecond() const {
    return grows() ? (longPeakMiB - shortPeakMiB) / (longSeconds - shortSeconds) : 0.0;
  }
  double projectedPeakMiB() const { return longPeakMiB + growthMiBPerSecond() * (targetSeconds - longSeconds); }
  std::string problem;  // non-empty when a run failed
};

// Runs `varnockSim --pa0 rise@50ms --for Ns elf` for shortSeconds and longSeconds of simulated time.
ToolMemoryFigures measureToolMemory(const std::string& varnockSim, const std::string& elf, double shortSeconds,
                                    double longSeconds, double targetSeconds);

}  // namespace varnock::bench
