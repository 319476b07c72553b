// The execution loop. Per instruction the plain loop tests the cycle limit, whether the PC is in
// the current code region, the IT state and whether a stop was raised, and makes one indirect
// call. Breakpoints and the observer live in the other instantiation, chosen once per run.

#include <algorithm>

#include "core/cpu/cycle_costs.h"
#include "core/cpu/engine.h"

namespace varnock::sim::cpu {

namespace {
constexpr std::uint32_t kMaxBlockInstructions = 64;
}  // namespace

ArmCore::StopInfo Engine::finishStop(std::uint32_t at) {
  const StopInfo info = pending_;
  pc = at;
  if (pendingNotExecuted_) --core_.instructions_;
  pending_ = {Stop::Requested, 0, {}, {}};
  pendingNotExecuted_ = false;
  core_.stopRequested_ = false;
  return info;
}

const Engine::Block& Engine::blockAt(std::uint32_t address) {
  if (const auto found = blocks_.find(address); found != blocks_.end()) return found->second;
  Block block{0, 0, true};
  std::uint32_t a = address;
  while (block.instructions < kMaxBlockInstructions) {
    const Decoded* d = decodedAt(a);
    if (!d) break;
    block.bytes += d->length;
    ++block.instructions;
    block.onlyReads = block.onlyReads && (d->traits & trait::kOnlyReads);
    if (d->traits & trait::kEndsBlock) break;
    a += d->length;
  }
  if (block.instructions == 0) block.onlyReads = false;
  return blocks_.emplace(address, block).first->second;
}

template <bool Debug>
ArmCore::StopInfo Engine::loop(std::uint64_t limit, bool passBreakpointAtStart, bool singleStep) {
  // The running PC and counters live in registers and in the chain's arguments; memory has the
  // cycle count at the start of each instruction (for accessCycle) and everything on the way out.
  cycleLimit = Debug && singleStep ? ~0ull : limit;
  std::uint32_t address = pc;
  std::uint64_t cycles = core_.cycles_;
  std::uint64_t count = core_.instructions_;
  const auto leave = [&](StopInfo info) {
    pc = address;
    core_.cycles_ = cycles;
    core_.instructions_ = count;
    return info;
  };
  // With breakpoints or an observer, one instruction at a time.
  constexpr std::uint32_t budget = Debug ? 1 : kChainLength;
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] std::uint32_t blockLeft = 0;  // instructions of the current block still to run
  for (;;) {
    if (cycles >= cycleLimit) [[unlikely]]
      return leave({Stop::CycleLimit, 0, {}, {}});
    const std::uint32_t offset = address - fetchBase_;
    Decoded* d;
    if (offset < fetchSize_) [[likely]] {
      d = fetchCode_ + (offset >> 1);
    } else {
      d = fetchSlow(address);
      if (!d) {
        // Nothing executed: the fault is the fetch's.
        const StopInfo info = pending_;
        pending_ = {Stop::Requested, 0, {}, {}};
        pendingNotExecuted_ = false;
        core_.stopRequested_ = false;
        return leave(info);
      }
    }

    if constexpr (Debug) {
      if (!breakpoints_.empty() && !(first && (passBreakpointAtStart || singleStep)) &&
          std::binary_search(breakpoints_.begin(), breakpoints_.end(), address))
        return leave({Stop::Breakpoint, 0, {}, {}});
      if (everyBlock_ || everyInstruction_) {
        // The observer sees the board's view, and may charge cycles or instructions itself.
        leave({});
        if (everyBlock_ && blockLeft == 0) {
          const Block& block = blockAt(address);
          blockLeft = block.instructions;
          if (observer_->beforeBlock(address, block.bytes, block.instructions, block.onlyReads) && !singleStep)
            return {Stop::Requested, 0, {}, {}};
        }
        if (everyInstruction_) observer_->beforeInstruction(address);
        cycles = core_.cycles_;
        count = core_.instructions_;
      }
      first = false;
    }

    instructionStart = cycles;
    Chain chain;
    if (itState == 0) [[likely]] {
      r[15] = address + 4;
      d->execute(*this, *d, address + d->length, cycles, budget);
      chain = chainEnd;
      count += budget - chain.budget;
    } else {
      // Inside an IT block (A7.3.3): one instruction, executed if ITSTATE's condition passes.
      if (d->length == 0 && !decodeInto(*d, address)) {
        fault(FaultKind::InstructionBusError, address + 2);
        core_.instructions_ = count + 1;  // finishStop uncounts the instruction that did not execute
        return finishStop(address);
      }
      if ((d->traits & trait::kNotInItBlock) || ((d->traits & trait::kLastInItBlock) && !lastInItBlock())) {
        // UNPREDICTABLE in the manual; taken here as an undefined instruction.
        fault(FaultKind::UndefinedInstruction);
        core_.cycles_ = cycles;
        core_.instructions_ = count + 1;
        return finishStop(address);
      }
      if (!conditionPassed(itState >> 4)) {
        chain = {cycles + cost::kConditionFailed +
                     ((d->traits & trait::kNewFlashLine) && !prefetchBuffer_ ? flashLatency_ : 0u),
                 address + d->length, 0};
        advanceIt();
      } else {
        r[15] = address + 4;
        d->execute(*this, *d, address + d->length, cycles, 1);
        chain = chainEnd;
        if (!pendingNotExecuted_) advanceIt();
      }
      ++count;
    }
    cycles = chain.cycles;
    address = chain.pc;

    if constexpr (Debug) {
      if (blockLeft > 0) --blockLeft;
    }
    if (core_.stopRequested_) [[unlikely]] {
      core_.cycles_ = cycles;
      core_.instructions_ = count;
      return finishStop(address);
    }
    if constexpr (Debug) {
      if (singleStep) return leave({Stop::CycleLimit, 0, {}, {}});
    }
  }
}

ArmCore::StopInfo Engine::run(std::uint64_t cycleLimit, bool passBreakpointAtStart) {
  core_.stopRequested_ = false;
  pipelineOpenAt = ~0ull;  // the board may have done anything since the last instruction
  const bool debugging = !breakpoints_.empty() || everyInstruction_ || everyBlock_;
  return debugging ? loop<true>(cycleLimit, passBreakpointAtStart, false) : loop<false>(cycleLimit, false, false);
}

ArmCore::StopInfo Engine::step() {
  core_.stopRequested_ = false;
  pipelineOpenAt = ~0ull;
  return loop<true>(0, true, true);
}

}  // namespace varnock::sim::cpu
