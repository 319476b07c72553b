#include "core/cpu/engine.h"

#include <algorithm>
#include <utility>

#include "core/cpu/decoder.h"
#include "core/cpu/execute.h"
#include "core/cpu/thumb.h"

namespace varnock::sim::cpu {
namespace {

// The placeholder in every slot not yet decoded (length 0 tells decodedAt it is not).
Decoded notDecoded() {
  Decoded d{};
  d.execute = &Engine::decodeAndExecute;
  return d;
}

void forget(Decoded& slot) {
  // Only what the loop reads before it calls: an instruction that overwrites its own code is
  // still executing from this slot, and its handler reads its other fields. (Fused handlers do
  // not store; the trait goes so that forgetting does not reach further back than it must.)
  slot.execute = &Engine::decodeAndExecute;
  slot.length = 0;
  slot.traits &= static_cast<std::uint8_t>(~trait::kFusedWithNext);
}

// Slot k is about to change (forgotten, or a breakpoint's trap): a fused run whose instruction
// before it starts in one of the two slots before it (2 or 4 bytes) runs slot k without looking
// at it, so that one goes too, to be decoded again (trait::kFusedWithNext), and so on back.
void forgetFusedBefore(std::vector<Decoded>& code, std::size_t k) {
  for (std::size_t back = 1; back <= 2 && back <= k; ++back) {
    if (code[k - back].traits & trait::kFusedWithNext) {
      forget(code[k - back]);
      forgetFusedBefore(code, k - back);  // a run of three: the one before it runs it too
    }
  }
}

// The slot after the last of a region: sequential execution that runs off the region's end
// leaves the chain there, and the loop's fetch takes the fault.
void regionEnd(Engine& e, const Decoded& d, Budget left) { e.endChainAt(e.instructionAddress(d), left); }
Decoded endOfRegion() {
  Decoded d{};
  d.execute = &regionEnd;
  return d;
}

// A region's decoded slots: one per halfword, then the end.
std::vector<Decoded> slotsFor(std::uint32_t bytes) {
  std::vector<Decoded> slots(bytes / 2 + 1, notDecoded());
  slots.back() = endOfRegion();
  return slots;
}

// Execute-never regions of the default memory map (B3.1, Table B3-1): peripherals, external
// devices and the system region.
constexpr bool executeNever(std::uint32_t address) {
  return (address >= 0x4000'0000u && address < 0x6000'0000u) || address >= 0xA000'0000u;
}

}  // namespace

Engine::Engine(ArmCore& core, ArmCore::Memory memory, SystemBus& systemBus)
    : bus(&systemBus),
      core_(core),
      flash_(memory.flash),
      flashSize_(memory.flashSize),
      sram_(memory.sram),
      sramSize_(memory.sramSize),
      flashCode_(slotsFor(memory.flashSize)),
      sramCode_(slotsFor(memory.sramSize)),
      flashInItBlock_(flashCode_.size(), nullptr),
      sramInItBlock_(sramCode_.size(), nullptr),
      flashOwnHandlers_(flashCode_.size(), nullptr),
      sramOwnHandlers_(sramCode_.size(), nullptr),
      sramCodeWords_(memory.sramSize / 4 + 1, 0),
      flashBlocks_(memory.flashSize / 2, 0),
      sramBlocks_(memory.sramSize / 2, 0) {
  updateFastPaths();
}

// ---------------------------------------------------------------- registers

void Engine::setMainSp(std::uint32_t value) {
  (usingProcessStack() ? otherSp : r[13]) = value & ~3u;
}

void Engine::setProcessSp(std::uint32_t value) {
  (usingProcessStack() ? r[13] : otherSp) = value & ~3u;
}

void Engine::setStackSelection(std::uint32_t newIpsr, bool newSpsel) {
  const bool before = usingProcessStack();
  ipsr = newIpsr;
  spsel = newSpsel;
  if (usingProcessStack() != before) std::swap(r[13], otherSp);
}

// xPSR (B1.4.2): APSR in 31:27, IT[1:0] in 26:25, T in 24, IT[7:2] in 15:10, IPSR in 8:0.
std::uint32_t Engine::xpsr() const {
  const std::uint32_t epsr = itState | iciState;  // (one of them is 0)
  return apsr() | (epsr & 3u) << 25 | (thumb ? 1u << 24 : 0u) | (epsr >> 2) << 10 | (ipsr & 0x1FFu);
}

void Engine::setXpsr(std::uint32_t value) {
  forgetPause();  // (the board redirects the core: an exception entry or return, a call)
  setApsr(value);
  const auto epsr = static_cast<std::uint8_t>(((value >> 25) & 3u) | ((value >> 10) & 0x3Fu) << 2);
  const bool ici = epsr != 0 && (epsr & 0xFu) == 0;
  itState = ici ? 0 : epsr;
  iciState = ici ? epsr : 0;
  // The fetch window checks each fetch's address itself, so a move in Thumb state with no ICI
  // state to check (an exception entry or return, mostly) keeps it.
  const bool t = (value >> 24) & 1u;
  if (!(t && thumb && iciState == 0)) setThumb(t);
  setStackSelection(value & 0x1FFu, spsel);
}

void Engine::setThumb(bool t) {
  thumb = t;
  // With T clear every fetch goes the slow way, where it takes INVSTATE.
  resetFetchWindow();
}

// ---------------------------------------------------------------- stops

Step Engine::raise(StopInfo info, bool notExecuted) {
  const bool specific = stopPending && pending_.reason != Stop::Requested && pending_.reason != Stop::Watchpoint;
  // The first precise fault ends the instruction; a later stop cannot replace it, and a stop after
  // completion does not replace an earlier specific one (an imprecise fault, a mask change).
  if (!pendingNotExecuted_ && (notExecuted || !specific)) {
    pending_ = info;
    pendingNotExecuted_ = notExecuted;
    notExecutedPc_ = r[15] - 4;
  }
  stopPending = true;
  return {0, r[15] - 4};
}

void Engine::checkWatches(std::uint32_t address, unsigned size, bool write) {
  for (const ArmCore::Watch& w : watches_) {
    if (w.kind == (write ? WatchKind::Read : WatchKind::Write)) continue;
    const std::uint64_t first = std::max<std::uint64_t>(address, w.address);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + size, std::uint64_t{w.address} + w.length);
    if (first >= end) continue;
    // A watch hit ends the run after the instruction, unless something more specific does.
    if (!stopPending || pending_.reason == Stop::Requested) {
      pending_ = {Stop::Watchpoint, 0, {}, {static_cast<std::uint32_t>(first), write ? WatchKind::Write : WatchKind::Read}};
      stopPending = true;
    }
    return;
  }
}

// ---------------------------------------------------------------- interruptible instructions

Engine::Timeline Engine::timelineOf(std::uint32_t address, std::uint32_t cycles, unsigned firstTransfer) {
  const std::uint64_t start = instructionStartCycle();
  if (resumingPause_ && pause_.pc == address) {
    // (Taken up once: the same instruction met again later is a new one.)
    resumingPause_ = false;
    pause_.pc = kNoPause;
    // The cycles the board added between the pause and now (a stall of the flash's) held the
    // instruction too: its timeline moves on by them.
    Timeline t = pause_.timeline;
    t.start += start - pause_.at;
    t.end += start - pause_.at;
    return t;
  }
  return {start, start + cycles, firstTransfer};
}

Step Engine::pause(std::uint32_t address, const Timeline& t) {
  pause_ = {address, t, pauseAt};
  // Not executed: the PC stays at the instruction, which is not counted (raise), and the run
  // ends after the cycles it spent up to the limit.
  Step step = raise({Stop::CycleLimit, 0, {}, {}}, true);
  step.cycles = static_cast<std::uint32_t>(pauseAt - instructionStartCycle());
  return step;
}

// ---------------------------------------------------------------- branches

std::uint32_t Engine::refillCost(std::uint32_t target) const {
  // TRM Table 3-1's P: 2 for a 32-bit target that is not word aligned (cycle_costs.h).
  std::uint32_t cycles = 1;
  const std::uint8_t* code = nullptr;
  if (target - ArmCore::kFlashBase < flashSize_ - 1 || target < flashSize_ - 1) {
    code = flash_ + (target < flashSize_ ? target : target - ArmCore::kFlashBase);
  } else if (target - ArmCore::kSramBase < sramSize_ - 1) {
    code = sram_ + (target - ArmCore::kSramBase);
  }
  if (code && (target & 2u) && thumb::startsWideInstruction(static_cast<std::uint16_t>(code[0] | code[1] << 8)))
    cycles = 2;
  return cycles;
}

Step Engine::interworkingBranch(std::uint32_t cycles, std::uint32_t target, std::uint32_t next) {
  if (handlerMode() && (target >> 28) == 0xFu) {
    stopAfter(Stop::ExceptionReturn, target);
    return {cycles, next};
  }
  // EPSR.T takes bit 0: clear, the next instruction takes INVSTATE (B1.4.2).
  if ((target & 1u) == 0) setThumb(false);
  return branchTo(cycles, target);
}

// ---------------------------------------------------------------- code

bool Engine::codeHalfword(std::uint32_t address, std::uint16_t& halfword) const {
  const std::uint8_t* p = nullptr;
  if (address - ArmCore::kFlashBase < flashSize_) p = flash_ + (address - ArmCore::kFlashBase);
  else if (address < flashSize_) p = flash_ + address;
  else if (address - ArmCore::kSramBase < sramSize_) p = sram_ + (address - ArmCore::kSramBase);
  else return false;
  halfword = static_cast<std::uint16_t>(p[0] | p[1] << 8);
  return true;
}

bool Engine::feedsNextAddress(const Decoded& d, std::uint32_t address) const {
  const unsigned result = exec::dataProcessingResult(d);
  if (result > 14) return false;
  std::uint16_t first = 0, second = 0;
  if (!codeHalfword(address + d.length, first)) return false;
  if (thumb::startsWideInstruction(first) && !codeHalfword(address + d.length + 2, second)) return false;
  return (exec::addressRegisters(decode(first, second)) >> result) & 1u;
}

bool Engine::decodeInto(Decoded& slot, std::uint32_t address) {
  const auto halfwordAt = [this](std::uint32_t a, std::uint16_t& h) { return codeHalfword(a, h); };
  std::uint16_t first = 0, second = 0;
  if (!halfwordAt(address, first)) return false;
  if (thumb::startsWideInstruction(first) && !halfwordAt(address + 2, second)) return false;
  Decoding d = decode(first, second);
  const std::uint32_t end = address + d.length;
  if (address - ArmCore::kSramBase < sramSize_) {
    const std::uint32_t offset = address - ArmCore::kSramBase;
    sramCodeWords_[offset >> 2] = 1;
    sramCodeWords_[(offset + d.length - 1) >> 2] = 1;
    if ((offset & ~3u) < sramCodeFrom_) {
      sramCodeFrom_ = offset & ~3u;
      updateFastPaths();
    }
  } else if (((end - 1) >> 3) != ((address - 1) >> 3)) {
    // Flash: the first instruction to reach into a 64-bit line, which sequential execution asks
    // the flash interface for (flash_timing.h).
    d.traits |= trait::kNewFlashLine;
  }
  // The code region the instruction is in: its offset there and the region's size.
  const bool inSram = address - ArmCore::kSramBase < sramSize_;
  const std::uint32_t regionOffset = inSram ? address - ArmCore::kSramBase
                                     : address < flashSize_ ? address : address - ArmCore::kFlashBase;
  const std::uint32_t regionSize = inSram ? sramSize_ : flashSize_;
  if (d.traits & trait::kDirectBranch) {
    d.shiftAmount = static_cast<std::uint8_t>(refillCost(address + 4 + d.imm));
    if (regionOffset + 4 + d.imm < regionSize) d.traits |= trait::kTargetInRegion;
    // A target in flash with wait states: the handler that asks the flash interface for it.
    if (flashTiming.timed() && inFlash(address + 4 + d.imm)) {
      d.execute = exec::withFlashFetch(d.execute);
      d.inItBlock = exec::withFlashFetch(d.inItBlock);
    }
  }
  d.step = advanceOver(d.cycles + ((d.traits & trait::kDirectBranch) ? d.shiftAmount : 0u));
  // A data processing instruction right before a B<c> (T1), or before a 16-bit instruction that
  // is fused with one (a CMP, an add), can run as one handler with them (exec::fused; inside an
  // IT block each keeps its own), which runs the later ones from their slots without looking at
  // them. So the next instruction is decoded now when it can be one of those (decoding stops at
  // the branch, which ends a block), and fused only if its slot holds the plain handler (no
  // breakpoint's trap) and a branch's target is in the region; a change to that slot forgets
  // this one (forgetFusedBefore).
  const auto conditionalBranch = [](std::uint16_t h) {  // B<c> T1
    return (h & 0xF000u) == 0xD000u && ((h >> 8) & 0xFu) < 0xE;
  };
  const auto compare = [](std::uint16_t h) {  // CMP (immediate) T1, CMP (register) T1 and T2
    return (h & 0xF800u) == 0x2800u || (h & 0xFFC0u) == 0x4280u || (h & 0xFF00u) == 0x4500u;
  };
  std::uint16_t after = 0, afterThat = 0;
  if (!(d.traits & trait::kEndsBlock) && halfwordAt(address + d.length, after) &&
      (conditionalBranch(after) || compare(after) ||
       (!thumb::startsWideInstruction(after) && halfwordAt(address + d.length + 2, afterThat) &&
        conditionalBranch(afterThat)))) {
    Decoded& next = *(&slot + d.length / 2);
    if ((next.length != 0 || decodeInto(next, address + d.length)) &&
        (!(next.traits & trait::kDirectBranch) || (next.traits & trait::kTargetInRegion))) {
      const Handler fused = exec::fused(d.execute, next.execute);
      if (fused.narrow) {
        d.execute = fused.of(d.length);
        d.traits |= trait::kFusedWithNext;
        // The run's cycles with its branch taken: this one's, then the rest of the run's (the
        // branch's, with the refill).
        const unsigned rest = (next.traits & trait::kFusedWithNext) ? next.a : next.cycles + next.shiftAmount;
        d.a = static_cast<std::uint8_t>(d.cycles + rest);
      }
    }
  }
  // The wrappers that run before the slot's own handler: a new line with wait states, for which
  // the flash interface is asked before the instruction runs; a data processing result that the
  // next instruction's address needs, marked for it (TRM 3.3.1).
  const bool opensItBlock = d.execute == exec::ifThen().narrow;
  const bool newLine = (d.traits & trait::kNewFlashLine) && flashTiming.timed();
  const bool records = !(d.traits & trait::kFusedWithNext) && feedsNextAddress(d, address);
  if (newLine || records) {
    (inSram ? sramOwnHandlers_ : flashOwnHandlers_)[&slot - (inSram ? sramCode_ : flashCode_).data()] = d.execute;
    d.execute = (newLine ? (records ? kEnterFlashLineRecording : kEnterFlashLine) : kRecordResult).of(d.length);
  }
  slot = d;
  // Where blocks start (translator.h): the target of a direct branch, the instruction after one
  // that ends a block.
  if (d.traits & trait::kTargetInRegion) noteBlock(&targetSlot(slot));
  if (d.traits & trait::kEndsBlock) noteBlock(&slot + d.length / 2);
  (inSram ? sramInItBlock_ : flashInItBlock_)[&slot - (inSram ? sramCode_ : flashCode_).data()] = d.inItBlock;
  if (opensItBlock) chainItBlock(slot, address);
  if (!trapped_.empty() && std::any_of(trapped_.begin(), trapped_.end(), [&](const auto& t) { return t.first == &slot; }))
    trap(slot);  // decoded again under a breakpoint
  else
    translator_.decoded(slot);  // (last: what it stands in front of is the slot's handler as left here)
  return true;
}

void Engine::decodeAndExecute(Engine& e, const Decoded& d, Budget left) {
  // The slot is this placeholder's own: decode into it, then run what it has become. (R[15] for
  // the fault's address: the handler before may not have set it.)
  auto& slot = const_cast<Decoded&>(d);
  const std::uint32_t address = e.instructionAddress(d);
  e.r[15] = address + 4;
  if (!e.decodeInto(slot, address)) {
    e.fault(FaultKind::InstructionBusError, address + 2);
    e.endChainAt(address, left - 1);  // (counted, as an instruction that did not complete)
    return;
  }
  // Inside an IT block whose slot was forgotten on the way (its IT goes back to the loop's way):
  // the loop runs it.
  if (e.itState != 0) return e.endChainAt(address, left);
  slot.execute(e, slot, left);
}

Decoded* Engine::decodedAt(std::uint32_t address) {
  Decoded* slot = nullptr;
  if (address - ArmCore::kFlashBase < flashSize_) slot = &flashCode_[(address - ArmCore::kFlashBase) >> 1];
  else if (address < flashSize_) slot = &flashCode_[address >> 1];
  else if (address - ArmCore::kSramBase < sramSize_) slot = &sramCode_[(address - ArmCore::kSramBase) >> 1];
  if (!slot) return nullptr;
  if (slot->length == 0 && !decodeInto(*slot, address)) return nullptr;
  return slot;
}

Decoded* Engine::fetchSlow(std::uint32_t address) {
  if (!thumb) {
    raise({Stop::Fault, 0, {FaultKind::InvalidState, {}}, {}}, true);
    return nullptr;
  }
  const auto iciAtAnotherInstruction = [&] {
    // ICI bits (setXpsr sends the next fetch here) mean a multiple load or store to continue; at
    // any other instruction they are UNPREDICTABLE, taken as INVSTATE (B1.4.2).
    std::uint16_t first = 0;
    if (iciState == 0 || (codeHalfword(address, first) && thumb::isLoadOrStoreMultiple(first))) return false;
    fetchSize_ = 0;
    raise({Stop::Fault, 0, {FaultKind::InvalidState, {}}, {}}, true);
    return true;
  };
  if (address - ArmCore::kFlashBase < flashSize_) {
    fetchBase_ = ArmCore::kFlashBase;
    fetchSize_ = flashSize_;
    fetchCode_ = flashCode_.data();
    fetchBlocks_ = flashBlocks_.data();
    fetchOwnHandlers_ = flashOwnHandlers_.data();
    fetchInItBlock_ = flashInItBlock_.data();
  } else if (address < flashSize_) {
    fetchBase_ = ArmCore::kFlashAlias;
    fetchSize_ = flashSize_;
    fetchCode_ = flashCode_.data();
    fetchBlocks_ = flashBlocks_.data();
    fetchOwnHandlers_ = flashOwnHandlers_.data();
    fetchInItBlock_ = flashInItBlock_.data();
  } else if (address - ArmCore::kSramBase < sramSize_) {
    fetchBase_ = ArmCore::kSramBase;
    fetchSize_ = sramSize_;
    fetchCode_ = sramCode_.data();
    fetchBlocks_ = sramBlocks_.data();
    fetchOwnHandlers_ = sramOwnHandlers_.data();
    fetchInItBlock_ = sramInItBlock_.data();
  } else {
    // B3.1: an execute-never region faults as a MemManage access violation; anywhere else
    // nothing answers the fetch: a bus fault.
    fault(executeNever(address) ? FaultKind::InstructionAccessViolation : FaultKind::InstructionBusError, address);
    return nullptr;
  }
  if (iciAtAnotherInstruction()) return nullptr;
  return fetchCode_ + ((address - fetchBase_) >> 1);
}

void Engine::forgetChainedItBefore(std::vector<Decoded>& code, std::vector<Execute>& own, std::size_t k) {
  // An IT's block ends at most 8 slots after it (four 32-bit instructions), and the fused runs
  // forgotten before slot k reach back 4 more.
  const Execute inChain = exec::ifThenInChain().narrow;
  for (std::size_t back = 1; back <= 12 && back <= k; ++back) {
    Decoded& s = code[k - back];
    Execute x = translator_.ownHandler(s);
    if (x == &breakpointTrap) {
      const auto t = std::find_if(trapped_.begin(), trapped_.end(), [&](const auto& p) { return p.first == &s; });
      if (t != trapped_.end()) x = t->second;
    }
    if (x == kEnterFlashLine.narrow) x = own[k - back];
    if (x != inChain) continue;
    translator_.forget(&s, &s + 1);
    forgetFusedBefore(code, k - back);
    forget(s);
  }
}

void Engine::invalidateFlash(std::uint32_t begin, std::uint32_t end) {
  // From the halfword before `begin`: a 32-bit instruction there reaches into the range.
  const std::uint32_t first = begin >= 2 ? (begin - 2) >> 1 : 0;
  const std::uint32_t last = std::min<std::uint32_t>((end + 1) >> 1, flashSize_ / 2);
  translator_.forget(&flashCode_[first], &flashCode_[last]);
  forgetFusedBefore(flashCode_, first);
  forgetChainedItBefore(flashCode_, flashOwnHandlers_, first);
  for (std::uint32_t k = first; k < last; ++k) forget(flashCode_[k]);
  forgetBlocks();
}

void Engine::invalidateSram(std::uint32_t begin, std::uint32_t end) {
  const std::uint32_t first = begin >= 2 ? (begin - 2) >> 1 : 0;
  const std::uint32_t last = std::min<std::uint32_t>((end + 1) >> 1, sramSize_ / 2);
  translator_.forget(&sramCode_[first], &sramCode_[last]);
  forgetFusedBefore(sramCode_, first);
  forgetChainedItBefore(sramCode_, sramOwnHandlers_, first);
  for (std::uint32_t k = first; k < last; ++k) forget(sramCode_[k]);
  for (std::uint32_t w = begin >> 2; w < std::min<std::uint32_t>((end + 3) >> 2, static_cast<std::uint32_t>(sramCodeWords_.size())); ++w)
    sramCodeWords_[w] = 0;
  forgetBlocks();
}

void Engine::forgetBlocks() {
  // A block may reach into changed code from anywhere before it: all of them go.
  if (!blocksKnown_) return;
  std::fill(flashBlocks_.begin(), flashBlocks_.end(), 0);
  std::fill(sramBlocks_.begin(), sramBlocks_.end(), 0);
  blocksKnown_ = false;
}

void Engine::sramCodeWritten(std::uint32_t offset, unsigned size) { invalidateSram(offset, offset + size); }

void Engine::codeChanged(std::uint32_t begin, std::uint32_t end) {
  if (end <= begin) return;
  if (pause_.pc >= begin && pause_.pc < end) forgetPause();
  const auto clip = [&](std::uint32_t base, std::uint32_t size, auto invalidate) {
    const std::uint64_t lo = std::max<std::uint64_t>(begin, base), hi = std::min<std::uint64_t>(end, std::uint64_t{base} + size);
    if (lo < hi) (this->*invalidate)(static_cast<std::uint32_t>(lo - base), static_cast<std::uint32_t>(hi - base));
  };
  clip(ArmCore::kFlashBase, flashSize_, &Engine::invalidateFlash);
  clip(ArmCore::kFlashAlias, flashSize_, &Engine::invalidateFlash);
  clip(ArmCore::kSramBase, sramSize_, &Engine::invalidateSram);
}

void Engine::setFlashTiming(unsigned waitStates, bool prefetchBuffer) {
  const bool wasTimed = flashTiming.timed();
  const bool changed = waitStates != flashTiming.latency() || prefetchBuffer != flashTiming.prefetch();
  flashTiming.configure(waitStates, prefetchBuffer);
  if (flashTiming.timed() == wasTimed) {
    // Translated code takes the flash interface's steps for the timing it was generated with.
    if (changed && wasTimed) translator_.forgetAll();
    return;
  }
  // Decoding chose the handlers that ask the flash interface (new lines, direct branches into
  // flash, from SRAM too) by whether it has wait states; translated code reads flash only
  // without them.
  invalidateFlash(0, flashSize_);
  invalidateSram(0, sramSize_);
  translator_.forgetAll();
}

// ---------------------------------------------------------------- memory

void Engine::updateFastPaths() {
  for (unsigned size = 1; size <= 4; ++size) {
    const bool fast = watches_.empty() && !loadLog_;
    sramLimit_[size] = fast && sramSize_ >= size ? sramSize_ - size + 1 : 0;
    flashLimit_[size] = fast && flashSize_ >= size ? flashSize_ - size + 1 : 0;
    // (It only ever moves down: code forgotten in SRAM keeps the stores above it on the general path.)
    const std::uint32_t belowCode = sramCodeFrom_ >= size ? sramCodeFrom_ - size + 1 : 0;
    sramStoreLimit_[size] = std::min(sramLimit_[size], belowCode);
  }
}

std::uint8_t* Engine::sramForStacking(std::uint32_t address, std::uint32_t bytes) {
  const std::uint32_t offset = address - ArmCore::kSramBase;
  if (offset >= sramSize_ || bytes > sramSize_ - offset) return nullptr;
  // (Below the lowest word that ever held decoded code there is nothing to forget.)
  if (offset + bytes > sramCodeFrom_) {
    for (std::uint32_t w = offset >> 2; w < (offset + bytes + 3) >> 2; ++w) {
      if (sramCodeWords_[w]) {
        invalidateSram(offset, offset + bytes);
        break;
      }
    }
  }
  return sram_ + offset;
}

const std::uint8_t* Engine::hostMemory(std::uint32_t address, std::uint32_t bytes) const {
  if (const std::uint32_t o = address - ArmCore::kSramBase; o < sramSize_ && bytes <= sramSize_ - o) return sram_ + o;
  if (const std::uint32_t o = address - ArmCore::kFlashBase; o < flashSize_ && bytes <= flashSize_ - o) return flash_ + o;
  if (address < flashSize_ && bytes <= flashSize_ - address) return flash_ + address;
  return nullptr;
}

int Engine::readPiece(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned transfer) {
  const auto copyIn = [&](const std::uint8_t* p) {
    value = 0;
    std::memcpy(&value, p, size);
  };
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if (inSram < sramSize_ && size <= sramSize_ - inSram) {
    copyIn(sram_ + inSram);
    return 0;
  }
  const std::uint32_t inFlash = address - ArmCore::kFlashBase;
  if (inFlash < flashSize_ && size <= flashSize_ - inFlash) {
    copyIn(flash_ + inFlash);
    return static_cast<int>(flashReadWait(instructionStart, transfer));
  }
  if (address < flashSize_ && size <= flashSize_ - address) {
    copyIn(flash_ + address);
    return static_cast<int>(flashReadWait(instructionStart, transfer));
  }
  // The board's view during the access: the instruction's start, its address, its transfer's cycle.
  core_.cycles_ = cyclesOf(clockWith(instructionStart));
  core_.accessCycle_ = core_.cycles_ + transfer;
  pc = r[15] - 4;
  value = 0;
  const SystemBus::Access result = bus->read(address, size, value);
  if (core_.stopRequested_) stopPending = true;  // requestStop() from the access
  if (result == SystemBus::Access::BusError) {
    value = 0;
    fault(FaultKind::PreciseDataBusError, address);
    return kFaulted;
  }
  return 0;
}

SystemBus::Access Engine::writePiece(std::uint32_t address, unsigned size, std::uint32_t value, unsigned transfer) {
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if (inSram < sramSize_ && size <= sramSize_ - inSram) {
    std::memcpy(sram_ + inSram, &value, size);
    if ((sramCodeWords_[inSram >> 2] | sramCodeWords_[(inSram + size - 1) >> 2]) != 0) sramCodeWritten(inSram, size);
    return SystemBus::Access::Ok;
  }
  // Flash is read-only for the core: a store there goes to the bus, whose flash interface decides.
  core_.cycles_ = cyclesOf(clockWith(instructionStart));
  core_.accessCycle_ = core_.cycles_ + transfer;
  pc = r[15] - 4;
  const SystemBus::Access result = bus->write(address, size, value);
  if (core_.stopRequested_) stopPending = true;
  return result;
}

// An access split into its aligned pieces (A3.2: the bus sees only naturally aligned transfers).
namespace {
template <typename Piece>
bool forEachAlignedPiece(std::uint32_t address, unsigned size, Piece piece) {
  unsigned done = 0;
  while (done < size) {
    const std::uint32_t a = address + done;
    const unsigned left = size - done;
    const unsigned length = (a & 1u) || left < 2 ? 1u : ((a & 2u) || left < 4 ? 2u : 4u);
    if (!piece(a, length, done)) return false;
    done += length;
  }
  return true;
}
}  // namespace

int Engine::loadSlow(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned transfer) {
  if (loadLog_) [[unlikely]] {
    if (loadLog_->count < ArmCore::LoadLog::kCapacity) loadLog_->loads[loadLog_->count] = {address, size};
    ++loadLog_->count;
  }
  if (!watches_.empty()) checkWatches(address, size, false);
  if ((address & (size - 1)) == 0) return readPiece(address, size, value, transfer);
  // Each aligned piece is a transfer of its own, a cycle after the one before and its wait.
  std::uint32_t assembled = 0;
  int wait = 0;
  unsigned piece = 0;
  const bool ok = forEachAlignedPiece(address, size, [&](std::uint32_t a, unsigned length, unsigned offset) {
    std::uint32_t part = 0;
    const int w = readPiece(a, length, part, transfer + piece++ + static_cast<unsigned>(wait));
    if (w == kFaulted) return false;
    wait += w;
    assembled |= part << (8 * offset);
    return true;
  });
  if (!ok) return kFaulted;
  value = assembled;
  return wait;
}

bool Engine::storeSlow(std::uint32_t address, unsigned size, std::uint32_t value, unsigned transfer) {
  if (!watches_.empty()) checkWatches(address, size, true);
  unsigned piece = 0;
  return forEachAlignedPiece(address, size, [&](std::uint32_t a, unsigned length, unsigned offset) {
    const std::uint32_t part = length == 4 ? value : (value >> (8 * offset)) & ((1u << (8 * length)) - 1u);
    if (writePiece(a, length, part, transfer + piece++) == SystemBus::Access::Ok) return true;
    // B1.5.6 / TRM: stores below the system region go through the write buffer, so their bus
    // error arrives after the instruction has completed: imprecise. The rest are precise.
    if (a < 0xE000'0000u) {
      raise({Stop::Fault, 0, {FaultKind::ImpreciseDataBusError, {}}, {}}, false);
      return true;
    }
    fault(FaultKind::PreciseDataBusError, a);
    return false;
  });
}

// ---------------------------------------------------------------- debugging

void Engine::setBreakpoints(std::vector<std::uint32_t> addresses) {
  for (const auto& [slot, original] : trapped_)
    if (slot->execute == &breakpointTrap) const_cast<Decoded*>(slot)->execute = original;
  trapped_.clear();
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  breakpoints_ = std::move(addresses);
  // Where nothing can be fetched there is no slot: the loop's fetch path looks for those.
  for (const std::uint32_t address : breakpoints_)
    if (Decoded* slot = decodedAt(address)) trap(*slot);
}

void Engine::trap(Decoded& slot) {
  translator_.forget(&slot, &slot + 1);
  for (std::vector<Decoded>* code : {&flashCode_, &sramCode_}) {
    if (&slot < code->data() || &slot >= code->data() + code->size()) continue;
    const auto k = static_cast<std::size_t>(&slot - code->data());
    forgetFusedBefore(*code, k);
    forgetChainedItBefore(*code, code == &flashCode_ ? flashOwnHandlers_ : sramOwnHandlers_, k);
  }
  const auto known = std::find_if(trapped_.begin(), trapped_.end(), [&](const auto& t) { return t.first == &slot; });
  if (known == trapped_.end()) trapped_.push_back({&slot, slot.execute});
  else known->second = slot.execute;
  slot.execute = &breakpointTrap;
}

void Engine::breakpointTrap(Engine& e, const Decoded& d, Budget left) {
  const std::uint32_t pc = e.instructionAddress(d);
  const auto original = std::find_if(e.trapped_.begin(), e.trapped_.end(), [&](const auto& t) { return t.first == &d; });
  // A slot serves both flash addresses: only the one with the breakpoint stops.
  if (e.isBreakpoint(pc) && pc != e.passingBreakpoint_) {
    e.breakpointHit_ = true;
    e.endChainAt(pc, left);
    return;
  }
  e.passingBreakpoint_ = 1;
  original->second(e, d, left);
}

void Engine::setWatchpoints(std::vector<ArmCore::Watch> watches) {
  watches_ = std::move(watches);
  updateFastPaths();
}

void Engine::setLoadLog(ArmCore::LoadLog* log) {
  if (loadLog_ == log) return;
  loadLog_ = log;
  updateFastPaths();
}

void Engine::setObserver(CoreObserver* observer, bool everyInstruction, BlockNotices blocks) {
  observer_ = observer;
  everyInstruction_ = observer && everyInstruction;
  blockNotices_ = observer ? blocks : BlockNotices::None;
  namedLoopHead = ArmCore::kNoLoopHead;
  loopHeadsToPass = 0;
}

}  // namespace varnock::sim::cpu
