#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "models/gpio.h"
#include "models/level_file.h"

namespace varnock::sim {

// A square wave: high for `high` of every `period`, its first rising edge `phase` after `start`,
// running until `stop`, when the pin keeps the level it has.
struct SquareWave {
  Ticks period = 0;
  Ticks high = 0;
  Ticks phase = 0;
  Ticks start = 0;
  Ticks stop = kNever;

  // From a frequency, a duty cycle (0..1) and a phase as a fraction of the period (0..1).
  static SquareWave fromFrequency(double hz, double duty, double phase = 0, Ticks start = 0,
                                  Ticks stop = kNever);
  Level levelAt(Ticks t) const;        // within [start, stop)
  Ticks nextEdgeAfter(Ticks t) const;  // the first edge at a time > t, kNever if none
};

// The outside world driving one pin (PA0) over time: single level changes at given times, square
// waves, or a file of "<time> <level>" lines. Only the next change is scheduled. Changes are given
// at or after the present (std::invalid_argument otherwise); at equal times the change given last
// wins, and a square wave's edge wins over a single change.
class LevelStimulus {
 public:
  LevelStimulus(Scheduler& scheduler, GpioPort& port, unsigned pin);
  LevelStimulus(const LevelStimulus&) = delete;
  LevelStimulus& operator=(const LevelStimulus&) = delete;

  // What the input reads while nothing drives the pin.
  void setFloatingDefault(bool high);

  void levelAt(Ticks when, Level level);
  void risingEdgeAt(Ticks when) { levelAt(when, Level::High); }
  void fallingEdgeAt(Ticks when) { levelAt(when, Level::Low); }
  void add(const std::vector<LevelChange>& changes);
  void add(const SquareWave& wave);
  // Reads a level file; throws LevelFileError, or std::runtime_error when it cannot be opened.
  void loadFile(const std::string& path);

  // Forgets every change not yet applied; the pin keeps its present drive.
  void clear();
  bool finished() const { return !timer_.armed(); }

 private:
  void apply();
  void arm();

  Scheduler& scheduler_;
  GpioPort& port_;
  unsigned pin_;
  Timer timer_;
  std::vector<LevelChange> changes_;  // sorted by time, stable
  std::size_t nextChange_ = 0;
  struct ActiveWave {
    SquareWave wave;
    Ticks next;  // its next event: the start, then each edge
  };
  std::vector<ActiveWave> waves_;
};

}  // namespace varnock::sim
