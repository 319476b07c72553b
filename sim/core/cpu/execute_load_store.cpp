// Loads and stores (Armv7-M A5.2.4, A5.3.5-A5.3.10): single, dual, multiple and exclusive, with
// the alignment rules of A3.2 and the precise/imprecise fault behaviour of B1.5.6. A load reads
// everything before it writes any register, so a bus fault leaves the registers as they were.

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "core/cpu/cycle_costs.h"
#include "core/cpu/engine.h"
#include "core/cpu/execute.h"

namespace varnock::sim::cpu::exec {
namespace {

using FaultKind = Engine::FaultKind;
constexpr unsigned kNoRegister = 16;

template <Width W>
constexpr std::uint32_t extendLoaded(std::uint32_t v) {
  if constexpr (W == Width::SignedByte) return static_cast<std::uint32_t>(static_cast<std::int8_t>(v));
  if constexpr (W == Width::SignedHalfword) return static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
  return v;
}

// R[t] = the loaded value. Only a word load can load SP (the byte and halfword forms with Rt = SP
// are UNPREDICTABLE, taken as undefined by the decoder), so only it needs setReg's mask.
template <Width W>
inline void setLoaded(Engine& e, unsigned t, std::uint32_t value) {
  if constexpr (W == Width::Word) e.setReg(t, value);
  else e.r[t] = extendLoaded<W>(value);
}

struct Address {
  std::uint32_t access;     // where the transfer happens
  std::uint32_t writeback;  // the offset address, for writeback
  bool wback;
};

// (Length 2: a 16-bit form, whose register offset is never shifted; 0: either.)
template <Addressing A, unsigned Length = 0>
inline Address addressOf(const Engine& e, const Decoded& d, std::uint32_t next) {
  if constexpr (A == Addressing::Offset) {
    return {e.r[d.n] + d.imm, 0, false};
  } else if constexpr (A == Addressing::PreIndexed) {
    const std::uint32_t address = e.r[d.n] + d.imm;
    return {address, address, true};
  } else if constexpr (A == Addressing::PostIndexed) {
    const std::uint32_t base = e.r[d.n];
    return {base, base + d.imm, true};
  } else if constexpr (A == Addressing::Register) {
    if constexpr (Length == 2) return {e.r[d.n] + e.r[d.m], 0, false};
    else return {e.r[d.n] + (e.r[d.m] << d.shiftAmount), 0, false};
  } else {
    return {(pcOf(d, next) & ~3u) + d.imm, 0, false};
  }
}

// The registers an address is computed from, for the pipelining rule (cycle_costs.h).
template <Addressing A>
constexpr unsigned baseRegister(const Decoded& d) { return A == Addressing::Literal ? kNoRegister : d.n; }
template <Addressing A>
constexpr unsigned offsetRegister(const Decoded& d) { return A == Addressing::Register ? d.m : kNoRegister; }

// A3.2.2: unaligned halfword and word LDR/STR work unless CCR.UNALIGN_TRP is set.
template <unsigned Size>
inline bool trapsUnaligned(const Engine& e, std::uint32_t address) {
  return Size > 1 && (address & (Size - 1)) != 0 && e.unalignedTrap;
}

// What a single load or store owes its neighbour before it (Engine::neighbourCycles).
template <Addressing A, bool Pipelines>
inline std::int32_t neighbourCyclesOf(const Engine& e, const Decoded& d, Budget start) {
  return e.neighbourCycles<Pipelines>(start, baseRegister<A>(d), offsetRegister<A>(d));
}

// An unaligned access goes to the bus as two or three aligned transfers (A3.2; the bus
// interface splits it: a word at an odd address as a byte, a halfword and a byte), each a cycle.
template <unsigned Size>
constexpr std::uint32_t extraTransfers(std::uint32_t address) {
  if constexpr (Size == 1) return 0;
  if ((address & (Size - 1)) == 0) return 0;
  return Size == 4 && (address & 1u) ? 2 : 1;
}

template <Width W, Addressing A>
Step loadSingle(Engine& e, const Decoded& d, std::uint32_t next) {
  constexpr unsigned size = bytesOf(W);
  const Address a = addressOf<A>(e, d, next);
  if (trapsUnaligned<size>(e, a.access)) return e.fault(FaultKind::Unaligned);
  std::uint32_t value;
  const int wait = e.load<size>(a.access, value);
  if (wait == Engine::kFaulted) return {cost::kNotExecuted, next};
  const std::uint32_t cycles = d.cycles + static_cast<std::uint32_t>(wait) + extraTransfers<size>(a.access) +
                               neighbourCyclesOf<A, loadPipelines(A)>(e, d, e.instructionStart);
  if constexpr (!loadPipelines(A)) e.setReg(d.n, a.writeback);
  else e.openPipeline(e.instructionStart - static_cast<Budget>(advanceOver(cycles)), d.d);
  setLoaded<W>(e, d.d, value);
  return {cycles, next};
}

template <Width W, Addressing A>
Step storeSingle(Engine& e, const Decoded& d, std::uint32_t next) {
  constexpr unsigned size = bytesOf(W);
  const Address a = addressOf<A>(e, d, next);
  if (trapsUnaligned<size>(e, a.access)) return e.fault(FaultKind::Unaligned);
  const std::uint32_t cycles =
      d.cycles + extraTransfers<size>(a.access) + neighbourCyclesOf<A, storePipelines(A)>(e, d, e.instructionStart);
  if (!e.store<size>(a.access, e.r[d.d])) return {cost::kNotExecuted, next};
  if (a.wback) e.setReg(d.n, a.writeback);
  return {cycles, next};
}

// The handlers of the single loads and stores: the fast path, and the general operation above
// (tail-called) for everything the fast path does not take. The fast path makes no SystemBus
// access and raises no stop, so it leaves instructionStart alone: its start is `left`.
// The rest of a load that took a fast path: `wait` the wait states it paid.
template <Width W, Addressing A, unsigned Length>
inline void loaded(Engine& e, const Decoded& d, Budget left, const Address& a, std::uint32_t value,
                   std::uint32_t wait) {
  const Budget after = left - static_cast<Budget>(d.step + clockAt(wait)) -
                       budgetOf(neighbourCyclesOf<A, loadPipelines(A)>(e, d, left));
  if constexpr (!loadPipelines(A)) e.setReg(d.n, a.writeback);
  else e.openPipeline(after, d.d);
  setLoaded<W>(e, d.d, value);
  e.continueWith<false>(followingSlot<Length>(d), after);
}

template <Width W, Addressing A, unsigned Length>
void fastLoad(Engine& e, const Decoded& d, Budget left) {
  constexpr unsigned size = bytesOf(W);
  const std::uint32_t next = e.instructionAddress(d) + Length;  // (for a literal's address only)
  const Address a = addressOf<A, Length>(e, d, next);
  std::uint32_t value;
  if (e.sramLoad<size>(a.access, value)) return loaded<W, A, Length>(e, d, left, a, value, 0);
  if (e.flashLoad<size>(a.access, value)) return loaded<W, A, Length>(e, d, left, a, value, e.flashReadWait(left));
  return chained<&loadSingle<W, A>, true, false, true, false, Length>(e, d, left);
}

template <Width W, Addressing A, unsigned Length>
void fastStore(Engine& e, const Decoded& d, Budget left) {
  constexpr unsigned size = bytesOf(W);
  const std::uint32_t next = e.instructionAddress(d) + Length;  // (unused: no store has a literal address)
  const Address a = addressOf<A, Length>(e, d, next);
  // (Everything the rest needs is read before the store: a compiler must take a byte store to
  // host memory as one that may change the engine and the slot.)
  const Budget after = left - static_cast<Budget>(d.step) - budgetOf(neighbourCyclesOf<A, storePipelines(A)>(e, d, left));
  const unsigned base = d.n;
  if (!e.hostStore<size>(a.access, e.r[d.d])) [[unlikely]]
    return chained<&storeSingle<W, A>, true, false, true, false, Length>(e, d, left);
  if (a.wback) e.setReg(base, a.writeback);
  e.continueWith<false>(followingSlot<Length>(d), after);
}

template <Width W, Addressing A>
constexpr Handler fastLoadHandler = {&fastLoad<W, A, 2>, &fastLoad<W, A, 4>};
template <Width W, Addressing A>
constexpr Handler fastStoreHandler = {&fastStore<W, A, 2>, &fastStore<W, A, 4>};

template <Addressing A>
Step loadToPc(Engine& e, const Decoded& d, std::uint32_t next) {
  const Address a = addressOf<A>(e, d, next);
  // "if address<1:0> == '00' then LoadWritePC(data) else UNPREDICTABLE": taken as UNALIGNED.
  if ((a.access & 3u) != 0) return e.fault(FaultKind::Unaligned);
  std::uint32_t value;
  const int wait = e.load<4>(a.access, value);
  if (wait == Engine::kFaulted) return {cost::kNotExecuted, next};
  if (a.wback) e.setReg(d.n, a.writeback);
  const std::uint32_t cycles = d.cycles + static_cast<std::uint32_t>(wait) + e.addressWait(e.instructionStart, baseRegister<A>(d), offsetRegister<A>(d));
  return e.interworkingBranch(cycles, value, next);
}

template <Addressing A>
Step loadDualOp(Engine& e, const Decoded& d, std::uint32_t next) {
  const Address a = addressOf<A>(e, d, next);
  if ((a.access & 3u) != 0) return e.fault(FaultKind::Unaligned);  // A3.2.1: always word aligned
  std::uint32_t first, second;
  const int wait1 = e.load<4>(a.access, first, 0);
  if (wait1 == Engine::kFaulted) return {cost::kNotExecuted, next};
  const int wait2 = e.load<4>(a.access + 4, second, 1 + static_cast<unsigned>(wait1));
  if (wait2 == Engine::kFaulted) return {cost::kNotExecuted, next};
  if (a.wback) e.setReg(d.n, a.writeback);
  e.setReg(d.d, first);
  e.setReg(d.a, second);
  return {d.cycles + static_cast<std::uint32_t>(wait1 + wait2) + e.addressWait(e.instructionStart, baseRegister<A>(d), offsetRegister<A>(d)), next};
}

template <Addressing A>
Step storeDualOp(Engine& e, const Decoded& d, std::uint32_t next) {
  const Address a = addressOf<A>(e, d, next);
  if ((a.access & 3u) != 0) return e.fault(FaultKind::Unaligned);
  if (!e.store<4>(a.access, e.r[d.d], 0) || !e.store<4>(a.access + 4, e.r[d.a], 1)) return {cost::kNotExecuted, next};
  if (a.wback) e.setReg(d.n, a.writeback);
  return {d.cycles + e.addressWait(e.instructionStart, baseRegister<A>(d), offsetRegister<A>(d)), next};
}

// ---- LDM, STM, PUSH and POP. The handlers below take the whole register list at once; one that
// the run's limit would interrupt, or that continues through EPSR.ICI, takes multipleInParts.

// The register at `position` (0: the lowest) of `list`.
inline unsigned registerAt(std::uint32_t list, unsigned position) {
  for (; position != 0; --position) list &= list - 1;
  return static_cast<unsigned>(std::countr_zero(list));
}

// An LDM, STM, PUSH or POP interrupted at the run's limit or continued (Engine's interruptible
// instructions; ARMv7-M B1.5.10, EPSR.ICI in B1.4.2). One transfer a cycle after the first
// (address) cycle: by the limit, the transfers whose cycle has ended are done and EPSR.ICI names
// the register of the next one; the instruction is then continued from there. While it is
// interrupted, a base register that it writes back holds the lowest address of the transfer: an
// STMDB or PUSH has written it back at its start, an LDMIA or POP writes it at its end, so that
// the stack pointer never leaves unsaved words or words still to load below a frame pushed in
// between. (The TRM leaves the moment open; sim/README.md.) Restarted rather than continued,
// with nothing done: inside an IT block (the ICI bits are the IT bits), and with the base
// register in the list (whose value the addresses need).
template <bool Load, bool DecrementBefore>
[[gnu::noinline]] Step multipleInParts(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t address = next - d.length;
  const std::uint32_t list = d.imm;
  const unsigned count = d.a;
  const bool wback = (d.flags & address_mode::kWriteback) != 0;
  const bool restarted = e.inItBlock() || ((list >> d.n) & 1u) != 0;
  // Continued through ICI: from the register it names, which must be in the list and not its
  // first (UNPREDICTABLE otherwise; taken as INVSTATE, as later cores do).
  const bool continued = e.iciState != 0;
  unsigned first = 0;
  if (continued) {
    const unsigned named = e.iciState >> 4;
    if (((list >> named) & 1u) == 0 || (list & ((1u << named) - 1u)) == 0 || restarted)
      return e.fault(FaultKind::InvalidState);
    first = static_cast<unsigned>(std::popcount(list & ((1u << named) - 1u)));
  }
  const std::uint32_t base = e.r[d.n];
  const std::uint32_t lowest = DecrementBefore && !(continued && wback) ? base - 4 * count : base;
  if ((lowest & 3u) != 0) return e.fault(FaultKind::Unaligned);

  const Engine::Timeline t = e.timelineOf(address, d.cycles + (count - first), first);
  const bool pausing = e.pausesAtTheLimit(t);
  // The transfers done when this execution ends: all of them, or those whose cycle ended by the
  // limit (at least those done before, at most all but the last).
  unsigned upTo = count;
  if (pausing) {
    const std::uint64_t elapsed = e.pauseAt - t.start;  // 1 or more: the address cycle first
    upTo = restarted ? 0
                     : static_cast<unsigned>(std::clamp<std::uint64_t>(t.firstTransfer + elapsed - 1, first, count - 1));
  }
  // The transfers, in register order from the lowest address.
  std::uint32_t values[16];
  std::uint32_t wait = 0;
  for (unsigned position = first; position < upTo; ++position) {
    const unsigned r = registerAt(list, position);
    const std::uint32_t at = lowest + 4 * position;
    bool done;
    if constexpr (Load) {
      const int w = e.load<4>(at, values[r], position - first);
      done = w != Engine::kFaulted;
      wait += done ? static_cast<std::uint32_t>(w) : 0u;
    } else {
      done = e.store<4>(at, e.r[r], position - first);
    }
    if (!done) {
      // A fault restarts the instruction: the base as it was, no ICI (TRM, "Base register update").
      if (DecrementBefore && wback && continued) e.setReg(d.n, lowest + 4 * count);
      e.iciState = 0;
      return {cost::kNotExecuted, next};
    }
  }
  if constexpr (Load) {
    // (Loaded registers are written once every load of this execution has succeeded.)
    for (unsigned position = first; position < upTo; ++position) {
      const unsigned r = registerAt(list, position);
      if (r != 15) e.setReg(r, values[r]);
    }
  }
  if (pausing) {
    if (upTo > first) {
      e.iciState = static_cast<std::uint8_t>(registerAt(list, upTo) << 4);
      if (DecrementBefore && wback && !continued) e.setReg(d.n, lowest);
    }
    return e.pause(address, t);
  }
  e.iciState = 0;
  if (wback && !(Load && ((list >> d.n) & 1u))) e.setReg(d.n, DecrementBefore ? lowest : lowest + 4 * count);
  const std::uint32_t cycles = t.start == e.instructionStartCycle() ? d.cycles + (count - first) + wait : e.cyclesLeft(t);
  if (Load && (list & 0x8000u)) return e.interworkingBranch(cycles, values[15], next);
  return {cycles, next};
}

// (Inlined into their handlers as before they could be interrupted: the part in parts is apart.)
template <bool DecrementBefore>
[[gnu::always_inline]] inline Step loadMultipleOp(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t list = d.imm;
  const unsigned count = d.a;  // the registers in the list, counted by the decoder
  if (e.iciState != 0 || e.mayPause(d.cycles + count)) [[unlikely]]
    return multipleInParts<true, DecrementBefore>(e, d, next);
  const std::uint32_t base = e.r[d.n];
  const std::uint32_t start = DecrementBefore ? base - 4 * count : base;
  if ((start & 3u) != 0) return e.fault(FaultKind::Unaligned);
  std::uint32_t values[16];
  std::uint32_t wait = 0;
  if (const std::uint8_t* words = e.sramRange(start, 4 * count)) [[likely]] {
    // All in SRAM (the stack): no access can fault or wait.
    for (std::uint32_t rest = list; rest != 0; rest &= rest - 1, words += 4)
      values[std::countr_zero(rest)] = hostRead<4>(words);
  } else {
    unsigned transfer = 0;
    for (std::uint32_t rest = list; rest != 0; rest &= rest - 1, ++transfer) {
      const int w = e.load<4>(start + 4 * transfer, values[std::countr_zero(rest)], transfer + wait);
      if (w == Engine::kFaulted) return {cost::kNotExecuted, next};
      wait += static_cast<std::uint32_t>(w);
    }
  }
  if (d.flags & address_mode::kWriteback) e.setReg(d.n, DecrementBefore ? base - 4 * count : base + 4 * count);
  for (std::uint32_t rest = list & 0x7FFFu; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(rest));
    e.setReg(i, values[i]);
  }
  const std::uint32_t cycles = d.cycles + count + wait + e.addressWait(e.instructionStart, d.n, kNoRegister);
  if (list & 0x8000u) return e.interworkingBranch(cycles, values[15], next);
  return {cycles, next};
}

template <bool DecrementBefore>
[[gnu::always_inline]] inline Step storeMultipleOp(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t list = d.imm;
  const unsigned count = d.a;
  if (e.iciState != 0 || e.mayPause(d.cycles + count)) [[unlikely]]
    return multipleInParts<false, DecrementBefore>(e, d, next);
  const std::uint32_t base = e.r[d.n];
  const std::uint32_t start = DecrementBefore ? base - 4 * count : base;
  if ((start & 3u) != 0) return e.fault(FaultKind::Unaligned);
  if (std::uint8_t* words = e.sramStoreRange(start, 4 * count)) [[likely]] {
    // All in SRAM below any decoded code (the stack): no access can fault or forget code.
    for (std::uint32_t rest = list; rest != 0; rest &= rest - 1, words += 4) hostWrite<4>(words, e.r[std::countr_zero(rest)]);
  } else {
    unsigned transfer = 0;
    for (std::uint32_t rest = list; rest != 0; rest &= rest - 1, ++transfer) {
      if (!e.store<4>(start + 4 * transfer, e.r[std::countr_zero(rest)], transfer)) return {cost::kNotExecuted, next};
    }
  }
  if (d.flags & address_mode::kWriteback) e.setReg(d.n, DecrementBefore ? base - 4 * count : base + 4 * count);
  return {d.cycles + count + e.addressWait(e.instructionStart, d.n, kNoRegister), next};
}

// The local exclusive monitor (A3.4): LDREX opens it, STREX stores only while it is open and
// closes it. This monitor does not compare addresses (an implementation may ignore them, A3.4.5).
template <Width W>
Step loadExclusiveOp(Engine& e, const Decoded& d, std::uint32_t next) {
  constexpr unsigned size = bytesOf(W);
  const std::uint32_t address = e.r[d.n] + d.imm;
  if ((address & (size - 1)) != 0) return e.fault(FaultKind::Unaligned);  // A3.2.1: always aligned
  std::uint32_t value;
  const int wait = e.load<size>(address, value);
  if (wait == Engine::kFaulted) return {cost::kNotExecuted, next};
  // TRM 3.3.1: LDREX and STREX pipeline exactly as LDR.
  const std::uint32_t cycles = d.cycles + static_cast<std::uint32_t>(wait) + e.neighbourCycles(e.instructionStart, d.n, kNoRegister);
  e.openPipeline(e.instructionStart - static_cast<Budget>(advanceOver(cycles)), d.d);
  e.r[d.d] = value;
  e.exclusive() = true;
  return {cycles, next};
}

template <Width W>
Step storeExclusiveOp(Engine& e, const Decoded& d, std::uint32_t next) {
  constexpr unsigned size = bytesOf(W);
  const std::uint32_t address = e.r[d.n] + d.imm;
  if ((address & (size - 1)) != 0) return e.fault(FaultKind::Unaligned);
  const std::uint32_t cycles = d.cycles + e.neighbourCycles(e.instructionStart, d.n, kNoRegister);
  std::uint32_t status = 1;
  if (e.exclusive()) {
    if (!e.store<size>(address, e.r[d.d])) return {cost::kNotExecuted, next};
    status = 0;
  }
  e.exclusive() = false;
  e.r[d.a] = status;
  e.openPipeline(e.instructionStart - static_cast<Budget>(advanceOver(cycles)), kNoRegister);
  return {cycles, next};
}

Step clrex(Engine& e, const Decoded& d, std::uint32_t next) {
  e.exclusive() = false;
  return {d.cycles, next};
}

Step noEffect(Engine&, const Decoded& d, std::uint32_t next) { return {d.cycles, next}; }

template <Width W>
Handler loadFor(Addressing a) {
  switch (a) {
    case Addressing::Offset: return fastLoadHandler<W, Addressing::Offset>;
    case Addressing::PreIndexed: return fastLoadHandler<W, Addressing::PreIndexed>;
    case Addressing::PostIndexed: return fastLoadHandler<W, Addressing::PostIndexed>;
    case Addressing::Register: return fastLoadHandler<W, Addressing::Register>;
    case Addressing::Literal: return fastLoadHandler<W, Addressing::Literal>;
  }
  return {};
}

template <Width W>
Handler storeFor(Addressing a) {
  switch (a) {
    case Addressing::Offset: return fastStoreHandler<W, Addressing::Offset>;
    case Addressing::PreIndexed: return fastStoreHandler<W, Addressing::PreIndexed>;
    case Addressing::PostIndexed: return fastStoreHandler<W, Addressing::PostIndexed>;
    case Addressing::Register: return fastStoreHandler<W, Addressing::Register>;
    case Addressing::Literal: return {};  // there is no store to a literal
  }
  return {};
}

}  // namespace

Handler load(Width width, Addressing addressing) {
  switch (width) {
    case Width::Byte: return loadFor<Width::Byte>(addressing);
    case Width::SignedByte: return loadFor<Width::SignedByte>(addressing);
    case Width::Halfword: return loadFor<Width::Halfword>(addressing);
    case Width::SignedHalfword: return loadFor<Width::SignedHalfword>(addressing);
    case Width::Word: return loadFor<Width::Word>(addressing);
  }
  return {};
}

Handler store(Width width, Addressing addressing) {
  switch (width) {
    case Width::Byte: case Width::SignedByte: return storeFor<Width::Byte>(addressing);
    case Width::Halfword: case Width::SignedHalfword: return storeFor<Width::Halfword>(addressing);
    case Width::Word: return storeFor<Width::Word>(addressing);
  }
  return {};
}

Handler loadPc(Addressing addressing) {
  switch (addressing) {
    case Addressing::Offset: return handler<&loadToPc<Addressing::Offset>>;
    case Addressing::PreIndexed: return handler<&loadToPc<Addressing::PreIndexed>>;
    case Addressing::PostIndexed: return handler<&loadToPc<Addressing::PostIndexed>>;
    case Addressing::Register: return handler<&loadToPc<Addressing::Register>>;
    case Addressing::Literal: return handler<&loadToPc<Addressing::Literal>>;
  }
  return {};
}

Handler loadDual(Addressing addressing) {
  switch (addressing) {
    case Addressing::PreIndexed: return sequentialHandler<&loadDualOp<Addressing::PreIndexed>>;
    case Addressing::PostIndexed: return sequentialHandler<&loadDualOp<Addressing::PostIndexed>>;
    case Addressing::Literal: return sequentialHandler<&loadDualOp<Addressing::Literal>>;
    default: return sequentialHandler<&loadDualOp<Addressing::Offset>>;
  }
}
Handler storeDual(Addressing addressing) {
  switch (addressing) {
    case Addressing::PreIndexed: return sequentialHandler<&storeDualOp<Addressing::PreIndexed>>;
    case Addressing::PostIndexed: return sequentialHandler<&storeDualOp<Addressing::PostIndexed>>;
    default: return sequentialHandler<&storeDualOp<Addressing::Offset>>;
  }
}

Handler loadMultiple(bool decrementBefore) {
  return decrementBefore ? handler<&loadMultipleOp<true>> : handler<&loadMultipleOp<false>>;
}
Handler storeMultiple(bool decrementBefore) {
  return decrementBefore ? sequentialHandler<&storeMultipleOp<true>> : sequentialHandler<&storeMultipleOp<false>>;
}

Handler loadExclusive(Width width) {
  switch (width) {
    case Width::Byte: return sequentialHandler<&loadExclusiveOp<Width::Byte>>;
    case Width::Halfword: return sequentialHandler<&loadExclusiveOp<Width::Halfword>>;
    default: return sequentialHandler<&loadExclusiveOp<Width::Word>>;
  }
}
Handler storeExclusive(Width width) {
  switch (width) {
    case Width::Byte: return sequentialHandler<&storeExclusiveOp<Width::Byte>>;
    case Width::Halfword: return sequentialHandler<&storeExclusiveOp<Width::Halfword>>;
    default: return sequentialHandler<&storeExclusiveOp<Width::Word>>;
  }
}
std::uint32_t addressRegisters(const Decoded& d) {
  // Each load and store handler above, by how its address is generated: from Rn, or from Rn and Rm.
  enum class From : std::uint8_t { Base, BaseAndOffset };
  static const std::unordered_map<Execute, From> forms = [] {
    std::unordered_map<Execute, From> all;
    const auto add = [&all](Handler h, From f) {
      for (Execute x : {h.narrow, h.wide})
        if (x) all.emplace(x, f);
    };
    const Addressing indexed[] = {Addressing::Offset, Addressing::PreIndexed, Addressing::PostIndexed};
    for (Width w : {Width::Byte, Width::SignedByte, Width::Halfword, Width::SignedHalfword, Width::Word}) {
      for (Addressing a : indexed) add(load(w, a), From::Base);
      add(load(w, Addressing::Register), From::BaseAndOffset);
      add(loadExclusive(w), From::Base);
      if (w == Width::Byte || w == Width::Halfword || w == Width::Word) {
        for (Addressing a : indexed) add(store(w, a), From::Base);
        add(store(w, Addressing::Register), From::BaseAndOffset);
        add(storeExclusive(w), From::Base);
      }
    }
    for (Addressing a : indexed) {
      add(loadPc(a), From::Base);
      add(loadDual(a), From::Base);
      add(storeDual(a), From::Base);
    }
    add(loadPc(Addressing::Register), From::BaseAndOffset);
    for (bool decrementBefore : {false, true}) {
      add(loadMultiple(decrementBefore), From::Base);
      add(storeMultiple(decrementBefore), From::Base);
    }
    for (bool halfwords : {false, true}) add(tableBranch(halfwords), From::BaseAndOffset);
    return all;
  }();
  const auto form = forms.find(d.execute);
  if (form == forms.end()) return 0;
  return ((1u << d.n) | (form->second == From::BaseAndOffset ? 1u << d.m : 0u)) & 0xFFFFu;
}

Handler clearExclusive() { return pureHandler<&clrex>; }
Handler preloadHint() { return pureHandler<&noEffect>; }

}  // namespace varnock::sim::cpu::exec
