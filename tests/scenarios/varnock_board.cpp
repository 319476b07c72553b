#include "varnock_board.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>

#ifndef VARNOCK_ELF_PATH
#error "VARNOCK_ELF_PATH must name the firmware image"
#endif

namespace varnock::scenarios {

std::string reportLine(std::uint32_t value) { return "Result: " + std::to_string(value) + "\r\n"; }

std::uint32_t countDistance(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = (a - b) % kCounterModulus;
  return std::min(d, kCounterModulus - d);
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

VarnockBoard::VarnockBoard(BoardOptions options) : board_(VARNOCK_ELF_PATH, options) {
  // Recording starts now, at reset, so every level the pins show is in the history.
  ledHistory_ = &chip().history(chip().gpioa(), ChipPeripherals::kLedPin);
  txHistory_ = &chip().history(chip().gpioa(), ChipPeripherals::kTxPin);
}

std::uint32_t VarnockBoard::peek(std::uint32_t registerAddress) const {
  const auto value = board_.peek32(registerAddress);
  if (!value) {
    char text[64];
    std::snprintf(text, sizeof text, "nothing mapped at 0x%08X", registerAddress);
    throw ScenarioError(text);
  }
  return *value;
}

std::vector<std::uint8_t> VarnockBoard::bytes(std::uint32_t address, std::uint32_t size) {
  std::vector<std::uint8_t> out(size);
  if (!board_.readMemory(address, out)) throw ScenarioError("memory not readable");
  return out;
}

void VarnockBoard::fail(const std::string& what, const RunResult& r) const {
  char when[32];
  std::snprintf(when, sizeof when, "%.6f ms", sim::toMilliseconds(r.time));
  throw ScenarioError(what + ": stopped for '" + sim::describe(r.reason) + "' at " + when + ", " + where());
}

void VarnockBoard::runFor(Ticks duration) {
  const RunResult r = board_.runFor(duration);
  if (r.reason != StopReason::TimeLimit) fail("running for a while", r);
}

void VarnockBoard::runToAddress(std::uint32_t address, Ticks limit) {
  const RunResult r = board_.runToAddress(address, limit);
  if (r.reason != StopReason::AddressReached) {
    char text[64];
    std::snprintf(text, sizeof text, "running to 0x%08X", address);
    fail(text, r);
  }
}

void VarnockBoard::runToFunction(std::string_view function, Ticks limit) {
  const RunResult r = board_.runToAddress(address(function), limit);
  if (r.reason != StopReason::AddressReached) fail("running to " + std::string(function), r);
}

void VarnockBoard::runToReturn(Ticks limit) {
  const std::uint32_t lr = board_.reg(Reg::LR);
  if (lr >= 0xFFFF'FFF0u) throw ScenarioError("runToReturn from an exception handler");
  runToAddress(lr & ~1u, limit);
}

void VarnockBoard::bootToCounterStart() {
  if (captureStart_) throw ScenarioError("the counter has started already");
  const std::uint32_t start = address("HAL_TIM_IC_Start_IT");
  if ((board_.reg(Reg::PC) & ~1u) != start) runToFunction("HAL_TIM_IC_Start_IT");
  // Inside the channel-1 start: stop as soon as the counter enable is written.
  const RunResult r = board_.runUntil(
      [this] { return (board_.peek32(reg::kTim2Cr1).value_or(0) & reg::kTim2CenBit) != 0; }, milliseconds(1),
      /*everyBlock=*/true);
  if (r.reason != StopReason::Condition) fail("waiting for TIM2 CEN", r);
  captureStart_ = now();
}

void VarnockBoard::bootToLoop() {
  if (!captureStart_) bootToCounterStart();
  // The channel-2 start (unless the core already stands at its first instruction).
  if ((board_.reg(Reg::PC) & ~1u) != address("HAL_TIM_IC_Start_IT"))
    runToFunction("HAL_TIM_IC_Start_IT", milliseconds(1));
  loopEntry_ = board_.reg(Reg::LR) & ~1u;
  runToAddress(*loopEntry_, milliseconds(1));
  loopEntryTime_ = now();
}

void VarnockBoard::runUntilLines(std::size_t count, Ticks limit) {
  const RunResult r = board_.runUntilLines(count, limit);
  if (r.reason != StopReason::LinesReceived)
    fail("waiting for " + std::to_string(count) + " lines (" + std::to_string(lines().size()) + " so far)", r);
}

void VarnockBoard::alignToTick(Ticks limit) {
  const std::uint32_t tick = address("uwTick");
  const std::uint32_t before = board_.read32(tick);
  const RunResult r =
      board_.runUntil([&] { return board_.peek32(tick).value_or(before) != before; }, limit);
  if (r.reason != StopReason::Condition) fail("waiting for the tick", r);
}

void VarnockBoard::runUntilLineComplete(Ticks limit) {
  auto& decoder = chip().pa9Decoder();
  if (decoder.partialLine().empty()) return;
  const RunResult r = board_.runUntil([&decoder] { return decoder.partialLine().empty(); }, limit);
  if (r.reason != StopReason::Condition) fail("waiting for the line in transit", r);
}

Ticks VarnockBoard::captureStartTime() const {
  if (!captureStart_) throw ScenarioError("the counter has not been started yet");
  return *captureStart_;
}

std::uint32_t VarnockBoard::loopEntryAddress() const {
  if (!loopEntry_) throw ScenarioError("the report loop has not been reached yet");
  return *loopEntry_;
}

Ticks VarnockBoard::loopEntryTime() const {
  if (!loopEntryTime_) throw ScenarioError("the report loop has not been reached yet");
  return *loopEntryTime_;
}

std::uint32_t VarnockBoard::countAt(Ticks t) const {
  const Ticks start = captureStartTime();
  if (t < start) throw ScenarioError("countAt before the counter started");
  return static_cast<std::uint32_t>(((t - start) / kCountTime) % kCounterModulus);
}

Ticks VarnockBoard::middleOfCount(std::uint64_t counts) const {
  return captureStartTime() + counts * kCountTime + kCountTime / 2;
}

void VarnockBoard::risingEdgeNow() { chip().pa0().risingEdgeAt(now()); }
void VarnockBoard::fallingEdgeNow() { chip().pa0().fallingEdgeAt(now()); }

std::vector<WireFrame> VarnockBoard::framesOnWire(Ticks from, Ticks until) {
  const auto& samples = txHistory_->samples();
  // A floating line reads high at the receiver, as an idle line does.
  const auto high = [this](Ticks t) { return txHistory_->levelAt(t) != Level::Low; };
  std::vector<WireFrame> frames;
  Ticks searchFrom = from;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Ticks start = samples[i].when;
    if (start < searchFrom || samples[i].level != Level::Low) continue;
    if (start + 10 * kBitTime > until) break;
    WireFrame f{start, 0, !high(start + kBitTime / 2), high(start + 9 * kBitTime + kBitTime / 2), true};
    for (unsigned bit = 0; bit < 8; ++bit)  // least significant bit first, after the start bit
      if (high(start + (bit + 1) * kBitTime + kBitTime / 2)) f.value |= static_cast<std::uint8_t>(1u << bit);
    for (std::size_t j = i + 1; j < samples.size() && samples[j].when < start + 10 * kBitTime; ++j)
      if ((samples[j].when - start) % kBitTime != 0) f.alignedEdges = false;
    frames.push_back(f);
    // As a receiver does: look for the next start bit from the middle of the stop bit on.
    searchFrom = start + 9 * kBitTime + kBitTime / 2;
  }
  return frames;
}

void VarnockBoard::expectFields(const std::vector<RegisterField>& fields) {
  for (const RegisterField& f : fields) {
    const std::uint32_t value = peek(f.address) & f.mask;
    EXPECT_EQ(value, f.value) << f.name << std::hex << std::showbase << " (register " << f.address
                              << ", mask " << f.mask << ")";
  }
}

void VarnockBoard::expectLine(std::size_t index, std::uint32_t value) {
  const auto& all = lines();
  if (index >= all.size()) {
    ADD_FAILURE() << "no line " << index << ": only " << all.size() << " received";
    return;
  }
  EXPECT_EQ(printable(all[index].text), printable(reportLine(value))) << "line " << index;
}

void VarnockBoard::expectIdleFor(Ticks duration) {
  const Ticks from = now();
  const std::size_t bytesBefore = chip().pa9Decoder().bytes().size();
  runFor(duration);
  std::size_t startBits = 0;
  for (const Ticks t : txHistory_->fallingEdges())
    if (t >= from) ++startBits;
  EXPECT_EQ(startBits, 0u) << "PA9 left idle within " << sim::toMilliseconds(duration) << " ms from "
                           << sim::toMilliseconds(from) << " ms";
  EXPECT_EQ(chip().pa9Decoder().bytes().size(), bytesBefore);
}

std::vector<VarnockBoard::CallbackCall> VarnockBoard::runRecordingCallbacks(Ticks duration) {
  const std::uint32_t callback = address("HAL_TIM_IC_CaptureCallback");
  const std::uint32_t channelOffset = activeChannelOffset();
  std::vector<CallbackCall> calls;
  const Ticks end = now() + duration;
  board_.addBreakpoint(callback);
  while (now() < end) {
    const RunResult r = board_.resume(end - now());
    if (r.reason == StopReason::TimeLimit) break;
    if (r.reason != StopReason::Breakpoint || r.address != callback) {
      board_.removeBreakpoint(callback);
      fail("recording capture callbacks", r);
    }
    // Read the channel through the handle the dispatcher passed (r0).
    calls.push_back({now(), board_.read8(board_.reg(Reg::R0) + channelOffset)});
  }
  board_.removeBreakpoint(callback);
  return calls;
}

std::uint32_t VarnockBoard::activeChannelOffset() {
  static std::once_flag once;
  static std::uint32_t offset = 0;
  static std::string problem;
  std::call_once(once, [] {
    // The byte of htim2 that reads 0 while no callback runs and 1 (channel 1) inside the callback
    // of a rising edge.
    VarnockBoard probe;
    probe.bootToLoop();
    const std::uint32_t handle = probe.address("htim2");
    const std::uint32_t size = probe.board().symbol("htim2")->size;
    const auto outside = probe.bytes(handle, size);
    probe.risingEdgeAt(probe.now() + microseconds(100));
    probe.runToFunction("HAL_TIM_IC_CaptureCallback", milliseconds(1));
    const auto inside = probe.bytes(handle, size);
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t i = 0; i < size; ++i)
      if (outside[i] == 0 && inside[i] == 1) candidates.push_back(i);
    if (candidates.size() == 1) {
      offset = candidates[0];
    } else {
      problem = "htim2 has " + std::to_string(candidates.size()) + " bytes that read 1 only inside the callback";
    }
  });
  if (!problem.empty()) throw ScenarioError(problem);
  return offset;
}

}  // namespace varnock::scenarios
