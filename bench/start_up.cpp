#include "start_up.h"

#include <stdexcept>

#include "firmware_on_board.h"

namespace varnock::bench {

StartUpFigures measureStartUp(const std::string& elf) {
  sim::Board board(elf);
  StartUpFigures f;
  f.hseStartUp = sim::Rcc::kHseStartupTime;
  f.pllLock = sim::Rcc::kPllLockTime;

  const sim::Ticks fullSpeedPeriod = sim::periodOf(72'000'000);
  const auto switched = board.runUntil([&] { return board.clocks().tree().hclk == fullSpeedPeriod; },
                                       kStartUpBound, true);
  if (switched.reason != sim::StopReason::Condition)
    throw std::runtime_error("the core never reached 72 MHz: " + board.where().describe());
  f.fullSpeed = switched.time;
  f.armed = runUntilArmed(board);
  return f;
}

}  // namespace varnock::bench
