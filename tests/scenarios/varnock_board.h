#pragma once

// The Varnock board as a scenario sees it: the real Varnock.elf running on the simulated
// STM32F103C6, driven at PA0 and PA10 and watched at PA5 and PA9 like a logic analyser and a serial
// terminal would, and inspected like a debugger would (registers, memory, symbols).
//
// Every wait is bounded in simulated time. A helper that cannot get where it was asked to (the
// firmware stopped somewhere else, or the limit ran out) throws ScenarioError, naming where the
// core is; the test then fails with that message.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/board.h"
#include "models/chip.h"

namespace varnock::scenarios {

using sim::Board;
using sim::BoardOptions;
using sim::ChipPeripherals;
using sim::Level;
using sim::Reg;
using sim::RunResult;
using sim::StopReason;
using sim::Ticks;
using sim::microseconds;
using sim::milliseconds;
using sim::seconds;

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- time on the board

// One HCLK cycle at 72 MHz.
inline constexpr Ticks kCycle = sim::periodOf(72'000'000);
// TIM2 counts at 72 MHz / 360 = 200 kHz: 5 us per count, 65536 counts per wrap (327.68 ms).
inline constexpr Ticks kCountTime = microseconds(5);
inline constexpr std::uint32_t kCounterModulus = 65536;
inline constexpr Ticks kWrapTime = kCounterModulus * kCountTime;
// 115200 baud: 8.68 us per bit; a character is 10 bits (start, 8 data, stop): 86.8 us.
inline constexpr Ticks kBitTime = sim::kTicksPerSecond / 115200;
static_assert(kBitTime == 50'050'000);
inline constexpr Ticks kCharTime = 10 * kBitTime;
// The longest line, "Result: 65535\r\n": 15 chars x 10 bits x 8.68 us = 1.302 ms.
inline constexpr Ticks kLongestLineTime = 15 * kCharTime;
// A pulse on PA0: long enough for each of its edges to be handled on its own.
inline constexpr Ticks kPulseWidth = microseconds(50);
// From a handled rising edge to the first start bit of its line: interrupt entry, the dispatcher
// and callback, one loop pass with the LED write and the formatting. A few hundred instructions.
inline constexpr Ticks kReportLatencyBound = microseconds(100);
// The stretch between two lines: the transmit's return, one loop pass and the formatting.
inline constexpr Ticks kLoopPassBound = kCharTime;
// The platform tick once the clocks run: one SysTick period of 72000 cycles.
inline constexpr Ticks kTickPeriod = milliseconds(1);
// From reset to the report loop: the crystal starts in 1.5 ms, the PLL locks in 0.2 ms, the rest
// is a few thousand instructions. Generous, so a slower set-up still arrives.
inline constexpr Ticks kBootLimit = milliseconds(50);

// ---- registers, by their reference-manual names
namespace reg {
inline constexpr std::uint32_t kTim2 = 0x4000'0000;
inline constexpr std::uint32_t kTim2Cr1 = kTim2 + 0x00, kTim2Cr2 = kTim2 + 0x04, kTim2Smcr = kTim2 + 0x08,
                               kTim2Dier = kTim2 + 0x0C, kTim2Sr = kTim2 + 0x10, kTim2Ccmr1 = kTim2 + 0x18,
                               kTim2Ccmr2 = kTim2 + 0x1C, kTim2Ccer = kTim2 + 0x20, kTim2Cnt = kTim2 + 0x24,
                               kTim2Psc = kTim2 + 0x28, kTim2Arr = kTim2 + 0x2C, kTim2Ccr1 = kTim2 + 0x34,
                               kTim2Ccr2 = kTim2 + 0x38;
inline constexpr std::uint32_t kTim2CenBit = 1u << 0;
inline constexpr std::uint32_t kTim2Cc1if = 1u << 1, kTim2Cc2if = 1u << 2;
inline constexpr std::uint32_t kTim3 = 0x4000'0400;

inline constexpr std::uint32_t kAfioMapr = 0x4001'0004;
inline constexpr std::uint32_t kGpioa = 0x4001'0800;
inline constexpr std::uint32_t kGpioaCrl = kGpioa + 0x00, kGpioaCrh = kGpioa + 0x04, kGpioaOdr = kGpioa + 0x0C;
inline constexpr std::uint32_t kGpioResetConfig = 0x4444'4444;  // every pin a floating input

inline constexpr std::uint32_t kUsart1 = 0x4001'3800;
inline constexpr std::uint32_t kUsart1Sr = kUsart1 + 0x00, kUsart1Brr = kUsart1 + 0x08,
                               kUsart1Cr1 = kUsart1 + 0x0C, kUsart1Cr2 = kUsart1 + 0x10, kUsart1Cr3 = kUsart1 + 0x14;
inline constexpr std::uint32_t kUsartFe = 1u << 1, kUsartOre = 1u << 3, kUsartRxne = 1u << 5;
inline constexpr std::uint32_t kUsart2 = 0x4000'4400;

inline constexpr std::uint32_t kRcc = 0x4002'1000;
inline constexpr std::uint32_t kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x04, kRccApb2enr = kRcc + 0x18,
                               kRccApb1enr = kRcc + 0x1C;
inline constexpr std::uint32_t kFlashAcr = 0x4002'2000;

inline constexpr std::uint32_t kSysTickCtrl = 0xE000'E010, kSysTickLoad = 0xE000'E014;
inline constexpr std::uint32_t kNvicIser0 = 0xE000'E100, kNvicIser1 = 0xE000'E104, kNvicIspr0 = 0xE000'E200;
inline constexpr std::uint32_t kNvicIpr = 0xE000'E400;  // one priority byte per IRQ
inline constexpr std::uint32_t kScbIcsr = 0xE000'ED04, kScbVtor = 0xE000'ED08, kScbAircr = 0xE000'ED0C,
                               kScbShpr3 = 0xE000'ED20;
inline constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31, kIcsrPendSvSet = 1u << 28;
}  // namespace reg

inline constexpr unsigned kTim2Irq = 28;
inline constexpr unsigned kUsart1Irq = 37;
inline constexpr std::uint32_t kHeapLimit = 0x2000'2400;  // _estack - the 1 KB stack reserve

// "Result: <value>\r\n"
std::string reportLine(std::uint32_t value);

// How far apart two counter values are on the 16-bit circle.
std::uint32_t countDistance(std::uint32_t a, std::uint32_t b);

// A register field as a debugger reads it (without read side effects).
struct RegisterField {
  const char* name;
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t value;  // expected, already shifted into place
};

// One byte read off the TX waveform by sampling each bit in its middle.
struct WireFrame {
  Ticks start;        // the falling edge of the start bit
  std::uint8_t value;
  bool startBitLow;   // low in the middle of the start bit
  bool stopBitHigh;   // high in the middle of the stop bit
  bool alignedEdges;  // every level change inside the frame falls on a bit boundary
};

class VarnockBoard {
 public:
  explicit VarnockBoard(BoardOptions options = {});

  Board& board() { return board_; }
  ChipPeripherals& chip() { return board_.chip(); }
  Ticks now() const { return board_.now(); }

  // ---- symbols and memory
  std::uint32_t address(std::string_view symbol) const { return board_.addressOf(symbol); }
  std::uint32_t word(std::string_view symbol) { return board_.read32(address(symbol)); }
  void setWord(std::string_view symbol, std::uint32_t value) { board_.write32(address(symbol), value); }
  std::uint32_t peek(std::uint32_t registerAddress) const;
  std::vector<std::uint8_t> bytes(std::uint32_t address, std::uint32_t size);
  // Spare RAM for code or a fake handle: in the heap area above the image's data, far below the
  // stack. Writing there overwrites the board's stack paint, so the stack high-water mark means
  // nothing afterwards.
  std::uint32_t spareRam() const { return (address("_end") + 0x100u) & ~7u; }

  // ---- runs (each throws ScenarioError unless it gets there within `limit`)
  void runFor(Ticks duration);
  void runToFunction(std::string_view function, Ticks limit = kBootLimit);
  void runToAddress(std::uint32_t address, Ticks limit);
  // From a function's first instruction to the instruction after its call.
  void runToReturn(Ticks limit = milliseconds(10));
  // Runs reset to the report loop's first instruction, noting when TIM2's counter was started.
  void bootToLoop();
  // Runs reset up to the moment the channel-1 start has set CEN (the second start not yet made).
  void bootToCounterStart();
  void runUntilLines(std::size_t lines, Ticks limit);
  // Until a SysTick has just advanced uwTick: the next one is a whole tick period away.
  void alignToTick(Ticks limit = 2 * kTickPeriod);
  // Until the line in transit (if any) has left the wire completely.
  void runUntilLineComplete(Ticks limit = 2 * kLongestLineTime);

  // The board time at which TIM2's counter started (CEN set by the channel-1 capture start).
  Ticks captureStartTime() const;
  std::uint32_t loopEntryAddress() const;
  Ticks loopEntryTime() const;
  // The count TIM2 shows at `t`: floor((t - start) / 5 us) mod 65536.
  std::uint32_t countAt(Ticks t) const;
  // The middle of the `counts`-th count after the counter started: an edge there latches `counts`
  // mod 65536 however the start is rounded.
  Ticks middleOfCount(std::uint64_t counts) const;

  // ---- PA0
  void risingEdgeAt(Ticks when) { chip().pa0().risingEdgeAt(when); }
  void fallingEdgeAt(Ticks when) { chip().pa0().fallingEdgeAt(when); }
  // A short high pulse: its rising edge at `when` is what channel 1 captures; PA0 is low again
  // after it, ready for the next rising edge.
  void pulseAt(Ticks when, Ticks width = kPulseWidth) {
    risingEdgeAt(when);
    fallingEdgeAt(when + width);
  }
  // An edge at the present moment: the timer latches it before the core executes another
  // instruction, so its interrupt is pending right where the core stopped.
  void risingEdgeNow();
  void fallingEdgeNow();

  // ---- PA5, PA9
  Level led() { return chip().gpioa().level(ChipPeripherals::kLedPin); }
  sim::PinHistory& ledHistory() { return *ledHistory_; }
  sim::PinHistory& txHistory() { return *txHistory_; }
  const std::vector<sim::DecodedLine>& lines() { return chip().pa9Decoder().lines(); }
  std::string serialText() { return chip().pa9Decoder().text(); }
  // The frames on PA9 in [from, until), read from the waveform alone.
  std::vector<WireFrame> framesOnWire(Ticks from, Ticks until);

  // ---- expectations (gtest failures, not exceptions)
  void expectFields(const std::vector<RegisterField>& fields);
  void expectLine(std::size_t index, std::uint32_t value);
  // Runs `duration` and expects not a single start bit on PA9 in that time.
  void expectIdleFor(Ticks duration);

  // ---- the capture callback, observed with a breakpoint at its first instruction
  struct CallbackCall {
    Ticks when;
    std::uint8_t channel;  // the handle's active channel as the callback sees it
  };
  // Runs `duration`, recording every entry of HAL_TIM_IC_CaptureCallback.
  std::vector<CallbackCall> runRecordingCallbacks(Ticks duration);
  // Offset of the active-channel byte in htim2, found by watching the handle while a callback runs.
  static std::uint32_t activeChannelOffset();

  std::string where() const { return board_.where().describe(); }

 private:
  [[noreturn]] void fail(const std::string& what, const RunResult& r) const;

  Board board_;
  sim::PinHistory* ledHistory_;
  sim::PinHistory* txHistory_;
  std::optional<Ticks> captureStart_;
  std::optional<std::uint32_t> loopEntry_;
  std::optional<Ticks> loopEntryTime_;
};

// Bytes as they print in a failure message: "Result: 12\r\n" -> "Result: 12\\r\\n".
std::string printable(std::string_view text);

}  // namespace varnock::scenarios
