#pragma once

#include <cstddef>
#include <vector>

#include "models/gpio.h"

namespace varnock::sim {

// The levels one pin showed over time: the level when recording began, then every change.
class PinHistory {
 public:
  struct Sample {
    Ticks when;
    Level level;
    bool operator==(const Sample&) const = default;
  };

  PinHistory(Scheduler& scheduler, GpioPort& port, unsigned pin);
  ~PinHistory();
  PinHistory(const PinHistory&) = delete;
  PinHistory& operator=(const PinHistory&) = delete;

  const std::vector<Sample>& samples() const { return samples_; }
  Level levelAt(Ticks t) const;
  // Times the pin went from low (or floating) to high, and from high to low (or floating).
  std::vector<Ticks> risingEdges() const;
  std::vector<Ticks> fallingEdges() const;
  // Keeps only the present level, stamped now.
  void clear();

 private:
  Scheduler& scheduler_;
  GpioPort& port_;
  unsigned pin_;
  std::size_t listenerId_;
  std::vector<Sample> samples_;
};

}  // namespace varnock::sim
