#pragma once

#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "models/pin.h"

namespace varnock::sim {

// A level a pin takes at a time.
struct LevelChange {
  Ticks when;
  Level level;
  bool operator==(const LevelChange&) const = default;
};

// A malformed level file; what() reads "<source>:<line>: <problem>".
class LevelFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a time: a decimal number with a unit, "1.5ms", "250us", "20ns", "2s", "3 ms";
// a number without a unit is in seconds. Exact to the tick where the value allows. Throws
// std::invalid_argument naming what is wrong.
Ticks parseTime(std::string_view text);

// Parses a file of "<time> <level>" lines: level 0/1/z (or low/high/float); '#' starts a comment;
// blank lines are skipped; times must not decrease.
std::vector<LevelChange> parseLevelFile(std::istream& in, const std::string& sourceName);

}  // namespace varnock::sim
