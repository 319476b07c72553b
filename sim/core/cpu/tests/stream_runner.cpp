#include "stream_runner.h"

#include "stops.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace varnock::sim::lockstep {
namespace {

using Outcome = ReferenceEngine::StepResult::Outcome;
using Stop = ArmCore::Stop;
using FaultKind = ArmCore::FaultKind;

// A Unicorn step runs a whole IT block: at most the IT and its four instructions.
constexpr unsigned kMostInstructionsPerStep = 5;
// run() returns after WFI and after a write of a mask: at most once per instruction of a stream.
constexpr unsigned kMostRunStops = 64;

// Memory contents from a seed (xorshift32), a word at a time; 0 gives zeros.
void fill(std::span<std::uint8_t> bytes, std::uint32_t seed) {
  std::uint32_t x = seed;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    if (seed != 0) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
    }
    std::memcpy(&bytes[i], &x, 4);
  }
}

}  // namespace

std::uint32_t codeAddress(Placement p) {
  // 4 KiB into flash, so that literal loads reach 4 KiB back and forward.
  switch (p) {
    case Placement::Flash: return ArmCore::kFlashBase + 0x1000;
    case Placement::FlashAlias: return ArmCore::kFlashAlias + 0x1000;
    case Placement::Sram: return ArmCore::kSramBase + 0x2000;
  }
  return 0;
}

const char* describe(Placement p) {
  switch (p) {
    case Placement::Flash: return "flash";
    case Placement::FlashAlias: return "the flash alias";
    case Placement::Sram: return "SRAM";
  }
  return "?";
}

std::string describe(const InitialState& s) {
  EngineState state;
  for (unsigned r = 0; r < 15; ++r) state.registers[r] = s.registers[r];
  state.registers[static_cast<unsigned>(Reg::XPSR)] = s.flags | kThumbBit;
  state.registers[static_cast<unsigned>(Reg::PSP)] = s.psp;
  char seed[48];
  std::snprintf(seed, sizeof seed, ", memory seed 0x%08x", s.memorySeed);
  return describeRegisters(state) + seed;
}

StreamRunner::StreamRunner() : flash_(ReferenceEngine::kFlashSize), sram_(ReferenceEngine::kSramSize) {}

void StreamRunner::loadCoreMemories(const Program& program, std::uint32_t seed) {
  fill(flash_, seed);
  fill(sram_, seed * 0x9E37'79B9u);
  const bool inSram = program.base >= ArmCore::kSramBase;
  std::uint8_t* memory = inSram ? sram_.data() + (program.base - ArmCore::kSramBase)
                                : flash_.data() + (program.base & (ReferenceEngine::kFlashSize - 1));
  for (std::uint16_t h : program.halfwords) {
    *memory++ = h & 0xFF;
    *memory++ = static_cast<std::uint8_t>(h >> 8);
  }
  // (Both engines' flash holds it, whether a run takes the interrupt or not: a literal load may
  // read its words.)
  installInterruptHandler(flash_);
}

void StreamRunner::loadMemories(const Program& program, std::uint32_t seed) {
  loadCoreMemories(program, seed);
  std::copy(flash_.begin(), flash_.end(), reference_.flash().begin());
  std::copy(sram_.begin(), sram_.end(), reference_.sram().begin());
  // The engine keeps what it translated from the same addresses in earlier runs.
  for (Placement p : {Placement::Flash, Placement::FlashAlias, Placement::Sram})
    reference_.codeChanged(codeAddress(p), codeAddress(p) + 0x800);
}

std::unique_ptr<ArmCore> StreamRunner::makeCore(const Program& program, const InitialState& initial, SystemBus& bus) {
  auto core = std::make_unique<ArmCore>(
      ArmCore::Memory{flash_.data(), ReferenceEngine::kFlashSize, sram_.data(), ReferenceEngine::kSramSize}, bus);
  for (unsigned r = 0; r < 15; ++r) core->write(static_cast<Reg>(r), initial.registers[r]);
  core->write(Reg::PSP, initial.psp);
  core->write(Reg::XPSR, (initial.flags & kApsrFlags) | kThumbBit);
  core->write(Reg::PC, program.base);
  return core;
}

void StreamRunner::prepareReference(const Program& program, const InitialState& initial) {
  loadMemories(program, initial.memorySeed);
  reference_.reset();
  for (unsigned r = 0; r < 15; ++r) reference_.write(static_cast<Reg>(r), initial.registers[r]);
  reference_.write(Reg::PSP, initial.psp);
  reference_.write(Reg::XPSR, (initial.flags & kApsrFlags) | kThumbBit);
  reference_.write(Reg::PC, program.base);
}

std::unique_ptr<ArmCore> StreamRunner::prepare(const Program& program, const InitialState& initial, SystemBus& bus) {
  prepareReference(program, initial);
  return makeCore(program, initial, bus);
}

ArmCore& StreamRunner::startKeptCore(KeptCore& kept, const Program& program, const InitialState& initial) {
  if (!kept.core) {
    kept.core = std::make_unique<ArmCore>(
        ArmCore::Memory{flash_.data(), ReferenceEngine::kFlashSize, sram_.data(), ReferenceEngine::kSramSize},
        runBus_);
  }
  ArmCore& core = *kept.core;
  // Only code it ran can be decoded: the last program's, this one's and the interrupt handler.
  core.codeChanged(kept.code.first, kept.code.second);
  kept.code = {program.base, program.end + 2};
  core.codeChanged(kept.code.first, kept.code.second);
  core.codeChanged(kInterruptHandler, kInterruptHandler + 0x100);
  core.clearExclusiveMonitor();
  core.setEventRegister(false);
  for (Reg r : {Reg::CONTROL, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK}) core.write(r, 0);
  core.write(Reg::MSP, initial.registers[13]);
  core.write(Reg::PSP, initial.psp);
  for (unsigned r = 0; r < 15; ++r) core.write(static_cast<Reg>(r), initial.registers[r]);
  core.write(Reg::XPSR, (initial.flags & kApsrFlags) | kThumbBit);
  core.write(Reg::PC, program.base);
  return core;
}

std::vector<std::string> StreamRunner::runThroughRun(const Program& program, const InitialState& initial) {
  // The same program again through run(): the loop that chains instructions without step()'s
  // bookkeeping. The terminator at the end branches to itself, so a run to any cycle limit ends
  // there. This core is kept from run to run (a new one costs more than the run): the memories
  // are reloaded behind its back and codeChanged() tells it, as the board does.
  const EngineState reference = stateOf(reference_);
  loadCoreMemories(program, initial.memorySeed);
  ArmCore& core = startKeptCore(runCore_, program, initial);
  constexpr std::uint64_t kCycles = 10'000;  // far more than 16 instructions take
  for (unsigned stops = 0; stops < kMostRunStops; ++stops) {
    const auto info = core.run(core.cycles() + kCycles);
    if (info.reason == Stop::CycleLimit) break;
    if (info.reason != Stop::WaitForInterrupt && info.reason != Stop::MasksChanged)
      return {"run() stopped: " + describe(info)};
  }
  return differences(stateOf(core, sram_), reference);
}

StreamRunner::Alone StreamRunner::runCoreAlone(const Program& program, const InitialState& initial) {
  AbsentBus bus;
  const auto core = prepare(program, initial, bus);
  Alone result{"executed", {}};
  for (std::size_t step = 0; step <= program.listing.size() && core->pc() != program.end; ++step) {
    const auto info = core->step();
    if (stops(info)) {
      result.stop = describe(info);
      break;
    }
  }
  for (unsigned r = 0; r < kRegCount; ++r) result.registers[r] = core->read(static_cast<Reg>(r));
  return result;
}

StreamRunner::Alone StreamRunner::runReferenceAlone(const Program& program, const InitialState& initial) {
  AbsentBus bus;
  prepare(program, initial, bus);
  Alone result{"executed", {}};
  for (std::size_t step = 0; step <= program.listing.size() && reference_.read(Reg::PC) != program.end; ++step) {
    const auto r = reference_.step();
    if (r.outcome != Outcome::Executed) {
      result.stop = describe(r);
      break;
    }
  }
  for (unsigned r = 0; r < kRegCount; ++r) result.registers[r] = reference_.read(static_cast<Reg>(r));
  return result;
}

std::optional<std::string> StreamRunner::run(const Program& program, const InitialState& initial) {
  AbsentBus bus;
  const auto owned = prepare(program, initial, bus);
  ArmCore& core = *owned;

  auto report = [&](const std::string& when, const std::vector<std::string>& lines) {
    std::string text = when + ":\n";
    for (const std::string& l : lines) text += "  " + l + "\n";
    if (!bus.accesses.empty()) text += "  (the core reached the system bus at " + hex32(bus.accesses.front()) + ")\n";
    text += std::string("program, in ") + describe(program.base >= ArmCore::kSramBase ? Placement::Sram
                                                   : program.base < ArmCore::kFlashBase ? Placement::FlashAlias
                                                                                       : Placement::Flash) +
            ":\n" + program.text();
    text += "initial state:\n  " + describe(initial) + "\n";
    return text;
  };

  if (auto d = differences(stateOf(core, sram_), stateOf(reference_)); !d.empty())
    return report("before the first instruction (the harness sets the engines apart)", d);

  // Random streams branch only forward; fixed ones may loop a little.
  const std::size_t stepLimit = program.listing.size() * 4 + 8;
  for (std::size_t step = 0;; ++step) {
    if (core.pc() == program.end && reference_.read(Reg::PC) == program.end) {
      if (auto d = runThroughRun(program, initial); !d.empty())
        return report("at the end, on the core kept for ArmCore::run() (reloaded, then told codeChanged())", d);
      return std::nullopt;
    }
    if (step > stepLimit) return report("the program did not reach its end", {"pc " + hex32(core.pc())});

    const auto ref = reference_.step();
    std::vector<std::uint32_t> executed;
    ArmCore::StopInfo info{};
    for (unsigned n = 0; n < kMostInstructionsPerStep; ++n) {
      executed.push_back(core.pc());
      info = core.step();
      if (stops(info) || itState(core.read(Reg::XPSR)) == 0) break;
    }
    // An interworking branch to an even address clears EPSR.T: the core takes INVSTATE at the
    // next instruction (A7.7.20), the engine reports it at the end of the branch's own step.
    if (!stops(info) && ref.outcome == Outcome::Error && ref.error == UC_ERR_INSN_INVALID &&
        !(core.read(Reg::XPSR) & kThumbBit)) {
      executed.push_back(core.pc());
      info = core.step();
    }
    auto when = [&] {
      std::string text = "after ";
      for (std::size_t i = 0; i < executed.size(); ++i) text += (i ? "; " : "") + program.describe(executed[i]);
      return text;
    };
    if (stops(info) || ref.outcome != Outcome::Executed) {
      if (!stops(info) || ref.outcome == Outcome::Executed || !sameStop(info, ref))
        return report(when(), {"core " + describe(info) + ", reference " + describe(ref)});
    }
    if (auto d = differences(stateOf(core, sram_), stateOf(reference_)); !d.empty()) return report(when(), d);
    if (stops(info)) return std::nullopt;  // both stopped at the same event, in the same state
  }
}

StreamRunner& sharedRunner() {
  static StreamRunner runner;
  return runner;
}

std::optional<std::string> runStream(const Stream& stream, Placement placement, const InitialState& initial) {
  return sharedRunner().run(layOut(stream, codeAddress(placement)), initial);
}

std::optional<std::string> runStreamInPieces(const Stream& stream, Placement placement, const InitialState& initial,
                                             const RunPlan& plan, RunPath path) {
  return sharedRunner().runInPieces(layOut(stream, codeAddress(placement)), initial, plan, path);
}

}  // namespace varnock::sim::lockstep
