#pragma once

// The values varnock-sim's options carry, parsed from text. Every parser throws ArgumentError
// with a message that names the text and what is wrong with it.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace varnock::sim::cli {

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "500ms", "2s", "150us", "12.5ms", "20ns": a decimal number and a unit (s, ms, us, ns). The
// value is computed in integers; a time finer than a board tick (about 0.17 ps) is rounded to
// the nearest tick.
Ticks parseTime(std::string_view text);

// "50Hz", "1.5kHz", "2MHz": the period of that frequency in ticks (rounded to the nearest tick
// when it is not whole).
Ticks parsePeriod(std::string_view text);

// One item of --pa0.
struct Pa0Event {
  enum class Kind { Rise, Fall, Square } kind;
  Ticks at = 0;          // Rise, Fall: when, from reset
  Ticks period = 0;      // Square
  Ticks high = 0;        // Square: the high part of each period
};

// "rise@10ms,fall@12.5ms", "square:50Hz", "square:1kHz:25%".
std::vector<Pa0Event> parsePa0Events(std::string_view text);

// --rx: "TEXT@TIME". TEXT may carry \r, \n, \t, \\ and \xHH; the last '@' separates the time.
struct RxBytes {
  std::string bytes;
  Ticks at = 0;
};
RxBytes parseRx(std::string_view text);

// "50.012 ms" style, for the summary and --timestamps.
std::string formatTime(Ticks t);

}  // namespace varnock::sim::cli
