// Branches (Armv7-M A5.2.3, A5.2.5, A5.2.6, A5.3.4, A5.3.6): B, BL, BX, BLX (register), CBZ,
// CBNZ, TBB, TBH. Targets are relative to the PC as the instruction reads it (its address + 4:
// pcOf for the direct branches, which do not have R[15] set).

#include <utility>

#include "core/cpu/cycle_costs.h"
#include "core/cpu/engine.h"
#include "core/cpu/execute.h"

namespace varnock::sim::cpu::exec {
namespace {

// The direct branches: shiftAmount holds the refill their target costs (trait::kDirectBranch).
// B<c> has a handler per condition, each testing just its flags.
template <unsigned Cond>
Step bCond(Engine& e, const Decoded& d, std::uint32_t next) {
  if (!e.conditionPassed<Cond>()) return {d.cycles, next};
  return {std::uint32_t{d.cycles} + d.shiftAmount, pcOf(d, next) + d.imm};
}

template <unsigned... Conds>
constexpr Execute conditionalBranchFor(unsigned cond, std::integer_sequence<unsigned, Conds...>) {
  constexpr Execute handlers[] = {pureBranchHandler<&bCond<Conds>>...};
  return handlers[cond];
}

// CMP and the B<c> after it, as one handler: the pair compilers make of every loop and test. It
// executes both exactly as their own handlers would, and stops between them when the chain's
// limit falls there. The B<c> is run from its own slot, and only when that slot is still the plain
// handler of the branch this pair was decoded with, in its 16-bit form (not a breakpoint's trap,
// not re-decoded code, which may be the 32-bit B<c> with the same handler when the CMP is a 32-bit
// one that a store to the branch left decoded): otherwise the chain goes on to it the ordinary way.
template <bool Immediate, unsigned Cond, unsigned Length>
inline void compareThenBranchWithLength(Engine& e, const Decoded& d, std::uint32_t pc, std::uint64_t cycles, std::uint32_t count) {
  const std::uint32_t next = pc + Length;
  const Sum s = subtract(e.r[d.n], Immediate ? d.imm : e.r[d.m]);
  e.setNz(s.result);
  e.c = s.carry;
  e.v = s.overflow;
  cycles += d.cycles;
  const Decoded& b = followingSlot<Length>(d);
  if (cycles >= e.chainLimit || b.execute != pureBranchHandler<&bCond<Cond>> || b.length != 2) [[unlikely]]
    return e.continueWith<false>(b, cycles, next, count + 1);
  cycles += b.cycles;
  if (!e.conditionPassed<Cond>()) [[unlikely]] return e.continueWith<false>(followingSlot<2>(b), cycles, next + 2, count + 2);
  // The branch's PC is its address + 4: `next` + 4.
  e.continueAt<false>(cycles + b.shiftAmount, next + 4 + b.imm, count + 2, next + 2);
}

// (One path per length of the CMP: see followingSlot.)
template <bool Immediate, unsigned Cond>
void compareThenBranchOp(Engine& e, const Decoded& d, std::uint32_t pc, std::uint64_t cycles, std::uint32_t count) {
  if (d.length == 2) [[likely]] return compareThenBranchWithLength<Immediate, Cond, 2>(e, d, pc, cycles, count);
  return compareThenBranchWithLength<Immediate, Cond, 4>(e, d, pc, cycles, count);
}

template <bool Immediate, unsigned... Conds>
constexpr Execute compareThenBranchFor(unsigned cond, std::integer_sequence<unsigned, Conds...>) {
  constexpr Execute handlers[] = {&compareThenBranchOp<Immediate, Conds>...};
  return handlers[cond];
}

Step b(Engine&, const Decoded& d, std::uint32_t next) { return {std::uint32_t{d.cycles} + d.shiftAmount, pcOf(d, next) + d.imm}; }

Step bl(Engine& e, const Decoded& d, std::uint32_t next) {
  e.r[14] = next | 1u;  // the next instruction, in Thumb state
  return {std::uint32_t{d.cycles} + d.shiftAmount, pcOf(d, next) + d.imm};
}

Step bx(Engine& e, const Decoded& d, std::uint32_t next) { return e.interworkingBranch(d.cycles, e.r[d.m], next); }

// BLXWritePC (A2.3.1): interworking, but never an exception return.
Step blx(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t target = e.r[d.m];
  e.r[14] = next | 1u;
  if ((target & 1u) == 0) e.setThumb(false);
  return e.branchTo(d.cycles, target);
}

template <bool NonZero>
Step cbz(Engine& e, const Decoded& d, std::uint32_t next) {
  if ((e.r[d.n] != 0) != NonZero) return {d.cycles, next};
  return {std::uint32_t{d.cycles} + d.shiftAmount, pcOf(d, next) + d.imm};
}

template <bool Halfwords>
Step tb(Engine& e, const Decoded& d, std::uint32_t next) {
  std::uint32_t offset;
  int wait;
  if constexpr (Halfwords) {
    const std::uint32_t address = e.r[d.n] + (e.r[d.m] << 1);
    if ((address & 1u) != 0 && e.unalignedTrap) return e.fault(Engine::FaultKind::Unaligned);
    wait = e.load<2>(address, offset);
  } else {
    wait = e.load<1>(e.r[d.n] + e.r[d.m], offset);
  }
  if (wait == Engine::kFaulted) return {cost::kNotExecuted, next};
  return e.branchTo(d.cycles + static_cast<std::uint32_t>(wait), e.r[15] + 2 * offset);
}

}  // namespace

Execute branchConditional(unsigned cond) {
  return conditionalBranchFor(cond & 0xFu, std::make_integer_sequence<unsigned, 16>{});
}
Execute compareThenBranch(bool immediate, unsigned cond) {
  return immediate ? compareThenBranchFor<true>(cond & 0xFu, std::make_integer_sequence<unsigned, 16>{})
                   : compareThenBranchFor<false>(cond & 0xFu, std::make_integer_sequence<unsigned, 16>{});
}
Execute branch() { return pureBranchHandler<&b>; }
Execute branchWithLink() { return pureBranchHandler<&bl>; }
Execute branchExchange() { return handler<&bx>; }
Execute branchLinkExchange() { return handler<&blx>; }
Execute compareAndBranch(bool nonZero) { return nonZero ? pureBranchHandler<&cbz<true>> : pureBranchHandler<&cbz<false>>; }
Execute tableBranch(bool halfwords) { return halfwords ? handler<&tb<true>> : handler<&tb<false>>; }

}  // namespace varnock::sim::cpu::exec
