#include "models/uart_decoder.h"

namespace varnock::sim {

UartDecoder::UartDecoder(Scheduler& scheduler, GpioPort& port, unsigned pin, SerialFormat format)
    : scheduler_(scheduler),
      port_(port),
      format_(format),
      listenerId_(port.onLevelChange(pin, [this](Ticks when, Level level) { onLevel(when, level); })),
      // A probe: the firmware cannot see what it decodes, so its sampling never stops the core.
      sampleTimer_(scheduler, [this] { finishFrame(); }, Timer::Kind::Quiet),
      lineHigh_(port.level(pin) != Level::Low) {}

UartDecoder::~UartDecoder() { port_.removeListener(listenerId_); }

void UartDecoder::onLevel(Ticks when, Level level) {
  const bool high = level != Level::Low;  // a floating line idles high
  if (high == lineHigh_) return;
  lineHigh_ = high;
  if (inFrame_) {
    transitions_.emplace_back(when, high);
    return;
  }
  if (high) return;
  // A falling edge from idle: a start bit. Sample each bit in its middle; the frame is judged at
  // the middle of its first stop bit.
  inFrame_ = true;
  frameStart_ = when;
  frameBit_ = format_.bitTime();
  transitions_.clear();
  const unsigned stopBit = format_.frameBits() - format_.stopBits;
  sampleTimer_.armAt(when + stopBit * frameBit_ + frameBit_ / 2);
}

void UartDecoder::finishFrame() {
  inFrame_ = false;
  // The line in the middle of each bit; the bits are sampled in order, so one pass over the
  // frame's transitions serves them all.
  std::size_t passed = 0;
  bool high = false;  // the start bit
  auto sample = [&](unsigned bit) {
    const Ticks at = frameStart_ + bit * frameBit_ + frameBit_ / 2;
    for (; passed < transitions_.size() && transitions_[passed].first <= at; ++passed) high = transitions_[passed].second;
    return high;
  };
  if (sample(0)) {
    // The line was back high by the middle of the start bit: a glitch, not a frame.
    return;
  }
  std::uint16_t value = 0;
  unsigned ones = 0;
  for (unsigned i = 0; i < format_.dataBits; ++i) {
    if (sample(1 + i)) {
      value |= static_cast<std::uint16_t>(1u << i);
      ++ones;
    }
  }
  unsigned bit = 1 + format_.dataBits;
  bool parityError = false;
  if (format_.parity != Parity::None) {
    const bool parity = sample(bit++);
    const bool odd = ((ones + (parity ? 1 : 0)) & 1) != 0;
    parityError = format_.parity == Parity::Even ? odd : !odd;
  }
  const bool framingError = !sample(bit);
  if (framingError) ++framingErrors_;
  const DecodedByte byte{value, frameStart_, frameStart_ + format_.frameBits() * frameBit_, framingError, parityError};
  ++byteCount_;
  if (keepHistory_) bytes_.push_back(byte);
  if (byteListener_) byteListener_(byte);

  if (partial_.empty()) partialStart_ = byte.start;
  partial_.push_back(static_cast<char>(value));
  if (value == '\n') {
    const DecodedLine line{std::move(partial_), partialStart_, byte.end};
    partial_.clear();
    ++lineCount_;
    if (lineListener_) lineListener_(line);
    if (keepHistory_) lines_.push_back(line);
  }
}

std::string UartDecoder::text() const {
  std::string out;
  out.reserve(bytes_.size());
  for (const auto& b : bytes_) out.push_back(static_cast<char>(b.value));
  return out;
}

void UartDecoder::clear() {
  bytes_.clear();
  lines_.clear();
  partial_.clear();
  framingErrors_ = 0;
  byteCount_ = 0;
  lineCount_ = 0;
}

}  // namespace varnock::sim
