#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "models/gpio.h"

namespace varnock::sim {

// Writes pin levels as a Value Change Dump (IEEE 1364 section 18) that GTKWave and sigrok read:
// a header with $timescale and one `$var wire 1` per pin, the initial values under $dumpvars, then
// "#<time>" and value changes ('0', '1', 'z' for floating). Times are board time in the timescale's
// unit, rounded down; changes closer than that unit share a timestamp.
class VcdWriter {
 public:
  struct Signal {
    std::string name;
    GpioPort* port;
    unsigned pin;
  };
  enum class Timescale : std::uint8_t { Nanoseconds, Picoseconds };

  VcdWriter(Scheduler& scheduler, std::ostream& out, std::vector<Signal> signals,
            Timescale timescale = Timescale::Nanoseconds);
  ~VcdWriter();  // finishes the dump
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Hands what is written so far to the stream's destination.
  void flush() { out_.flush(); }
  // Ends the dump: a last timestamp for the present time, so viewers show the trace up to now.
  // Later changes are not written.
  void finish();

 private:
  void change(std::size_t signal, Ticks when, Level level);
  void stamp(Ticks when);
  std::uint64_t toUnits(Ticks t) const;

  Scheduler& scheduler_;
  std::ostream& out_;
  std::vector<Signal> signals_;
  std::vector<std::size_t> listenerIds_;
  Timescale timescale_;
  std::uint64_t lastStamp_ = 0;
  bool finished_ = false;
};

}  // namespace varnock::sim
