#pragma once

#include <functional>
#include <vector>

#include "base/time.h"

namespace varnock::sim {

class Scheduler;

// The one pending event of a model. A model keeps a Timer per thing that can happen next
// (a SysTick reload, the end of a frame on the wire, a stimulus edge) and re-arms it whenever
// that moment moves; nothing is ticked, only the next event is scheduled.
//
// A quiet timer is one whose event the firmware cannot see when it happens: it changes only what
// the probes record (a pin's waveform, the bits of a frame on the wire). It fires in time order
// with the others, at its own time, but never makes the core stop: it fires when the board next
// brings the models to a later time (a register access, an event the firmware does see, the end
// of a run).
class Timer {
 public:
  enum class Kind { Visible, Quiet };
  Timer(Scheduler& scheduler, std::function<void()> onExpiry, Kind kind = Kind::Visible);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer for `when` (not before the scheduler's present time), replacing any earlier arming.
  void armAt(Ticks when);
  void armAfter(Ticks delay);
  void cancel() { when_ = kNever; }
  // A timer may become visible while someone waits for what it does (a stop on a decoded line).
  void setKind(Kind kind);
  bool armed() const { return when_ != kNever; }
  Ticks when() const { return when_; }

 private:
  friend class Scheduler;
  Scheduler& scheduler_;
  std::function<void()> onExpiry_;
  Ticks when_ = kNever;
  std::uint64_t sequence_ = 0;  // arming order, to fire simultaneous events in a stable order
  Kind kind_;
};

// The board clock: the present time and the timers of every model.
class Scheduler {
 public:
  Ticks now() const { return now_; }

  // Time of the earliest armed timer, or kNever.
  Ticks nextEventTime() const;
  // A time no later than the earliest armed timer, known without looking at every timer: arming
  // lowers it, a look at every timer raises it. Before it, advanceTo has nothing to fire.
  Ticks earliestBound() const { return earliestBound_; }
  // The same for the visible timers alone: the events the core must stop for.
  Ticks nextVisibleEventTime() const;
  Ticks earliestVisibleBound() const { return earliestVisibleBound_; }

  // Moves the present to `when`, firing every timer due at or before it in time order (equal times
  // in arming order). A timer fired at time t sees now() == t; it may arm timers, also for t itself.
  void advanceTo(Ticks when);

 private:
  friend class Timer;
  Timer* earliest() const;

  Ticks now_ = 0;
  mutable Ticks earliestBound_ = kNever;
  mutable Ticks earliestVisibleBound_ = kNever;
  std::uint64_t armings_ = 0;
  std::vector<Timer*> timers_;
};

}  // namespace varnock::sim
