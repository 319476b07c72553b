#include "stack_depth.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "firmware_on_board.h"
#include "models/level_stimulus.h"

namespace varnock::bench {
namespace {

// SCB ICSR and its PENDSTSET bit: a write of 1 makes SysTick pending (Armv7-M B3.2.4).
constexpr std::uint32_t kIcsr = 0xE000'ED04;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26;
constexpr unsigned kIpsrMask = 0x1FF;

// The storm: an edge every 2.65 us (about 190 instructions at 72 MHz), so that a capture
// interrupt (about 100 instructions) leaves the thread and SysTick time to run between two.
constexpr sim::Ticks kStormPeriod = sim::kTicksPerMicrosecond * 53 / 10;
// Longer than the rest of a pass (15 characters x 10 bits x 8.68 us = 1.3 ms).
constexpr sim::Ticks kStormLength = sim::microseconds(1500);
// The storm starts this much later in each trial, in a different pass of the loop each time
// (SysTick falls elsewhere in each pass).
constexpr sim::Ticks kStormStagger = sim::kTicksPerMicrosecond * 37 / 100;
constexpr unsigned kPassesStaggered = 5;
// Long enough for the line in progress and every interrupt to finish.
constexpr sim::Ticks kSettle = sim::milliseconds(2);
// The pulse that opens the report window; PA0 is low again before the first pass formats its line.
constexpr sim::Ticks kWindowPulse = sim::microseconds(2);

std::uint32_t depthOf(const sim::Board& board) { return board.initialSp() - board.stackLowWater(); }
unsigned ipsr(const sim::Board& board) { return board.reg(sim::Reg::XPSR) & kIpsrMask; }

// A board reporting "Result: 12000", stopped at the entry of sprintf in the `pass`-th reporting pass.
void reportUntilPass(sim::Board& board, unsigned pass) {
  const sim::Ticks armedAt = runUntilArmed(board);
  openReportWindow(board, armedAt, kFiveDigitValue, kWindowPulse);
  const std::uint32_t sprintfAt = board.addressOf("sprintf");
  const std::uint32_t transmitAt = board.addressOf("HAL_UART_Transmit");
  for (unsigned p = 0; p < pass; ++p) {
    // Each pass formats, then transmits: stopping at both moves on by exactly one pass.
    if (p > 0 && board.runToAddress(transmitAt, sim::milliseconds(5)).reason != sim::StopReason::AddressReached)
      throw std::runtime_error("the report loop does not transmit: " + board.where().describe());
    if (board.runToAddress(sprintfAt, sim::milliseconds(5)).reason != sim::StopReason::AddressReached)
      throw std::runtime_error("the report loop does not call sprintf: " + board.where().describe());
  }
}

// Counts, in the exception log, TIM2 entries and those taken while SysTick was active.
void countNesting(const sim::Board& board, StackFigures& f) {
  std::vector<unsigned> active;
  for (const auto& e : board.exceptionLog()) {
    if (e.kind == sim::ExceptionEvent::Kind::Entry) {
      if (e.exception == kTim2Exception) {
        ++f.stormCaptures;
        if (std::find(active.begin(), active.end(), sim::exception::kSysTick) != active.end()) ++f.stormNestedInSysTick;
      }
      active.push_back(e.exception);
    } else if (!active.empty()) {
      active.pop_back();
    }
  }
}

// The deepest thread-mode stack pointer seen between basic blocks over one pass from sprintf's entry,
// and when: the number of the check at which it was seen. The run is deterministic, so a fresh
// board stops at the same moment by counting checks (the PC is not usable for this: read inside a
// check it may still show an earlier block's start).
struct DeepPoint {
  std::uint64_t check = 0;
  std::uint32_t sp = UINT32_MAX;
};

DeepPoint findDeepestThreadPoint(const std::string& elf) {
  sim::Board board(elf);
  reportUntilPass(board, 1);
  DeepPoint deepest;
  std::uint64_t checks = 0;
  const sim::Ticks pass = 15 * 10 * board.chip().pa9Decoder().format().bitTime();
  board.runUntil(
      [&] {
        ++checks;
        if (ipsr(board) == 0) {
          const std::uint32_t sp = board.reg(sim::Reg::SP);
          if (sp < deepest.sp) deepest = {checks, sp};
        }
        return false;
      },
      pass, true);
  return deepest;
}

// A fresh board at the deep point.
void replayToDeepPoint(sim::Board& board, const DeepPoint& point) {
  reportUntilPass(board, 1);
  std::uint64_t checks = 0;
  const auto result = board.runUntil([&] { return ++checks >= point.check; }, sim::milliseconds(2), true);
  if (result.reason != sim::StopReason::Condition || board.reg(sim::Reg::SP) != point.sp || ipsr(board) != 0)
    throw std::runtime_error("the deepest point of the reporting thread did not recur");
}

// Takes `exception` right here, before the next instruction: true when the board entered it.
// (Run calls, not step(): taking an exception is an event, after which runUntil checks.)
bool enterNow(sim::Board& board, unsigned exception) {
  const auto result = board.runUntil([&] { return ipsr(board) == exception; }, sim::microseconds(10));
  return result.reason == sim::StopReason::Condition;
}

// From SysTick's entry: the check at which its SP is lowest, 0 when that is at the entry (its
// handler pushes nothing).
std::uint64_t deepestSysTickCheck(sim::Board& board) {
  std::uint64_t checks = 0, deepest = 0;
  std::uint32_t lowest = board.reg(sim::Reg::SP);
  board.runUntil(
      [&] {
        ++checks;
        if (ipsr(board) != sim::exception::kSysTick) return true;
        if (board.reg(sim::Reg::SP) < lowest) {
          lowest = board.reg(sim::Reg::SP);
          deepest = checks;
        }
        return false;
      },
      sim::microseconds(10), true);
  return deepest;
}

void measureForced(const std::string& elf, StackFigures& f) {
  const DeepPoint point = findDeepestThreadPoint(elf);
  std::uint64_t sysTickCheck = 0;
  {
    sim::Board board(elf);
    replayToDeepPoint(board, point);
    board.write32(kIcsr, kIcsrPendStSet);
    if (!enterNow(board, sim::exception::kSysTick)) {
      f.forcedProblem = "SysTick could not be made pending through ICSR";
      return;
    }
    sysTickCheck = deepestSysTickCheck(board);
  }
  sim::Board board(elf);
  replayToDeepPoint(board, point);
  StackFigures::Forced forced;
  const std::uint32_t threadSp = board.reg(sim::Reg::SP);
  forced.threadDepth = board.initialSp() - threadSp;
  forced.threadFunction = board.where().function;

  board.write32(kIcsr, kIcsrPendStSet);
  if (!enterNow(board, sim::exception::kSysTick)) {
    f.forcedProblem = "SysTick could not be made pending through ICSR";
    return;
  }
  if (sysTickCheck != 0) {
    std::uint64_t checks = 0;
    board.runUntil([&] { return ++checks >= sysTickCheck; }, sim::microseconds(10), true);
  }
  const std::uint32_t sysTickSp = board.reg(sim::Reg::SP);
  forced.sysTickDepth = threadSp - sysTickSp;
  board.chip().pa0().risingEdgeAt(board.now());
  if (!enterNow(board, kTim2Exception) || !board.active(sim::exception::kSysTick)) {
    f.forcedProblem = "the capture interrupt did not pre-empt SysTick";
    return;
  }
  board.runFor(kSettle);
  forced.depth = depthOf(board);
  forced.tim2Depth = forced.depth - forced.threadDepth - forced.sysTickDepth;
  f.forced = forced;
}

}  // namespace

StackFigures measureStackDepth(const std::string& elf, unsigned stormTrials) {
  StackFigures f;
  for (unsigned t = 0; t < stormTrials; ++t) {
    sim::Board board(elf);
    reportUntilPass(board, 1 + t % kPassesStaggered);
    const sim::Ticks start = board.now() + t * kStormStagger;
    board.chip().pa0().add(sim::SquareWave{kStormPeriod, kStormPeriod / 2, 0, start, start + kStormLength});
    board.chip().pa0().fallingEdgeAt(start + kStormLength);
    board.runFor(kStormLength + kSettle);
    f.stormDepth = std::max(f.stormDepth, depthOf(board));
    countNesting(board, f);
    ++f.stormTrials;
  }
  measureForced(elf, f);
  return f;
}

}  // namespace varnock::bench
