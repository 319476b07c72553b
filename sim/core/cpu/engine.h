#pragma once

// The execution engine behind ArmCore: the architectural state (Armv7-M B1.4), the decoded-code
// caches, the memory paths and the run loop. Handlers (sim/core/cpu/execute_*.cpp) work on it
// directly, so its state is public to them; ArmCore is the only way in from the board.

#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/cpu/alu.h"
#include "core/cpu/arm_core.h"
#include "core/cpu/decoded.h"

namespace varnock::sim::cpu {

static_assert(std::endian::native == std::endian::little,
              "flash and SRAM are read and written as host little-endian words");

class Engine {
 public:
  using Stop = ArmCore::Stop;
  using FaultKind = ArmCore::FaultKind;
  using StopInfo = ArmCore::StopInfo;

  Engine(ArmCore& core, ArmCore::Memory memory, SystemBus& bus);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---------------------------------------------------------------- architectural state
  // r[13] is the stack pointer in use, the other one is kept in otherSp; r[15] is the executing
  // instruction's address + 4 (what it reads as the PC). `pc` is the next instruction to execute
  // between runs; during a SystemBus access, the accessing instruction's address (the loop keeps
  // the running PC in a register).
  std::uint32_t r[16] = {};
  std::uint32_t pc = 0;
  // APSR. N and Z are kept as the value they were computed from, which costs a flag-setting
  // instruction two plain stores: N is bit 31 of nSource, Z is set when zSource is 0.
  std::uint32_t nSource = 0;
  std::uint32_t zSource = 1;
  bool c = false, v = false, q = false;
  std::uint8_t itState = 0;   // EPSR.IT: condition in bits 7:4, the mask below (A7.3.3)
  bool thumb = true;          // EPSR.T
  std::uint32_t ipsr = 0;     // the exception number: 0 in Thread mode
  std::uint32_t otherSp = 0;  // the stack pointer not in use
  bool primask = false, faultmask = false;
  std::uint8_t basepri = 0;
  bool spsel = false;  // CONTROL.SPSEL: the process stack in Thread mode (kept in Handler mode)
  bool npriv = false;  // CONTROL.nPRIV: Thread mode unprivileged

  bool inItBlock() const { return (itState & 0xFu) != 0; }
  bool lastInItBlock() const { return (itState & 0xFu) == 0x8u; }
  void advanceIt() { itState = (itState & 7u) == 0 ? 0 : static_cast<std::uint8_t>((itState & 0xE0u) | ((itState << 1) & 0x1Fu)); }
  bool privileged() const { return ipsr != 0 || !npriv; }
  bool handlerMode() const { return ipsr != 0; }
  bool negative() const { return (nSource >> 31) != 0; }
  bool zero() const { return zSource == 0; }
  bool conditionPassed(unsigned cond) const {
    const unsigned nzcv = (nSource >> 31) << 3 | (zSource == 0 ? 4u : 0u) | (c ? 2u : 0u) | (v ? 1u : 0u);
    return (kConditionTable[cond] >> nzcv) & 1u;
  }
  void setNz(std::uint32_t result) { nSource = zSource = result; }
  // R[i] = value for i < 15; the stack pointer keeps bits 1:0 clear (B1.4.1).
  void setReg(unsigned i, std::uint32_t value) { r[i] = i == 13 ? value & ~3u : value; }

  // Which stack pointer r[13] holds: the process one in Thread mode with SPSEL set (B1.4.1).
  bool usingProcessStack() const { return ipsr == 0 && spsel; }
  std::uint32_t mainSp() const { return usingProcessStack() ? otherSp : r[13]; }
  std::uint32_t processSp() const { return usingProcessStack() ? r[13] : otherSp; }
  void setMainSp(std::uint32_t value);
  void setProcessSp(std::uint32_t value);
  // Sets IPSR and CONTROL.SPSEL, moving the stack pointers when the one in use changes.
  void setStackSelection(std::uint32_t newIpsr, bool newSpsel);

  std::uint32_t apsr() const {
    return (negative() ? 1u << 31 : 0u) | (zero() ? 1u << 30 : 0u) | (c ? 1u << 29 : 0u) | (v ? 1u << 28 : 0u) |
           (q ? 1u << 27 : 0u);
  }
  void setApsr(std::uint32_t value) {
    nSource = value & 0x8000'0000u;
    zSource = (value >> 30) & 1u ? 0u : 1u;
    c = (value >> 29) & 1u;
    v = (value >> 28) & 1u;
    q = (value >> 27) & 1u;
  }
  std::uint32_t xpsr() const;
  void setXpsr(std::uint32_t value);
  void setThumb(bool t);

  // ---------------------------------------------------------------- the board's counters
  std::uint64_t& cycles() { return core_.cycles_; }
  std::uint64_t& instructions() { return core_.instructions_; }
  bool& exclusive() { return core_.exclusive_; }
  bool& event() { return core_.event_; }

  // ---------------------------------------------------------------- stopping
  // A stop the executing instruction makes. notExecuted: the instruction does not complete (a
  // precise fault, BKPT): the PC stays at it and nothing it did is kept. Returns what a handler
  // returns for an instruction that did not complete.
  Step raise(StopInfo info, bool notExecuted);
  // (A handler that did not complete returns its own address as the PC: r[15] - 4.)
  Step fault(FaultKind kind) { return raise({Stop::Fault, 0, {kind, {}}, {}}, true); }
  Step fault(FaultKind kind, std::uint32_t address) { return raise({Stop::Fault, 0, {kind, address}, {}}, true); }
  void stopAfter(Stop reason, std::uint32_t value = 0) { raise({reason, value, {}, {}}, false); }
  // What ends the run after this instruction: the loop's only per-instruction test of it.
  bool stopping() const { return core_.stopRequested_; }

  // ---------------------------------------------------------------- branches and their cost
  // P of TRM Table 3-1 for a branch to `target` plus the flash wait states it pays (cycle_costs.h).
  std::uint32_t refillCost(std::uint32_t target) const;
  // BranchWritePC: to `target` with bit 0 cleared, same state; `cycles` plus the refill.
  Step branchTo(std::uint32_t cycles, std::uint32_t target) const {
    const std::uint32_t to = target & ~1u;
    return {cycles + refillCost(to), to};
  }
  // BXWritePC / LoadWritePC (A2.3.1, B1.5.8): interworking, and in Handler mode an EXC_RETURN
  // value (bits 31:28 all set) returns from the exception instead: the stop says so, the PC is
  // `next` and the board unstacks (the refill is the board's).
  Step interworkingBranch(std::uint32_t cycles, std::uint32_t target, std::uint32_t next);

  // ---------------------------------------------------------------- memory
  // Loads return the wait states the access adds, or kFaulted when it took a precise bus fault
  // (the stop is raised; the handler returns at once and changes nothing). Stores return false
  // when the fault was precise. `transfer` is the index of the access within the instruction
  // (accessCycle = cycles at the start of the instruction + transfer). Any alignment: the
  // handler applies the alignment rules first.
  static constexpr int kFaulted = -1;
  template <unsigned Size>
  int load(std::uint32_t address, std::uint32_t& value, unsigned transfer = 0);
  template <unsigned Size>
  bool store(std::uint32_t address, std::uint32_t value, unsigned transfer = 0);

  bool unalignedTrap = false;  // CCR.UNALIGN_TRP
  bool divideByZeroTrap = false;  // CCR.DIV_0_TRP

  // Pipelining of single loads and stores (cycle_costs.h): the cycle at which the instruction
  // after the last load or store that lets it pipeline starts (every instruction takes at least
  // a cycle, so it is that instruction's alone), and the register that load wrote (16: none).
  std::uint64_t pipelineOpenAt = ~0ull;
  unsigned pipelineLoadTarget = 16;
  // 1 when a single load or store that uses `base` and `offset` (16: none) for its address
  // pipelines after the one before it (it then costs cost::kPipelinedLoadStore), else 0.
  std::uint32_t pipelineDiscount(unsigned base, unsigned offset) const {
    return instructionStart == pipelineOpenAt && base != pipelineLoadTarget && offset != pipelineLoadTarget ? 1u : 0u;
  }
  // A single load or store of `cycles` that lets the next one pipeline; `loaded` is its Rt (16 for a store).
  void openPipeline(unsigned loaded, std::uint32_t cycles) {
    pipelineOpenAt = instructionStart + cycles;
    pipelineLoadTarget = loaded;
  }

  // ---------------------------------------------------------------- code
  void codeChanged(std::uint32_t begin, std::uint32_t end);
  void setFlashTiming(unsigned waitStates, bool prefetchBuffer);
  // The decoded instruction at `address` (decoding it if needed), or nullptr when no instruction
  // can be fetched there (not flash or SRAM, or its second halfword is not).
  Decoded* decodedAt(std::uint32_t address);
  // Decodes into `slot` the instruction at `address` (which must be fetchable; false when its
  // second halfword is not).
  bool decodeInto(Decoded& slot, std::uint32_t address);
  // The not-yet-decoded placeholder: decodes its slot, then executes it. (`next` is the
  // instruction's own address: the placeholder's length is 0.)
  static void decodeAndExecute(Engine& e, const Decoded& d, std::uint32_t next, std::uint64_t cycles,
                               std::uint32_t budget);

  // ---------------------------------------------------------------- execution
  StopInfo run(std::uint64_t cycleLimit, bool passBreakpointAtStart);
  StopInfo step();

  // The instructions a chain runs before it returns to the loop. It also bounds the stack, were
  // a compiler not to turn the handlers' dispatch into jumps.
  static constexpr std::uint32_t kChainLength = 256;
  std::uint64_t cycleLimit = 0;        // the run's, for continueChain
  std::uint64_t instructionStart = 0;  // cycles() at the start of the executing instruction
  Chain chainEnd{};                    // where the last chain ended

  // The dispatch at the end of a handler: on to the next instruction unless the chain's budget
  // is spent, the cycle limit is reached, or (CheckStop) the instruction raised a stop. (An IT
  // instruction ends its chain itself.) To the instruction that follows in memory: its slot is
  // the next one (each region's slots end with one that ends the chain).
  template <bool CheckStop>
  void continueWith(const Decoded& d, std::uint64_t cycles, std::uint32_t pc, std::uint32_t budget) {
    if (budget == 0 || cycles >= cycleLimit || (CheckStop && core_.stopRequested_)) {
      chainEnd = {cycles, pc, budget};
      return;
    }
    r[15] = pc + 4;
    d.execute(*this, d, pc + d.length, cycles, budget);
  }
  // After a branch: the target's slot, if it is in the current code region.
  template <bool CheckStop>
  void continueAt(std::uint64_t cycles, std::uint32_t pc, std::uint32_t budget) {
    const std::uint32_t offset = pc - fetchBase_;
    if (offset >= fetchSize_) {
      chainEnd = {cycles, pc, budget};
      return;
    }
    continueWith<CheckStop>(fetchCode_[offset >> 1], cycles, pc, budget);
  }

  // ---------------------------------------------------------------- debugging
  void setBreakpoints(std::vector<std::uint32_t> addresses);
  void setWatchpoints(std::vector<ArmCore::Watch> watches);
  void setObserver(CoreObserver* observer, bool everyInstruction, bool everyBlock);

  SystemBus* bus;

 private:
  friend class ArmCore;

  template <bool Debug>
  StopInfo loop(std::uint64_t cycleLimit, bool passBreakpointAtStart, bool singleStep);
  // The way out of the loop once stopping(): the pending stop; the PC is `pc` (the instruction's
  // own address when it did not complete, which is then not counted).
  StopInfo finishStop(std::uint32_t pc);
  Decoded* fetchSlow(std::uint32_t address);
  void resetFetchWindow() { fetchSize_ = 0; }
  void updateFastPaths();
  void invalidateFlash(std::uint32_t beginOffset, std::uint32_t endOffset);
  void invalidateSram(std::uint32_t beginOffset, std::uint32_t endOffset);
  void sramCodeWritten(std::uint32_t offset, unsigned size);

  int loadSlow(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned transfer);
  bool storeSlow(std::uint32_t address, unsigned size, std::uint32_t value, unsigned transfer);
  // One aligned piece of an access (no watch check).
  int readPiece(std::uint32_t address, unsigned size, std::uint32_t& value, unsigned transfer);
  SystemBus::Access writePiece(std::uint32_t address, unsigned size, std::uint32_t value, unsigned transfer);
  void checkWatches(std::uint32_t address, unsigned size, bool write);

  struct Block {
    std::uint32_t bytes;
    std::uint32_t instructions;
    bool onlyReads;
  };
  const Block& blockAt(std::uint32_t address);

  ArmCore& core_;
  std::uint8_t* flash_;
  std::uint32_t flashSize_;
  std::uint8_t* sram_;
  std::uint32_t sramSize_;

  // The fast data paths: an access of Size bytes at offset o within SRAM (flash) takes the
  // host pointer when o < limit[Size]. Zero while watchpoints need every access to be checked.
  std::uint32_t sramLimit_[5] = {};
  std::uint32_t flashLimit_[5] = {};

  // Flash timing (cycle_costs.h).
  unsigned flashLatency_ = 0;
  bool prefetchBuffer_ = false;

  // Decoded code, one slot per halfword: flash (both addresses share it) and SRAM; per SRAM word,
  // whether a decoded instruction covers it (a store there forgets it).
  std::vector<Decoded> flashCode_;
  std::vector<Decoded> sramCode_;
  std::vector<std::uint8_t> sramCodeWords_;
  // The code region the loop fetches from without a test: instructions at [fetchBase_,
  // fetchBase_ + fetchSize_) are in fetchCode_. Size 0 sends the next fetch the slow way (after
  // a region change, with EPSR.T clear).
  std::uint32_t fetchBase_ = 0;
  std::uint32_t fetchSize_ = 0;
  Decoded* fetchCode_ = nullptr;

  // The stop the executing instruction raised (Requested when only requestStop() was called).
  StopInfo pending_{Stop::Requested, 0, {}, {}};
  bool pendingNotExecuted_ = false;

  // Debugging.
  std::vector<std::uint32_t> breakpoints_;  // sorted
  std::vector<ArmCore::Watch> watches_;
  CoreObserver* observer_ = nullptr;
  bool everyInstruction_ = false;
  bool everyBlock_ = false;
  std::unordered_map<std::uint32_t, Block> blocks_;
};

// ---------------------------------------------------------------- handlers

// An operation as a handler: it executes, then the chain goes on. Operations that cannot raise a
// stop (no memory access, no fault, no state change the board must see) skip that test and the
// record of the start cycle; those that never branch go straight to the following slot.
template <Operation Op, bool CanStop, bool Branches>
void chained(Engine& e, const Decoded& d, std::uint32_t next, std::uint64_t cycles, std::uint32_t budget) {
  // Taken before the operation runs: a store may rewrite this very instruction's slot.
  const Decoded& following = (&d)[d.length >> 1];
  if constexpr (CanStop) e.instructionStart = cycles;
  const Step s = Op(e, d, next);
  if constexpr (Branches) {
    if (s.pc != next) return e.continueAt<CanStop>(cycles + s.cycles, s.pc, budget - 1);
  }
  e.continueWith<CanStop>(following, cycles + s.cycles, next, budget - 1);
}
// May raise a stop; may branch.
template <Operation Op>
inline constexpr Execute handler = &chained<Op, true, true>;
// Never branches, may raise a stop: the loads and stores.
template <Operation Op>
inline constexpr Execute sequentialHandler = &chained<Op, true, false>;
// Neither: data processing.
template <Operation Op>
inline constexpr Execute pureHandler = &chained<Op, false, false>;
// Branches, raises no stop: the direct branches, MOV/ADD to the PC.
template <Operation Op>
inline constexpr Execute pureBranchHandler = &chained<Op, false, true>;

// ---------------------------------------------------------------- the fast memory paths

template <unsigned Size>
inline int Engine::load(std::uint32_t address, std::uint32_t& value, unsigned transfer) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if (inSram < sramLimit_[Size]) [[likely]] {
    if constexpr (Size == 1) {
      value = sram_[inSram];
    } else if constexpr (Size == 2) {
      std::uint16_t h;
      std::memcpy(&h, sram_ + inSram, 2);
      value = h;
    } else {
      std::memcpy(&value, sram_ + inSram, 4);
    }
    return 0;
  }
  const std::uint32_t inFlash = address - ArmCore::kFlashBase;
  const std::uint32_t flashOffset = inFlash < flashLimit_[Size] ? inFlash : address;
  if (flashOffset < flashLimit_[Size]) {
    if constexpr (Size == 1) {
      value = flash_[flashOffset];
    } else if constexpr (Size == 2) {
      std::uint16_t h;
      std::memcpy(&h, flash_ + flashOffset, 2);
      value = h;
    } else {
      std::memcpy(&value, flash_ + flashOffset, 4);
    }
    return static_cast<int>(flashLatency_);
  }
  return loadSlow(address, Size, value, transfer);
}

template <unsigned Size>
inline bool Engine::store(std::uint32_t address, std::uint32_t value, unsigned transfer) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if (inSram < sramLimit_[Size]) [[likely]] {
    if constexpr (Size == 1) {
      sram_[inSram] = static_cast<std::uint8_t>(value);
    } else if constexpr (Size == 2) {
      const auto h = static_cast<std::uint16_t>(value);
      std::memcpy(sram_ + inSram, &h, 2);
    } else {
      std::memcpy(sram_ + inSram, &value, 4);
    }
    if ((sramCodeWords_[inSram >> 2] | sramCodeWords_[(inSram + Size - 1) >> 2]) != 0) [[unlikely]]
      sramCodeWritten(inSram, Size);
    return true;
  }
  return storeSlow(address, Size, value, transfer);
}

}  // namespace varnock::sim::cpu
