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
#include "core/cpu/arm_core.h"
#include "core/elf_image.h"
#include "core/exceptions.h"
#include "core/idle_loop.h"
#include "core/machine_types.h"
#include "core/nvic.h"
#include "core/scb.h"
#include "core/system_control_space.h"
#include "core/systick.h"

namespace varnock::sim {

// The microcontroller's core as the board runs it: our Cortex-M3 (sim/core/cpu/) with its bus,
// the exception model and the system peripherals, driven by the board clock.
//
// Time. The core counts its own clock cycles, each instruction costing what the Cortex-M3 TRM
// gives it (sim/core/cpu/cycle_costs.h); the board time of cycle c is the time of the last change
// of HCLK plus the cycles since then, one HCLK period each. The core runs until the cycle of the
// next scheduler event (or the end of the run) and stops at the first instruction boundary at or
// after it; the board then fires the events due, takes the exceptions that are due, and runs on.
// A register access happens at its own instruction's cycle: the models are brought to that time
// first. After an access that makes an exception due or may change what the board must look at
// (a pend, an enable or a priority; an access that armed a visible event before the planned stop;
// a clock switch, a reset request, a flash stall; a change of FLASH_ACR's timing or CCR's traps; a
// write to the private peripheral bus; a write while the run's goal looks at every write) the core
// stops after that instruction, so an interrupt pended or unmasked by an instruction is taken
// right after it. Other writes (a byte into USART1's DR, a GPIO pin) run on. Exception entry costs
// 12 cycles, a tail-chained entry 6 and a return 12; an exception that arrives late in an entry
// is taken on its frame once its own vector is fetched (enterException). While the core sleeps
// (WFI, WFE) its clock is stopped: time moves, its cycles do not; the free-running clock FCLK goes
// on, and the DWT counts it (freeRunningCycles). A loop that only an event can end (a poll of a status
// register or of RAM, `b .`) is fast-forwarded up to that event (idle_loop.h), its cycles counted
// as executed.
class Machine final : private SystemBus, private CoreObserver {
 public:
  // Where a called function returns to: a fetch from this address (nothing is mapped there) ends
  // the call. Outside the EXC_RETURN range, so a call also works from Handler mode.
  static constexpr std::uint32_t kCallReturnAddress = 0x7FFF'FFF0;
  // The pattern painted over the free RAM at reset, to find how deep the stack went.
  static constexpr std::uint32_t kStackPaint = 0xDEAD'BEEF;
  // The longest stretch the core runs without looking at halt requests, in cycles.
  static constexpr std::uint64_t kLongestStretch = 1u << 20;
  // Cycles of exception entry, tail-chained entry and return (Cortex-M3 TRM, "Interrupt latency";
  // the return is approximated by the entry's figure).
  static constexpr std::uint64_t kEntryCycles = 12, kTailChainCycles = 6, kReturnCycles = 12;
  // The vector fetch and the fetch of the handler's first instruction: all a tail-chain does, so
  // its 6 cycles; what a late-arriving exception waits for from the cycle it arrives.
  static constexpr std::uint64_t kVectorFetchCycles = kTailChainCycles;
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
  // peripherals and says whether a debugger holds the core in Debug state at the reset vector (a
  // vector catch); the core resets itself. A run in which such a reset happens stops with
  // HaltRequested before the first instruction of the new start.
  void onSystemReset(std::function<bool()> resetPeripherals) { resetPeripherals_ = std::move(resetPeripherals); }
  // Maps the bus, loads the image, paints the free RAM and resets the core.
  void powerOn();
  // A system reset now, as AIRCR.SYSRESETREQ makes one (between runs).
  void reset();
  // The NVIC input of IRQ n, for the peripherals' interrupt requests.
  IrqLine irqLine(unsigned irq);

  // ---- runs
  Ticks now() const { return timeAtCycle(core_->cycles()); }
  std::uint64_t cycles() const { return core_->cycles(); }
  // The cycles of the free-running clock FCLK (RM0008 7.2: HCLK, which runs on in Sleep mode):
  // the core's, and those it slept. DWT_CYCCNT counts these (Armv7-M ARM C1.8: CYCCNT counts
  // every processor clock cycle, and its profiling identity counts sleep cycles apart, in
  // SLEEPCNT, within it).
  std::uint64_t freeRunningCycles() const { return core_->cycles() + sleptCycles_; }
  // The cycles slept (WFI, WFE, sleep on exit), what DWT_SLEEPCNT counts.
  std::uint64_t sleptCycles() const { return sleptCycles_; }
  std::uint64_t instructionsExecuted() const { return core_->instructionsExecuted(); }
  RunResult runFor(Ticks duration);
  RunResult runUntil(const std::function<bool()>& done, Ticks limit, bool everyBlock = false,
                     StopReason reason = StopReason::Condition);
  RunResult runToAddress(std::uint32_t address, Ticks limit);
  RunResult resume(Ticks limit);
  RunResult step();
  CallResult call(std::uint32_t address, std::span<const std::uint32_t> args, Ticks limit);
  void requestHalt() { haltRequested_.store(true, std::memory_order_relaxed); }
  // Time passes with the core halted in debug state: events fire, interrupts pend, nothing executes,
  // and SysTick does not count.
  void passTimeHalted(Ticks duration);
  // Entering Debug state ends a lockup (ARMv7-M B1.5.15): the core is halted with the PC it locked
  // up at (0xFFFFFFFE), and runs from there when resumed.
  void exitLockup();
  // The flash is busy until `until`: a core executing from flash waits for it (its clock runs).
  void stallFetches(Ticks until);
  // With a debugger's halting debug enabled, BKPT halts the core (StopReason::Breakpoint, the PC
  // at the BKPT, the BKPT not executed) instead of the HardFault it raises otherwise.
  void setHaltOnBreakpointInstruction(bool halt) { haltOnBkpt_ = halt; }
  // Without halting debug, a BKPT goes to `handler` (its immediate) before it may raise a HardFault.
  void setBreakpointInstructionHandler(std::function<BkptOutcome(std::uint32_t)> handler) { bkptHandler_ = std::move(handler); }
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
  ArmCore& core() { return *core_; }
  // Told before every instruction, next to the board's own observations (a lockstep test).
  void setExternalObserver(CoreObserver* observer) { externalObserver_ = observer; }
  // Where FLASH_ACR's timing comes from: LATENCY and PRFTBS, read at each stretch of execution.
  void setFlashTiming(std::function<std::pair<unsigned, bool>()> timing) {
    flashTiming_ = std::move(timing);
    coreSettingApplied_ = false;
  }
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
  void setExceptionLogLimit(std::size_t events) { logLimit_ = events; }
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
  std::optional<RunResult> handleStop(const ArmCore::StopInfo& stop, const Goal& goal);
  RunResult run(const Goal& goal);
  RunResult finish(StopReason reason, std::uint32_t address);
  void resetCore();
  void paintStack();

  // -- time and events
  Ticks timeAtCycle(std::uint64_t cycle) const { return anchorTime_ + (cycle - anchorCycle_) * period_; }
  // The first cycle that starts at or after `time` (the present cycle for a time already past).
  std::uint64_t firstCycleAtOrAfter(Ticks time) const {
    return time <= anchorTime_ ? anchorCycle_ : anchorCycle_ + (time - anchorTime_ + period_ - 1) / period_;
  }
  // The time the core has reached: inside a bus access, that access's time.
  Ticks presentTime() const { return timeAtCycle(running_ ? core_->accessCycle() : core_->cycles()); }
  void clockChanged(Ticks hclk);
  void deliverEvents();
  void idleUntil(Ticks when);
  void configureCore(const Goal& goal);
  void codeChanged(std::uint32_t begin, std::uint32_t end);
  void settleAfterInstruction();

  // -- SystemBus: the core's accesses outside flash and SRAM
  SystemBus::Access read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
  SystemBus::Access write(std::uint32_t address, unsigned size, std::uint32_t value) override;
  // -- CoreObserver
  void beforeInstruction(std::uint32_t pc) override;
  BlockReply beforeBlock(std::uint32_t address, std::uint32_t bytes, std::uint32_t instructions,
                         bool onlyReads) override;

  // -- exceptions
  bool takeDueException();
  void enterException(unsigned number);
  // The same, from the execution priority `interrupted` it pre-empts.
  void enterException(unsigned number, int interrupted);
  // Asleep until `when` (the next event or the run's end): time moves, the core's cycles do not,
  // the cycles slept count whole (the core wakes at the first edge at or after the event).
  void sleepUntil(Ticks when);
  void noteEntry(unsigned number, bool tailChained);
  // The flash's part of an entry that started at `start` and takes `cycles` with no wait state.
  void chargeVectorFetch(std::uint64_t start, unsigned cycles);
  void noteReturn(unsigned number);
  void returnFromException(std::uint32_t excReturn);
  void raiseFault(FaultCause cause, std::optional<std::uint32_t> address = std::nullopt);
  void raiseHardFault(std::uint32_t hfsrBit);
  void exceptionStateChanged();

  // -- profiles
  std::uint64_t instructionsIn(std::uint32_t address, std::uint32_t size, std::uint32_t low, std::uint32_t high) const;
  void chargeProfiles(std::uint32_t address, std::uint32_t size, std::uint64_t repeat);
  std::optional<std::uint16_t> halfwordAt(std::uint32_t address) const;

  bool isExit(std::uint32_t address) const;

  Scheduler& scheduler_;
  Clocks& clocks_;
  Violations& violations_;
  const ElfImage& image_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<ArmCore> core_;
  ExceptionModel exceptions_;
  Nvic nvic_;
  Scb scb_;
  std::unique_ptr<SysTick> sysTick_;
  std::unique_ptr<SystemControlSpace> scs_;
  IdleLoopSkip idleLoops_{*core_};
  std::function<bool()> resetPeripherals_;
  bool heldAtResetVector_ = false;  // the last reset's vector catch, for the run it happened in
  std::function<std::pair<unsigned, bool>()> flashTiming_;
  // What the core runs with in the present stretch: FLASH_ACR's timing and CCR's traps.
  struct CoreSetting {
    unsigned waitStates;
    bool prefetch, unalignedTrap, divideByZeroTrap;
    bool operator==(const CoreSetting&) const = default;
  };
  CoreSetting currentCoreSetting() const;
  void applyCoreSetting();  // at the start of every stretch and step
  CoreSetting coreSetting_{};
  // Whether the core runs with what FLASH_ACR and CCR hold: set when it is given them, cleared by
  // what may change them (a run's start, a reset, a core write that changed them).
  bool coreSettingApplied_ = false;
  CoreObserver* externalObserver_ = nullptr;

  // time: board time `anchorTime_` was cycle `anchorCycle_`; one HCLK `period_` per cycle since
  Ticks anchorTime_ = 0;
  std::uint64_t anchorCycle_ = 0;
  Ticks period_ = kOscillatorPeriod;
  Ticks stopAt_ = 0;      // the planned end of the stretch executing
  Ticks deadline_ = 0;    // the end of the run
  bool running_ = false;  // inside ArmCore::run or step

  std::atomic<bool> haltRequested_{false};
  const Goal* goal_ = nullptr;
  bool resetRequested_ = false;
  bool sleeping_ = false;
  std::uint64_t sleptCycles_ = 0;
  bool haltOnBkpt_ = false;
  std::function<BkptOutcome(std::uint32_t)> bkptHandler_;
  bool passOverAtStart_ = true;
  Ticks stallUntil_ = 0;  // a flash operation holds the core's fetches until then
  // Code the board changed while the core was inside an instruction: forgotten once it stops.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changedCode_;
  // A breakpoint or target at the PC a run starts from is passed over once.
  std::optional<std::uint32_t> passOver_;

  // debugging
  std::vector<std::uint32_t> breakpoints_;
  std::vector<ArmCore::Watch> watchpoints_;

  // observations
  std::uint32_t initialSp_ = 0;
  std::uint32_t paintStart_ = 0;
  std::deque<RangeProfile> profiles_;
  std::vector<ExceptionEvent> log_;
  std::size_t logLimit_ = kLogLimit;
  std::uint64_t entries_ = 0;
  std::vector<std::uint64_t> entriesBy_;
  std::vector<ExceptionCost> costs_;
  std::uint64_t entryCycles_ = kEntryCycles;  // the last entry's, late arrival included
  struct Activation {
    unsigned exception;
    std::uint64_t resumedAt;  // instruction count when it last became the executing one
    std::uint64_t counted;
    std::uint64_t cyclesResumedAt;
    std::uint64_t cyclesCounted;
  };
  std::vector<Activation> activations_;
};

}  // namespace varnock::sim
