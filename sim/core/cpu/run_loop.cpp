// The execution loop. It starts chains of instructions: each handler dispatches the next one itself
// (Engine::continueWith) until the chain's cycle limit, a stop, a branch out of the current code
// region or an IT instruction whose block cannot run in the chain (Engine::chainItBlock), so per
// instruction there is one indirect jump, the subtraction and test of the chain's budget and, for
// the instructions that can raise one, the stop test. The loop itself takes the slow fetches (a
// region change, EPSR.T clear, faults), runs the rest of IT blocks one instruction at a time (a
// block a chain ended in, one the board returned into, one whose IT ends its chain), and turns the
// pending stop into the run's result. Breakpoints are traps in their slots and cost
// nothing elsewhere; the observer lives in the other instantiation, chosen once per run, which
// notifies it and then chains one instruction, or with blocks only one block. Told of blocks from
// loop heads only, it runs full chains between them: a taken backward branch ends its chain
// (Engine::continueAt), and the loop tells of the blocks from its target on. Between chains both
// instantiations also translate the blocks that decoding and chain starts have named
// (translator.h), whose head slots then run host code.

#include <algorithm>
#include <bit>

#include "core/cpu/cycle_costs.h"
#include "core/cpu/decoder.h"
#include "core/cpu/engine.h"
#include "core/cpu/execute.h"

namespace varnock::sim::cpu {

namespace {
constexpr std::uint32_t kMaxBlockInstructions = 64;
}  // namespace

ArmCore::StopInfo Engine::finishStop(std::uint32_t at) {
  const StopInfo info = pending_;
  pc = at;
  if (pendingNotExecuted_) {
    pc = notExecutedPc_;
    --core_.instructions_;
    pipelineOpenCycles_ = kNoPipelineCycles;  // whatever the board does next (a handler, a debugger), it is no neighbour
  }
  pending_ = {Stop::Requested, 0, {}, {}};
  pendingNotExecuted_ = false;
  stopPending = core_.stopRequested_ = false;
  return info;
}

namespace {
// The register that `d`, an ADD or SUB (immediate) of a register to itself, moves by a constant
// (16: none such).
unsigned induction(const Decoding& d) {
  using exec::AluOp, exec::Operand, exec::SetFlags;
  if (d.d != d.n || d.imm == 0 || d.d >= 13) return 16;
  for (const AluOp op : {AluOp::Add, AluOp::Sub})
    for (const SetFlags f : {SetFlags::Never, SetFlags::Always})
      if (exec::alu(op, f, Operand::Immediate).of(d.length) == d.execute) return d.d;
  return 16;
}
}  // namespace

std::uint32_t Engine::findBlock(std::uint32_t address, std::uint32_t* cache) {
  std::uint32_t bytes = 0, instructions = 0;
  bool onlyReads = true;
  // Registers moved by a constant, and those the block's other instructions name as Rd (or load
  // in a list): an induction counts only where nothing else writes its register, and only
  // outside an IT block (inside one it may not move at all).
  std::uint32_t inductions = 0, otherwiseWritten = 0;
  unsigned conditionalLeft = 0;  // the instructions of an IT block still to come
  for (std::uint32_t a = address; instructions < kMaxBlockInstructions;) {
    const Decoded* d = decodedAt(a);
    if (!d) break;
    bytes += d->length;
    ++instructions;
    onlyReads = onlyReads && (d->traits & trait::kOnlyReads);
    const std::uint8_t* at = memoryAt(a);
    const auto first = static_cast<std::uint16_t>(at[0] | at[1] << 8);
    const auto second = d->length == 4 ? static_cast<std::uint16_t>(at[2] | at[3] << 8) : std::uint16_t{0};
    const Decoding semantics = decode(first, second);
    const bool conditional = conditionalLeft != 0;
    if (conditional) --conditionalLeft;
    const bool loadsList = semantics.execute == exec::loadMultiple(false).of(semantics.length) ||
                           semantics.execute == exec::loadMultiple(true).of(semantics.length);
    if (const unsigned r = conditional ? 16 : induction(semantics); r < 16) {
      if (inductions & (1u << r)) otherwiseWritten |= 1u << r;
      inductions |= 1u << r;
    } else {
      otherwiseWritten |= (1u << semantics.d) | (1u << semantics.a) | (loadsList ? semantics.imm & 0xFFFFu : 0u);
    }
    if (semantics.execute == exec::ifThen().narrow)
      conditionalLeft = 4u - static_cast<unsigned>(std::countr_zero(semantics.imm & 0xFu));
    if (d->traits & trait::kEndsBlock) break;
    a += d->length;
  }
  if (instructions == 0) return 0;
  const bool changesItself = (inductions & ~otherwiseWritten) != 0;
  const std::uint32_t facts = (bytes / 2) << 8 | (onlyReads ? kOnlyReadsFact : 0u) | instructions |
                              (changesItself ? kChangesItself : 0u);
  if (cache) {
    *cache = facts;
    blocksKnown_ = true;
  }
  return facts;
}

template <bool Debug>
ArmCore::StopInfo Engine::loop(std::uint64_t limit, bool singleStep) {
  // The running PC and counters live in registers and in the chain's budget; memory has the start
  // of each instruction that can stop (instructionStart, for accessCycle) and everything on the
  // way out.
  const std::uint64_t cycleLimit = Debug && singleStep ? ~0ull : limit;
  std::uint32_t address = pc;
  std::uint64_t cycles = core_.cycles_;
  std::uint64_t count = core_.instructions_;
  const auto leave = [&](StopInfo info) {
    pc = address;
    core_.cycles_ = cycles;
    core_.instructions_ = count;
    return info;
  };
  [[maybe_unused]] std::uint32_t blockLeft = 0;  // instructions of the current block still to run
  for (;;) {
    // (With the observer too: while it waits for loop heads translated blocks run, and a branch
    // back tells of its target as the handlers' would.)
    if (translator_.pending()) [[unlikely]]
      translator_.translatePending();
    if (cycles >= cycleLimit) [[unlikely]]
      return leave({Stop::CycleLimit, 0, {}, {}});
    const std::uint32_t offset = address - fetchBase_;
    Decoded* d;
    if (offset < fetchSize_) [[likely]] {
      d = fetchCode_ + (offset >> 1);
    } else {
      // (A breakpoint where nothing can be fetched has no slot to trap.)
      if (isBreakpoint(address) && address != passingBreakpoint_) return leave({Stop::Breakpoint, 0, {}, {}});
      d = fetchSlow(address);
      if (!d) {
        // Nothing executed: the fault is the fetch's.
        const StopInfo info = pending_;
        pending_ = {Stop::Requested, 0, {}, {}};
        pendingNotExecuted_ = false;
        stopPending = core_.stopRequested_ = false;
        return leave(info);
      }
    }

    if constexpr (Debug) {
      // Before the observer hears of the instruction (the slot's trap would stop only after).
      if (isBreakpoint(address) && address != passingBreakpoint_) return leave({Stop::Breakpoint, 0, {}, {}});
      if (loopHeadReached_) [[unlikely]] {
        loopHeadReached_ = false;
        if (mayBeIdle(blockAt(address))) {
          awaitingLoopHead_ = false;
          tellingBlocks_ = true;
          blockLeft = 0;
        }
      }
      if (tellingBlocks_ || everyInstruction_) {
        // The observer sees the board's view, and may charge cycles or instructions itself.
        leave({});
        if (tellingBlocks_ && blockLeft == 0) {
          const std::uint32_t block = blockAt(address);
          blockLeft = block & 0x7Fu;
          switch (observer_->beforeBlock(address, ((block >> 8) & 0xFFu) * 2u, blockLeft, (block & kOnlyReadsFact) != 0)) {
            case CoreObserver::BlockReply::Continue: break;
            case CoreObserver::BlockReply::Stop:
              if (!singleStep) return {Stop::Requested, 0, {}, {}};
              break;
            case CoreObserver::BlockReply::UntilLoopHead:
              if (blockNotices_ == BlockNotices::FromLoopHeads) {
                tellingBlocks_ = false;
                awaitingLoopHead_ = true;
              }
              break;
          }
        }
        // (An instruction resumed after a pause was told of before it paused.)
        if (everyInstruction_ && !(resumingPause_ && address == pause_.pc)) observer_->beforeInstruction(address);
        cycles = core_.cycles_;
        count = core_.instructions_;
      }
    }

    Chain chain;
    if (itState == 0) [[likely]] {
      // A chain starts a block, unless the observer has it run one instruction or block at a time.
      if (!Debug || !(everyInstruction_ || tellingBlocks_ || singleStep)) noteBlock(d);
      r[15] = address + 4;
      // For the observer, one instruction at a time, or with blocks only, up to the block's end:
      // every instruction takes a cycle or more, so a chain of at most `blockLeft` cycles stops
      // within the block.
      if constexpr (Debug) {
        chainLimit = clockAt(everyInstruction_ || singleStep ? cycles + 1
                             : tellingBlocks_              ? std::min(cycleLimit, cycles + blockLeft)
                                                           : std::min(cycleLimit, cycles + kChainCycles));
      } else {
        chainLimit = clockAt(std::min(cycleLimit, cycles + kChainCycles));
      }
      d->execute(*this, *d, startChain(cycles));
      chain = endChain();
      count += chain.count;
    } else {
      // Inside an IT block (A7.3.3): one instruction, executed if ITSTATE's condition passes.
      if (isBreakpoint(address) && address != passingBreakpoint_) return leave({Stop::Breakpoint, 0, {}, {}});
      passingBreakpoint_ = 1;
      r[15] = address + 4;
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
      // (Its handler here is its own, not the one that asks for a new flash line: asked here.)
      const std::uint32_t lineWait = newLineWait(*d, address, static_cast<FlashTiming::Cycle>(cycles));
      if (!conditionPassed(itState >> 4)) {
        chain = {cycles + lineWait + cost::kConditionFailed, address + d->length, 1};
        pipelineOpenCycles_ = kNoPipelineCycles;
        advanceIt();
      } else {
        r[15] = address + 4;
        chainLimit = clockAt(cycles + 1);
        const Budget start = startChain(cycles) - static_cast<Budget>(clockAt(lineWait));
        if (recordsResult(translator_.ownHandler(*d), d->length)) markResult(*d, start);
        inItBlockHandler(*d)(*this, *d, start);
        chain = endChain();
        if (!pendingNotExecuted_) advanceIt();
      }
      count += chain.count;
    }
    cycles = chain.cycles;
    address = static_cast<std::uint32_t>(chain.pc);

    if constexpr (Debug) {
      blockLeft = chain.count < blockLeft ? blockLeft - chain.count : 0;
    }
    if (breakpointHit_) [[unlikely]] {
      breakpointHit_ = false;
      return leave({Stop::Breakpoint, 0, {}, {}});
    }
    // (The observer's requestStop() is seen here; a SystemBus access's already raised stopPending.)
    if (stopPending || core_.stopRequested_) [[unlikely]] {
      core_.cycles_ = cycles;
      core_.instructions_ = count;
      return finishStop(address);
    }
    if constexpr (Debug) {
      if (singleStep) return leave({Stop::CycleLimit, 0, {}, {}});
    }
  }
}

void Engine::startPauses(std::uint64_t limit) {
  // (A watched access in the middle of a paused instruction would have no stop to report it.)
  pauseAt = limit;
  resumingPause_ = pause_.pc == pc;
  if (!resumingPause_) pause_.pc = kNoPause;
}

void Engine::startBlockNotices() {
  // Every run starts afresh: with FromLoopHeads, quiet until the first loop head.
  tellingBlocks_ = blockNotices_ == BlockNotices::Every;
  awaitingLoopHead_ = blockNotices_ == BlockNotices::FromLoopHeads;
  loopHeadReached_ = false;
  lastLoopHead_ = ArmCore::kNoLoopHead;
}

ArmCore::StopInfo Engine::run(std::uint64_t cycleLimit, bool passBreakpointAtStart) {
  stopPending = core_.stopRequested_ = false;
  passingBreakpoint_ = passBreakpointAtStart ? pc : 1;
  startPauses(watches_.empty() ? cycleLimit : ~std::uint64_t{0});
  startBlockNotices();
  const bool debugging = everyInstruction_ || blockNotices_ != BlockNotices::None;
  return debugging ? loop<true>(cycleLimit, false) : loop<false>(cycleLimit, false);
}

ArmCore::StopInfo Engine::step() {
  stopPending = core_.stopRequested_ = false;
  passingBreakpoint_ = pc;
  startPauses(~std::uint64_t{0});
  startBlockNotices();
  return loop<true>(0, true);
}

}  // namespace varnock::sim::cpu
