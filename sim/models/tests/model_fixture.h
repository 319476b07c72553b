#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/clock_tree.h"
#include "base/peripheral.h"
#include "base/scheduler.h"
#include "base/violations.h"

namespace varnock::sim::testing {

// 72 MHz from the PLL, APB1 /2 (36 MHz, timers 72 MHz), APB2 /1: the firmware's running tree.
inline ClockTree runningClockTree() {
  ClockTree t;
  t.sysclk = t.hclk = t.pclk2 = t.timer1 = periodOf(72'000'000);  // 80080 ticks
  t.pclk1 = periodOf(36'000'000);
  return t;
}

// A board without a core: time moves only when the test moves it.
struct ModelBench {
  Scheduler scheduler;
  Violations violations;
  Clocks clocks;

  ModelBench() { violations.setContext([this] { return scheduler.now(); }, [] { return 0u; }); }

  Ticks now() const { return scheduler.now(); }
  void runFor(Ticks d) { scheduler.advanceTo(scheduler.now() + d); }
  void runUntil(Ticks t) { scheduler.advanceTo(t); }

  bool violated(const std::string& fragment) const {
    for (const auto& v : violations.log())
      if (v.what.find(fragment) != std::string::npos) return true;
    return false;
  }
};

// Records an interrupt request line.
struct IrqProbe {
  explicit IrqProbe(Scheduler& s) : scheduler(s) {}
  IrqLine line() {
    return [this](bool asserted) {
      level = asserted;
      changes.emplace_back(scheduler.now(), asserted);
    };
  }
  Scheduler& scheduler;
  bool level = false;
  std::vector<std::pair<Ticks, bool>> changes;
};

}  // namespace varnock::sim::testing
