#include "base/scheduler.h"

#include <algorithm>
#include <cassert>

namespace varnock::sim {

Timer::Timer(Scheduler& scheduler, std::function<void()> onExpiry, Kind kind)
    : scheduler_(scheduler), onExpiry_(std::move(onExpiry)), kind_(kind) {}

Timer::~Timer() { cancel(); }

void Timer::armAt(Ticks when) {
  assert(when >= scheduler_.now_);
  const bool wasArmed = armed();
  when_ = std::max(when, scheduler_.now_);
  sequence_ = ++scheduler_.armings_;
  Scheduler::Queue& queue = scheduler_.queueOf(this);
  if (wasArmed) queue.moved(this);
  else queue.insert(this);
}

void Timer::armAfter(Ticks delay) { armAt(scheduler_.now_ + delay); }

void Timer::cancel() {
  if (!armed()) return;
  scheduler_.queueOf(this).remove(this);
  when_ = kNever;
}

void Timer::setKind(Kind kind) {
  if (kind == kind_) return;
  if (!armed()) {
    kind_ = kind;
    return;
  }
  scheduler_.queueOf(this).remove(this);
  kind_ = kind;
  scheduler_.queueOf(this).insert(this);
}

void Scheduler::Queue::place(std::size_t slot, Timer* t) {
  heap_[slot] = t;
  t->slot_ = slot;
}

void Scheduler::Queue::siftUp(std::size_t slot) {
  Timer* t = heap_[slot];
  while (slot > 0) {
    const std::size_t parent = (slot - 1) / 2;
    if (!before(t, heap_[parent])) break;
    place(slot, heap_[parent]);
    slot = parent;
  }
  place(slot, t);
}

void Scheduler::Queue::siftDown(std::size_t slot) {
  Timer* t = heap_[slot];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * slot + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], t)) break;
    place(slot, heap_[child]);
    slot = child;
  }
  place(slot, t);
}

void Scheduler::Queue::insert(Timer* t) {
  heap_.push_back(t);
  siftUp(heap_.size() - 1);
}

void Scheduler::Queue::remove(Timer* t) {
  const std::size_t slot = t->slot_;
  Timer* last = heap_.back();
  heap_.pop_back();
  if (last == t) return;
  place(slot, last);
  moved(last);
}

void Scheduler::Queue::moved(Timer* t) {
  siftUp(t->slot_);
  siftDown(t->slot_);
}

Timer* Scheduler::earliest() const {
  // The earlier of the two tops; at equal times the one armed first, as within a queue.
  Timer* v = visible_.empty() ? nullptr : visible_.front();
  Timer* q = quiet_.empty() ? nullptr : quiet_.front();
  if (!v || !q) return v ? v : q;
  return (q->when_ < v->when_ || (q->when_ == v->when_ && q->sequence_ < v->sequence_)) ? q : v;
}

Ticks Scheduler::nextEventTime() const { return earliestTime(); }

void Scheduler::fireUntil(Ticks when) {
  assert(when >= now_);
  while (Timer* t = earliest()) {
    if (t->when_ > when) break;
    now_ = t->when_;
    t->cancel();
    t->onExpiry_();
  }
  now_ = when;
}

}  // namespace varnock::sim
