#pragma once

// The board's Cortex-M3: an Armv7-M execution core written from the Armv7-M Architecture
// Reference Manual (ARM DDI 0403) and the Cortex-M3 Technical Reference Manual (ARM DDI 0337).
//
// It executes Thumb instructions and counts the cycles the TRM gives them. What happens around
// the instructions (exception entry and return, the NVIC, time, events) is the board's: the core
// stops and says why, and the board acts (sim/core/machine.h).
//
// Memory. Flash (at its own address and at its alias at 0) and SRAM are reached directly through
// host pointers; every other address goes to the SystemBus. Instructions are decoded once per
// address and kept until that code is written (a store to SRAM that holds decoded code, or
// codeChanged() for writes made behind the core's back).
//
// Time. cycles() counts the core's clock cycles since construction. run() executes whole
// instructions while cycles() is below its limit, so a limit of C stops at the first instruction
// boundary at or after C; but an LDM, STM, PUSH, POP or divide that would cross C stops at C
// itself, part-way, as the Cortex-M3 takes an interrupt inside one (insideAnInstruction(); the
// next run resumes it). During a SystemBus access, accessCycle() is the cycle at which that
// access happens (the cycles of the instruction before it included), cycles() the cycle at which
// the accessing instruction started and pc() its address; instructionsExecuted() is brought up to
// date when run() returns (inside a run it may lag by the instructions of the current stretch).
// addCycles(), addInstructions() and the register writes are for between runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/cpu/core_types.h"
#include "core/cpu/flash_timing.h"

namespace varnock::sim {

namespace cpu {
class Engine;
}

// Everything the core reaches outside flash and SRAM: peripheral registers, bit-band aliases,
// the system control space, and addresses where nothing answers.
class SystemBus {
 public:
  enum class Access { Ok, BusError };
  // `size` is 1, 2 or 4; `address` is aligned to it (the core splits unaligned accesses).
  // A BusError read completes as 0 for the core's purposes; the core raises the fault.
  virtual Access read(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
  virtual Access write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;

 protected:
  ~SystemBus() = default;
};

// Told about the core's progress; only while enabled (setObserver), so that a run without
// profiles, fast-forward or per-block conditions pays nothing for them.
class CoreObserver {
 public:
  // What the core does after telling of a block.
  enum class BlockReply {
    Continue,       // runs the block
    Stop,           // stops the run before the block (Stop::Requested)
    UntilLoopHead,  // runs the block, and with BlockNotices::FromLoopHeads tells of no further
                    // block until the next loop head
  };

  // Before the instruction at `pc` executes (with instruction profiling on).
  virtual void beforeInstruction(std::uint32_t pc) = 0;
  // Before the first instruction of a basic block executes: a block is the straight-line code
  // from a branch target (or the instruction after a branch, or where a run starts) to the next
  // instruction that may write the PC, at most 64 instructions (with block notification on).
  // `instructions` is how many instructions the block holds; `onlyReads` is true when none of
  // them can change anything but core registers and flags (cpu::onlyReads, decoder.h).
  virtual BlockReply beforeBlock(std::uint32_t address, std::uint32_t bytes, std::uint32_t instructions,
                                 bool onlyReads) = 0;

 protected:
  ~CoreObserver() = default;
};

// Which blocks an observer is told of.
enum class BlockNotices {
  None,
  Every,  // every block, from where the run starts
  // Blocks from a loop head on, until the observer replies UntilLoopHead. A loop head is the target
  // of a taken branch to an address at or below the branch's own (a backward branch, a return to
  // code below): every loop, whatever its shape, passes one in each iteration. Code between loop
  // heads then runs at full speed. A loop head is told of when it comes round: the same one twice
  // in a row, or the one the observer named (ArmCore::awaitLoopHead); and only when its block is
  // onlyReads. This is the notice of loops that may change nothing: no loop through any other
  // block is one.
  FromLoopHeads,
};

class ArmCore {
 public:
  // Why run() returned. The PC is the address of the next instruction to execute unless said.
  enum class Stop {
    CycleLimit,       // cycles() reached the limit
    Requested,        // requestStop() (from a SystemBus access or an observer): after that instruction
    Breakpoint,       // the PC is at a breakpoint; the instruction there has not executed
    ExceptionReturn,  // Handler mode wrote an EXC_RETURN value to the PC: `value` holds it; the PC
                      // is left at the instruction after the one that wrote it (nothing else changed
                      // but what that instruction did: POP/LDM have updated SP)
    Fault,            // `fault` says what; precise faults leave the PC at the faulting instruction
                      // with its effects undone; an imprecise bus error leaves it after the store
    SupervisorCall,   // SVC executed: PC after it, `value` the immediate
    BreakpointInstruction,  // BKPT: PC at the BKPT, `value` the immediate
    WaitForInterrupt, // WFI executed: PC after it
    WaitForEvent,     // WFE executed with the event register clear: PC after it
    MasksChanged,     // an instruction wrote PRIMASK, BASEPRI, FAULTMASK or CONTROL (CPS, MSR): PC
                      // after it; the board may now take an interrupt that was held back
    Watchpoint,       // the instruction just executed accessed a watched byte: see `watch`
  };
  enum class FaultKind {
    UndefinedInstruction,   // UNDEFINSTR: an encoding the M3 does not have
    InvalidState,           // INVSTATE: EPSR.T clear
    InvalidPcLoad,          // INVPC (the board raises it for bad EXC_RETURNs; the core never does)
    NoCoprocessor,          // NOCP
    Unaligned,              // UNALIGNED: LDRD/STRD/LDM/STM/LDREX/STREX off alignment, any with UNALIGN_TRP
    DivideByZero,           // DIVBYZERO with DIV_0_TRP
    PreciseDataBusError,    // PRECISERR: a load (or a store the core does not buffer) got a bus error; `address`
    ImpreciseDataBusError,  // IMPRECISERR: a buffered store got a bus error
    InstructionBusError,    // IBUSERR: a fetch from where nothing answers; `address`
    InstructionAccessViolation,  // IACCVIOL: a fetch from an execute-never region; `address`
  };
  struct Fault {
    FaultKind kind;
    std::optional<std::uint32_t> address;  // the data or fetch address, where the fault has one
  };
  struct WatchHit {
    std::uint32_t address;  // first accessed byte inside the watched range
    WatchKind access;       // Read or Write
  };
  struct StopInfo {
    Stop reason;
    std::uint32_t value = 0;
    Fault fault{};
    WatchHit watch{};
  };

  struct Memory {
    std::uint8_t* flash;          // kFlashSize bytes, at 0x08000000 and at its alias at 0
    std::uint32_t flashSize;
    std::uint8_t* sram;           // at 0x20000000
    std::uint32_t sramSize;
  };
  static constexpr std::uint32_t kFlashBase = 0x0800'0000;
  static constexpr std::uint32_t kFlashAlias = 0x0000'0000;
  static constexpr std::uint32_t kSramBase = 0x2000'0000;

  ArmCore(Memory memory, SystemBus& bus);
  ~ArmCore();
  // The bus behind the core; replaceable (a test puts a recording tap in front of the board's).
  SystemBus& systemBus() const;
  void setSystemBus(SystemBus& bus);
  ArmCore(const ArmCore&) = delete;
  ArmCore& operator=(const ArmCore&) = delete;

  // ---- registers, as a debugger sees them (Reg order as the GDB M-profile description).
  // SP is the stack pointer in use (MSP in Handler mode or with CONTROL.SPSEL clear, else PSP);
  // writing MSP or PSP writes that one whichever is in use. XPSR reads APSR | IPSR | EPSR (IT and
  // T); writing it writes all three (IPSR 0 means Thread mode). Writing PC writes it as given (bit
  // 0 is ignored: it does not change EPSR.T). CONTROL bit 1 is SPSEL, bit 0 nPRIV.
  std::uint32_t read(Reg r) const;
  void write(Reg r, std::uint32_t value);
  // Every register at once, indexed by Reg (what read() gives for each).
  std::array<std::uint32_t, kRegCount> registers() const;
  // What an instruction that changes no memory can change, packed for comparing two moments:
  // r0-r14, xPSR, the stack pointer not in use, PRIMASK, FAULTMASK, BASEPRI and CONTROL.
  using ExecutionState = std::array<std::uint32_t, 19>;
  ExecutionState executionState() const;
  // Whether the core is in `state` now: the same as executionState() == state, without packing it
  // (the idle-loop fast-forward asks at every loop head it looks at).
  bool inExecutionState(const ExecutionState& state) const;
  void writeXpsr(std::uint32_t value) { write(Reg::XPSR, value); }
  std::uint32_t pc() const { return read(Reg::PC); }

  // ---- execution
  // Executes instructions from the PC until cycles() >= cycleLimit or another stop (whole ones but
  // for the interruptible ones above).
  // With `passBreakpointAtStart`, a breakpoint at the starting PC does not stop the first instruction.
  StopInfo run(std::uint64_t cycleLimit, bool passBreakpointAtStart = false);
  // Exactly one instruction (or the stop it makes), whatever the cycle limit; breakpoints do not stop it.
  // Stop::CycleLimit when the instruction made no other stop.
  StopInfo step();
  // From a SystemBus access or an observer: end the run after the instruction executing.
  void requestStop() { stopRequested_ = true; }

  // Whether the instruction at the PC stopped part-way, a run having ended inside it (an LDM, STM,
  // PUSH, POP or divide: cpu/engine.h): what it has done so far is in the registers and memory,
  // the rest comes when the next run resumes it.
  bool insideAnInstruction() const;

  std::uint64_t cycles() const { return cycles_; }
  // Adds cycles the board spends outside instructions (exception entry, sleep, fast-forwarded loops).
  void addCycles(std::uint64_t n) { cycles_ += n; }
  // Inside a SystemBus access: the cycle at which that access happens.
  std::uint64_t accessCycle() const { return accessCycle_; }
  std::uint64_t instructionsExecuted() const { return instructions_; }
  void addInstructions(std::uint64_t n) { instructions_ += n; }

  // ---- timing inputs
  // FLASH_ACR as the flash interface holds it: LATENCY wait states, PRFTBS: the prefetch buffer
  // is on (the flash interface's timing, core/cpu/flash_timing.h).
  void setFlashTiming(unsigned waitStates, bool prefetchBuffer);

  // ---- the flash interface's time around the instructions (core/cpu/flash_timing.h)
  // Exception entry or tail-chaining that started at cycle `start` and takes `cycles` with no
  // wait state, the PC now at the handler: the cycles the flash adds, reading the vector at
  // `vectorAddress` and fetching the handler's first instruction.
  std::uint32_t exceptionEntryFetch(std::uint64_t start, unsigned cycles, std::uint32_t vectorAddress);
  // An exception return that started at `start` and takes `cycles`: the cycles the flash adds to
  // fetch the instruction at the PC it returned to.
  std::uint32_t exceptionReturnFetch(std::uint64_t start, unsigned cycles);
  // What decides what flash costs from now on, relative to cycles(): equal at two moments, the
  // same code costs the same from each (the fast-forward's fixed point).
  cpu::FlashTiming::Relative flashState() const;
  // Adds the cycles of iterations that the board charges as if they had run (the fast-forward):
  // the flash interface's state moves with them, as it would have.
  void addRepeatedCycles(std::uint64_t n);
  // CCR.UNALIGN_TRP and CCR.DIV_0_TRP.
  void setTraps(bool unalignedTrap, bool divideByZeroTrap);
  // The priority bits the device implements (the STM32F103: 4): BASEPRI's bits below them read as
  // zero and ignore writes (B1.4.3). 8 until set.
  void setPriorityBits(unsigned implemented);

  // ---- what the board's exception entry and return use (B1.5.6-B1.5.8)
  struct Masks {
    bool primask = false;
    std::uint8_t basepri = 0;
    bool faultmask = false;
  };
  Masks masks() const;
  // IPSR: the exception the core is handling, 0 in Thread mode.
  unsigned ipsr() const;
  // The eight words of a basic exception frame, lowest address first (B1.5.6 PushStack): r0-r3,
  // r12, lr, the return address (the PC: the instruction to execute next) and xPSR.
  using Frame = std::array<std::uint32_t, 8>;
  Frame frame() const;
  // What an entry stacks and where: the frame, the stack pointer in use and whether that is the
  // process stack (Thread mode with CONTROL.SPSEL, B1.4.1).
  struct Context {
    Frame frame;
    std::uint32_t sp;
    bool processStack;
  };
  Context context() const;
  // ExceptionTaken's change of the registers (B1.5.6), at once: xPSR as given (its IPSR the
  // exception: Handler mode, the main stack), then the stack pointer the frame went to (`stacked`:
  // the process one when `toProcessStack`; none for a tail-chain), LR and the PC.
  struct Entry {
    std::uint32_t xpsr;
    std::optional<std::uint32_t> stacked;
    bool toProcessStack;
    std::uint32_t lr;
    std::uint32_t pc;
  };
  void takeException(const Entry& entry);
  // Takes them back (B1.5.8 PopStack): the registers and xPSR as given (the mode follows IPSR, so
  // write the stack pointers by name first), the PC from the return address.
  void restoreFrame(const Frame& words);
  // PopStack at once: the stack pointer the frame came from (the process one when
  // `fromProcessStack`) to `sp`, the frame's registers and xPSR, and for a return to Thread mode
  // CONTROL.SPSEL as EXC_RETURN names the stack (B1.5.8).
  void popFrame(const Frame& words, bool fromProcessStack, std::uint32_t sp, bool toThread);
  // Host memory for a frame of `bytes` at `address`: SRAM only (anywhere else the stacking is the
  // board's to refuse), with any decoded code in the range forgotten first, as a store there
  // forgets it. nullptr when the range is not all SRAM.
  std::uint8_t* frameMemory(std::uint32_t address, std::uint32_t bytes);
  // Host memory of `bytes` at `address` to read a frame or a vector from: flash (at either of its
  // addresses) or SRAM; nullptr when the range is not all one of them.
  const std::uint8_t* readableMemory(std::uint32_t address, std::uint32_t bytes) const;

  // ---- architectural state the board drives
  // The event register (WFE/SEV; the board sets it on exception entry and return).
  bool eventRegister() const { return event_; }
  void setEventRegister(bool set) { event_ = set; }
  // The local exclusive monitor: cleared on exception entry and return (ARMv7-M A3.4.4).
  void clearExclusiveMonitor() { exclusive_ = false; }

  // ---- what code reads (the idle-loop fast-forward's proof of a loop, sim/core/idle_loop.h)
  // While a log is given, every load, the handlers' and translated code's, takes the general path
  // (as with a watchpoint) and is written into it, address and size; nothing else differs, its
  // cycles included. Stores take the general path too.
  struct LoadLog {
    static constexpr unsigned kCapacity = 16;
    struct Load {
      std::uint32_t address;
      std::uint32_t size;
    };
    std::array<Load, kCapacity> loads{};
    unsigned count = 0;  // every load since clear(); only the first kCapacity are kept
    void clear() { count = 0; }
    bool complete() const { return count <= kCapacity; }
  };
  void logLoads(LoadLog* log);

  // ---- code
  // Blocks of the instructions the translator knows run as host code (translator.h), with the same
  // effects and cycles as when interpreted. On unless switched off (a test compares).
  void setTranslation(bool enabled);
  // A block is translated after this many entries into it (0: as soon as it is known to start
  // one; tests that compare the two ways of running want every block translated at once).
  void setEntriesBeforeTranslation(unsigned entries);
  // How many blocks run as host code now, and how many of them are loops that stay in their code;
  // their host code, and the span of host memory that holds it (for tests that disassemble the
  // code and look at the host's protection of its pages).
  std::size_t translatedBlocks() const;
  std::size_t translatedLoops() const;
  std::vector<std::span<const std::uint8_t>> translatedCode() const;
  std::span<const std::uint8_t> codeMemory() const;
  // Memory at [begin, end) changed behind the core (the board wrote flash or SRAM): forget the
  // decoded instructions there (flash at either of its addresses).
  void codeChanged(std::uint32_t begin, std::uint32_t end);

  // ---- debugging: each costs nothing until set
  void setBreakpoints(std::vector<std::uint32_t> addresses);
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
  };
  void setWatchpoints(std::vector<Watch> watches);
  void setObserver(CoreObserver* observer, bool everyInstruction, BlockNotices blocks);
  // With BlockNotices::FromLoopHeads: the loop head at `named` is told of the first time it comes
  // (any other when it comes round twice in a row), once `passing` loop heads that would be told
  // of have gone by untold. Until the next call, or setObserver (which names none, passes none).
  static constexpr std::uint32_t kNoLoopHead = 1;  // (code is at even addresses)
  void awaitLoopHead(std::uint32_t named, unsigned passing);

 private:
  friend class cpu::Engine;
  std::unique_ptr<cpu::Engine> engine_;  // decoded caches and the execution engine (sim/core/cpu/engine.h)

  // state the board reads often, kept here
  std::uint64_t cycles_ = 0;
  std::uint64_t accessCycle_ = 0;
  std::uint64_t instructions_ = 0;
  bool stopRequested_ = false;
  bool event_ = false;
  bool exclusive_ = false;
};

}  // namespace varnock::sim
