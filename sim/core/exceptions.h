#pragma once

#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/cpu/arm_core.h"
#include "core/machine_types.h"

namespace varnock::sim {

// Why a fault is raised: the fault status bit it sets (CFSR, ARMv7-M B3.2.15) and the exception
// that takes it when it is enabled and may pre-empt.
enum class FaultCause : std::uint32_t {
  // MemManage (CFSR bits 7:0)
  InstructionAccessViolation = 1u << 0,  // IACCVIOL: execute from an XN region
  // BusFault (CFSR bits 15:8)
  InstructionBusError = 1u << 8,   // IBUSERR: a fetch from nowhere
  PreciseDataBusError = 1u << 9,   // PRECISERR, with BFAR
  ImpreciseDataBusError = 1u << 10,  // IMPRECISERR
  UnstackingError = 1u << 11,      // UNSTKERR
  StackingError = 1u << 12,        // STKERR
  // UsageFault (CFSR bits 31:16)
  UndefinedInstruction = 1u << 16,  // UNDEFINSTR
  InvalidState = 1u << 17,          // INVSTATE: execution with EPSR.T clear
  InvalidPcLoad = 1u << 18,         // INVPC: a bad EXC_RETURN or exception return
  NoCoprocessor = 1u << 19,         // NOCP
  Unaligned = 1u << 24,             // UNALIGNED: LDM, STM, LDRD, STRD off their alignment; any with UNALIGN_TRP
  DivideByZero = 1u << 25,          // DIVBYZERO: SDIV or UDIV by 0 with DIV_0_TRP
};

// The fault status bit of each fault the core reports (ARMv7-M B3.2.15).
FaultCause faultCauseOf(ArmCore::FaultKind kind);

// A set of exception numbers (0 to 79) as bits, two words of 64: what a find-first scan reads.
class ExceptionSet {
 public:
  static constexpr unsigned kBits = 80;

  bool operator[](unsigned n) const { return n < kBits && ((words_[n >> 6] >> (n & 63)) & 1u) != 0; }
  void set(unsigned n) {
    if (n < kBits) words_[n >> 6] |= std::uint64_t{1} << (n & 63);
  }
  void reset(unsigned n) {
    if (n < kBits) words_[n >> 6] &= ~(std::uint64_t{1} << (n & 63));
  }
  bool none() const { return (words_[0] | words_[1]) == 0; }
  bool any() const { return !none(); }
  // The one number in the set, when it holds exactly one.
  std::optional<unsigned> single() const {
    // (w & (w - 1)) clears the lowest bit: zero for a single one. (std::has_single_bit is a call
    // to popcount on a host without the instruction.)
    const std::uint64_t w = words_[0] | words_[1];
    if (w == 0 || (words_[0] != 0 && words_[1] != 0) || (w & (w - 1)) != 0) return std::nullopt;
    return (words_[0] != 0 ? 0u : 64u) + static_cast<unsigned>(std::countr_zero(w));
  }
  // Whether a number at or above `n` (a multiple of 16 below 64) is in the set.
  bool anyFrom(unsigned n) const { return (words_[0] >> n) != 0 || words_[1] != 0; }
  std::uint64_t word(unsigned i) const { return words_[i]; }
  void setWord(unsigned i, std::uint64_t bits) { words_[i] = i == 1 ? bits & kHighWordMask : bits; }
  // Calls `f(n)` for each number in the set, lowest first.
  template <typename F>
  void forEach(F f) const {
    for (unsigned i = 0; i < 2; ++i)
      for (std::uint64_t w = words_[i]; w != 0; w &= w - 1) f(64 * i + static_cast<unsigned>(std::countr_zero(w)));
  }
  friend ExceptionSet operator&(const ExceptionSet& a, const ExceptionSet& b) {
    ExceptionSet s;
    s.words_[0] = a.words_[0] & b.words_[0];
    s.words_[1] = a.words_[1] & b.words_[1];
    return s;
  }

 private:
  static constexpr std::uint64_t kHighWordMask = (std::uint64_t{1} << (kBits - 64)) - 1;
  std::uint64_t words_[2] = {};
};

// The Cortex-M3 exception model: what software configured, what is pending, what is active, and
// the entry and return sequences the core performs in hardware (ARMv7-M B1.5), done here by hand
// around the core, which only executes instructions (sim/core/cpu/arm_core.h).
//
// Priorities: Reset -3, NMI -2 and HardFault -1 are fixed; the others are 8-bit fields of which
// this device implements the top 4 bits (the low nibble reads 0). AIRCR.PRIGROUP splits a field
// into group priority (bits 7:PRIGROUP+1), which alone decides pre-emption, and sub-priority,
// which with the exception number orders pending exceptions of equal group priority.
//
// Pending, active and enabled exceptions are sets of bits: the highest-priority pending exception
// is found among the few bits set, not by a look at every exception number.
class ExceptionModel {
 public:
  static constexpr unsigned kIrqLines = 64;  // ICTR.INTLINESNUM = 1; the STM32F103C6 wires IRQ 0-42
  static constexpr unsigned kCount = exception::kFirstIrq + kIrqLines;
  static_assert(kCount == ExceptionSet::kBits);
  static constexpr std::uint8_t kImplementedPriorityBits = 0xF0;
  static constexpr int kNoPriority = 256;  // thread mode, nothing active or masking

  // EXC_RETURN values (ARMv7-M B1.5.8).
  static constexpr std::uint32_t kReturnToHandler = 0xFFFFFFF1;    // Handler mode, main stack
  static constexpr std::uint32_t kReturnToThreadMsp = 0xFFFFFFF9;  // Thread mode, main stack
  static constexpr std::uint32_t kReturnToThreadPsp = 0xFFFFFFFD;  // Thread mode, process stack

  // ---- configuration: set up by software through the NVIC and SCB registers
  struct Configuration {
    std::array<std::uint8_t, kCount> priority{};  // as stored: implemented bits only
    std::bitset<kIrqLines> irqEnabled;            // NVIC_ISER
    bool memManageEnabled = false;                // SHCSR.MEMFAULTENA
    bool busFaultEnabled = false;                 // SHCSR.BUSFAULTENA
    bool usageFaultEnabled = false;               // SHCSR.USGFAULTENA
    unsigned priorityGroup = 0;                   // AIRCR.PRIGROUP
    std::uint32_t vectorTable = 0;                // VTOR: the vectors are read from flash's alias at 0
    bool stackAlign8 = false;                     // CCR.STKALIGN: 0 at reset on the r1p1 core
    bool nonBaseThreadEnable = false;             // CCR.NONBASETHRDENA
  };

  // ---- pending: set by the interrupt lines, SysTick, software (ISPR, STIR, ICSR) and faults
  struct Pending {
    ExceptionSet bits;
    std::bitset<kIrqLines> lineAsserted;  // level-sensitive lines: pending while asserted
  };

  // ---- active: entered and not yet returned from, in the order of entry (pre-emption nesting)
  struct Active {
    ExceptionSet bits;
    std::vector<unsigned> nesting;
  };

  // ---- fault status, as the SCB shows it (CFSR, HFSR, MMFAR, BFAR)
  struct FaultStatus {
    std::uint32_t cfsr = 0;
    std::uint32_t hfsr = 0;
    std::uint32_t mmfar = 0;
    std::uint32_t bfar = 0;
  };
  static constexpr std::uint32_t kHfsrVectorTable = 1u << 1;  // VECTTBL
  static constexpr std::uint32_t kHfsrForced = 1u << 30;      // FORCED: escalated
  static constexpr std::uint32_t kHfsrDebugEvent = 1u << 31;  // DEBUGEVT

  using Masks = ArmCore::Masks;

  Configuration config;
  Pending pending;
  Active active;
  FaultStatus faults;

  // Called whenever something may have made an exception due: a pend, an enable, a priority.
  std::function<void()> onChange;
  // Told of every entry (tail-chained or not), return and lockup, in the order they happen.
  struct Listener {
    std::function<void(unsigned exceptionNumber, bool tailChained)> entered;
    std::function<void(unsigned exceptionNumber)> returned;
    std::function<void(std::uint32_t pc)> lockedUp;
  };
  Listener listener;

  // Configuration, pending, active and fault state to their reset values (the callbacks stay).
  void reset();

  // ---- priorities
  int priority(unsigned exceptionNumber) const;
  int groupPriority(int priority) const;
  // The priority the active exceptions alone give the core (kNoPriority when none is active).
  int activePriority() const;
  int executionPriority(const Masks& masks) const;
  static Masks masksOf(const ArmCore& cpu) { return cpu.masks(); }

  // ---- pending state
  bool enabled(unsigned exceptionNumber) const;
  // Every exception that would be taken if pending: the fixed ones, the enabled faults and lines.
  ExceptionSet enabledSet() const;
  void setPending(unsigned exceptionNumber);
  void clearPending(unsigned exceptionNumber);
  void setIrqLine(unsigned irq, bool asserted);
  void setIrqEnabled(unsigned irq, bool enable);
  void setPriority(unsigned exceptionNumber, std::uint8_t value);
  // The highest-priority pending exception that is enabled (ICSR.VECTPENDING), and whether it
  // may pre-empt at the given execution priority.
  std::optional<unsigned> highestPending() const;
  std::optional<unsigned> preempting(int executionPriority) const;
  bool anyIrqPending() const { return pending.bits.anyFrom(exception::kFirstIrq); }  // ICSR.ISRPENDING

  // ---- faults
  // Records the cause and decides who takes it: the fault's own exception when enabled and of
  // higher priority than the core's, else HardFault (escalation, HFSR.FORCED), else nobody (the
  // core locks up: a fault at priority -1 or above). `address` fills BFAR when it has one.
  std::optional<unsigned> routeFault(FaultCause cause, int executionPriority,
                                     std::optional<std::uint32_t> address = std::nullopt);
  // A fault that goes straight to HardFault (a vector read that fails; a BKPT with no debugger).
  std::optional<unsigned> routeHardFault(std::uint32_t hfsrBit, int executionPriority);
  // An exception the instruction stream raises itself (SVC): taken at once when it may pre-empt,
  // else escalated to HardFault like a fault.
  std::optional<unsigned> routeSynchronous(unsigned exceptionNumber, int executionPriority);

  // ---- entry and return. The frame goes to and comes from the core's memory: SRAM through its
  // host pointer; a frame anywhere else cannot be stacked (STKERR) or unstacked (UNSTKERR).
  struct EntryResult {
    bool entered;         // false: the entry itself faulted and the core locked up
    unsigned exception;   // what was entered (HardFault when stacking or the vector read failed)
  };
  // Takes `exceptionNumber` at the core's present state: the PC is the return address. With
  // `tailChainReturn`, the frame of the exception just returned from stays on the stack and is
  // reused with that EXC_RETURN value.
  EntryResult enter(unsigned exceptionNumber, ArmCore& cpu, std::optional<std::uint32_t> tailChainReturn = std::nullopt);

  struct ReturnResult {
    bool returned;         // false: the return was illegal, or its unstacking faulted
    unsigned exception;    // the exception returned from
    // Entered without unstacking: a tail-chain, or the UsageFault (or HardFault) of an illegal
    // return, taken on the frame already there.
    std::optional<unsigned> tailChainedTo;
    bool lockedUp = false;
  };
  // The core branched to `excReturn` in Handler mode.
  ReturnResult exceptionReturn(std::uint32_t excReturn, ArmCore& cpu);

  bool lockedUp() const { return lockedUp_; }
  std::uint32_t lockupAddress() const { return lockupAddress_; }  // the PC when it locked up
  void lockUp(ArmCore& cpu);
  // Debug state entered: the lockup ends, the PC stays where lockUp() left it (ARMv7-M B1.5.15).
  void exitLockup() { lockedUp_ = false; }

 private:
  void changed() {
    if (onChange) onChange();
  }
  void activate(unsigned exceptionNumber);
  void deactivate(unsigned exceptionNumber);
  // Raises a fault found during entry or return and enters its handler; false if locked up.
  bool takeFault(FaultCause cause, ArmCore& cpu);

  bool lockedUp_ = false;
  std::uint32_t lockupAddress_ = 0;
};

}  // namespace varnock::sim
