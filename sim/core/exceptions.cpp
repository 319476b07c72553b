#include "core/exceptions.h"

#include <algorithm>
#include <cstring>

namespace varnock::sim {
namespace {

constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kFlagsMask = 0xF800'0000;      // N Z C V Q
constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kStackPaddingBit = 1u << 9;    // stacked xPSR: the frame was realigned
constexpr unsigned kFrameWords = 8;
constexpr std::uint32_t kFrameBytes = 4 * kFrameWords;
constexpr std::uint32_t kCfsrBfarValid = 1u << 15;
constexpr std::uint32_t kLockupPc = 0xFFFF'FFFE;

// The exceptions that are always enabled: NMI, HardFault, SVCall, PendSV and SysTick.
constexpr std::uint64_t kAlwaysEnabled = std::uint64_t{1} << exception::kNmi | std::uint64_t{1} << exception::kHardFault |
                                         std::uint64_t{1} << exception::kSvCall | std::uint64_t{1} << exception::kPendSv |
                                         std::uint64_t{1} << exception::kSysTick;

unsigned faultException(FaultCause cause) {
  const auto bit = static_cast<std::uint32_t>(cause);
  if (bit < (1u << 8)) return exception::kMemManage;
  if (bit < (1u << 16)) return exception::kBusFault;
  return exception::kUsageFault;
}

}  // namespace

FaultCause faultCauseOf(ArmCore::FaultKind kind) {
  using K = ArmCore::FaultKind;
  switch (kind) {
    case K::UndefinedInstruction: return FaultCause::UndefinedInstruction;
    case K::InvalidState: return FaultCause::InvalidState;
    case K::InvalidPcLoad: return FaultCause::InvalidPcLoad;
    case K::NoCoprocessor: return FaultCause::NoCoprocessor;
    case K::Unaligned: return FaultCause::Unaligned;
    case K::DivideByZero: return FaultCause::DivideByZero;
    case K::PreciseDataBusError: return FaultCause::PreciseDataBusError;
    case K::ImpreciseDataBusError: return FaultCause::ImpreciseDataBusError;
    case K::InstructionBusError: return FaultCause::InstructionBusError;
    case K::InstructionAccessViolation: return FaultCause::InstructionAccessViolation;
  }
  return FaultCause::UndefinedInstruction;
}


void ExceptionModel::reset() {
  config = {};
  pending = {};
  active = {};
  faults = {};
  lockedUp_ = false;
  lockupAddress_ = 0;
}

// ---- priorities

int ExceptionModel::priority(unsigned n) const {
  switch (n) {
    case exception::kReset: return -3;
    case exception::kNmi: return -2;
    case exception::kHardFault: return -1;
    default: return config.priority[n];
  }
}

int ExceptionModel::groupPriority(int value) const {
  if (value < 0) return value;
  // PRIGROUP = n: bits n..0 are sub-priority, the rest group priority.
  return value & (0xFF << (config.priorityGroup + 1)) & 0xFF;
}

int ExceptionModel::activePriority() const {
  int level = kNoPriority;
  for (unsigned n : active.nesting) level = std::min(level, groupPriority(priority(n)));
  return level;
}

int ExceptionModel::executionPriority(const Masks& masks) const {
  int level = activePriority();
  // BASEPRI raises the priority to its own group priority; 0 masks nothing.
  if (const int basepri = masks.basepri & kImplementedPriorityBits; basepri != 0)
    level = std::min(level, groupPriority(basepri));
  // PRIMASK masks every exception of configurable priority, FAULTMASK also HardFault.
  if (masks.primask) level = std::min(level, 0);
  if (masks.faultmask) level = std::min(level, -1);
  return level;
}

// ---- pending state

ExceptionSet ExceptionModel::enabledSet() const {
  ExceptionSet set;
  // (Reset, the reserved numbers and DebugMonitor are never taken: no monitor debug is modelled.)
  std::uint64_t system = kAlwaysEnabled;
  if (config.memManageEnabled) system |= std::uint64_t{1} << exception::kMemManage;
  if (config.busFaultEnabled) system |= std::uint64_t{1} << exception::kBusFault;
  if (config.usageFaultEnabled) system |= std::uint64_t{1} << exception::kUsageFault;
  const std::uint64_t lines = config.irqEnabled.to_ullong();
  set.setWord(0, system | lines << exception::kFirstIrq);
  set.setWord(1, lines >> (64 - exception::kFirstIrq));
  return set;
}

bool ExceptionModel::enabled(unsigned n) const {
  // enabledSet()[n], without building the set.
  if (n >= kCount) return false;
  if (n >= exception::kFirstIrq) return config.irqEnabled[n - exception::kFirstIrq];
  switch (n) {
    case exception::kMemManage: return config.memManageEnabled;
    case exception::kBusFault: return config.busFaultEnabled;
    case exception::kUsageFault: return config.usageFaultEnabled;
    default: return ((kAlwaysEnabled >> n) & 1u) != 0;
  }
}

void ExceptionModel::setPending(unsigned n) {
  if (n >= kCount || pending.bits[n]) return;
  pending.bits.set(n);
  changed();
}

void ExceptionModel::clearPending(unsigned n) {
  if (n >= kCount) return;
  pending.bits.reset(n);
  // A level-sensitive line that is still asserted pends again at once.
  if (n >= exception::kFirstIrq && pending.lineAsserted[n - exception::kFirstIrq] && !active.bits[n])
    pending.bits.set(n);
}

void ExceptionModel::setIrqLine(unsigned irq, bool asserted) {
  if (irq >= kIrqLines) return;
  const bool was = pending.lineAsserted[irq];
  pending.lineAsserted[irq] = asserted;
  // The NVIC latches the request when the line rises; a line that drops again before the
  // handler runs leaves the interrupt pending.
  if (asserted && !was) setPending(exception::irq(irq));
}

void ExceptionModel::setIrqEnabled(unsigned irq, bool enable) {
  if (irq >= kIrqLines || config.irqEnabled[irq] == enable) return;
  config.irqEnabled[irq] = enable;
  changed();
}

void ExceptionModel::setPriority(unsigned n, std::uint8_t value) {
  if (n >= kCount) return;
  config.priority[n] = value & kImplementedPriorityBits;
  changed();
}

std::optional<unsigned> ExceptionModel::highestPending() const {
  if (pending.bits.none()) return std::nullopt;
  // (The usual case: one interrupt pending.)
  if (const auto only = pending.bits.single()) return enabled(*only) ? only : std::nullopt;
  const ExceptionSet candidates = pending.bits & enabledSet();
  if (const auto only = candidates.single()) return only;
  std::optional<unsigned> best;
  int bestPriority = kNoPriority;
  // Lower priority value first (group, then sub-priority); then the lower exception number: the
  // numbers come lowest first, so only a strictly lower value replaces the best so far.
  candidates.forEach([&](unsigned n) {
    if (const int p = priority(n); !best || p < bestPriority) {
      best = n;
      bestPriority = p;
    }
  });
  return best;
}

std::optional<unsigned> ExceptionModel::preempting(int executionPriority) const {
  const auto next = highestPending();
  // Only a strictly higher group priority pre-empts: sub-priority never does.
  if (next && groupPriority(priority(*next)) < executionPriority) return next;
  return std::nullopt;
}

void ExceptionModel::activate(unsigned n) {
  active.bits.set(n);
  active.nesting.push_back(n);
  pending.bits.reset(n);
}

void ExceptionModel::deactivate(unsigned n) {
  active.bits.reset(n);
  // (Mostly the one entered last; an illegal return or a fault can deactivate another.)
  if (!active.nesting.empty() && active.nesting.back() == n)
    active.nesting.pop_back();
  else if (auto it = std::find(active.nesting.rbegin(), active.nesting.rend(), n); it != active.nesting.rend())
    active.nesting.erase(std::next(it).base());
  // A level-sensitive line still asserted when its handler returns pends the interrupt again.
  if (n >= exception::kFirstIrq && pending.lineAsserted[n - exception::kFirstIrq]) pending.bits.set(n);
}

// ---- faults

std::optional<unsigned> ExceptionModel::routeFault(FaultCause cause, int executionPriority,
                                                   std::optional<std::uint32_t> address) {
  const unsigned own = faultException(cause);
  faults.cfsr |= static_cast<std::uint32_t>(cause);
  // BFAR holds the address of a precise data bus error. MMFAR would hold a data access
  // violation's; an instruction access violation (IACCVIOL, the only MemManage fault of a core
  // without an MPU) writes no address there and leaves MMARVALID clear (B3.2.15, MMFSR).
  if (address && cause == FaultCause::PreciseDataBusError) {
    faults.bfar = *address;
    faults.cfsr |= kCfsrBfarValid;
  }
  // The fault's own handler takes it if enabled and able to pre-empt; otherwise it escalates.
  if (enabled(own) && groupPriority(priority(own)) < executionPriority) {
    pending.bits.set(own);
    return own;
  }
  return routeHardFault(kHfsrForced, executionPriority);
}

std::optional<unsigned> ExceptionModel::routeHardFault(std::uint32_t hfsrBit, int executionPriority) {
  // HardFault (-1) pre-empts everything but NMI and itself; a fault there is a lockup.
  if (executionPriority <= priority(exception::kHardFault)) return std::nullopt;
  faults.hfsr |= hfsrBit;
  pending.bits.set(exception::kHardFault);
  return exception::kHardFault;
}

std::optional<unsigned> ExceptionModel::routeSynchronous(unsigned n, int executionPriority) {
  if (groupPriority(priority(n)) < executionPriority) {
    pending.bits.set(n);
    return n;
  }
  return routeHardFault(kHfsrForced, executionPriority);
}

void ExceptionModel::lockUp(ArmCore& cpu) {
  // The core stops fetching; the PC reads 0xFFFFFFFE until reset (ARMv7-M B1.5.15).
  lockedUp_ = true;
  lockupAddress_ = cpu.read(Reg::PC);
  cpu.write(Reg::PC, kLockupPc);
  if (listener.lockedUp) listener.lockedUp(lockupAddress_);
}

bool ExceptionModel::takeFault(FaultCause cause, ArmCore& cpu) {
  const auto taker = routeFault(cause, executionPriority(masksOf(cpu)), std::nullopt);
  if (!taker) {
    lockUp(cpu);
    return false;
  }
  return enter(*taker, cpu).entered;
}

// ---- entry (ARMv7-M B1.5.6, PushStack and ExceptionTaken)

ExceptionModel::EntryResult ExceptionModel::enter(unsigned n, ArmCore& cpu, std::optional<std::uint32_t> tailChainReturn) {
  ArmCore::Context context = cpu.context();
  ArmCore::Frame& words = context.frame;
  const std::uint32_t xpsr = words[7];
  const bool fromThread = (xpsr & kIpsrMask) == 0;
  // (The registers change at once, in 5 and 6, through `entry`.)
  ArmCore::Entry entry{0, std::nullopt, false, 0, 0};

  if (tailChainReturn) {
    // Tail-chaining: the frame of the context the finished handler would have returned to is
    // still on the stack; the new handler returns to that context with the same EXC_RETURN.
    entry.lr = *tailChainReturn;
  } else {
    // 1. The frame goes on the stack in use: the process stack only in Thread mode with
    //    CONTROL.SPSEL set, else the main stack.
    const bool onProcessStack = context.processStack;
    const std::uint32_t sp = context.sp;
    // 2. With CCR.STKALIGN the frame is 8-byte aligned: a stack pointer at 4 mod 8 skips a word,
    //    and bit 9 of the stacked xPSR records it so the return can take the word back.
    const bool padded = config.stackAlign8 && (sp & 4u);
    const std::uint32_t frame = (sp - kFrameBytes) & (config.stackAlign8 ? ~4u : ~0u);
    // 3. Eight words, lowest address first: r0, r1, r2, r3, r12, lr, the return address (the
    //    instruction the core would have executed next) and xPSR, into SRAM at once. A frame
    //    outside SRAM is a stacking error, a BusFault of its own (in HardFault or NMI, a lockup):
    //    flash does not take writes, and nothing else holds a stack.
    std::uint8_t* memory = cpu.frameMemory(frame, kFrameBytes);
    if (!memory) {
      if (n == exception::kHardFault || n == exception::kNmi) {
        lockUp(cpu);
        return {false, n};
      }
      const bool entered = takeFault(FaultCause::StackingError, cpu);
      return {entered, exception::kHardFault};
    }
    words[7] = (xpsr & ~kStackPaddingBit) | (padded ? kStackPaddingBit : 0);
    std::memcpy(memory, words.data(), kFrameBytes);  // (the host is little-endian, as the core checks)
    entry.stacked = frame;
    entry.toProcessStack = onProcessStack;
    // 4. EXC_RETURN names the mode and stack to return to.
    entry.lr = !fromThread ? kReturnToHandler : onProcessStack ? kReturnToThreadPsp : kReturnToThreadMsp;
  }

  // 5. Handler mode: IPSR holds the exception number, the IT state is cleared, the flags are
  //    kept. With IPSR the core moves to the main stack; being privileged now, it takes both
  //    stack pointers (the one the frame went to is set after IPSR).
  entry.xpsr = (xpsr & kFlagsMask) | kThumbBit | n;

  // 6. The handler's address, from the vector table. A vector that cannot be read is a HardFault
  //    (HFSR.VECTTBL), taken on the frame just pushed; in HardFault itself, a lockup.
  const std::uint8_t* vectorMemory = cpu.readableMemory(config.vectorTable + 4 * n, 4);
  if (!vectorMemory) {
    entry.pc = words[6];  // (the PC stays the return address)
    cpu.takeException(entry);
    const auto taker = n == exception::kHardFault ? std::nullopt
                                                  : routeHardFault(kHfsrVectorTable, executionPriority(masksOf(cpu)));
    if (!taker) {
      lockUp(cpu);
      return {false, n};
    }
    return enter(*taker, cpu, entry.lr);
  }
  std::uint32_t vector;
  std::memcpy(&vector, vectorMemory, 4);
  // EPSR.T comes from bit 0 of the vector: a vector without it faults on the first instruction.
  if ((vector & 1u) == 0) entry.xpsr = (xpsr & kFlagsMask) | n;
  entry.pc = vector;
  cpu.takeException(entry);
  // 7. Active, no longer pending.
  activate(n);
  if (listener.entered) listener.entered(n, tailChainReturn.has_value());
  return {true, n};
}

// ---- return (ARMv7-M B1.5.8, ExceptionReturn and PopStack)

ExceptionModel::ReturnResult ExceptionModel::exceptionReturn(std::uint32_t excReturn, ArmCore& cpu) {
  const unsigned returning = cpu.ipsr();
  // An illegal return, as ExceptionReturn has it: the exception returned from is no longer
  // active, UFSR.INVPC is set and the UsageFault is taken (or escalates) without a new frame: the
  // frame on the stack stays where it is, the handler's LR is the EXC_RETURN value itself, and the
  // core stays in Handler mode.
  auto illegal = [&] {
    if (returning < kCount && active.bits[returning]) {
      deactivate(returning);
      if (listener.returned) listener.returned(returning);
    }
    const auto taker = routeFault(FaultCause::InvalidPcLoad, executionPriority(masksOf(cpu)));
    if (!taker) {
      lockUp(cpu);
      return ReturnResult{false, returning, std::nullopt, true};
    }
    const auto entry = enter(*taker, cpu, excReturn);
    return ReturnResult{false, returning, entry.exception, !entry.entered};
  };

  // 1. Only three EXC_RETURN values exist: bits 31:4 all ones, then 0b0001, 0b1001 or 0b1101
  //    (other bits 27:4 are UNPREDICTABLE there; taken as illegal too).
  const std::uint32_t kind = excReturn & 0xF;
  if ((excReturn & 0xFFFF'FFF0) != 0xFFFF'FFF0 || (kind != 0x1 && kind != 0x9 && kind != 0xD)) return illegal();
  // 2. The exception returned from is the one in IPSR, and it must be active.
  if (returning == 0 || returning >= kCount || !active.bits[returning]) return illegal();
  const bool toThread = (excReturn & 0x8) != 0;
  const bool fromProcessStack = (excReturn & 0x4) != 0;
  // 3. Thread mode is reached from the last active exception only (unless CCR.NONBASETHRDENA);
  //    Handler mode only while another exception stays active.
  const std::size_t activeCount = active.nesting.size();
  if (toThread && activeCount > 1 && !config.nonBaseThreadEnable) return illegal();
  if (!toThread && activeCount == 1) return illegal();

  // 4. The frame, on the stack EXC_RETURN names (left there in case the return tail-chains). A
  //    frame outside flash and SRAM cannot be read.
  const std::uint32_t frame = fromProcessStack ? cpu.read(Reg::PSP) : cpu.read(Reg::MSP);
  ArmCore::Frame words{};
  const std::uint8_t* memory = cpu.readableMemory(frame, kFrameBytes);
  if (memory) std::memcpy(words.data(), memory, kFrameBytes);
  const std::uint32_t stackedXpsr = words[7];
  //    The IPSR in the frame must agree with the mode returned to. (The manual pops the frame and
  //    pushes it back before the UsageFault; the frame is left in place here, which is the same.)
  if (memory && toThread != ((stackedXpsr & kIpsrMask) == 0)) return illegal();

  // 5. The exception is no longer active; FAULTMASK clears on every return but NMI's.
  deactivate(returning);
  if (returning != exception::kNmi) cpu.write(Reg::FAULTMASK, 0);
  if (listener.returned) listener.returned(returning);

  // 6. Tail-chaining: an exception that would pre-empt the context returned to is entered now,
  //    with the frame left where it is.
  if (pending.bits.any()) {
    if (const auto next = preempting(executionPriority(masksOf(cpu)))) {
      const auto entry = enter(*next, cpu, excReturn);
      return {true, returning, entry.exception, !entry.entered};
    }
  }

  if (!memory) {
    const bool entered = takeFault(FaultCause::UnstackingError, cpu);
    return {false, returning, std::nullopt, !entered};
  }

  // 7. Pop the frame; a frame that was realigned on entry (stacked xPSR bit 9) gives back its
  //    padding word.
  const std::uint32_t padding = (config.stackAlign8 && (stackedXpsr & kStackPaddingBit)) ? 4 : 0;
  const std::uint32_t newSp = frame + kFrameBytes + padding;
  //    Still in Handler mode (privileged): both stack pointers are written by name.
  // 8. r0-r3, r12, lr and the return address, and xPSR from the frame: flags, IT or ICI state, T
  //    and IPSR, and with IPSR the mode. EPSR.T comes from the frame as it is: a frame with T clear
  //    returns to a core that takes INVSTATE at its first instruction (B1.5.8 PopStack; B1.4.2).
  // 9. Thread mode uses the stack EXC_RETURN names (CONTROL.SPSEL); the core kept the thread's
  //    SPSEL through Handler mode and switched with IPSR, so it changes only if they differ.
  words[7] = stackedXpsr & ~kStackPaddingBit;
  cpu.popFrame(words, fromProcessStack, newSp, toThread);
  return {true, returning, std::nullopt, false};
}

}  // namespace varnock::sim
