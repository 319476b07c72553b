#include "base/scheduler.h"

#include <algorithm>
#include <cassert>

namespace varnock::sim {

Timer::Timer(Scheduler& scheduler, std::function<void()> onExpiry)
    : scheduler_(scheduler), onExpiry_(std::move(onExpiry)) {
  scheduler_.timers_.push_back(this);
}

Timer::~Timer() { std::erase(scheduler_.timers_, this); }

void Timer::armAt(Ticks when) {
  assert(when >= scheduler_.now_);
  when_ = std::max(when, scheduler_.now_);
  sequence_ = ++scheduler_.armings_;
}

void Timer::armAfter(Ticks delay) { armAt(scheduler_.now_ + delay); }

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
  return t ? t->when_ : kNever;
}

void Scheduler::advanceTo(Ticks when) {
  assert(when >= now_);
  while (Timer* t = earliest()) {
    if (t->when_ > when) break;
    now_ = t->when_;
    t->when_ = kNever;
    t->onExpiry_();
  }
  now_ = when;
}

}  // namespace varnock::sim
