#pragma once

#include <functional>
#include <vector>

#include "base/time.h"

namespace varnock::sim {

// The clocks that RCC's registers describe at this moment, as periods in board ticks (0: stopped).
struct ClockTree {
  Ticks sysclk = kOscillatorPeriod;  // reset: HSI 8 MHz
  Ticks hclk = kOscillatorPeriod;    // core, AHB, SysTick (CLKSOURCE = 1)
  Ticks pclk1 = kOscillatorPeriod;   // APB1: TIM2, PWR
  Ticks pclk2 = kOscillatorPeriod;   // APB2: GPIO, AFIO, USART1
  Ticks timer1 = kOscillatorPeriod;  // kernel clock of the APB1 timers: PCLK1, doubled when APB1 divides

  bool operator==(const ClockTree&) const = default;
};

// The clock tree and the models that derive time from it. RCC publishes every change; a model that
// counts in one of these clocks (SysTick, TIM2, the USART's bit time) re-bases itself on the change.
class Clocks {
 public:
  using Listener = std::function<void(const ClockTree& before, const ClockTree& after)>;

  const ClockTree& tree() const { return tree_; }
  void subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }

  // RCC only: installs the tree its registers now describe.
  void publish(const ClockTree& next) {
    if (next == tree_) return;
    const ClockTree before = tree_;
    tree_ = next;
    for (auto& l : listeners_) l(before, tree_);
  }

 private:
  ClockTree tree_;
  std::vector<Listener> listeners_;
};

}  // namespace varnock::sim
