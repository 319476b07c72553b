#pragma once

// Varnock on the simulated board, in the terms the benchmarks speak: booting to the point where
// channel 1 is armed, opening the report window with a rising edge, the capture record.

#include <cstdint>
#include <string>

#include "core/board.h"
#include "models/chip.h"

namespace varnock::bench {

namespace sim = varnock::sim;

// TIM2 bits the benchmarks watch (RM0008 15.4).
inline constexpr std::uint32_t kTimCr1Cen = 1u << 0;     // counter enabled
inline constexpr std::uint32_t kTimDierCc1ie = 1u << 1;  // channel-1 capture interrupt enabled
inline constexpr std::uint32_t kTimSrCc1if = 1u << 1;    // channel-1 capture flag
inline constexpr std::uint32_t kTimSrCc2if = 1u << 2;    // channel-2 capture flag
inline constexpr std::uint32_t kTimCcerCc1e = 1u << 0;   // channel-1 capture enabled

inline constexpr unsigned kTim2Exception = sim::exception::irq(sim::ChipPeripherals::kTim2Irq);

// TIM2 counts at 200 kHz.
inline constexpr sim::Ticks kCountPeriod = sim::microseconds(5);

// Every set-up step of the firmware is done within this much simulated time, or it never will be.
inline constexpr sim::Ticks kStartUpBound = sim::milliseconds(100);

// Channel 1 captures rising edges with its interrupt enabled, and the counter runs.
bool channelOneArmed(sim::Board& board);

// Runs from reset until channel 1 is armed (checked before every block) and returns that time.
// Throws std::runtime_error when the firmware does not get there within kStartUpBound.
sim::Ticks runUntilArmed(sim::Board& board);

// The capture record, read without side effects.
std::uint32_t captureCount(const sim::Board& board);

// After runUntilArmed at `armedAt`: a rising edge when the counter shows `value` (in the middle of
// that count), then runs until the capture callback has counted it. Returns the edge's time. With a
// `pulse`, PA0 falls again that long after the edge (a channel-2 event, which changes nothing), so
// that the next rising edge can come at any time.
sim::Ticks openReportWindow(sim::Board& board, sim::Ticks armedAt, std::uint16_t value, sim::Ticks pulse = 0);

// A rising edge when the counter shows 12000: the report line is "Result: 12000\r\n", 15 bytes, the
// longest there is.
inline constexpr std::uint16_t kFiveDigitValue = 12000;

// Runs any image from reset until PA9 carries its first complete line (or `limit` passes) and
// returns that line, "" when none came.
std::string firstLine(const std::string& elf, sim::Ticks limit);

// Host wall time, for the simulator's own speed.
double hostSecondsNow();

}  // namespace varnock::bench
