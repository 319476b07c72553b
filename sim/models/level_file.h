#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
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

// "0"/"low", "1"/"high", "z"/"float"/"floating", in any case. False for anything else.
bool parseLevel(std::string_view text, Level& level);

// A level file is read whole before the run: these bound what a wrong file (a device that never
// ends, a binary without newlines) can cost.
inline constexpr std::size_t kLevelFileMaxLine = 1024;            // bytes, the '\n' excluded
inline constexpr std::size_t kLevelFileMaxBytes = 16u << 20;      // 16 MiB

// Parses "<time> <level>" lines: the time as parseTime reads it (a unit is needed: "10ms", "2 s";
// a bare 0 is allowed), the level as parseLevel reads it; '#' starts a comment; blank lines and
// CR line ends are allowed; times must not decrease. Errors quote the offending text shortened and
// printable.
std::vector<LevelChange> parseLevelFile(std::istream& in, const std::string& sourceName);

}  // namespace varnock::sim
