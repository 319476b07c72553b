#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock_tree.h"
#include "base/peripheral.h"
#include "base/scheduler.h"
#include "base/violations.h"
#include "core/bus.h"
#include "core/cpu.h"
#include "core/elf_image.h"
#include "core/exceptions.h"
#include "core/idle_loop.h"
#include "core/machine_types.h"
#include "core/nvic.h"
#include "core/scb.h"
#include "core/system_control_space.h"
#include "core/systick.h"

namespace varnock::sim {

// The microcontroller's core as the board runs it: the Cortex-M3 (Unicorn) with its bus, the
// exception model and the system peripherals, driven by the board clock.
//
// Time. The core executes one instruction per HCLK cycle. A block hook charges each translated
// block's instructions (counted once per block and cached) before the block runs, so a register
// access inside a block happens at the block's start time. The core runs until the next event
// of the scheduler (or the end of the run) and stops at the first block boundary at or after it;
// the board then fires the events due, takes the exceptions that are due, and runs on. A loop
// that only an event can end (a poll of a status register or of RAM, `b .`) is fast-forwarded
// up to that event (idle_loop.h).
//
// Stops happen between blocks, never inside a register access: stopping Unicorn from an MMIO
// callback or a memory hook ends the run at the block's start, and the block's earlier
// instructions run again on resume. The one stop inside a block is a watchpoint's: while
// watchpoints exist a code hook sees every instruction, and the first one after a watched access
// stops the engine before it runs (the block hook has charged the whole block; the rest is given
// back). Unicorn 2.0.1 calls code hooks only for translations made after the hook was added, so a
// hook added from the memory hook would come too late: it is there from the first watchpoint on.
class Machine {
 public:
  // Where a called function returns to: a fetch from this address (nothing is mapped there) ends
  // the call. Outside the EXC_RETURN range, so a call also works from Handler mode.
  static constexpr std::uint32_t kCallReturnAddress = 0x7FFF'FFF0;
  // The pattern painted over the free RAM at reset, to find how deep the stack went.
  static constexpr std::uint32_t kStackPaint = 0xDEAD'BEEF;
  // The exception log keeps this many events (about a quarter of an hour of 1 ms ticks); the
  // counts and costs go on beyond it.
  static constexpr std::size_t kLogLimit = 1u << 21;

  Machine(Scheduler& scheduler, Clocks& clocks, Violations& violations, const ElfImage& image);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Before powerOn(): the peripheral blocks, with a side-effect-free view when they have one.
  void addPeripheral(const MappedBlock& block, std::function<std::uint32_t(std::uint32_t)> peek = nullptr);
  // Called when software asks for a system reset (AIRCR.SYSRESETREQ): the board resets the
  // peripherals; the core resets itself.
  void onSystemReset(std::function<void()> resetPeripherals) { resetPeripherals_ = std::move(resetPeripherals); }
  // Maps the bus, loads the image, paints the free RAM and resets the core.
  void powerOn();
  // A system reset now, as AIRCR.SYSRESETREQ makes one (between runs).
  void reset();
  // The NVIC input of IRQ n, for the peripherals' interrupt requests.
  IrqLine irqLine(unsigned irq);

  // ---- runs
  Ticks now() const { return coreTime_; }
  std::uint64_t instructionsExecuted() const { return instructions_; }
  RunResult runFor(Ticks duration);
  RunResult runUntil(const std::function<bool()>& done, Ticks limit, bool everyBlock = false,
                     StopReason reason = StopReason::Condition);
  RunResult runToAddress(std::uint32_t address, Ticks limit);
  RunResult resume(Ticks limit);
  RunResult step();
  CallResult call(std::uint32_t address, std::span<const std::uint32_t> args, Ticks limit);
  void requestHalt() { haltRequested_.store(true, std::memory_order_relaxed); }
  // Time passes with the core halted in debug state: events fire, interrupts pend, nothing executes.
  void passTimeHalted(Ticks duration);
  // The flash is busy until `until`: a core executing from flash waits for it.
  void stallFetches(Ticks until);
  // With a debugger's halting debug enabled, BKPT halts the core (StopReason::Breakpoint, the PC
  // at the BKPT) instead of the HardFault it raises otherwise.
  void setHaltOnBreakpointInstruction(bool halt) { haltOnBkpt_ = halt; }
  // False: a breakpoint at the PC a run starts from stops it there at once (after an exception
  // that is due), as the FPB does for a debugger that steps over its breakpoints itself.
  void setPassOverBreakpointAtStart(bool pass) { passOverAtStart_ = pass; }

  // ---- debugging
  void addBreakpoint(std::uint32_t address);
  void removeBreakpoint(std::uint32_t address);
  void addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  std::uint32_t reg(Reg r) const;
  void setReg(Reg r, std::uint32_t value);

  // ---- parts
  Bus& bus() { return *bus_; }
  SystemControlSpace& systemControlSpace() { return *scs_; }
  const Bus& bus() const { return *bus_; }
  Cpu& cpu() { return *cpu_; }
  ExceptionModel& exceptions() { return exceptions_; }
  const ExceptionModel& exceptions() const { return exceptions_; }
  SysTick& sysTick() { return *sysTick_; }
  // The fast-forward of loops that only an event can end (sim/core/idle_loop.h).
  IdleLoopSkip& idleLoops() { return idleLoops_; }
  const IdleLoopSkip& idleLoops() const { return idleLoops_; }
  const ElfImage& image() const { return image_; }

  // ---- observations
  std::uint32_t initialSp() const { return initialSp_; }
  std::uint32_t stackLowWater() const;
  RangeProfile& profileRange(std::uint32_t low, std::uint32_t high);
  const ExceptionCost& exceptionCost(unsigned exceptionNumber) const;
  const std::vector<ExceptionEvent>& exceptionLog() const { return log_; }
  std::uint64_t exceptionsTaken() const { return entries_; }
  std::uint64_t exceptionsTaken(unsigned exceptionNumber) const;
  CoreLocation where() const;
  bool lockedUp() const { return exceptions_.lockedUp(); }
  bool sleeping() const { return sleeping_; }

 private:
  struct Goal {
    Ticks deadline = 0;
    const std::function<bool()>* done = nullptr;
    StopReason doneReason = StopReason::Condition;
    bool everyBlock = false;
    std::optional<std::uint32_t> target;  // runToAddress
    bool callReturn = false;              // call(): the fetch of kCallReturnAddress ends it
    bool stopOnLockup = false;
  };
  // How a stretch of execution ended, when it ends the run.
  std::optional<RunResult> executeStretch(const Goal& goal);
  RunResult run(const Goal& goal);
  RunResult finish(StopReason reason, std::uint32_t address);
  void resetCore();
  void paintStack();

  // -- time and events
  void deliverEvents();
  void idleUntil(Ticks when);
  Ticks hclkPeriod() const;

  // -- exceptions
  bool takeDueException();
  void enterException(unsigned number, std::optional<std::uint32_t> tailChainReturn);
  void noteEntry(unsigned number, bool tailChained);
  void noteReturn(unsigned number);
  void returnFromException(std::uint32_t excReturn);
  void raiseFault(FaultCause cause, std::optional<std::uint32_t> address = std::nullopt);
  void raiseHardFault(std::uint32_t hfsrBit);
  bool exceptionDueNow();
  void handleEngineStop(uc_err err, const Goal& goal, std::optional<RunResult>& result, bool singleStep);
  void handleInterrupt(std::uint32_t intno);

  // -- hooks
  static void onBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* self);
  static void onInterrupt(uc_engine*, std::uint32_t intno, void* self);
  static void onStepInstruction(uc_engine*, std::uint64_t address, std::uint32_t size, void* self);
  static bool onUnmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* self);
  static void onWatch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* self);
  static void onWatchedInstruction(uc_engine*, std::uint64_t address, std::uint32_t size, void* self);
  bool stopBeforeBlock(std::uint32_t address);

  // -- blocks
  struct BlockInfo {
    std::uint32_t size = 0;  // 0: not decoded
    std::uint16_t instructions = 0;
    bool onlyReads = false;  // blockOnlyReads: may be part of a loop that is fast-forwarded
  };
  const BlockInfo& blockInfo(std::uint32_t address, std::uint32_t size);
  // Memory at [begin, end) changed behind the engine's back: drops the translations of code there
  // (and at the other address of flash) and the decodes of the blocks that hold it.
  void forgetCode(std::uint32_t begin, std::uint32_t end);
  BlockInfo decodeBlock(std::uint32_t address, std::uint32_t size) const;
  std::uint64_t instructionsIn(std::uint32_t address, std::uint32_t size, std::uint32_t low, std::uint32_t high) const;
  void chargeProfiles(std::uint32_t address, std::uint32_t size, std::uint64_t repeat);
  // The engine stopped before `pc`, asked to at `requested`, inside the block the block hook charged
  // in full: gives back the time, instructions and profile counts from `pc` to the block's end.
  void unchargeBlockFrom(std::uint32_t requested, std::uint32_t pc);
  std::optional<std::uint16_t> halfwordAt(std::uint32_t address) const;

  // -- exits (breakpoints and run targets)
  void installExits(std::optional<std::uint32_t> except = std::nullopt);
  bool isExit(std::uint32_t address) const;

  Scheduler& scheduler_;
  Clocks& clocks_;
  Violations& violations_;
  const ElfImage& image_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<Bus> bus_;
  ExceptionModel exceptions_;
  Nvic nvic_;
  Scb scb_;
  std::unique_ptr<SysTick> sysTick_;
  std::unique_ptr<SystemControlSpace> scs_;
  IdleLoopSkip idleLoops_{*cpu_};
  std::function<void()> resetPeripherals_;

  // time
  Ticks coreTime_ = 0;      // the core's present: the start of the next block
  Ticks blockStart_ = 0;    // the start of the block executing (its register accesses' time)
  Ticks stopAt_ = 0;        // the core stops at the first block boundary at or after this
  Ticks deadline_ = 0;      // of the run in progress
  Ticks hclk_ = kOscillatorPeriod;
  Ticks blockPeriod_ = kOscillatorPeriod;  // the cycle time the last block was charged at
  std::uint64_t instructions_ = 0;

  // stop requests, seen by the block hook; `attention_` says some of them may be set
  bool attention_ = false;
  bool eventsMoved_ = false;
  bool exceptionCheck_ = false;
  bool watchMasks_ = false;  // an exception waits only for PRIMASK/BASEPRI/FAULTMASK to drop
  bool stopped_ = false;     // the hook stopped the engine before a block
  // Where the code hook asked the engine to stop after a watched access (it stops there, or at the
  // end of the IT block that holds it).
  std::optional<std::uint32_t> watchStopAt_;
  bool stepping_ = false;
  unsigned stepInstructions_ = 0;
  std::atomic<bool> haltRequested_{false};
  const Goal* goal_ = nullptr;
  bool busErrorPending_ = false;
  std::optional<Bus::Error> busError_;
  std::optional<std::uint32_t> interrupt_;  // engine exception number from UC_HOOK_INTR
  std::optional<std::uint32_t> unmappedAccess_;
  bool resetRequested_ = false;
  bool sleeping_ = false;
  bool haltOnBkpt_ = false;
  bool passOverAtStart_ = true;

  // passing over an exit at the PC a run starts from
  std::optional<std::uint32_t> passOver_;
  bool passingOver_ = false;
  bool passedOver_ = false;

  // blocks
  std::vector<BlockInfo> flashBlocks_;  // by halfword offset into flash (either address range)
  BlockInfo scratchBlock_;
  std::pair<std::uint32_t, std::uint32_t> lastBlock_{0, 0};  // address and size of the last block run

  // debugging
  std::vector<std::uint32_t> breakpoints_;
  struct Watchpoint {
    std::uint32_t address, length;
    WatchKind kind;
    uc_hook hook;
  };
  std::vector<Watchpoint> watchpoints_;
  // While watchpoints exist, a code hook on every instruction ends the run right after an access.
  uc_hook watchStopHook_ = 0;
  struct WatchHit {
    std::uint32_t address;
    WatchKind access;
  };
  std::optional<WatchHit> watchHit_;
  std::vector<std::uint32_t> exitsInstalled_;

  // observations
  std::uint32_t initialSp_ = 0;
  std::uint32_t paintStart_ = 0;
  std::deque<RangeProfile> profiles_;
  std::vector<ExceptionEvent> log_;
  std::uint64_t entries_ = 0;
  std::vector<std::uint64_t> entriesBy_;
  std::vector<ExceptionCost> costs_;
  struct Activation {
    unsigned exception;
    std::uint64_t resumedAt;  // instruction count when it last became the executing one
    std::uint64_t counted;
  };
  std::vector<Activation> activations_;
};

}  // namespace varnock::sim
