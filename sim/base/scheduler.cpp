#include "base/scheduler.h"

#include <algorithm>
#include <cassert>

namespace varnock::sim {

Timer::Timer(Scheduler& scheduler, std::function<void()> onExpiry, Kind kind)
    : scheduler_(scheduler), onExpiry_(std::move(onExpiry)), kind_(kind) {
  scheduler_.timers_.push_back(this);
}

Timer::~Timer() { std::erase(scheduler_.timers_, this); }

void Timer::armAt(Ticks when) {
  assert(when >= scheduler_.now_);
  when_ = std::max(when, scheduler_.now_);
  sequence_ = ++scheduler_.armings_;
  scheduler_.earliestBound_ = std::min(scheduler_.earliestBound_, when_);
  if (kind_ == Kind::Visible) scheduler_.earliestVisibleBound_ = std::min(scheduler_.earliestVisibleBound_, when_);
}

void Timer::armAfter(Ticks delay) { armAt(scheduler_.now_ + delay); }

void Timer::setKind(Kind kind) {
  kind_ = kind;
  if (kind_ == Kind::Visible) scheduler_.earliestVisibleBound_ = std::min(scheduler_.earliestVisibleBound_, when_);
}

Timer* Scheduler::earliest() const {
  Timer* first = nullptr;
  for (Timer* t : timers_) {
    if (t->when_ == kNever) continue;
    if (!first || t->when_ < first->when_ || (t->when_ == first->when_ && t->sequence_ < first->sequence_))
      first = t;
  }
  return first;
}

Ticks Scheduler::nextEventTime() const {
  const Timer* t = earliest();
  earliestBound_ = t ? t->when_ : kNever;
  return earliestBound_;
}

Ticks Scheduler::nextVisibleEventTime() const {
  Ticks first = kNever;
  for (const Timer* t : timers_)
    if (t->kind_ == Timer::Kind::Visible) first = std::min(first, t->when_);
  earliestVisibleBound_ = first;
  return first;
}

void Scheduler::advanceTo(Ticks when) {
  assert(when >= now_);
  // Nothing can be due yet: the common case of a register access between two events.
  if (when < earliestBound_) {
    now_ = when;
    return;
  }
  while (Timer* t = earliest()) {
    if (t->when_ > when) {
      earliestBound_ = t->when_;
      now_ = when;
      return;
    }
    now_ = t->when_;
    t->when_ = kNever;
    t->onExpiry_();
  }
  earliestBound_ = earliestVisibleBound_ = kNever;
  now_ = when;
}

}  // namespace varnock::sim
