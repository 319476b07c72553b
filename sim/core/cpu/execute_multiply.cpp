// Multiplies and divides (Armv7-M A5.3.14, A5.3.15; MUL T1 of A5.2.2), with the early
// termination of the long multiplies and divides written down in cycle_costs.h.

#include <bit>

#include "core/cpu/cycle_costs.h"
#include "core/cpu/engine.h"
#include "core/cpu/execute.h"

namespace varnock::sim::cpu::exec {
namespace {

constexpr unsigned unsignedBits(std::uint32_t x) { return 32u - static_cast<unsigned>(std::countl_zero(x)); }
// Bits of the two's complement value without its redundant sign bits (1 for 0 and -1).
constexpr unsigned signedBits(std::uint32_t x) {
  const std::uint32_t sign = static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
  return 33u - static_cast<unsigned>(std::countl_zero(x ^ sign));
}
static_assert(signedBits(0) == 1 && signedBits(~0u) == 1 && signedBits(127) == 8 && signedBits(~127u) == 8);

// Extra cycles of early termination over the base cost, by the significant bits b of Rm.
constexpr unsigned longMultiplyExtra(unsigned b) { return (b > 16 ? 1u : 0u) + (b > 24 ? 1u : 0u); }
constexpr unsigned longMultiplyAccumulateExtra(unsigned b) {
  return (b > 8 ? 1u : 0u) + (b > 16 ? 1u : 0u) + (b > 24 ? 1u : 0u);
}
// 2 + ceil(10 q / 32) for a quotient of q significant bits, over the base of 2.
constexpr unsigned divideExtra(unsigned q) { return (10u * q + 31u) / 32u; }
static_assert(divideExtra(0) == 0 && divideExtra(32) == 10);

template <SetFlags F>
Step mul(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t result = e.r[d.n] * e.r[d.m];
  e.r[d.d] = result;
  // MULS leaves C and V as they are (A7.7.84).
  if constexpr (F == SetFlags::Always) e.setNz(result);
  return {d.cycles, next};
}

template <bool Subtract>
Step mla(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t product = e.r[d.n] * e.r[d.m];
  e.r[d.d] = Subtract ? e.r[d.a] - product : e.r[d.a] + product;
  return {d.cycles, next};
}

template <bool Signed, bool Accumulate>
Step longMul(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t rn = e.r[d.n], rm = e.r[d.m];
  std::uint64_t result;
  if constexpr (Signed) {
    result = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(rn)} * static_cast<std::int32_t>(rm));
  } else {
    result = std::uint64_t{rn} * rm;
  }
  if constexpr (Accumulate) result += (std::uint64_t{e.r[d.a]} << 32) | e.r[d.d];
  e.r[d.d] = static_cast<std::uint32_t>(result);
  e.r[d.a] = static_cast<std::uint32_t>(result >> 32);
  const unsigned b = Signed ? signedBits(rm) : unsignedBits(rm);
  return {d.cycles + (Accumulate ? longMultiplyAccumulateExtra(b) : longMultiplyExtra(b)), next};
}

template <bool Signed>
Step div(Engine& e, const Decoded& d, std::uint32_t next) {
  const std::uint32_t dividend = e.r[d.n], divisor = e.r[d.m];
  std::uint32_t quotient = 0, magnitude = 0;
  if (divisor == 0) {
    // A7.7.127 / A7.7.156: the result is 0 unless CCR.DIV_0_TRP makes it a UsageFault.
    if (e.divideByZeroTrap) return e.fault(Engine::FaultKind::DivideByZero);
  } else if constexpr (Signed) {
    const auto a = static_cast<std::int32_t>(dividend), b = static_cast<std::int32_t>(divisor);
    // The one overflowing case, 0x80000000 / -1, rounds to 0x80000000 (no fault on the M3).
    quotient = (a == INT32_MIN && b == -1) ? dividend : static_cast<std::uint32_t>(a / b);
    magnitude = static_cast<std::int32_t>(quotient) < 0 ? 0u - quotient : quotient;
  } else {
    quotient = dividend / divisor;
    magnitude = quotient;
  }
  std::uint32_t cycles = d.cycles + divideExtra(unsignedBits(magnitude));  // (by 0: the base)
  // A divide that the run's limit would interrupt is abandoned there, to start again from the
  // beginning if an exception is taken (Cortex-M3 TRM, "Interrupt latency"): Rd keeps its value.
  if (e.mayPause(cycles)) [[unlikely]] {
    const Engine::Timeline t = e.timelineOf(next - d.length, cycles, 0);
    if (e.pausesAtTheLimit(t)) return e.pause(next - d.length, t);
    cycles = e.cyclesLeft(t);
  }
  e.r[d.d] = quotient;
  return {cycles, next};
}

}  // namespace

Handler multiply(SetFlags flags) {
  switch (flags) {
    case SetFlags::Never: return pureHandler<&mul<SetFlags::Never>>;
    case SetFlags::Always: return pureHandler<&mul<SetFlags::Always>>;
  }
  return {};
}

Handler multiplyAccumulate(bool subtract) { return subtract ? pureHandler<&mla<true>> : pureHandler<&mla<false>>; }

Handler longMultiply(bool signedOperands, bool accumulate) {
  if (signedOperands) return accumulate ? timedPureHandler<&longMul<true, true>> : timedPureHandler<&longMul<true, false>>;
  return accumulate ? timedPureHandler<&longMul<false, true>> : timedPureHandler<&longMul<false, false>>;
}

Handler divide(bool signedOperands) { return signedOperands ? sequentialHandler<&div<true>> : sequentialHandler<&div<false>>; }

}  // namespace varnock::sim::cpu::exec
