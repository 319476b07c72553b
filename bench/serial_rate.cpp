#include "serial_rate.h"

#include <algorithm>
#include <stdexcept>

#include "firmware_on_board.h"
#include "function_profiles.h"

namespace varnock::bench {

SerialRateFigures measureSerialRate(const std::string& elf, std::size_t lines) {
  sim::Board board(elf);
  const sim::Ticks armedAt = runUntilArmed(board);
  openReportWindow(board, armedAt, kFiveDigitValue);

  auto& decoder = board.chip().pa9Decoder();
  const sim::SerialFormat format = decoder.format();
  const double bit = static_cast<double>(format.bitTime());

  // The first line is left out: it starts at the edge, not behind another line.
  const std::size_t first = decoder.lines().size() + 1;
  if (board.runUntilLines(first, sim::milliseconds(10)).reason != sim::StopReason::LinesReceived)
    throw std::runtime_error("no report line after the rising edge: " + board.where().describe());
  FunctionProfiles profiles(board);
  const std::uint64_t instructionsAtFirst = board.instructionsExecuted();
  // Each line lasts 1.3 ms; allow twice that.
  const sim::Ticks bound = lines * 2 * 15 * format.frameTime();
  if (board.runUntilLines(first + lines, bound).reason != sim::StopReason::LinesReceived)
    throw std::runtime_error("report lines stopped: " + board.where().describe());

  const auto& all = decoder.lines();
  SerialRateFigures f;
  f.linesTimed = lines;
  f.line = all[first].text;
  f.bitTimeMicroseconds = sim::toMicroseconds(format.bitTime());
  f.wireLimit = static_cast<double>(format.baud) / (static_cast<double>(f.line.size()) * format.frameBits());
  double gaps = 0;
  for (std::size_t i = first; i < first + lines; ++i) {
    f.allAlike = f.allAlike && all[i].text == f.line;
    if (i + 1 < first + lines) {
      const double gap = static_cast<double>(all[i + 1].start - all[i].end) / bit;
      gaps += gap;
      f.largestGapBits = std::max(f.largestGapBits, gap);
    }
  }
  f.meanGapBits = lines > 1 ? gaps / static_cast<double>(lines - 1) : 0;
  const sim::Ticks span = all[first + lines - 1].start - all[first].start;
  f.linesPerSecond = static_cast<double>(lines - 1) / sim::toSeconds(span);

  // Gaps between the frames of one line.
  const auto& bytes = decoder.bytes();
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i].start < all[first].start || bytes[i].start > all[first + lines - 1].end) continue;
    if (bytes[i - 1].value == '\n') continue;
    f.largestByteGapBits = std::max(f.largestByteGapBits, static_cast<double>(bytes[i].start - bytes[i - 1].end) / bit);
  }

  // The instructions between the start of line `first` being complete and line `first + lines`
  // being complete: `lines` whole passes.
  f.instructionsPerLine = static_cast<double>(board.instructionsExecuted() - instructionsAtFirst) / static_cast<double>(lines);
  f.perLine = profiles.shares();
  for (auto& share : f.perLine) share.instructions /= lines;
  return f;
}

}  // namespace varnock::bench
