#pragma once

// The report line rate while Varnock reports a five-digit value, from the times the board's UART
// decoder gives each line on PA9, against what 115200 baud allows.

#include <cstddef>
#include <string>
#include <vector>

#include "function_profiles.h"

namespace varnock::bench {

struct SerialRateFigures {
  std::size_t linesTimed = 0;
  std::string line;              // the text of the lines timed (all alike)
  bool allAlike = true;
  double linesPerSecond = 0;     // from the start of the first timed line to the start of the last
  double wireLimit = 0;          // lines per second of that length with no idle bit between frames
  double meanGapBits = 0;        // idle line between the end of a '\n' stop bit and the next start bit
  double largestGapBits = 0;
  double largestByteGapBits = 0; // idle time between two frames of one line
  double bitTimeMicroseconds = 0;
  // Instructions of one reporting pass, by function (per line). The core never sleeps, so most of
  // them are the transmit polling the port.
  double instructionsPerLine = 0;
  std::vector<FunctionShare> perLine;
};

SerialRateFigures measureSerialRate(const std::string& elf, std::size_t lines);

}  // namespace varnock::bench
