// The comparison in run mode (StreamRunner::runInPieces): the core runs a program through
// ArmCore::run() in pieces of random length, as the board runs it, and stops where the pieces
// end, at breakpoints and where the program does; at each stop the reference is stepped to the
// same instruction and the two compared. Interrupts and faults go through the board's exception
// model (core/exceptions.h), so that what is compared there is the state the architecture
// defines: the frame, EXC_RETURN, the fault status registers.

#include <algorithm>
#include <array>
#include <cstring>

#include "core/exceptions.h"
#include "stops.h"
#include "stream_runner.h"

namespace varnock::sim::lockstep {
namespace {

using Outcome = ReferenceEngine::StepResult::Outcome;
using Stop = ArmCore::Stop;
using FaultKind = ArmCore::FaultKind;

constexpr unsigned kMostRuns = 400;
constexpr std::uint32_t kHandlerBudget = 200;   // cycles: the handler's six instructions take far fewer
constexpr std::uint32_t kIrq0Vector = 4 * exception::irq(0);  // in the vector table at 0 (VTOR 0)
constexpr std::uint32_t kFrameWithPadding = 36;

// IRQ 0's handler: movs r0, #0x77; adds r1, r0, r1; movs r2, #0; mov r3, r0; mov r12, r0; bx lr.
constexpr std::uint16_t kHandlerCode[] = {0x2077, 0x1841, 0x2200, 0x4603, 0x4684, 0x4770};

// Told of every instruction, or of blocks from loop heads on: the observers the board installs.
class QuietObserver final : public CoreObserver {
 public:
  void beforeInstruction(std::uint32_t) override {}
  BlockReply beforeBlock(std::uint32_t, std::uint32_t, std::uint32_t, bool) override {
    // As the idle-loop fast-forward does: looks at a loop head's block, then waits for the next.
    return (++blocks_ & 1u) ? BlockReply::Continue : BlockReply::UntilLoopHead;
  }

 private:
  unsigned blocks_ = 0;
};

// Instructions the reference executes in one step from `pc`: an IT instruction with its block.
unsigned instructionsInStep(const Program& program, std::uint32_t pc) {
  const ListingLine* line = program.lineAt(pc);
  if (line == nullptr || line->halfwords.size() != 1) return 1;
  const std::uint16_t h = line->halfwords[0];
  if ((h & 0xFF00u) != 0xBF00u || (h & 0xFu) == 0) return 1;
  return 1 + 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(h & 0xFu)));
}

std::string describe(const std::vector<std::uint32_t>& values) {
  std::string text;
  for (std::uint32_t v : values) {
    if (!text.empty()) text += ' ';
    text += std::to_string(v);
  }
  return text;
}

}  // namespace

void installInterruptHandler(std::span<std::uint8_t> flash) {
  const std::uint32_t handler = kInterruptHandler - ArmCore::kFlashBase;
  std::memcpy(flash.data() + handler, kHandlerCode, sizeof kHandlerCode);
  const std::uint32_t vector = kInterruptHandler | 1u;
  std::memcpy(flash.data() + kIrq0Vector, &vector, 4);
}

std::string describe(const RunPlan& plan) {
  std::string text = "budgets " + describe(plan.budgets);
  std::vector<std::uint32_t> breakpoints(plan.breakpoints.begin(), plan.breakpoints.end());
  std::vector<std::uint32_t> interrupts(plan.interruptAfter.begin(), plan.interruptAfter.end());
  if (!breakpoints.empty()) text += "; breakpoints at lines " + describe(breakpoints);
  if (!interrupts.empty()) text += "; an interrupt after runs " + describe(interrupts);
  return text;
}

const char* describe(RunPath path) {
  switch (path) {
    case RunPath::Chains: return "run(), nothing observing";
    case RunPath::Interpreted: return "run() with translation off";
    case RunPath::EveryInstructionObserved: return "run() with an observer of every instruction";
    case RunPath::BlocksFromLoopHeadsObserved: return "run() with an observer of blocks from loop heads";
  }
  return "?";
}

std::optional<std::string> StreamRunner::runInPieces(const Program& program, const InitialState& initial,
                                                     const RunPlan& plan, RunPath path) {
  prepareReference(program, initial);
  // As runThroughRun's core: kept, its memories reloaded behind its back and told so.
  ArmCore& core = startKeptCore(piecesCore_, program, initial);
  core.setTranslation(path != RunPath::Interpreted);
  core.setEntriesBeforeTranslation(0);  // (every block translated as soon as it is known)
  QuietObserver observer;
  core.setObserver(path == RunPath::EveryInstructionObserved || path == RunPath::BlocksFromLoopHeadsObserved ? &observer
                                                                                                          : nullptr,
                   path == RunPath::EveryInstructionObserved,
                   path == RunPath::BlocksFromLoopHeadsObserved ? BlockNotices::FromLoopHeads : BlockNotices::None);
  // A breakpoint at the end stops the last run there (the terminator branches to itself).
  std::vector<std::uint32_t> breakpoints{program.end};
  for (unsigned line : plan.breakpoints)
    if (line < program.listing.size()) breakpoints.push_back(program.listing[line].address);
  core.setBreakpoints(breakpoints);
  const auto restore = [&] {
    core.setObserver(nullptr, false, BlockNotices::None);
    core.setBreakpoints({});
    core.setTranslation(true);
  };

  std::vector<std::string> runs;  // what each run did, for the report
  auto report = [&](const std::string& what, const std::vector<std::string>& lines) {
    restore();
    std::string text = what + ":\n";
    for (const std::string& l : lines) text += "  " + l + "\n";
    text += std::string("on ") + describe(path) + ", " + describe(plan) + "; the runs:\n";
    for (const std::string& r : runs) text += "  " + r + "\n";
    text += "program:\n" + program.text() + "initial state:\n  " + describe(initial) + "\n";
    return text;
  };

  const std::uint64_t startCount = core.instructionsExecuted();
  std::uint64_t inHandlers = 0;     // instructions the core executed in interrupt handlers
  std::uint64_t referenceCount = 0;  // instructions the reference has executed
  bool passBreakpoint = false;
  // A stop of the reference the core makes later: an interworking branch to an even address
  // clears EPSR.T, the core takes INVSTATE at the next fetch, the engine at the branch's own step.
  std::optional<ReferenceEngine::StepResult> referenceStop;
  for (unsigned run = 0;; ++run) {
    if (run > kMostRuns) return report("the program did not reach its end", {"pc " + hex32(core.pc())});
    const std::uint32_t budget = plan.budgets.empty() ? 10'000 : plan.budgets[std::min<std::size_t>(run, plan.budgets.size() - 1)];
    const std::uint32_t from = core.pc();
    const ArmCore::StopInfo stop = core.run(core.cycles() + budget, passBreakpoint);
    passBreakpoint = stop.reason == Stop::Breakpoint;
    const std::uint64_t count = core.instructionsExecuted() - startCount - inHandlers;
    runs.push_back("run " + std::to_string(run) + " of " + std::to_string(budget) + " cycles from " + hex32(from) +
                   ": " + describe(stop) + " at " + hex32(core.pc()) + ", " + std::to_string(count) + " instructions" +
                   (core.insideAnInstruction() ? " (inside the instruction there)" : ""));

    // The reference to the same instruction; a step of its is an IT block whole, so it may go past.
    const auto stepReference = [&] {
      std::array<std::uint32_t, 16> before{};
      for (unsigned r = 0; r < 16; ++r) before[r] = reference_.read(static_cast<Reg>(r));
      const unsigned n = instructionsInStep(program, before[15]);
      const auto step = reference_.step();
      // The reference completes a load where nothing answers (Rt 0, the PC past it); the
      // architecture's precise bus fault leaves both as they were (deviations_test.cpp): the
      // reference is put back. (A store there completes on both: the M3 buffers it, its fault is
      // imprecise.)
      if (step.outcome == Outcome::Error && step.error == UC_ERR_READ_UNMAPPED)
        for (unsigned r = 0; r < 16; ++r) reference_.write(static_cast<Reg>(r), before[r]);
      if (step.outcome != Outcome::Executed) referenceStop = step;
      return n;
    };
    while (referenceCount < count && !referenceStop) referenceCount += stepReference();
    if (stops(stop) && !referenceStop && referenceCount == count) stepReference();
    const bool invalidStateAhead = !stops(stop) && referenceStop && referenceStop->outcome == Outcome::Error &&
                                   referenceStop->error == UC_ERR_INSN_INVALID && !(core.read(Reg::XPSR) & kThumbBit);
    if ((stops(stop) || referenceStop) && !invalidStateAhead) {
      if (!stops(stop) || !referenceStop || !sameStop(stop, *referenceStop))
        return report("the engines stopped apart",
                      {"core " + describe(stop) + ", reference " + (referenceStop ? describe(*referenceStop) : "executed")});
    }
    const bool comparable = referenceCount == count && !core.insideAnInstruction();
    if (comparable) {
      if (auto d = differences(stateOf(core, sram_), stateOf(reference_)); !d.empty())
        return report("after run " + std::to_string(run), d);
    }

    if (stops(stop)) {
      if (stop.reason != Stop::Fault || stop.fault.kind == FaultKind::ImpreciseDataBusError || !comparable) {
        restore();
        return std::nullopt;
      }
      // The fault into the board's exception model, from the state the reference agrees with:
      // escalated to HardFault (nothing else is enabled), on a frame of that state.
      ExceptionModel model;
      core.clearExclusiveMonitor();
      const FaultCause cause = faultCauseOf(stop.fault.kind);
      const auto taker = model.routeFault(cause, model.executionPriority(core.masks()), stop.fault.address);
      const bool onProcessStack = (reference_.read(Reg::CONTROL) & 2u) != 0;
      const std::uint32_t sp = reference_.read(onProcessStack ? Reg::PSP : Reg::MSP);
      if (!taker) {
        // At the priority of HardFault or above (FAULTMASK), a fault locks the core up (B1.5.15).
        if (model.executionPriority(core.masks()) <= -1) {
          restore();
          return std::nullopt;
        }
        return report("the fault found no taker", {describe(stop)});
      }
      if (!model.enter(*taker, core).entered) return report("the fault could not be taken", {describe(stop)});
      std::vector<std::string> d;
      const auto expect = [&](const std::string& what, std::uint32_t core, std::uint32_t reference) {
        if (core != reference) d.push_back(what + ": core " + hex32(core) + ", reference " + hex32(reference));
      };
      const std::uint32_t frame = core.read(onProcessStack ? Reg::PSP : Reg::MSP);
      expect("the frame's address", frame, (sp - 32) & (model.config.stackAlign8 ? ~7u : ~3u));
      ArmCore::Frame stacked{};
      if (const std::uint8_t* memory = core.readableMemory(frame, 32)) std::memcpy(stacked.data(), memory, 32);
      constexpr Reg kStacked[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR, Reg::PC, Reg::XPSR};
      constexpr const char* kNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "return address", "xPSR"};
      for (unsigned i = 0; i < 8; ++i)
        expect(std::string("stacked ") + kNames[i], stacked[i] & (i == 7 ? ~(1u << 9) : ~0u), reference_.read(kStacked[i]));
      expect("EXC_RETURN", core.read(Reg::LR), onProcessStack ? ExceptionModel::kReturnToThreadPsp : ExceptionModel::kReturnToThreadMsp);
      expect("IPSR", core.ipsr(), exception::kHardFault);
      const std::uint32_t cfsr = static_cast<std::uint32_t>(cause) |
                                 (cause == FaultCause::PreciseDataBusError ? 1u << 15 : 0u);  // BFARVALID
      expect("CFSR", model.faults.cfsr, cfsr);
      expect("HFSR", model.faults.hfsr, ExceptionModel::kHfsrForced);
      if (!d.empty()) return report("the fault's exception state", d);
      restore();
      return std::nullopt;
    }
    if (stop.reason == Stop::Breakpoint && core.pc() == program.end) {
      if (!comparable) return report("at the end the engines are apart", {"core at instruction " + std::to_string(count),
                                                                         "reference at " + std::to_string(referenceCount)});
      restore();
      return std::nullopt;
    }

    // An interrupt, where the plan has one and the core would take it: IRQ 0 at priority 0.
    const bool planned = std::find(plan.interruptAfter.begin(), plan.interruptAfter.end(), run) != plan.interruptAfter.end();
    ExceptionModel model;
    // (Only where the reference has not gone ahead of the core, through an IT block: the frame the
    // core pushes now is then written before anything the reference has stored.)
    if (planned && referenceCount == count && model.executionPriority(core.masks()) > 0) {
      const std::uint32_t referencePc = reference_.read(Reg::PC), referenceXpsr = reference_.read(Reg::XPSR);
      core.clearExclusiveMonitor();
      const auto entry = model.enter(exception::irq(0), core);
      if (!entry.entered || entry.exception != exception::irq(0))
        return report("the interrupt could not be taken", {"SP " + hex32(core.read(Reg::SP))});
      const bool onProcessStack = core.read(Reg::LR) == ExceptionModel::kReturnToThreadPsp;
      const std::uint32_t frame = core.read(onProcessStack ? Reg::PSP : Reg::MSP);
      const std::uint64_t before = core.instructionsExecuted();
      ArmCore::StopInfo handler{};
      for (unsigned k = 0; k < 4 && handler.reason != Stop::ExceptionReturn; ++k) handler = core.run(core.cycles() + kHandlerBudget);
      if (handler.reason != Stop::ExceptionReturn) return report("the interrupt's handler did not return", {describe(handler)});
      const auto returned = model.exceptionReturn(handler.value, core);
      if (!returned.returned || returned.tailChainedTo) return report("the interrupt's return failed", {hex32(handler.value)});
      core.clearExclusiveMonitor();
      inHandlers += core.instructionsExecuted() - before;
      // The architecture clears the local monitor at entry and return: the reference's too. The
      // frame the core pushed is the reference's memory as well.
      reference_.clearExclusiveMonitor();
      reference_.write(Reg::XPSR, referenceXpsr);
      reference_.write(Reg::PC, referencePc);
      for (std::uint32_t a = frame; a < frame + kFrameWithPadding && a - ArmCore::kSramBase < sram_.size(); ++a)
        reference_.sram()[a - ArmCore::kSramBase] = sram_[a - ArmCore::kSramBase];
      runs.push_back("  IRQ 0 taken, frame at " + hex32(frame) + ", EXC_RETURN " + hex32(handler.value));
      if (comparable) {
        if (auto d = differences(stateOf(core, sram_), stateOf(reference_)); !d.empty())
          return report("after IRQ 0 returned to the program", d);
      }
    }
  }
}

}  // namespace varnock::sim::lockstep
