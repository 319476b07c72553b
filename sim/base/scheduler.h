#pragma once

#include <cassert>
#include <cstddef>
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
// the probes record (a pin's waveform, the decoding of a frame on the wire). It fires in time order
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
  void cancel();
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
  std::size_t slot_ = 0;  // its place in its kind's queue while armed
};

// The board clock: the present time and the armed timers, in two priority queues (binary heaps
// ordered by time, then arming order), the visible and the quiet ones, so that the next event of
// either kind is at the top and arming, re-arming and cancelling cost a logarithm of the count.
class Scheduler {
 public:
  Ticks now() const { return now_; }

  // Time of the earliest armed timer, or kNever.
  Ticks nextEventTime() const;
  // The same for the visible timers alone: the events the core must stop for.
  Ticks nextVisibleEventTime() const { return visible_.empty() ? kNever : visible_.front()->when_; }
  // Before it, no visible event is due (exact; the name of the callers that want only a bound).
  Ticks earliestVisibleBound() const { return nextVisibleEventTime(); }

  // Moves the present to `when`, firing every timer due at or before it in time order (equal times
  // in arming order). A timer fired at time t sees now() == t; it may arm timers, also for t itself.
  // (Mostly nothing is due: the board brings the models to every register access and stop.)
  void advanceTo(Ticks when) {
    assert(when >= now_);
    if (when < earliestTime()) [[likely]] {
      now_ = when;
      return;
    }
    fireUntil(when);
  }

 private:
  friend class Timer;
  // A binary min-heap of armed timers that knows each one's place (Timer::slot_).
  class Queue {
   public:
    bool empty() const { return heap_.empty(); }
    Timer* front() const { return heap_.front(); }
    void insert(Timer* t);
    void remove(Timer* t);
    void moved(Timer* t);  // its key changed in place

   private:
    static bool before(const Timer* a, const Timer* b) {
      return a->when_ < b->when_ || (a->when_ == b->when_ && a->sequence_ < b->sequence_);
    }
    void place(std::size_t slot, Timer* t);
    void siftUp(std::size_t slot);
    void siftDown(std::size_t slot);
    std::vector<Timer*> heap_;
  };
  Queue& queueOf(const Timer* t) { return t->kind_ == Timer::Kind::Visible ? visible_ : quiet_; }
  // The earliest armed timer of both queues, nullptr when none is armed; its time (kNever).
  Timer* earliest() const;
  Ticks earliestTime() const {
    const Ticks v = visible_.empty() ? kNever : visible_.front()->when_;
    const Ticks q = quiet_.empty() ? kNever : quiet_.front()->when_;
    return v < q ? v : q;
  }
  void fireUntil(Ticks when);

  Ticks now_ = 0;
  std::uint64_t armings_ = 0;
  Queue visible_, quiet_;
};

}  // namespace varnock::sim
