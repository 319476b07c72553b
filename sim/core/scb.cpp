#include "core/scb.h"

namespace varnock::sim {
namespace {

constexpr std::uint32_t kActlrMask = 0x7;
constexpr std::uint32_t kVtorMask = 0x3FFF'FF80;
constexpr std::uint32_t kScrMask = 0x16;
constexpr std::uint32_t kCcrMask = 0x31B;
constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31, kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27,
                        kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrIsrPending = 1u << 22,
                        kIcsrRetToBase = 1u << 11;
constexpr std::uint32_t kAircrSysResetReq = 1u << 2, kAircrVectReset = 1u << 0;

// SHCSR: the active and pended bits of each system exception.
struct ShcsrBit {
  unsigned exception;
  unsigned activeBit;
  int pendedBit;  // -1: none
};
constexpr ShcsrBit kShcsrBits[] = {
    {exception::kMemManage, 0, 13}, {exception::kBusFault, 1, 14}, {exception::kUsageFault, 3, 12},
    {exception::kSvCall, 7, 15},    {exception::kDebugMonitor, 8, -1}, {exception::kPendSv, 10, -1},
    {exception::kSysTick, 11, -1},
};
constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16, kShcsrBusFaultEna = 1u << 17, kShcsrUsgFaultEna = 1u << 18;

bool configurableSystemException(unsigned n) {
  return n == exception::kMemManage || n == exception::kBusFault || n == exception::kUsageFault ||
         n == exception::kSvCall || n == exception::kDebugMonitor || n == exception::kPendSv ||
         n == exception::kSysTick;
}

}  // namespace

void Scb::reset() {
  actlr_ = scr_ = ccr_ = dfsr_ = afsr_ = 0;
}

bool Scb::covers(std::uint32_t offset) {
  return offset == kIctr || offset == kActlr || (offset >= kCpuid && offset <= kAfsr);
}

std::uint32_t Scb::shpr(std::uint32_t offset) const {
  const unsigned first = 4 + 4 * ((offset - kShpr1) / 4);  // exception of byte 0
  std::uint32_t word = 0;
  for (unsigned lane = 0; lane < 4; ++lane)
    if (configurableSystemException(first + lane))
      word |= std::uint32_t{exceptions_.config.priority[first + lane]} << (8 * lane);
  return word;
}

std::uint32_t Scb::shcsr() const {
  const auto& e = exceptions_;
  std::uint32_t word = 0;
  for (const auto& b : kShcsrBits) {
    if (e.active.bits[b.exception]) word |= 1u << b.activeBit;
    if (b.pendedBit >= 0 && e.pending.bits[b.exception]) word |= 1u << b.pendedBit;
  }
  if (e.config.memManageEnabled) word |= kShcsrMemFaultEna;
  if (e.config.busFaultEnabled) word |= kShcsrBusFaultEna;
  if (e.config.usageFaultEnabled) word |= kShcsrUsgFaultEna;
  return word;
}

std::uint32_t Scb::readWord(std::uint32_t offset) const {
  const auto& e = exceptions_;
  switch (offset) {
    case kIctr: return ExceptionModel::kIrqLines / 32 - 1;
    case kActlr: return actlr_;
    case kCpuid: return kCpuidValue;
    case kIcsr: {
      const unsigned executing = e.active.nesting.empty() ? 0 : e.active.nesting.back();
      std::uint32_t word = executing;
      if (e.active.nesting.size() <= 1) word |= kIcsrRetToBase;
      word |= (e.highestPending().value_or(0) & 0x3FF) << 12;
      if (e.anyIrqPending()) word |= kIcsrIsrPending;
      if (e.pending.bits[exception::kSysTick]) word |= kIcsrPendStSet;
      if (e.pending.bits[exception::kPendSv]) word |= kIcsrPendSvSet;
      if (e.pending.bits[exception::kNmi]) word |= kIcsrNmiPendSet;
      return word;
    }
    case kVtor: return e.config.vectorTable;
    case kAircr: return kVectKeyRead << 16 | e.config.priorityGroup << 8;
    case kScr: return scr_;
    case kCcr:
      return (ccr_ & ~(kCcrStkAlign | kCcrNonBaseThreadEnable)) | (e.config.stackAlign8 ? kCcrStkAlign : 0) |
             (e.config.nonBaseThreadEnable ? kCcrNonBaseThreadEnable : 0);
    case kShpr1:
    case kShpr2:
    case kShpr3: return shpr(offset);
    case kShcsr: return shcsr();
    case kCfsr: return e.faults.cfsr;
    case kHfsr: return e.faults.hfsr;
    case kDfsr: return dfsr_;
    case kMmfar: return e.faults.mmfar;
    case kBfar: return e.faults.bfar;
    case kAfsr: return afsr_;
    default: return 0;
  }
}

void Scb::writeShcsr(std::uint32_t value, std::uint32_t lanes) {
  auto& e = exceptions_;
  const std::uint32_t now = shcsr();
  const std::uint32_t next = (now & ~lanes) | (value & lanes);
  for (const auto& b : kShcsrBits) {
    if (((now ^ next) >> b.activeBit) & 1u)
      violations_.record("SHCSR: a write changes the active state of " + exception::name(b.exception) +
                         " (not modelled, ignored)");
    if (b.pendedBit >= 0 && ((now ^ next) >> b.pendedBit & 1u)) {
      if (next >> b.pendedBit & 1u) e.setPending(b.exception);
      else e.clearPending(b.exception);
    }
  }
  e.config.memManageEnabled = next & kShcsrMemFaultEna;
  e.config.busFaultEnabled = next & kShcsrBusFaultEna;
  e.config.usageFaultEnabled = next & kShcsrUsgFaultEna;
  if (e.onChange) e.onChange();
}

void Scb::writeWord(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  auto& e = exceptions_;
  auto merged = [&](std::uint32_t old, std::uint32_t mask) { return ((old & ~lanes) | (value & lanes)) & mask; };
  const std::uint32_t written = value & lanes;
  switch (offset) {
    case kActlr: actlr_ = merged(actlr_, kActlrMask); return;
    case kIcsr:
      if (written & kIcsrNmiPendSet) e.setPending(exception::kNmi);
      if (written & kIcsrPendSvClr) e.clearPending(exception::kPendSv);
      else if (written & kIcsrPendSvSet) e.setPending(exception::kPendSv);
      if (written & kIcsrPendStClr) e.clearPending(exception::kSysTick);
      else if (written & kIcsrPendStSet) e.setPending(exception::kSysTick);
      return;
    case kVtor:
      e.config.vectorTable = merged(e.config.vectorTable, kVtorMask);
      return;
    case kAircr: {
      // Without the key in the same word write, nothing happens (ARMv7-M B3.2.6).
      if (lanes != 0xFFFF'FFFF || (value >> 16) != kVectKey) return;
      e.config.priorityGroup = (value >> 8) & 7;
      if (e.onChange) e.onChange();
      if ((value & kAircrSysResetReq) && hooks_.systemResetRequested) hooks_.systemResetRequested();
      else if ((value & kAircrVectReset) && hooks_.coreResetRequested) hooks_.coreResetRequested();
      return;
    }
    case kScr: scr_ = merged(scr_, kScrMask); return;
    case kCcr: {
      ccr_ = merged(readWord(kCcr), kCcrMask);
      e.config.stackAlign8 = ccr_ & kCcrStkAlign;
      e.config.nonBaseThreadEnable = ccr_ & kCcrNonBaseThreadEnable;
      return;
    }
    case kShpr1:
    case kShpr2:
    case kShpr3: {
      const unsigned first = 4 + 4 * ((offset - kShpr1) / 4);
      for (unsigned lane = 0; lane < 4; ++lane)
        if ((lanes >> (8 * lane) & 0xFF) && configurableSystemException(first + lane))
          e.setPriority(first + lane, static_cast<std::uint8_t>(value >> (8 * lane)));
      return;
    }
    case kShcsr: writeShcsr(value, lanes); return;
    case kCfsr: e.faults.cfsr &= ~written; return;
    case kHfsr: e.faults.hfsr &= ~written; return;
    case kDfsr: dfsr_ &= ~written; return;
    case kMmfar: e.faults.mmfar = merged(e.faults.mmfar, 0xFFFF'FFFF); return;
    case kBfar: e.faults.bfar = merged(e.faults.bfar, 0xFFFF'FFFF); return;
    case kAfsr: afsr_ = merged(afsr_, 0xFFFF'FFFF); return;
    default: return;  // ICTR and CPUID are read-only
  }
}

}  // namespace varnock::sim
