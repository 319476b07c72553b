#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>

#include "base/scheduler.h"
#include "models/gpio.h"
#include "models/serial_format.h"

namespace varnock::sim {

// An external serial device sending bytes into one pin (PA10): it drives the pin bit by bit at
// its own format and hands each frame whole to the receiver when its stop bit ends. The line is
// driven from the first send on, idling high. Bytes sent while an earlier one is still on the wire
// follow it back to back.
class SerialSource {
 public:
  using FrameSink = std::function<void(std::uint16_t data, Ticks bitTime)>;

  SerialSource(Scheduler& scheduler, GpioPort& port, unsigned pin, SerialFormat format = {});
  SerialSource(const SerialSource&) = delete;
  SerialSource& operator=(const SerialSource&) = delete;

  void setFormat(const SerialFormat& format) { format_ = format; }
  const SerialFormat& format() const { return format_; }
  void onFrame(FrameSink sink) { sink_ = std::move(sink); }

  void send(Ticks at, std::span<const std::uint8_t> bytes);
  void send(Ticks at, std::string_view text);

  bool idle() const { return queue_.empty() && !sending_; }
  // When the last queued byte's stop bit ends.
  Ticks busyUntil() const { return busyUntil_; }

 private:
  struct Pending {
    Ticks start;
    std::uint16_t data;
  };
  void onTimer();
  void armNext();

  Scheduler& scheduler_;
  GpioPort& port_;
  unsigned pin_;
  SerialFormat format_;
  FrameSink sink_;
  Timer timer_;
  std::deque<Pending> queue_;
  bool sending_ = false;
  Pending current_{};
  Ticks bitTime_ = 0;
  unsigned frameBits_ = 0;
  std::uint32_t levels_ = 0;  // bit i of the current frame high
  unsigned nextBit_ = 0;      // the next bit boundary to visit; frameBits_: the frame's end
  Ticks busyUntil_ = 0;
};

}  // namespace varnock::sim
