#pragma once

#include <cstdint>

namespace varnock::sim {

// Board time, in ticks of 1 / (8 MHz x 720720). Every clock the STM32F103 can derive from its
// 8 MHz oscillators (HSE or HSE/2 or HSI/2 into the PLL, x2..x16, then the AHB and APB dividers)
// has a whole number of ticks per cycle, so rates are exact: 72 MHz is 80080 ticks per cycle and
// TIM2's 5 us count is exactly 360 of them. 2^64 ticks last about 37 days of simulated time.
using Ticks = std::uint64_t;

inline constexpr Ticks kTicksPerSecond = 5'765'760'000'000ULL;
inline constexpr Ticks kTicksPerMillisecond = kTicksPerSecond / 1'000;
inline constexpr Ticks kTicksPerMicrosecond = kTicksPerSecond / 1'000'000;
inline constexpr Ticks kNever = UINT64_MAX;

// Period of the 8 MHz oscillators (HSI and the board's HSE crystal).
inline constexpr Ticks kOscillatorPeriod = kTicksPerSecond / 8'000'000;
static_assert(kOscillatorPeriod == 720'720);

constexpr Ticks seconds(std::uint64_t s) { return s * kTicksPerSecond; }
constexpr Ticks milliseconds(std::uint64_t ms) { return ms * kTicksPerMillisecond; }
constexpr Ticks microseconds(std::uint64_t us) { return us * kTicksPerMicrosecond; }

// The period of a clock of `hz`; exact for every rate of the clock tree.
constexpr Ticks periodOf(std::uint64_t hz) { return kTicksPerSecond / hz; }
constexpr std::uint64_t frequencyOf(Ticks period) { return period ? kTicksPerSecond / period : 0; }

constexpr double toSeconds(Ticks t) { return static_cast<double>(t) / kTicksPerSecond; }
constexpr double toMilliseconds(Ticks t) { return static_cast<double>(t) / kTicksPerMillisecond; }
constexpr double toMicroseconds(Ticks t) { return static_cast<double>(t) / kTicksPerMicrosecond; }

}  // namespace varnock::sim
