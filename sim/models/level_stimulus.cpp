#include "models/level_stimulus.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace varnock::sim {

SquareWave SquareWave::fromFrequency(double hz, double duty, double phase, Ticks start, Ticks stop) {
  if (!(hz > 0) || duty < 0 || duty > 1 || phase < 0 || phase >= 1)
    throw std::invalid_argument("square wave needs a frequency > 0, a duty in [0, 1] and a phase in [0, 1)");
  SquareWave w;
  w.period = static_cast<Ticks>(std::llround(static_cast<double>(kTicksPerSecond) / hz));
  if (w.period == 0) throw std::invalid_argument("square wave frequency too high");
  w.high = static_cast<Ticks>(std::llround(static_cast<double>(w.period) * duty));
  w.phase = static_cast<Ticks>(std::llround(static_cast<double>(w.period) * phase)) % w.period;
  w.start = start;
  w.stop = stop;
  return w;
}

// Position within the cycle: 0 at each rising edge.
static Ticks cyclePosition(const SquareWave& w, Ticks t) {
  return (t - w.start + (w.period - w.phase % w.period)) % w.period;
}

Level SquareWave::levelAt(Ticks t) const { return levelOf(cyclePosition(*this, t) < high); }

Ticks SquareWave::nextEdgeAfter(Ticks t) const {
  if (t < start) return start;
  if (high == 0 || high >= period) return kNever;  // a constant level
  const Ticks x = cyclePosition(*this, t);
  const Ticks next = x < high ? t + (high - x) : t + (period - x);
  return next < stop ? next : kNever;
}

LevelStimulus::LevelStimulus(Scheduler& scheduler, GpioPort& port, unsigned pin)
    : scheduler_(scheduler), port_(port), pin_(pin), timer_(scheduler, [this] { apply(); }) {}

void LevelStimulus::setFloatingDefault(bool high) { port_.setFloatingDefault(pin_, high); }

void LevelStimulus::levelAt(Ticks when, Level level) { add(std::vector<LevelChange>{{when, level}}); }

void LevelStimulus::add(const std::vector<LevelChange>& changes) {
  for (const auto& c : changes)
    if (c.when < scheduler_.now()) throw std::invalid_argument("level change before the present time");
  changes_.insert(changes_.end(), changes.begin(), changes.end());
  std::stable_sort(changes_.begin() + static_cast<std::ptrdiff_t>(nextChange_), changes_.end(),
                   [](const LevelChange& a, const LevelChange& b) { return a.when < b.when; });
  arm();
}

void LevelStimulus::add(const SquareWave& wave) {
  if (wave.period == 0) throw std::invalid_argument("square wave with period 0");
  if (wave.stop <= scheduler_.now()) throw std::invalid_argument("square wave ending before the present time");
  waves_.push_back({wave, std::max(wave.start, scheduler_.now())});
  arm();
}

void LevelStimulus::loadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open level file '" + path + "'");
  add(parseLevelFile(in, path));
}

void LevelStimulus::clear() {
  changes_.clear();
  nextChange_ = 0;
  waves_.clear();
  timer_.cancel();
}

void LevelStimulus::apply() {
  const Ticks now = scheduler_.now();
  bool changed = false;
  Level level = port_.externalDrive(pin_);
  for (; nextChange_ < changes_.size() && changes_[nextChange_].when <= now; ++nextChange_) {
    level = changes_[nextChange_].level;
    changed = true;
  }
  for (auto& w : waves_) {
    if (w.next > now) continue;
    level = w.wave.levelAt(now);
    changed = true;
    w.next = w.wave.nextEdgeAfter(now);
  }
  std::erase_if(waves_, [](const ActiveWave& w) { return w.next == kNever; });
  if (nextChange_ == changes_.size()) {
    changes_.clear();
    nextChange_ = 0;
  }
  if (changed) port_.drive(pin_, level);
  arm();
}

void LevelStimulus::arm() {
  Ticks next = nextChange_ < changes_.size() ? changes_[nextChange_].when : kNever;
  for (const auto& w : waves_) next = std::min(next, w.next);
  if (next == kNever) timer_.cancel();
  else timer_.armAt(next);
}

}  // namespace varnock::sim
