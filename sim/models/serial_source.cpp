#include "models/serial_source.h"

#include <algorithm>
#include <stdexcept>

namespace varnock::sim {

namespace {
// The frame on the wire: start bit (low), data LSB first, parity, stop bits (high); bit i of the
// result is the level of bit i.
std::uint32_t frameLevels(const SerialFormat& format, std::uint16_t data) {
  const std::uint32_t word = data & ((1u << format.dataBits) - 1u);
  std::uint32_t levels = word << 1;
  unsigned next = 1 + format.dataBits;
  if (format.parity != Parity::None) {
    const bool odd = __builtin_popcount(word) & 1;
    const bool bit = format.parity == Parity::Even ? odd : !odd;
    levels |= (bit ? 1u : 0u) << next++;
  }
  return levels | (~0u << next);
}
}  // namespace

SerialSource::SerialSource(Scheduler& scheduler, GpioPort& port, unsigned pin, SerialFormat format)
    : scheduler_(scheduler), port_(port), pin_(pin), format_(format), timer_(scheduler, [this] { onTimer(); }) {}

void SerialSource::send(Ticks at, std::string_view text) {
  send(at, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SerialSource::send(Ticks at, std::span<const std::uint8_t> bytes) {
  const Ticks now = scheduler_.now();
  if (at < now) throw std::invalid_argument("serial bytes sent before the present time");
  if (format_.dataBits < 5 || format_.dataBits > 9 || format_.baud == 0)
    throw std::invalid_argument("serial format needs 5 to 9 data bits and a baud rate");
  // The device takes over the line: it idles high from the first send on.
  if (port_.externalDrive(pin_) != Level::High && !sending_ && queue_.empty()) port_.drive(pin_, Level::High);
  Ticks start = std::max({at, busyUntil_, now});
  for (std::uint8_t b : bytes) {
    queue_.push_back({start, b});
    start += format_.frameTime();
  }
  busyUntil_ = start;
  armNext();
}

void SerialSource::armNext() {
  if (sending_) {
    // The next change of level within the frame, else its end.
    for (unsigned i = nextBit_; i < frameBits_; ++i) {
      if (((levels_ >> i) ^ (levels_ >> (i - 1))) & 1u) {
        nextBit_ = i;
        timer_.armAt(current_.start + i * bitTime_);
        return;
      }
    }
    nextBit_ = frameBits_;
    timer_.armAt(current_.start + frameBits_ * bitTime_);
    return;
  }
  if (queue_.empty()) timer_.cancel();
  else timer_.armAt(queue_.front().start);
}

void SerialSource::onTimer() {
  const Ticks now = scheduler_.now();
  if (sending_) {
    if (nextBit_ < frameBits_) {
      port_.drive(pin_, levelOf((levels_ >> nextBit_) & 1u));
      ++nextBit_;
      armNext();
      return;
    }
    // The stop bits are over: the receiver has the frame.
    sending_ = false;
    if (sink_) sink_(current_.data, bitTime_);
  }
  if (!queue_.empty() && queue_.front().start <= now) {
    current_ = queue_.front();
    queue_.pop_front();
    bitTime_ = format_.bitTime();
    frameBits_ = format_.frameBits();
    levels_ = frameLevels(format_, current_.data);
    sending_ = true;
    nextBit_ = 1;
    port_.drive(pin_, Level::Low);  // the start bit
  }
  armNext();
}

}  // namespace varnock::sim
