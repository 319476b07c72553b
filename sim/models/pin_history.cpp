#include "models/pin_history.h"

#include <algorithm>

namespace varnock::sim {

PinHistory::PinHistory(Scheduler& scheduler, GpioPort& port, unsigned pin)
    : scheduler_(scheduler),
      port_(port),
      pin_(pin),
      listenerId_(port.onLevelChange(pin, [this](Ticks when, Level level) { samples_.push_back({when, level}); })) {
  samples_.push_back({scheduler.now(), port.level(pin)});
}

PinHistory::~PinHistory() { port_.removeListener(listenerId_); }

Level PinHistory::levelAt(Ticks t) const {
  // The last change at or before t; before recording began, the first level recorded.
  auto it = std::upper_bound(samples_.begin(), samples_.end(), t, [](Ticks t, const Sample& s) { return t < s.when; });
  return it == samples_.begin() ? samples_.front().level : std::prev(it)->level;
}

std::vector<Ticks> PinHistory::risingEdges() const {
  std::vector<Ticks> edges;
  for (std::size_t i = 1; i < samples_.size(); ++i)
    if (samples_[i].level == Level::High && samples_[i - 1].level != Level::High) edges.push_back(samples_[i].when);
  return edges;
}

std::vector<Ticks> PinHistory::fallingEdges() const {
  std::vector<Ticks> edges;
  for (std::size_t i = 1; i < samples_.size(); ++i)
    if (samples_[i].level != Level::High && samples_[i - 1].level == Level::High) edges.push_back(samples_[i].when);
  return edges;
}

void PinHistory::clear() {
  samples_.clear();
  samples_.push_back({scheduler_.now(), port_.level(pin_)});
}

}  // namespace varnock::sim
