#include "core/systick.h"

namespace varnock::sim {

SysTick::SysTick(Scheduler& scheduler, Clocks& clocks, ExceptionModel& exceptions)
    : scheduler_(scheduler), clocks_(clocks), exceptions_(exceptions), wrapTimer_(scheduler, [this] { onWrap(); }),
      hclk_(clocks.tree().hclk) {
  // A new HCLK changes the counter's rate from that moment on.
  clocks_.subscribe([this](const ClockTree&, const ClockTree& after) {
    if (after.hclk == hclk_) return;
    reanchor();
    hclk_ = after.hclk;
    armNextWrap();
  });
  anchorTime_ = scheduler_.now();
}

void SysTick::reset() {
  enabled_ = tickInt_ = coreClock_ = false;
  reload_ = 0;
  anchorValue_ = 0;
  anchorTime_ = scheduler_.now();
  countFlagLatched_ = false;
  wrapsSeen_ = 0;
  wrapTimer_.cancel();
}

Ticks SysTick::clockPeriod() const { return coreClock_ ? hclk_ : 8 * hclk_; }

std::uint64_t SysTick::clocksSinceAnchor(Ticks t) const {
  const Ticks period = clockPeriod();
  if (!counting() || period == 0 || t < anchorTime_) return 0;
  return (t - anchorTime_) / period;
}

std::uint32_t SysTick::valueAfter(std::uint64_t clocks) const {
  if (clocks < anchorValue_) return static_cast<std::uint32_t>(anchorValue_ - clocks);
  // At 0 from clock anchorValue_ on, then RELOAD, RELOAD - 1, ..., 0 every RELOAD + 1 clocks.
  if (reload_ == 0) return 0;
  const std::uint64_t phase = (clocks - anchorValue_) % (std::uint64_t{reload_} + 1);
  return phase == 0 ? 0 : static_cast<std::uint32_t>(reload_ + 1 - phase);
}

std::uint64_t SysTick::wrapsWithin(std::uint64_t clocks) const {
  // Counting down from a value reaches 0 at clock anchorValue_; starting at 0 the first clock
  // only loads RELOAD (no wrap), so the first 0 comes RELOAD + 1 clocks later.
  const std::uint64_t first = anchorValue_ > 0 ? anchorValue_ : std::uint64_t{reload_} + 1;
  if (anchorValue_ == 0 && reload_ == 0) return 0;
  if (clocks < first) return 0;
  if (reload_ == 0) return 1;
  return 1 + (clocks - first) / (std::uint64_t{reload_} + 1);
}

bool SysTick::countFlag() const {
  return countFlagLatched_ || wrapsWithin(clocksSinceAnchor(scheduler_.now())) > wrapsSeen_;
}

void SysTick::reanchor() {
  const std::uint64_t clocks = clocksSinceAnchor(scheduler_.now());
  countFlagLatched_ = countFlag();
  anchorValue_ = valueAfter(clocks);
  anchorTime_ += clocks * clockPeriod();
  if (!counting() || clockPeriod() == 0) anchorTime_ = scheduler_.now();
  wrapsSeen_ = 0;
}

void SysTick::armNextWrap() {
  const Ticks period = clockPeriod();
  if (!counting() || !tickInt_ || period == 0) return wrapTimer_.cancel();
  const std::uint64_t done = wrapsWithin(clocksSinceAnchor(scheduler_.now()));
  if (reload_ == 0 && done >= 1) return wrapTimer_.cancel();
  if (anchorValue_ == 0 && reload_ == 0) return wrapTimer_.cancel();
  const std::uint64_t first = anchorValue_ > 0 ? anchorValue_ : std::uint64_t{reload_} + 1;
  const std::uint64_t wrapClock = first + done * (std::uint64_t{reload_} + 1);
  wrapTimer_.armAt(anchorTime_ + wrapClock * period);
}

void SysTick::setCoreHalted(bool halted) {
  if (halted == coreHalted_) return;
  reanchor();  // the value and COUNTFLAG of this moment; the count resumes from them
  coreHalted_ = halted;
  if (!halted) anchorTime_ = scheduler_.now();
  armNextWrap();
}

void SysTick::onWrap() {
  exceptions_.setPending(exception::kSysTick);
  // Fired at a wrap (the scheduler's present), with nothing changed since it was armed: the next
  // comes RELOAD + 1 clocks later, what armNextWrap works out from the anchor.
  if (reload_ != 0) return wrapTimer_.armAt(scheduler_.now() + (std::uint64_t{reload_} + 1) * clockPeriod());
  armNextWrap();
}

std::uint32_t SysTick::read(std::uint32_t offset) {
  const std::uint32_t value = peek(offset);
  if (offset == kCtrl) {
    // Reading CTRL clears COUNTFLAG (ARMv7-M B3.3.3).
    countFlagLatched_ = false;
    wrapsSeen_ = wrapsWithin(clocksSinceAnchor(scheduler_.now()));
  }
  return value;
}

std::uint32_t SysTick::peek(std::uint32_t offset) const {
  switch (offset) {
    case kCtrl:
      return (enabled_ ? kCtrlEnable : 0) | (tickInt_ ? kCtrlTickInt : 0) | (coreClock_ ? kCtrlClkSource : 0) |
             (countFlag() ? kCtrlCountFlag : 0);
    case kLoad: return reload_;
    case kVal: return valueAfter(clocksSinceAnchor(scheduler_.now()));
    case kCalib: return kCalibValue;
    default: return 0;
  }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kCtrl:
    {
      reanchor();
      const bool wasEnabled = enabled_, wasCoreClock = coreClock_;
      enabled_ = value & kCtrlEnable;
      tickInt_ = value & kCtrlTickInt;
      coreClock_ = value & kCtrlClkSource;
      // Counting starts, or goes on at another rate, from this moment.
      if (enabled_ != wasEnabled || coreClock_ != wasCoreClock) anchorTime_ = scheduler_.now();
      break;
    }
    case kLoad:
      // The new RELOAD takes effect at the next wrap; the count in progress goes on.
      reanchor();
      reload_ = value & kCounterMask;
      break;
    case kVal:
      // Any write clears the counter and COUNTFLAG; the next clock loads RELOAD.
      reanchor();
      anchorValue_ = 0;
      anchorTime_ = scheduler_.now();
      countFlagLatched_ = false;
      break;
    default: return;  // CALIB is read-only
  }
  armNextWrap();
}

}  // namespace varnock::sim
