#include "firmware_on_board.h"

#include <chrono>
#include <stdexcept>

namespace varnock::bench {

bool channelOneArmed(sim::Board& board) {
  auto& tim2 = board.chip().tim2();
  return (tim2.peek(sim::Tim2::kCcer) & kTimCcerCc1e) && (tim2.peek(sim::Tim2::kDier) & kTimDierCc1ie) &&
         (tim2.peek(sim::Tim2::kCr1) & kTimCr1Cen);
}

sim::Ticks runUntilArmed(sim::Board& board) {
  const auto result = board.runUntil([&] { return channelOneArmed(board); }, kStartUpBound, true);
  if (result.reason != sim::StopReason::Condition)
    throw std::runtime_error("channel 1 not armed within 100 ms of reset: " + board.where().describe());
  return result.time;
}

std::uint32_t captureCount(const sim::Board& board) {
  return board.peek32(board.addressOf("count")).value_or(0);
}

sim::Ticks openReportWindow(sim::Board& board, sim::Ticks armedAt, std::uint16_t value, sim::Ticks pulse) {
  const sim::Ticks edge = armedAt + value * kCountPeriod + kCountPeriod / 2;
  board.chip().pa0().risingEdgeAt(edge);
  if (pulse != 0) board.chip().pa0().fallingEdgeAt(edge + pulse);
  const auto result = board.runUntil([&] { return captureCount(board) != 0; }, edge - board.now() + sim::milliseconds(1));
  if (result.reason != sim::StopReason::Condition)
    throw std::runtime_error("the rising edge was not counted: " + board.where().describe());
  return edge;
}

std::string firstLine(const std::string& elf, sim::Ticks limit) {
  sim::Board board(elf);
  if (board.runUntilLines(1, limit).reason != sim::StopReason::LinesReceived) return "";
  return board.chip().pa9Decoder().lines().front().text;
}

double hostSecondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace varnock::bench
