#include "board_lockstep.h"

#include <cstdio>
#include <vector>

#include "engine_state.h"

namespace varnock::sim::lockstep {
namespace {

constexpr std::uint32_t kSramBase = ArmCore::kSramBase;
constexpr std::uint32_t kFlashBase = ArmCore::kFlashBase;
// Every so many instructions all of SRAM is compared, for stores of the core's that the reference
// did not make (each step compares only the bytes the reference stored).
constexpr std::uint64_t kFullSramCompareInterval = 4096;
constexpr std::uint64_t kFullSramCompareRuns = 16;  // the same, in runs of many instructions

// The registers a resynchronisation copies, in an order the reference engine takes: CONTROL and
// xPSR first (they choose the mode and the stack pointer in use), then the stack pointers by name.
constexpr Reg kCopyOrder[] = {Reg::CONTROL, Reg::XPSR, Reg::MSP,  Reg::PSP, Reg::PRIMASK, Reg::BASEPRI,
                              Reg::FAULTMASK, Reg::R0,  Reg::R1,  Reg::R2,  Reg::R3,      Reg::R4,
                              Reg::R5,        Reg::R6,  Reg::R7,  Reg::R8,  Reg::R9,      Reg::R10,
                              Reg::R11,       Reg::R12, Reg::LR,  Reg::PC};

}  // namespace

std::string describeStep(const ReferenceEngine::StepResult& step) {
  switch (step.outcome) {
    case ReferenceEngine::StepResult::Outcome::Executed: return "the reference executed it";
    case ReferenceEngine::StepResult::Outcome::Exception: return "reference exception " + std::to_string(step.interrupt);
    case ReferenceEngine::StepResult::Outcome::Error: return std::string("reference error: ") + uc_strerror(step.error);
  }
  return "?";
}

std::string describe(const BusAccess& a) {
  char text[80];
  std::snprintf(text, sizeof text, "%s of %u at 0x%08x: 0x%08x%s", a.write ? "write" : "read", a.size, a.address,
                a.value, a.result == SystemBus::Access::BusError ? " (bus error)" : "");
  return text;
}

SystemBus::Access RecordingTap::read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  const Access result = board_.read(address, size, value);
  record_.push_back({address, size, value, false, result});
  return result;
}

SystemBus::Access RecordingTap::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  const Access result = board_.write(address, size, value);
  record_.push_back({address, size, value, true, result});
  return result;
}

SystemBus::Access ReplayBus::read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  const BusAccess mine{address, size, 0, false, Access::Ok};
  if (record_.empty() || record_.front().write || record_.front().address != address || record_.front().size != size) {
    if (!mismatch)
      mismatch = "reference " + describe(mine) + ", core " + (record_.empty() ? "no access" : describe(record_.front()));
    value = 0;
    return Access::Ok;
  }
  value = record_.front().value;
  record_.pop_front();
  return Access::Ok;
}

SystemBus::Access ReplayBus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  const BusAccess mine{address, size, value, true, Access::Ok};
  if (record_.empty() || !record_.front().write || record_.front().address != address ||
      record_.front().size != size || record_.front().value != value) {
    if (!mismatch)
      mismatch = "reference " + describe(mine) + ", core " + (record_.empty() ? "no access" : describe(record_.front()));
    return Access::Ok;
  }
  record_.pop_front();
  return Access::Ok;
}

BoardLockstep::BoardLockstep(Board& board, Following following)
    : board_(board),
      core_(board.core()),
      boardBus_(core_.systemBus()),
      tap_(boardBus_),
      replay_(tap_.record()),
      fullSramInterval_(following == Following::EveryInstruction ? kFullSramCompareInterval : kFullSramCompareRuns) {
  if (!board_.readMemory(kFlashBase, reference_.flash())) throw std::runtime_error("the board's flash is not readable");
  reference_.codeChanged(kFlashBase, kFlashBase + ReferenceEngine::kFlashSize);
  reference_.setSystemBus(&replay_);
  reference_.recordSramWrites();
  core_.setSystemBus(tap_);
  if (following == Following::EveryInstruction) board_.setCoreObserver(this);
}

BoardLockstep::~BoardLockstep() {
  board_.setCoreObserver(nullptr);
  core_.setSystemBus(boardBus_);
}

void BoardLockstep::beforeInstruction(std::uint32_t pc) {
  if (failure_) return;
  const auto& log = board_.exceptionLog();
  if (!started_) {
    exceptionEvents_ = log.size();
    resynchronise(pc);
    return;
  }
  if (log.size() != exceptionEvents_) {
    // The board entered or left an exception after the last instruction: the PC moved without a
    // branch, the stack holds a frame the reference did not push or pop. What the instruction
    // did is checked against what the board made of it, then the reference takes the core's state.
    const ExceptionEvent& first = log[exceptionEvents_];
    const bool oneEntry = log.size() == exceptionEvents_ + 1 && first.kind == ExceptionEvent::Kind::Entry;
    if (first.kind == ExceptionEvent::Kind::Return) checkReturn();
    else if (oneEntry && !first.tailChained) checkEntry(true);
    exceptionEvents_ = log.size();
    if (failure_) return;
    resynchronise(pc);
    return;
  }
  // Inside an IT block the reference runs the whole block as one step: it steps once the core
  // has left the block, with every access of the block recorded.
  if (itState(core_.read(Reg::XPSR)) != 0) return;
  compare();
  stepStart_ = pc;
}

bool BoardLockstep::catchUp(std::uint64_t count) {
  while (referenceCount_ < count) {
    // A step of the reference is an IT block whole.
    std::uint16_t first = 0;
    const std::uint32_t pc = reference_.read(Reg::PC);
    const std::uint32_t offset = (pc & (ReferenceEngine::kFlashSize - 1)) & ~1u;
    if (pc >= kSramBase) {
      const std::uint32_t o = pc - kSramBase;
      if (o + 2 <= ReferenceEngine::kSramSize) first = static_cast<std::uint16_t>(reference_.sram()[o] | reference_.sram()[o + 1] << 8);
    } else if (offset + 2 <= ReferenceEngine::kFlashSize) {
      first = static_cast<std::uint16_t>(reference_.flash()[offset] | reference_.flash()[offset + 1] << 8);
    }
    const bool it = (first & 0xFF00u) == 0xBF00u && (first & 0xFu) != 0;
    referenceCount_ += it ? 1 + 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(first & 0xFu))) : 1;
    stepStart_ = pc;
    replayed_ += tap_.record().size();
    const auto step = reference_.step();
    if (step.outcome != ReferenceEngine::StepResult::Outcome::Executed) {
      fail("the reference stopped", {describeStep(step)});
      return false;
    }
    if (replay_.mismatch) {
      fail("the bus accesses differ", {*replay_.mismatch});
      return false;
    }
  }
  return true;
}

RunResult BoardLockstep::runInSlices(const std::function<bool()>& goal, Ticks limit, std::uint32_t seed) {
  const auto& log = board_.exceptionLog();
  std::uint32_t random = seed | 1u;
  const auto nextSlice = [&] {  // 1 to 200 cycles at 8 MHz, 9 to 1800 at 72 MHz
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    return kOscillatorPeriod * (1 + random % 200);
  };
  const Ticks end = board_.now() + limit;
  resynchronise(core_.pc());
  std::uint64_t base = board_.instructionsExecuted();  // the count at the last resynchronisation
  referenceCount_ = 0;
  RunResult result{StopReason::TimeLimit, board_.now(), core_.pc()};
  bool pausedAtStop = false;  // the last run ended inside an instruction
  while (!failure_ && board_.now() < end) {
    const std::size_t events = log.size();
    const std::function<bool()> stop = [&] { return log.size() != events || goal(); };
    result = board_.runUntil(stop, std::min(nextSlice(), end - board_.now()));
    const std::uint64_t count = board_.instructionsExecuted() - base;
    if (log.size() != events) {
      // An entry or a return ended the run, before any instruction after it: the reference runs
      // the instructions before it, then is checked as at an entry or a return, unless it went
      // ahead (the board took the exception inside an IT block the reference ran whole).
      if (referenceCount_ + 1 < count && !catchUp(count - 1)) break;
      const bool aligned = referenceCount_ + 1 == count || referenceCount_ == count;
      const ExceptionEvent& first = log[events];
      if (aligned && first.kind == ExceptionEvent::Kind::Return && referenceCount_ < count) checkReturn();
      else if (aligned && log.size() == events + 1 && !first.tailChained && !pausedAtStop)
        checkEntry(referenceCount_ < count);
      if (failure_) break;
      exceptionEvents_ = log.size();
      resynchronise(core_.pc());
      base = board_.instructionsExecuted();
      referenceCount_ = 0;
    } else {
      if (!catchUp(count)) break;
      if (referenceCount_ == count && !core_.insideAnInstruction() && referenceCount_ != 0) {
        stepStart_ = core_.pc();
        compareState();
      }
    }
    pausedAtStop = core_.insideAnInstruction();
    if (result.reason != StopReason::TimeLimit && result.reason != StopReason::Condition) break;
    if (goal()) {
      result.reason = StopReason::Condition;
      break;
    }
  }
  return result;
}

void BoardLockstep::resynchronise(std::uint32_t pc) {
  if (started_) ++resyncs_;
  started_ = true;
  reference_.clearExclusiveMonitor();
  for (Reg r : kCopyOrder) reference_.write(r, core_.read(r));
  board_.readMemory(kSramBase, reference_.sram());
  reference_.takeSramWrites();
  tap_.record().clear();
  replay_.mismatch.reset();
  stepStart_ = pc;
}

void BoardLockstep::checkReturn() {
  // The instruction wrote an EXC_RETURN value to the PC in Handler mode (B1.5.8): the reference
  // must see an exception return too.
  const auto step = reference_.step();
  if (step.outcome != ReferenceEngine::StepResult::Outcome::Exception ||
      step.interrupt != ReferenceEngine::kExceptionExit)
    fail("the core returned from an exception, the reference did not", {describeStep(step)});
  ++returnsChecked_;
}

void BoardLockstep::checkEntry(bool stepFirst) {
  // The frame the board stacked on entry (B1.5.6): r0-r3, r12, lr, the return address and xPSR of
  // the state after the instruction, which the reference computes. A precise fault of the
  // instruction itself stacks its own address: nothing to compare then; nor for an LDM or STM
  // interrupted part-way (ICI in the stacked xPSR), which the reference executes whole.
  const ReferenceEngine::StepResult step = stepFirst ? reference_.step() : ReferenceEngine::StepResult{};
  std::uint32_t frame[8] = {};
  const std::uint32_t sp = core_.read(Reg::SP);
  if (!board_.readMemory(sp, std::span(reinterpret_cast<std::uint8_t*>(frame), sizeof frame))) return;
  const bool continued = (frame[7] & 0x0000'F000u) != 0 && (frame[7] & 0x0600'0C00u) == 0;
  if (step.outcome != ReferenceEngine::StepResult::Outcome::Executed || replay_.mismatch ||
      frame[6] != reference_.read(Reg::PC) || continued)
    return;
  std::vector<std::string> d;
  auto expect = [&](const char* what, const char* core, std::uint32_t value, std::uint32_t reference) {
    if (value == reference) return;
    char text[96];
    std::snprintf(text, sizeof text, "%s: %s 0x%08x, reference 0x%08x", what, core, value, reference);
    d.push_back(text);
  };
  constexpr Reg kStacked[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR};
  constexpr const char* kStackedNames[] = {"r0", "r1", "r2", "r3", "r12", "lr"};
  for (unsigned i = 0; i < 6; ++i) expect(kStackedNames[i], "stacked", frame[i], reference_.read(kStacked[i]));
  // Bit 9 of the stacked xPSR records the alignment padding (B1.5.7), not a flag.
  constexpr std::uint32_t kStackedState = kApsrFlags | 0x0600'FC00 | kThumbBit | 0x1FF;
  expect("xPSR", "stacked", frame[7] & kStackedState, reference_.read(Reg::XPSR) & kStackedState);
  constexpr const char* kKeptNames[] = {"r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11"};
  for (unsigned r = 4; r <= 11; ++r)
    expect(kKeptNames[r - 4], "core", core_.read(static_cast<Reg>(r)), reference_.read(static_cast<Reg>(r)));
  ++compared_;
  ++entriesChecked_;
  if (!d.empty()) fail("the state before the exception entry differs", d);
}

void BoardLockstep::compare() {
  replayed_ += tap_.record().size();
  const auto step = reference_.step();
  if (step.outcome != ReferenceEngine::StepResult::Outcome::Executed) {
    fail("the reference stopped", {describeStep(step)});
    return;
  }
  if (replay_.mismatch) {
    fail("the bus accesses differ", {*replay_.mismatch});
    return;
  }
  compareState();
}

void BoardLockstep::compareState() {
  if (!tap_.record().empty()) {
    fail("the core made an access the reference did not", {describe(tap_.record().front())});
    return;
  }
  EngineState core;
  for (unsigned r = 0; r < kRegCount; ++r) core.registers[r] = core_.read(static_cast<Reg>(r));
  EngineState reference;
  for (unsigned r = 0; r < kRegCount; ++r) reference.registers[r] = reference_.read(static_cast<Reg>(r));
  std::vector<std::string> d = differences(core, reference);
  for (const auto& w : reference_.takeSramWrites()) {
    std::uint8_t bytes[8] = {};
    const std::uint32_t offset = w.address - kSramBase;
    board_.readMemory(w.address, std::span(bytes, w.size));
    for (unsigned i = 0; i < w.size; ++i)
      if (bytes[i] != reference_.sram()[offset + i]) {
        char text[80];
        std::snprintf(text, sizeof text, "SRAM 0x%08x: core 0x%02x, reference 0x%02x", w.address + i, bytes[i],
                      reference_.sram()[offset + i]);
        d.push_back(text);
      }
  }
  if (++compared_ % fullSramInterval_ == 0) {
    std::vector<std::uint8_t> sram(ReferenceEngine::kSramSize);
    board_.readMemory(kSramBase, sram);
    core.sram = sram;
    reference.sram = reference_.sram();
    for (auto& line : differences(core, reference))
      if (line.rfind("SRAM", 0) == 0) d.push_back(line + " (the core stored, the reference did not)");
  }
  if (!d.empty()) fail("the state differs", d);
}

void BoardLockstep::fail(const std::string& what, const std::vector<std::string>& details) {
  std::string text = what + " after " + describeInstruction(stepStart_) + ", instruction " +
                     std::to_string(compared_ + 1) + " compared:\n";
  for (const auto& l : details) text += "  " + l + "\n";
  failure_ = text;
  board_.requestHalt();
}

std::string BoardLockstep::describeInstruction(std::uint32_t address) const {
  std::uint16_t halfwords[2] = {};
  const std::uint32_t offset = (address & (ReferenceEngine::kFlashSize - 1)) & ~1u;
  if (offset + 4 <= ReferenceEngine::kFlashSize) {
    halfwords[0] = static_cast<std::uint16_t>(reference_.flash()[offset] | reference_.flash()[offset + 1] << 8);
    halfwords[1] = static_cast<std::uint16_t>(reference_.flash()[offset + 2] | reference_.flash()[offset + 3] << 8);
  }
  char text[64];
  if ((halfwords[0] >> 11) >= 0b11101)
    std::snprintf(text, sizeof text, "the instruction at 0x%08x (0x%04x 0x%04x)", address, halfwords[0], halfwords[1]);
  else
    std::snprintf(text, sizeof text, "the instruction at 0x%08x (0x%04x)", address, halfwords[0]);
  const auto function = board_.functionAt(address);
  return std::string(text) + (function ? " in " + function->name : "");
}

}  // namespace varnock::sim::lockstep
