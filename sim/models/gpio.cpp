#include "models/gpio.h"

#include <algorithm>

namespace varnock::sim {

namespace {

constexpr std::uint32_t kConfigReset = 0x4444'4444;  // every pin: floating input
constexpr std::uint32_t kLckk = 1u << 16;

// The 4-bit pin configuration: MODE in bits 1:0, CNF in bits 3:2.
constexpr bool isOutput(unsigned config) { return (config & 0x3u) != 0; }
constexpr unsigned cnf(unsigned config) { return config >> 2; }

}  // namespace

GpioPort::GpioPort(std::string name, Scheduler& scheduler, Violations& violations)
    : RegisterBlock(std::move(name), violations), scheduler_(scheduler) {
  external_.fill(Level::Floating);
  alternate_.fill(Level::Floating);
  level_.fill(Level::Floating);
  reset();
}

void GpioPort::reset() {
  cr_ = {kConfigReset, kConfigReset};
  odr_ = 0;
  lckr_ = 0;
  locked_ = false;
  lockStep_ = 0;
  update();
}

std::uint32_t GpioPort::peek(std::uint32_t offset) const {
  switch (offset) {
    case kCrl: return cr_[0];
    case kCrh: return cr_[1];
    case kIdr: return idr_;
    case kOdr: return odr_;
    case kBsrr:
    case kBrr: return 0;  // write-only
    case kLckr: return lckr_ | (locked_ ? kLckk : 0u);
    default: return 0;
  }
}

std::uint32_t GpioPort::readRegister(std::uint32_t offset) {
  switch (offset) {
    case kLckr: return readLock();
    case kCrl:
    case kCrh:
    case kIdr:
    case kOdr:
    case kBsrr:
    case kBrr: return peek(offset);
    default: unknownRegister(offset, false); return 0;
  }
}

Ticks GpioPort::stableUntil(std::uint32_t offset) const {
  switch (offset) {
    case kCrl:
    case kCrh:
    case kOdr:
    case kBsrr:
    case kBrr: return kNever;  // only a write changes them
    case kIdr:
      // The inputs change with the outside world's drive (stimulus and serial source: events)
      // and with a peripheral's output (USART TX: a write or a bit-edge event).
      return kNever;
    default: return 0;  // LCKR: a read steps through the key sequence
  }
}

void GpioPort::writeRegister(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kCrl: writeConfig(0, value); break;
    case kCrh: writeConfig(8, value); break;
    case kIdr: break;  // read-only
    case kOdr: odr_ = value & 0xFFFFu; update(); break;
    case kBsrr:
      // Bits 31:16 reset, bits 15:0 set; where both are given, set wins (RM0008 9.2.5).
      odr_ = ((odr_ & ~(value >> 16)) | value) & 0xFFFFu;
      update();
      break;
    case kBrr: odr_ &= ~value & 0xFFFFu; update(); break;
    case kLckr: writeLock(value); break;
    default: unknownRegister(offset, true); break;
  }
}

void GpioPort::writeConfig(unsigned firstPin, std::uint32_t value) {
  std::uint32_t& cr = cr_[firstPin / 8];
  // A locked pin keeps its configuration until reset.
  std::uint32_t keep = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (locked(firstPin + i)) keep |= 0xFu << (4 * i);
  cr = (cr & keep) | (value & ~keep);
  update();
}

// LCKR: the lock takes effect through the key sequence on LCKK: write 1, write 0, write 1 (each
// with the same LCK bits), read 0, read 1 (RM0008 9.2.7). LCK bits may change only outside it.
void GpioPort::writeLock(std::uint32_t value) {
  if (locked_) return;  // frozen until reset
  const bool lckk = value & kLckk;
  const std::uint32_t lck = value & 0xFFFFu;
  const bool sameLck = lck == lckr_;
  switch (lockStep_) {
    case 1: lockStep_ = (sameLck && !lckk) ? 2 : 0; break;
    case 2:
      if (sameLck && lckk) {
        locked_ = true;
        lockStep_ = 3;
        return;
      }
      lockStep_ = 0;
      break;
    default: lockStep_ = 0; break;
  }
  if (lockStep_ == 0) {  // a broken sequence ends; a write of LCKK 1 begins a new one
    lckr_ = lck;
    lockStep_ = lckk ? 1 : 0;
  }
}

std::uint32_t GpioPort::readLock() {
  // The first read after the third write returns LCKK 0, later reads return 1.
  if (lockStep_ == 3) {
    lockStep_ = 4;
    return lckr_;
  }
  return peek(kLckr);
}

void GpioPort::drive(unsigned pin, Level level) {
  external_[pin] = level;
  updatePin(pin);
}

void GpioPort::setFloatingDefault(unsigned pin, bool high) {
  floatingDefault_ = (floatingDefault_ & ~(1u << pin)) | (high ? 1u << pin : 0u);
  updatePin(pin);
}

void GpioPort::setAlternateOutput(unsigned pin, Level level) {
  alternate_[pin] = level;
  updatePin(pin);
}

void GpioPort::update() {
  for (unsigned pin = 0; pin < kPins; ++pin) updatePin(pin);
}

void GpioPort::updatePin(unsigned pin) {
  const unsigned c = config(pin);
  const bool odr = (odr_ >> pin) & 1u;
  const Level outside = external_[pin];
  Level level;
  if (!isOutput(c)) {
    // Input: what the outside drives; in pull mode (CNF 10) the pull holds an undriven pin.
    level = outside;
    if (level == Level::Floating && cnf(c) == 2) level = levelOf(odr);
  } else {
    // Output: CNF bit 1 selects the alternate function, CNF bit 0 open-drain. An open-drain
    // output only pulls low; when it lets go the outside world decides.
    const Level driven = (cnf(c) & 2) ? alternate_[pin] : levelOf(odr);
    const bool openDrain = cnf(c) & 1;
    level = (openDrain && driven != Level::Low) ? outside : driven;
  }
  // The input stage is off in analog mode (reads 0); it reads a floating pin as its default.
  bool in;
  if (!isOutput(c) && cnf(c) == 0) in = false;
  else if (level == Level::Floating) in = (floatingDefault_ >> pin) & 1u;
  else in = level == Level::High;

  const bool levelChanged = level != level_[pin];
  const bool inputChanged = in != (((idr_ >> pin) & 1u) != 0);
  level_[pin] = level;
  idr_ = (idr_ & ~(1u << pin)) | (in ? 1u << pin : 0u);
  if (levelChanged || inputChanged) {
    const Ticks now = scheduler_.now();
    // By index: a listener may add another.
    if (levelChanged)
      for (std::size_t i = 0; i < levelListeners_[pin].size(); ++i) levelListeners_[pin][i].fn(now, level);
    if (inputChanged)
      for (std::size_t i = 0; i < inputListeners_[pin].size(); ++i) inputListeners_[pin][i].fn(now, in);
  }
}

std::size_t GpioPort::onLevelChange(unsigned pin, LevelListener listener) {
  levelListeners_[pin].push_back({nextListenerId_, std::move(listener)});
  return nextListenerId_++;
}

std::size_t GpioPort::onInputChange(unsigned pin, InputListener listener) {
  inputListeners_[pin].push_back({nextListenerId_, std::move(listener)});
  return nextListenerId_++;
}

void GpioPort::removeListener(std::size_t id) {
  for (auto& v : levelListeners_) std::erase_if(v, [id](const auto& l) { return l.id == id; });
  for (auto& v : inputListeners_) std::erase_if(v, [id](const auto& l) { return l.id == id; });
}

}  // namespace varnock::sim
