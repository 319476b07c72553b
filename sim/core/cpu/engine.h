#pragma once

// The execution engine behind ArmCore: the architectural state (Armv7-M B1.4), the decoded-code
// caches, the memory paths and the run loop. Handlers (sim/core/cpu/execute_*.cpp) work on it
// directly, so its state is public to them; ArmCore is the only way in from the board.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/cpu/alu.h"
#include "core/cpu/arm_core.h"
#include "core/cpu/decoded.h"
#include "core/cpu/flash_timing.h"
#include "core/cpu/translator.h"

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
  // instruction's address + 4 (what it reads as the PC) in the handlers that read it: those that
  // can stop (the board's view of the PC during a SystemBus access, a fault's address) and those
  // that name the PC as a register (pcReadingHandler); the others work it out from their slot
  // when they need it (instructionAddress, pcOf), so that most instructions do not store it.
  // `pc` is the next instruction to execute between runs; during a SystemBus access, the
  // accessing instruction's address (the loop keeps the running PC in a register).
  std::uint32_t r[16] = {};
  std::uint32_t pc = 0;
  // APSR. N and Z are kept as the result they were computed from, sign-extended, so that setting
  // them costs one store: N is its sign (bit 63), Z is set when its low word is 0. (Every
  // combination has a value: N and Z both set is 0xFFFFFFFF'00000000.)
  std::int64_t nz = 1;
  // C, Q and V: 0 or 1 (bytes: a compiler keeps a bool store masked). Q sits between C and V:
  // next to each other, their two stores are merged into one halfword built with shifts.
  std::uint8_t c = 0, q = 0, v = 0;
  std::uint8_t itState = 0;   // EPSR.IT: condition in bits 7:4, the mask below (A7.3.3)
  // EPSR.ICI, which shares IT's bits in xPSR (B1.4.2): the register an interrupted LDM, STM,
  // PUSH or POP continues from, in bits 7:4 (the mask bits 0: IT's are never); 0 for none.
  std::uint8_t iciState = 0;
  bool thumb = true;          // EPSR.T
  std::uint32_t ipsr = 0;     // the exception number: 0 in Thread mode
  std::uint32_t otherSp = 0;  // the stack pointer not in use
  bool primask = false, faultmask = false;
  std::uint8_t basepri = 0;
  std::uint8_t basepriMask = 0xFF;  // the implemented priority bits
  bool spsel = false;  // CONTROL.SPSEL: the process stack in Thread mode (kept in Handler mode)
  bool npriv = false;  // CONTROL.nPRIV: Thread mode unprivileged

  bool inItBlock() const { return (itState & 0xFu) != 0; }
  bool lastInItBlock() const { return (itState & 0xFu) == 0x8u; }
  void advanceIt() { itState = (itState & 7u) == 0 ? 0 : static_cast<std::uint8_t>((itState & 0xE0u) | ((itState << 1) & 0x1Fu)); }
  bool privileged() const { return ipsr != 0 || !npriv; }
  bool handlerMode() const { return ipsr != 0; }
  bool negative() const { return nz < 0; }
  bool zero() const { return static_cast<std::uint32_t>(nz) == 0; }
  bool conditionPassed(unsigned cond) const {
    const unsigned nzcv = (negative() ? 8u : 0u) | (zero() ? 4u : 0u) | (c ? 2u : 0u) | (v ? 1u : 0u);
    return (kConditionTable[cond] >> nzcv) & 1u;
  }
  // ConditionPassed for a condition known when compiling (A7.3.1).
  template <unsigned Cond>
  bool conditionPassed() const {
    bool r = true;
    switch (Cond >> 1) {
      case 0: r = zero(); break;
      case 1: r = c; break;
      case 2: r = negative(); break;
      case 3: r = v; break;
      case 4: r = c && !zero(); break;
      case 5: r = negative() == v; break;
      case 6: r = negative() == v && !zero(); break;
      default: break;
    }
    return (Cond & 1u) && Cond != 0xFu ? !r : r;
  }
  void setNz(std::uint32_t result) { nz = static_cast<std::int32_t>(result); }
  // R[i] = value for i < 15; the stack pointer keeps bits 1:0 clear (B1.4.1). (The masks are a
  // member, next to r, so that the AND reads them without a separate address computation.)
  const std::uint32_t writeMask[16] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                       ~0u, ~0u, ~0u, ~0u, ~0u, ~3u, ~0u, ~0u};
  void setReg(unsigned i, std::uint32_t value) { r[i] = value & writeMask[i]; }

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
    const bool n = (value >> 31) & 1u, z = (value >> 30) & 1u;
    nz = static_cast<std::int64_t>((n ? 0xFFFF'FFFF'0000'0000ull : 0u) | (z ? 0u : 1u));
    c = (value >> 29) & 1u;
    v = (value >> 28) & 1u;
    q = (value >> 27) & 1u;
  }
  std::uint32_t xpsr() const;
  void setXpsr(std::uint32_t value);
  void setThumb(bool t);

  // ---------------------------------------------------------------- state ArmCore keeps
  bool& exclusive() { return core_.exclusive_; }
  bool& event() { return core_.event_; }

  // ---------------------------------------------------------------- stopping
  // A stop the executing instruction makes. notExecuted: the instruction does not complete (a
  // precise fault, BKPT): the PC goes back to it (r[15] - 4, kept when raised), it is not counted,
  // and the handler returns at once, having changed nothing. Returns what such a handler returns.
  Step raise(StopInfo info, bool notExecuted);
  Step fault(FaultKind kind) { return raise({Stop::Fault, 0, {kind, {}}, {}}, true); }
  Step fault(FaultKind kind, std::uint32_t address) { return raise({Stop::Fault, 0, {kind, address}, {}}, true); }
  void stopAfter(Stop reason, std::uint32_t value = 0) { raise({reason, value, {}, {}}, false); }
  // A stop is due after this instruction: one the instruction raised, or requestStop() during
  // one of its SystemBus accesses (the bus path copies it here, next to the chain's other tests).
  bool stopPending = false;

  // ---------------------------------------------------------------- interruptible instructions
  // The Cortex-M3 does not wait for the end of a multiple load or store or of a divide to take an
  // interrupt (TRM, "Interrupt latency"; ARMv7-M B1.5.10): it abandons a divide, to restart it
  // after the handler, and stops an LDM, STM, PUSH or POP between two of its transfers, to
  // continue it from the register EPSR.ICI names (restarted instead inside an IT block, or with
  // the base register in its list). The board can take an interrupt only where a run ends, so an
  // instruction that starts before the run's limit and would end after it pauses there: it does
  // what it has done by then (the transfers of the cycles before the limit), the run returns
  // Stop::CycleLimit at the limit with the PC at the instruction, not counted, and the board takes
  // what is due. Resumed by the next run with nothing taken in between, it does the rest in the
  // cycles it had left, as if never paused; after an exception (or any write of the PC or xPSR)
  // it starts again: a divide from the beginning, a multiple from EPSR.ICI.
  std::uint64_t pauseAt = ~std::uint64_t{0};  // the run's limit; never in step() or with watchpoints
  std::uint64_t instructionStartCycle() const { return cyclesOf(clockWith(instructionStart)); }
  // Whether an instruction of `cycles` started in this chain may pause or is resuming a pause.
  // (The first instruction of a chain may start past the limit, after an observer charged cycles:
  // it runs whole then.)
  bool mayPause(std::uint32_t cycles) const {
    // (Most end before their chain's limit, which is at or before the run's: one test.)
    if (instructionStart > static_cast<Budget>(clockAt(cycles))) [[likely]]
      return resumingPause_;
    const std::uint64_t start = instructionStartCycle();
    return (start < pauseAt && start + cycles > pauseAt) || resumingPause_;
  }
  // The timeline of an instruction at `address` that pauses or resumes: when it started, when it
  // ends, and how many transfers of its register list were done before it started (ICI).
  struct Timeline {
    std::uint64_t start, end;
    unsigned firstTransfer;
  };
  // The instruction's own timeline, from now for `cycles` with `firstTransfer` done before, or the
  // one it paused with when it resumes that pause.
  Timeline timelineOf(std::uint32_t address, std::uint32_t cycles, unsigned firstTransfer);
  bool pausesAtTheLimit(const Timeline& t) const { return t.end > pauseAt && instructionStartCycle() < pauseAt; }
  // Pauses the executing instruction at the limit; what its handler returns.
  Step pause(std::uint32_t address, const Timeline& t);
  // What a resumed or completed instruction costs: the rest of its timeline.
  std::uint32_t cyclesLeft(const Timeline& t) const { return static_cast<std::uint32_t>(t.end - instructionStartCycle()); }
  void forgetPause() { pause_.pc = kNoPause; resumingPause_ = false; }
  bool pausedAt(std::uint32_t address) const { return pause_.pc == address; }

  // ---------------------------------------------------------------- branches and their cost
  // P of TRM Table 3-1 for a branch to `target` (cycle_costs.h).
  std::uint32_t refillCost(std::uint32_t target) const;
  // BranchWritePC: to `target` with bit 0 cleared, same state; `cycles` plus the refill, and the
  // wait for the target's line when it is in flash (from the executing instruction's start).
  Step branchTo(std::uint32_t cycles, std::uint32_t target) {
    const std::uint32_t to = target & ~1u;
    std::uint32_t total = cycles + refillCost(to);
    if (flashTiming.timed()) [[unlikely]]
      total += flashFetchWait(to, cycleAt(instructionStart) + total, false);
    return {total, to};
  }
  // BXWritePC / LoadWritePC (A2.3.1, B1.5.8): interworking, and in Handler mode an EXC_RETURN
  // value (bits 31:28 all set) returns from the exception instead: the stop says so, the PC is
  // `next` and the board unstacks (the refill is the board's).
  Step interworkingBranch(std::uint32_t cycles, std::uint32_t target, std::uint32_t next);

  // ---------------------------------------------------------------- memory
  // Loads return the wait states the access adds, or kFaulted when it took a precise bus fault
  // (the stop is raised; the handler returns at once and changes nothing). Stores return false
  // when the fault was precise. `transfer` is the cycle of the access within the instruction: its
  // index among the instruction's transfers plus the wait states of those before it
  // (accessCycle = cycles at the start of the instruction + transfer). Any alignment: the
  // handler applies the alignment rules first.
  static constexpr int kFaulted = -1;
  template <unsigned Size>
  int load(std::uint32_t address, std::uint32_t& value, unsigned transfer = 0);
  template <unsigned Size>
  bool store(std::uint32_t address, std::uint32_t value, unsigned transfer = 0);
  // The fast paths of the single loads and stores: an aligned access to SRAM, or a load from flash
  // (whose wait states flashReadWait gives), a store to SRAM below any decoded code, done through
  // the host pointer. False: not that path. (Two paths for loads: one that merged both kept the
  // wait states and the value apart in more registers than a handler has.)
  template <unsigned Size>
  bool sramLoad(std::uint32_t address, std::uint32_t& value) const;
  template <unsigned Size>
  bool flashLoad(std::uint32_t address, std::uint32_t& value) const;
  template <unsigned Size>
  bool hostStore(std::uint32_t address, std::uint32_t value);
  // The host memory of `bytes` (4 or more, a multiple of 4) of SRAM from the word-aligned
  // `address` when the fast paths may take all of them (for loads; for stores, below any decoded
  // code too), else nullptr.
  const std::uint8_t* sramRange(std::uint32_t address, std::uint32_t bytes) const {
    const std::uint32_t inSram = address - ArmCore::kSramBase;
    return inSram < sramLimit_[4] && bytes - 4 < sramLimit_[4] - inSram ? sram_ + inSram : nullptr;
  }
  std::uint8_t* sramStoreRange(std::uint32_t address, std::uint32_t bytes) const {
    const std::uint32_t inSram = address - ArmCore::kSramBase;
    return inSram < sramStoreLimit_[4] && bytes - 4 < sramStoreLimit_[4] - inSram ? sram_ + inSram : nullptr;
  }

  // ArmCore::frameMemory and ArmCore::readableMemory.
  std::uint8_t* sramForStacking(std::uint32_t address, std::uint32_t bytes);
  const std::uint8_t* hostMemory(std::uint32_t address, std::uint32_t bytes) const;

  bool unalignedTrap = false;  // CCR.UNALIGN_TRP
  bool divideByZeroTrap = false;  // CCR.DIV_0_TRP

  // The neighbour rules of loads and stores (cycle_costs.h, TRM 3.3.1). An instruction may leave a
  // mark for the one that starts where it ends: a load that lets the next one pipeline, with the
  // register it loaded (0-15; 16: none, STREX), or a data processing instruction whose result the
  // next one's address needs (kResultOf + its Rd: Engine::recordResult). pipelineOpenAt is the
  // budget at which that next instruction starts (its instruction count makes it that
  // instruction's alone; the loop carries it over to the next chain; kNoPipeline: none).
  static constexpr Budget kNoPipeline = INT64_MIN;
  static constexpr std::uint32_t kResultOf = 32;
  Budget pipelineOpenAt = kNoPipeline;
  std::uint32_t pipelineLoaded = 16;
  // What a load or store that starts at `start` and generates its address from `base` and
  // `offset` (16: none) owes the instruction before it: -1 when it pipelines after a load
  // (Pipelines: it may; it then costs cost::kPipelinedLoadStore), +1 when its address waits for a
  // data processing result ("there is no forwarding path"), else 0.
  template <bool Pipelines = true>
  std::int32_t neighbourCycles(Budget start, unsigned base, unsigned offset) const {
    // (A branch, not arithmetic: most loads and stores follow neither.)
    if (start != pipelineOpenAt) [[likely]]
      return 0;
    if (pipelineLoaded >= kResultOf) return usesRegister(pipelineLoaded - kResultOf, base, offset) ? 1 : 0;
    return Pipelines && !usesRegister(pipelineLoaded, base, offset) ? -1 : 0;
  }
  // The same for a load or store that never pipelines: 1 or 0.
  std::uint32_t addressWait(Budget start, unsigned base, unsigned offset) const {
    return static_cast<std::uint32_t>(neighbourCycles<false>(start, base, offset));
  }
  // Whether an address from `base` and `offset` (16: none) needs register `r` (16: none).
  static constexpr bool usesRegister(unsigned r, unsigned base, unsigned offset) {
    const std::uint32_t uses = ((1u << base) | (1u << offset)) & 0xFFFFu;
    return ((uses >> r) & 1u) != 0;
  }
  // A single load that lets the next one pipeline, the next instruction starting at `next`;
  // `loaded` is its Rt (16: none).
  void openPipeline(Budget next, unsigned loaded) {
    pipelineOpenAt = next;
    pipelineLoaded = loaded;
  }
  // The handler of a data processing instruction whose result the address of the instruction
  // after it in memory needs (decodeInto): it marks the budget where it ends, then runs its own.
  template <unsigned Length>
  static void recordResult(Engine& e, const Decoded& d, Budget left);
  static constexpr Handler kRecordResult = {&recordResult<2>, &recordResult<4>};

  // ---------------------------------------------------------------- the flash interface in time
  // Every fetch and read from flash asks the one model (flash_timing.h); with no wait state it is
  // never asked, and code in SRAM never pays for it.
  FlashTiming flashTiming;
  // The cycle count at the chain's budget `left`.
  FlashTiming::Cycle cycleAt(Budget left) const { return static_cast<FlashTiming::Cycle>(cyclesOf(clockWith(left))); }
  bool inFlash(std::uint32_t address) const { return address - ArmCore::kFlashBase < flashSize_ || address < flashSize_; }
  // The flash offset of an address in flash, at either of its addresses.
  std::uint32_t flashOffset(std::uint32_t address) const {
    return address - ArmCore::kFlashBase < flashSize_ ? address - ArmCore::kFlashBase : address;
  }
  // The wait states of a read from flash whose address phase is `offset` cycles after the start
  // of the instruction that started at budget `start`.
  std::uint32_t flashReadWait(Budget start, std::uint32_t offset = 0) {
    return flashTiming.timed() ? flashTiming.read(cycleAt(start) + offset) : 0;
  }
  // What an instruction at `target` that would start at cycle `at` waits for its line when it is
  // in flash (FlashTiming::fetch; timed only).
  std::uint32_t flashFetchWait(std::uint32_t target, FlashTiming::Cycle at, bool sequential) {
    if (!inFlash(target)) return 0;
    return flashTiming.fetch(FlashTiming::lineOf(flashOffset(target)), at, sequential);
  }
  // The handler of a flash slot that enters a new line (trait::kNewFlashLine) while the flash has
  // wait states: it asks for the line, then runs the slot's own handler after the wait; and the
  // same for one that also marks its result (recordResult).
  template <unsigned Length, bool Records>
  static void enterFlashLine(Engine& e, const Decoded& d, Budget left);
  static constexpr Handler kEnterFlashLine = {&enterFlashLine<2, false>, &enterFlashLine<4, false>};
  static constexpr Handler kEnterFlashLineRecording = {&enterFlashLine<2, true>, &enterFlashLine<4, true>};
  // Whether slot `d`'s handler is one of those that mark their result, and does that: the result
  // of the instruction in `d`, which starts at budget `start`, is there when it ends.
  static bool recordsResult(Execute handler, unsigned length) {
    return handler == kRecordResult.of(length) || handler == kEnterFlashLineRecording.of(length) ||
           conditionalKind(handler) == InItBlock::MarksResult;
  }
  void markResult(const Decoded& d, Budget start) {
    pipelineOpenAt = start - static_cast<Budget>(d.step);
    pipelineLoaded = kResultOf + d.d;
  }
  // The wait of the instruction in flash slot `d`, at `address`, that enters a new line and would
  // start at cycle `at` (0 where it enters none, or with no wait state).
  std::uint32_t newLineWait(const Decoded& d, std::uint32_t address, FlashTiming::Cycle at) {
    if (!(d.traits & trait::kNewFlashLine) || !flashTiming.timed()) return 0;
    return flashTiming.fetch(FlashTiming::lineOf(flashOffset(address) + d.length - 1), at, true);
  }

  // ---------------------------------------------------------------- IT blocks in the chain
  // An IT whose block can run in the chain (chainItBlock: every instruction of it decoded, none a
  // direct branch, a breakpoint's trap or a translated block's head, a write of the PC only as the
  // last) goes on into its block, whose slots each run a conditional handler chosen when the IT
  // was decoded: for the condition the instruction executes under and for what its handler inside
  // an IT block is (one that can neither stop nor branch, the same marking its result for the
  // next address, or one that may stop). As the run loop runs an instruction inside an IT block,
  // it waits for a new flash line, then skips the instruction (its one cycle) or runs that
  // handler, ITSTATE advanced after it but not past one that did not complete; the chain goes on
  // unless a stop is pending or the instruction wrote the PC. Reached outside an IT block (a
  // branch into it), it runs the slot as decoding left it; under another block's condition, or
  // as a write of the PC that is not its block's last, it leaves the instruction to the loop.
  enum class InItBlock : std::uint8_t { NeverStops, MarksResult, MayStop };
  template <unsigned Cond, unsigned Length, InItBlock Kind>
  static void conditionalSlot(Engine& e, const Decoded& d, Budget left);
  static Execute conditionalHandler(unsigned cond, unsigned length, InItBlock kind);
  // The kind of a conditional handler; none for any other handler.
  static std::optional<InItBlock> conditionalKind(Execute handler);

  // ---------------------------------------------------------------- the observer's block facts
  // onlyReads (the block changes nothing but core registers and flags), and a block that changes
  // a register by a constant on every pass (an induction: Rd = Rd + imm, no other write to Rd in
  // it): no loop round it alone can be idle, so the fast-forward never watches it. Found when the
  // block's facts are first looked at, for handlers and translated code alike.
  static constexpr std::uint32_t kOnlyReadsFact = 0x80u;
  static constexpr std::uint32_t kChangesItself = 1u << 16;

  // ---------------------------------------------------------------- code
  void codeChanged(std::uint32_t begin, std::uint32_t end);
  void setTranslation(bool enabled) {
    translation_ = enabled && Translator::available();
    if (!enabled) translator_.forgetAll();
  }
  const Translator& translator() const { return translator_; }
  void setEntriesBeforeTranslation(unsigned entries) { translator_.setEntriesBeforeTranslation(entries); }
  // Names `slot` a block start to the translator (not while it decodes blocks itself).
  void noteBlock(const Decoded* slot) {
    if (translation_ && !translating_) translator_.noteBlock(slot);
  }
  void setFlashTiming(unsigned waitStates, bool prefetchBuffer);
  // The decoded instruction at `address` (decoding it if needed), or nullptr when no instruction
  // can be fetched there (not flash or SRAM, or its second halfword is not).
  Decoded* decodedAt(std::uint32_t address);
  // Decodes into `slot` the instruction at `address` (which must be fetchable; false when its
  // second halfword is not).
  bool decodeInto(Decoded& slot, std::uint32_t address);
  // The not-yet-decoded placeholder: decodes its slot, then executes it.
  static void decodeAndExecute(Engine& e, const Decoded& d, Budget left);
  // The handler of the decoded instruction in `slot` (of flash or SRAM) inside an IT block.
  Execute inItBlockHandler(const Decoded& slot) const {
    const bool inFlash = &slot >= flashCode_.data() && &slot < flashCode_.data() + flashCode_.size();
    return inFlash ? flashInItBlock_[&slot - flashCode_.data()] : sramInItBlock_[&slot - sramCode_.data()];
  }

  // ---------------------------------------------------------------- execution
  StopInfo run(std::uint64_t cycleLimit, bool passBreakpointAtStart);
  StopInfo step();

  // The cycles a chain runs at most before it returns to the loop. As every instruction takes at
  // least one, it also bounds the stack, were a compiler not to turn the handlers' dispatch into
  // jumps, and the chain's instruction count in its Clock.
  static constexpr std::uint32_t kChainCycles = 4096;
  static_assert(kChainCycles < (1u << kClockCountBits) / 2);
  Clock chainLimit = 0;         // where the current chain ends (clockAt): the run's limit or earlier
  Budget instructionStart = 0;  // the budget at the start of the executing instruction
  Chain chainEnd{};             // where the last chain ended
  Clock clockWith(Budget left) const { return chainLimit - static_cast<Clock>(left); }

  // The address of the instruction in slot `d`. A chain runs only slots of the code region the
  // loop fetches from (fetchCode_, one slot per halfword from fetchBase_; flash's slots serve both
  // of its addresses, and fetchBase_ says which one runs), so a handler need not be told it.
  std::uint32_t instructionAddress(const Decoded& d) const {
    return fetchBase_ + static_cast<std::uint32_t>(&d - fetchCode_) * 2;
  }

  // The dispatch at the end of a handler: on to the next instruction unless the chain's limit is
  // reached or (CheckStop) the instruction raised a stop. (An IT instruction ends its chain
  // itself.) To the instruction that follows in memory: its slot is the next one (each region's
  // slots end with one that ends the chain). CheckLimit false: the handler has already made sure
  // that the budget lasts (a fused run tests its longest path once).
  template <bool CheckStop, bool CheckLimit = true>
  void continueWith(const Decoded& d, Budget left) {
    if ((CheckLimit && left <= 0) || (CheckStop && stopPending)) return endChainAt(d, left);
    d.execute(*this, d, left);
  }
  // The chain ends before the instruction in slot `d`. (Out of line: inlined, its address
  // arithmetic was scheduled into every handler's path on.)
  [[gnu::noinline]] void endChainAt(const Decoded& d, Budget left) { endChainAt(instructionAddress(d), left); }
  void endChainAt(std::uint32_t pc, Budget left) {
    const Clock clock = clockWith(left);
    chainEnd = {cyclesOf(clock), pc, countOf(clock)};
  }
  // After a taken branch to `pc` whose instruction ends at `from`: the target's slot, if it is in
  // the current code region. A loop head the observer waits for (the target of a backward branch
  // that comes round: tellsLoopHead) ends the chain, so that it is told.
  template <bool CheckStop>
  void continueAt(Budget left, std::uint32_t pc, std::uint32_t from) {
    const std::uint32_t offset = pc - fetchBase_;
    if (offset >= fetchSize_) [[unlikely]] {
      loopHeadReached_ = awaitingLoopHead_ && pc < from;
      return endChainAt(pc, left);
    }
    // (A target worked out at run time, a return or a table branch's case, starts a block too.)
    noteBlock(&fetchCode_[offset >> 1]);
    continueAt<CheckStop>(fetchCode_[offset >> 1], left, pc < from);
  }
  // The same once the target's slot is known: found in the region above, or, for a direct branch
  // whose target is in its own region (trait::kTargetInRegion), at a fixed distance from the
  // branch's slot. `backward`: the target is before `from` (a direct branch compares the slots).
  // (Inlined into every taken branch, with the loop-head test out of line: the branch's path then
  // holds one test of awaitingLoopHead_, and `backward` is worked out only behind it.)
  template <bool CheckStop, bool CheckLimit = true>
  [[gnu::always_inline]] void continueAt(const Decoded& target, Budget left, bool backward) {
    if (awaitingLoopHead_ && backward) [[unlikely]]
      return continueAtLoopHead<CheckStop, CheckLimit>(target, left);
    continueWith<CheckStop, CheckLimit>(target, left);
  }
  template <bool CheckStop, bool CheckLimit>
  [[gnu::noinline]] void continueAtLoopHead(const Decoded& target, Budget left) {
    if (tellsLoopHead(target)) {
      loopHeadReached_ = true;
      return endChainAt(target, left);
    }
    continueWith<CheckStop, CheckLimit>(target, left);
  }

  // ---------------------------------------------------------------- debugging
  void setBreakpoints(std::vector<std::uint32_t> addresses);
  void setWatchpoints(std::vector<ArmCore::Watch> watches);
  void setLoadLog(ArmCore::LoadLog* log);
  void setObserver(CoreObserver* observer, bool everyInstruction, BlockNotices blocks);

  SystemBus* bus;

 private:
  friend class ArmCore;
  friend class Translator;

  template <bool Debug>
  StopInfo loop(std::uint64_t cycleLimit, bool singleStep);
  void startBlockNotices();
  void startPauses(std::uint64_t limit);
  // The budget of a chain that starts at `cycles` (chainLimit set); a pipeline that the last
  // chain left open at its end is open at this one's start.
  Budget startChain(std::uint64_t cycles) {
    const auto left = static_cast<Budget>(chainLimit - clockAt(cycles));
    pipelineOpenAt = pipelineOpenCycles_ == cycles ? left : kNoPipeline;
    instructionStart = left;
    return left;
  }
  // Where the chain ended; a pipeline open for the next instruction is kept for the next chain.
  Chain endChain() {
    const auto left = static_cast<Budget>(chainLimit - (clockAt(chainEnd.cycles) + chainEnd.count));
    pipelineOpenCycles_ = pipelineOpenAt == left ? chainEnd.cycles : kNoPipelineCycles;
    return chainEnd;
  }
  // The way out of the loop once a stop is pending: the stop; the PC is `pc`, or the address of
  // the instruction that did not complete (which is then not counted).
  StopInfo finishStop(std::uint32_t pc);
  Decoded* fetchSlow(std::uint32_t address);
  // The halfword of code at `address` (flash at either address, SRAM); false where there is none.
  bool codeHalfword(std::uint32_t address, std::uint16_t& halfword) const;
  // Whether `d`, decoded at `address`, is a data processing instruction whose result the address
  // of the load or store after it in memory needs (TRM 3.3.1: that one then waits a cycle).
  bool feedsNextAddress(const Decoded& d, std::uint32_t address) const;
  void resetFetchWindow() { fetchSize_ = 0; }
  // Makes the block of the IT just decoded into `itSlot` at `address` run in the chain, when it can.
  void chainItBlock(Decoded& itSlot, std::uint32_t address);
  // A chained IT whose block holds slot k of `code` goes back to its handler that ends the chain
  // (forgotten, to be decoded again): the slot is about to change.
  void forgetChainedItBefore(std::vector<Decoded>& code, std::vector<Execute>& own, std::size_t k);
  // The slot, in the fetch region, as decoding left it before its IT chained it: its wait for a
  // new line, the mark of its result, its own handler.
  void outsideItBlock(const Decoded& d, Budget left, bool marksResult);
  // Runs the instruction in `d`, whose handler inside an IT block may stop, from budget `start`,
  // as the run loop would; true when the chain goes on after it (from chainEndBudget()).
  bool runInItBlock(const Decoded& d, Budget start);
  Budget chainEndBudget() const { return static_cast<Budget>(chainLimit - (clockAt(chainEnd.cycles) + chainEnd.count)); }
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

  // The observer's facts of the block at `address`, packed as in flashBlocks_ (0: no instruction
  // can be fetched there). Known ones come from the per-slot cache.
  std::uint32_t blockAt(std::uint32_t address) {
    std::uint32_t* known = nullptr;
    if (address - ArmCore::kFlashBase < flashSize_) known = &flashBlocks_[(address - ArmCore::kFlashBase) >> 1];
    else if (address < flashSize_) known = &flashBlocks_[address >> 1];
    else if (address - ArmCore::kSramBase < sramSize_) known = &sramBlocks_[(address - ArmCore::kSramBase) >> 1];
    if (known && *known != 0) return *known;
    return findBlock(address, known);
  }
  std::uint32_t findBlock(std::uint32_t address, std::uint32_t* cache);
  // The host memory of code at `address` (flash at either address, or SRAM; fetchable).
  const std::uint8_t* memoryAt(std::uint32_t address) const {
    if (address - ArmCore::kFlashBase < flashSize_) return flash_ + (address - ArmCore::kFlashBase);
    if (address < flashSize_) return flash_ + address;
    return sram_ + (address - ArmCore::kSramBase);
  }
  // Never a loop head to tell of: a block known to write, or to change itself.
  static bool blockKnownToWrite(std::uint32_t facts) {
    return facts != 0 && ((facts & kOnlyReadsFact) == 0 || (facts & kChangesItself) != 0);
  }
  // A block with which the idle-loop fast-forward watches a loop.
  static bool mayBeIdle(std::uint32_t facts) { return (facts & kOnlyReadsFact) && !(facts & kChangesItself); }
  // Whether the loop head at `target`, a slot of the fetch region, is told of (ArmCore::awaitLoopHead).
  bool tellsLoopHead(const Decoded& target) {
    if (blockKnownToWrite(fetchBlocks_[&target - fetchCode_])) return false;
    const std::uint32_t pc = instructionAddress(target);
    const bool cameRound = pc == lastLoopHead_ || pc == namedLoopHead;
    lastLoopHead_ = pc;
    if (!cameRound) return false;
    if (loopHeadsToPass == 0) return true;
    --loopHeadsToPass;
    return false;
  }
  void forgetBlocks();

  ArmCore& core_;
  std::uint8_t* flash_;
  std::uint32_t flashSize_;
  std::uint8_t* sram_;
  std::uint32_t sramSize_;

  // The fast data paths: an access of Size bytes at offset o within SRAM (flash) takes the
  // host pointer when o < limit[Size]. Zero while watchpoints need every access to be checked.
  std::uint32_t sramLimit_[5] = {};
  std::uint32_t flashLimit_[5] = {};
  // The single stores' fast path (hostStore) also stays below the first SRAM word that has held
  // decoded code (sramCodeFrom_, an offset), so that it needs no test of sramCodeWords_.
  std::uint32_t sramStoreLimit_[5] = {};
  std::uint32_t sramCodeFrom_ = ~0u;

  // Decoded code, one slot per halfword: flash (both addresses share it) and SRAM; per SRAM word,
  // whether a decoded instruction covers it (a store there forgets it).
  std::vector<Decoded> flashCode_;
  std::vector<Decoded> sramCode_;
  // Per slot, the handler inside an IT block of the instruction decoded there.
  std::vector<Execute> flashInItBlock_;
  std::vector<Execute> sramInItBlock_;
  // Per slot whose handler is one of the wrappers above (enterFlashLine, recordResult), the
  // slot's own handler, which the wrapper runs; and those of the region the loop fetches from.
  std::vector<Execute> flashOwnHandlers_;
  std::vector<Execute> sramOwnHandlers_;
  Execute* fetchOwnHandlers_ = nullptr;
  Execute* fetchInItBlock_ = nullptr;  // the region's handlers inside an IT block
  Execute ownHandler(const Decoded& d) const { return fetchOwnHandlers_[&d - fetchCode_]; }
  std::vector<std::uint8_t> sramCodeWords_;
  // The code region the loop fetches from without a test: instructions at [fetchBase_,
  // fetchBase_ + fetchSize_) are in fetchCode_. Size 0 sends the next fetch the slow way (after
  // a region change, with EPSR.T clear).
  std::uint32_t fetchBase_ = 0;
  std::uint32_t fetchSize_ = 0;
  Decoded* fetchCode_ = nullptr;
  std::uint32_t* fetchBlocks_ = nullptr;  // the observer's block facts of the region (flashBlocks_ ...)

  // The paused instruction (its address, odd for none) and whether this run starts with it.
  static constexpr std::uint32_t kNoPause = 1;
  struct Pause {
    std::uint32_t pc = kNoPause;
    Timeline timeline{};
    std::uint64_t at = 0;  // the cycle it paused at
  } pause_;
  bool resumingPause_ = false;

  // The stop the executing instruction raised (Requested when only requestStop() was called).
  StopInfo pending_{Stop::Requested, 0, {}, {}};
  bool pendingNotExecuted_ = false;
  std::uint32_t notExecutedPc_ = 0;  // the address of the instruction that did not complete

  // Between chains: the cycle count at which the next instruction may pipeline after the last.
  static constexpr std::uint64_t kNoPipelineCycles = ~std::uint64_t{0};
  std::uint64_t pipelineOpenCycles_ = kNoPipelineCycles;

  // Debugging. A breakpoint's slot runs breakpointTrap in place of its handler, which is kept in
  // trapped_ (so a breakpoint costs nothing elsewhere, in either loop).
  std::vector<std::uint32_t> breakpoints_;  // sorted
  std::vector<std::pair<const Decoded*, Execute>> trapped_;
  std::uint32_t passingBreakpoint_ = 1;  // the address whose breakpoint the run passes (odd: none)
  bool breakpointHit_ = false;
  bool isBreakpoint(std::uint32_t address) const {
    return !breakpoints_.empty() && std::binary_search(breakpoints_.begin(), breakpoints_.end(), address);
  }
  void trap(Decoded& slot);
  static void breakpointTrap(Engine& e, const Decoded& d, Budget left);
  std::vector<ArmCore::Watch> watches_;
  ArmCore::LoadLog* loadLog_ = nullptr;  // ArmCore::logLoads: the fast paths are closed while set
  CoreObserver* observer_ = nullptr;
  bool everyInstruction_ = false;
  BlockNotices blockNotices_ = BlockNotices::None;
  // Whether the observer is told of the blocks now; with FromLoopHeads, from a loop head until it
  // replies UntilLoopHead, while awaitingLoopHead_ makes taken backward branches end their chain
  // (and loopHeadReached_ says the last chain ended so).
  bool tellingBlocks_ = false;
  bool awaitingLoopHead_ = false;
  bool loopHeadReached_ = false;
  std::uint32_t lastLoopHead_ = ArmCore::kNoLoopHead;  // the last loop head reached

 public:
  std::uint32_t loopHeadsToPass = 0;  // ArmCore::awaitLoopHead
  std::uint32_t namedLoopHead = ArmCore::kNoLoopHead;

 private:
  // The observer's block facts, per slot of the instruction that starts the block (0: not known
  // yet): the instructions in bits 6:0, onlyReads in bit 7, the bytes / 2 in bits 15:8,
  // kChangesItself.
  std::vector<std::uint32_t> flashBlocks_;
  std::vector<std::uint32_t> sramBlocks_;
  bool blocksKnown_ = false;
  // Blocks run as host code (translator.h); translating_ while the translator decodes.
  bool translation_ = Translator::available();
  bool translating_ = false;
  Translator translator_{*this};
};

// ---------------------------------------------------------------- handlers

// The slot after an instruction of Length bytes (slots are 32 bytes, one per halfword).
//
// Handlers find it at a fixed offset from their own slot: each has one version per length
// (Handler), so the next handler's slot is known at once. (Computed from d.length, each slot's
// address would wait for the load of the one before it: the whole chain would be one dependent
// load after another.)
template <unsigned Length>
inline const Decoded& followingSlot(const Decoded& d) {
  static_assert(sizeof(Decoded) == 16 * 2 && (Length == 2 || Length == 4));
  return *(&d + Length / 2);
}

// The slot of a direct branch's target when it is in the branch's region (trait::kTargetInRegion):
// the target is the PC (the branch's address + 4) plus imm, so 4 + imm bytes on from the branch.
inline const Decoded& targetSlot(const Decoded& d) {
  // (In bytes: 16 of slots per byte of code. imm is even, so this is a slot; computed in slots,
  // a compiler keeps the halving and the scaling apart.)
  const std::int64_t bytes = (std::int64_t{static_cast<std::int32_t>(d.imm)} + 4) * std::int64_t{sizeof(Decoded) / 2};
  return *reinterpret_cast<const Decoded*>(reinterpret_cast<const char*>(&d) + bytes);
}

// The PC as the instruction at `d` reads it (its address + 4), from the address after it.
inline std::uint32_t pcOf(const Decoded& d, std::uint32_t next) { return next + 4 - d.length; }

// An operation as a handler: it executes, then the chain goes on. Operations that cannot raise a
// stop (no memory access, no fault, no state change the board must see) skip that test and the
// record of the start; those that never branch go straight to the following slot. R[15] is set
// for the operations that can stop and those that read it (ReadsPc). FixedCost: the operation
// always takes its slot's cycles, so the budget goes down by the slot's step. One per length of the
// instruction (Handler).
template <Operation Op, bool CanStop, bool Branches, bool ReadsPc, bool FixedCost, unsigned Length>
[[gnu::noinline]] void chained(Engine& e, const Decoded& d, Budget left) {
  // Taken before the operation runs: a store may rewrite this very instruction's slot. (The
  // address is worked out only where it is used.)
  const Decoded& following = followingSlot<Length>(d);
  const std::uint32_t next = e.instructionAddress(d) + Length;
  if constexpr (CanStop || ReadsPc) e.r[15] = next - Length + 4;
  if constexpr (CanStop) e.instructionStart = left;
  const Clock step = FixedCost ? d.step : 0;  // (read before a store through the operation's registers)
  const Step s = Op(e, d, next);
  const Budget after = left - static_cast<Budget>(FixedCost ? step : advanceOver(s.cycles));
  if constexpr (Branches) {
    // (An interworking branch to the next instruction with bit 0 clear goes the taken way too:
    // with EPSR.T clear the fetch there leaves the chain and takes INVSTATE.)
    if (s.pc != next || !e.thumb) [[likely]] return e.continueAt<CanStop>(after, s.pc, next);
  }
  e.continueWith<CanStop>(following, after);
}

template <Operation Op, bool CanStop, bool Branches, bool ReadsPc = CanStop, bool FixedCost = false>
inline constexpr Handler chainedHandler = {&chained<Op, CanStop, Branches, ReadsPc, FixedCost, 2>,
                                           &chained<Op, CanStop, Branches, ReadsPc, FixedCost, 4>};
// May raise a stop; may branch.
template <Operation Op>
inline constexpr Handler handler = chainedHandler<Op, true, true>;
// Never branches, may raise a stop: the loads and stores.
template <Operation Op>
inline constexpr Handler sequentialHandler = chainedHandler<Op, true, false>;
// Neither, and takes its slot's cycles: data processing.
template <Operation Op>
inline constexpr Handler pureHandler = chainedHandler<Op, false, false, false, true>;
// Neither, with a cost of its own (the long multiplies' early termination).
template <Operation Op>
inline constexpr Handler timedPureHandler = chainedHandler<Op, false, false>;
// Pure ones whose register operand is the PC (ADD and MOV (register) with Rn or Rm = PC).
template <Operation Op>
inline constexpr Handler pcReadingHandler = chainedHandler<Op, false, false, true, true>;

template <unsigned Length, bool Records>
void Engine::enterFlashLine(Engine& e, const Decoded& d, Budget left) {
  const std::size_t slot = static_cast<std::size_t>(&d - e.flashCode_.data());
  const std::uint32_t wait = e.newLineWait(d, static_cast<std::uint32_t>(2 * slot), e.cycleAt(left));
  const Budget start = left - static_cast<Budget>(clockAt(wait));
  if constexpr (Records) e.markResult(d, start);
  e.flashOwnHandlers_[slot](e, d, start);
}

template <unsigned Length>
void Engine::recordResult(Engine& e, const Decoded& d, Budget left) {
  e.markResult(d, left);
  e.ownHandler(d)(e, d, left);
}

// ---------------------------------------------------------------- the fast memory paths

// A little-endian value of Size bytes from host memory (flash or SRAM), zero-extended.
template <unsigned Size>
inline std::uint32_t hostRead(const std::uint8_t* at) {
  if constexpr (Size == 1) {
    return *at;
  } else if constexpr (Size == 2) {
    std::uint16_t h;
    std::memcpy(&h, at, 2);
    return h;
  } else {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  }
}

// Its low Size bytes into host memory (SRAM), little-endian.
template <unsigned Size>
inline void hostWrite(std::uint8_t* at, std::uint32_t value) {
  if constexpr (Size == 1) {
    *at = static_cast<std::uint8_t>(value);
  } else if constexpr (Size == 2) {
    const auto h = static_cast<std::uint16_t>(value);
    std::memcpy(at, &h, 2);
  } else {
    std::memcpy(at, &value, 4);
  }
}

template <unsigned Size>
inline int Engine::load(std::uint32_t address, std::uint32_t& value, unsigned transfer) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if (inSram < sramLimit_[Size]) [[likely]] {
    value = hostRead<Size>(sram_ + inSram);
    return 0;
  }
  const std::uint32_t inFlash = address - ArmCore::kFlashBase;
  const std::uint32_t flashOffset = inFlash < flashLimit_[Size] ? inFlash : address;
  // (An unaligned read of flash is as many reads as it has pieces: the slow way.)
  if (flashOffset < flashLimit_[Size] && (address & (Size - 1)) == 0) {
    value = hostRead<Size>(flash_ + flashOffset);
    return static_cast<int>(flashReadWait(instructionStart, transfer));
  }
  return loadSlow(address, Size, value, transfer);
}

template <unsigned Size>
inline bool Engine::sramLoad(std::uint32_t address, std::uint32_t& value) const {
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if ((Size > 1 && (address & (Size - 1)) != 0) || inSram >= sramLimit_[Size]) return false;
  value = hostRead<Size>(sram_ + inSram);
  return true;
}

template <unsigned Size>
inline bool Engine::flashLoad(std::uint32_t address, std::uint32_t& value) const {
  const std::uint32_t inFlash = address - ArmCore::kFlashBase;
  const std::uint32_t flashOffset = inFlash < flashLimit_[Size] ? inFlash : address;  // or at the alias
  if ((Size > 1 && (address & (Size - 1)) != 0) || flashOffset >= flashLimit_[Size]) return false;
  value = hostRead<Size>(flash_ + flashOffset);
  return true;
}

template <unsigned Size>
inline bool Engine::hostStore(std::uint32_t address, std::uint32_t value) {
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if (((Size > 1 && (address & (Size - 1)) != 0)) || inSram >= sramStoreLimit_[Size]) return false;
  hostWrite<Size>(sram_ + inSram, value);
  return true;
}

template <unsigned Size>
inline bool Engine::store(std::uint32_t address, std::uint32_t value, unsigned transfer) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  const std::uint32_t inSram = address - ArmCore::kSramBase;
  if (inSram < sramLimit_[Size]) [[likely]] {
    hostWrite<Size>(sram_ + inSram, value);
    if ((sramCodeWords_[inSram >> 2] | sramCodeWords_[(inSram + Size - 1) >> 2]) != 0) [[unlikely]]
      sramCodeWritten(inSram, Size);
    return true;
  }
  return storeSlow(address, Size, value, transfer);
}

}  // namespace varnock::sim::cpu
