#include "core/machine.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "core/thumb.h"

namespace varnock::sim {
namespace {

// Engine exception numbers reported through UC_HOOK_INTR (Unicorn's Arm target).
constexpr std::uint32_t kEngineUndefined = 1;
constexpr std::uint32_t kEngineSupervisorCall = 2;
constexpr std::uint32_t kEnginePrefetchAbort = 3;
constexpr std::uint32_t kEngineBreakpoint = 7;
constexpr std::uint32_t kEngineExceptionExit = 8;
constexpr std::uint32_t kEngineNoCoprocessor = 17;
constexpr std::uint32_t kEngineInvalidState = 18;
constexpr std::uint32_t kEngineUnaligned = 22;

constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kItBits = 0x0600'FC00;  // xPSR IT/ICI
constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kExcReturnRange = 0xFFFF'FFF0;

// Execute-never regions of the default memory map: peripherals, devices and the system region.
bool executeNever(std::uint32_t address) {
  return (address >= 0x4000'0000 && address < 0x6000'0000) || address >= 0xA000'0000;
}

unsigned ipsrOf(std::uint32_t xpsr) { return xpsr & kIpsrMask; }

// `from` + `duration`, no later than the end of time.
Ticks later(Ticks from, Ticks duration) { return duration > kNever - from ? kNever - 1 : from + duration; }

}  // namespace

Machine::Machine(Scheduler& scheduler, Clocks& clocks, Violations& violations, const ElfImage& image)
    : scheduler_(scheduler),
      clocks_(clocks),
      violations_(violations),
      image_(image),
      cpu_(std::make_unique<Cpu>()),
      bus_(std::make_unique<Bus>(*cpu_, violations)),
      nvic_(exceptions_),
      scb_(exceptions_, violations),
      sysTick_(std::make_unique<SysTick>(scheduler, clocks, exceptions_)),
      scs_(std::make_unique<SystemControlSpace>(nvic_, scb_, *sysTick_, violations)),
      flashBlocks_(Bus::kFlashSize / 2),
      entriesBy_(ExceptionModel::kCount),
      costs_(ExceptionModel::kCount) {
  hclk_ = clocks_.tree().hclk;
  clocks_.subscribe([this](const ClockTree&, const ClockTree& after) { hclk_ = after.hclk; });
  violations_.setContext([this] { return scheduler_.now(); }, [this] { return cpu_->pc(); });

  exceptions_.onChange = [this] {
    exceptionCheck_ = true;
    attention_ = true;
  };
  exceptions_.listener.entered = [this](unsigned n, bool tailChained) { noteEntry(n, tailChained); };
  exceptions_.listener.returned = [this](unsigned n) { noteReturn(n); };
  exceptions_.listener.lockedUp = [this](std::uint32_t pc) {
    violations_.record("the core locked up: a fault at " + hex(pc) + " that it could not take");
  };

  bus_->setHooks({
      // A register access happens at its block's time: the models see every event due by then.
      [this] { scheduler_.advanceTo(std::max(blockStart_, scheduler_.now())); },
      // The access may have armed an event before the planned stop (interrupt lines tell the
      // exception model themselves).
      [this] {
        if (scheduler_.earliestBound() < stopAt_) {
          eventsMoved_ = true;
          attention_ = true;
        }
      },
      [this](const Bus::Error& error) {
        busErrorPending_ = true;
        busError_ = error;
        attention_ = true;
      },
      [this](std::uint32_t begin, std::uint32_t end) { forgetCode(begin, end); },
      [this] { attention_ = true; },
  });
  scb_.setHooks({
      [this] {
        resetRequested_ = true;
        attention_ = true;
      },
      [this] {
        resetRequested_ = true;
        attention_ = true;
      },
  });

  bus_->setAccessListener(&idleLoops_);

  cpu_->addHook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::onBlock), this);
  cpu_->addHook(UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::onInterrupt), this);
  cpu_->addHook(UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void*>(&Machine::onUnmapped), this);
}

Machine::~Machine() = default;

void Machine::addPeripheral(const MappedBlock& block, std::function<std::uint32_t(std::uint32_t)> peek) {
  bus_->addBlock(block, std::move(peek));
}

void Machine::powerOn() {
  bus_->addBlock({"SCS", Bus::kScsBase, Bus::kScsSize, scs_.get(), nullptr},
                 [this](std::uint32_t offset) { return scs_->peek(offset); });
  bus_->map();
  for (const auto& segment : image_.segments()) {
    std::uint8_t* memory = bus_->memoryAt(segment.loadAddress, static_cast<std::uint32_t>(segment.bytes.size()));
    if (!memory) throw BoardError(image_.path() + ": a segment does not fit the memory map");
    std::memcpy(memory, segment.bytes.data(), segment.bytes.size());
  }
  paintStart_ = (image_.ramImageEnd() + 3) & ~3u;
  paintStack();
  resetCore();
}

void Machine::reset() {
  resetRequested_ = true;
  deliverEvents();
}

void Machine::paintStack() {
  // Paint the RAM the image leaves free up to the initial stack pointer; the stack's low-water
  // mark is the lowest word that no longer holds the paint.
  initialSp_ = bus_->peek(Bus::kFlashAlias, 4).value_or(Bus::kSramBase + Bus::kSramSize) & ~3u;
  // Only SRAM is painted, whatever the vector table says (erased flash gives 0xFFFFFFFC).
  for (std::uint32_t a = paintStart_; a < std::min(initialSp_, Bus::kSramBase + Bus::kSramSize); a += 4)
    if (std::uint8_t* word = bus_->memoryAt(a, 4)) std::memcpy(word, &kStackPaint, 4);
}

void Machine::resetCore() {
  exceptions_.reset();
  scb_.reset();
  sysTick_->reset();
  sleeping_ = false;
  activations_.clear();
  // The engine takes the stack pointers and CONTROL only when privileged: switch to Handler mode
  // for the writes, then to Thread mode on the main stack.
  cpu_->writeXpsr(kThumbBit | exception::kReset);
  cpu_->write(Reg::CONTROL, 0);
  cpu_->writeXpsr(kThumbBit);
  cpu_->write(Reg::CONTROL, 0);
  // Boot from main flash: SP and the reset vector are read through the alias at 0.
  cpu_->write(Reg::MSP, bus_->peek(Bus::kFlashAlias, 4).value_or(0) & ~3u);
  cpu_->write(Reg::PSP, 0);
  for (unsigned r = 0; r <= static_cast<unsigned>(Reg::R12); ++r) cpu_->write(static_cast<Reg>(r), 0);
  cpu_->write(Reg::LR, 0xFFFF'FFFF);
  cpu_->write(Reg::PRIMASK, 0);
  cpu_->write(Reg::BASEPRI, 0);
  cpu_->write(Reg::FAULTMASK, 0);
  cpu_->write(Reg::PC, bus_->peek(Bus::kFlashAlias + 4, 4).value_or(0) & ~1u);
}

IrqLine Machine::irqLine(unsigned irq) {
  return [this, irq](bool asserted) { exceptions_.setIrqLine(irq, asserted); };
}

// ---- runs

RunResult Machine::runFor(Ticks duration) {
  Goal goal;
  goal.deadline = later(coreTime_, duration);
  return run(goal);
}

RunResult Machine::runUntil(const std::function<bool()>& done, Ticks limit, bool everyBlock, StopReason reason) {
  Goal goal;
  goal.deadline = later(coreTime_, limit);
  goal.done = &done;
  goal.doneReason = reason;
  goal.everyBlock = everyBlock;
  return run(goal);
}

RunResult Machine::runToAddress(std::uint32_t address, Ticks limit) {
  Goal goal;
  goal.deadline = later(coreTime_, limit);
  goal.target = address & ~1u;
  return run(goal);
}

RunResult Machine::resume(Ticks limit) { return runFor(limit); }

CallResult Machine::call(std::uint32_t address, std::span<const std::uint32_t> args, Ticks limit) {
  if (args.size() > 4) throw BoardError("call: at most four arguments go in registers");
  if (lockedUp()) return {StopReason::LockedUp, 0};
  std::uint32_t saved[kRegCount];
  for (unsigned r = 0; r < kRegCount; ++r) saved[r] = reg(static_cast<Reg>(r));
  const bool wasSleeping = sleeping_;
  sleeping_ = false;

  // As a BL from thread code would leave it: arguments in r0-r3, the return address in LR, the
  // stack 8-byte aligned (AAPCS) and no IT block in progress.
  for (std::size_t i = 0; i < args.size(); ++i) cpu_->write(static_cast<Reg>(i), args[i]);
  cpu_->write(Reg::SP, saved[static_cast<unsigned>(Reg::SP)] & ~7u);
  cpu_->write(Reg::LR, kCallReturnAddress | 1u);
  cpu_->writeXpsr(saved[static_cast<unsigned>(Reg::XPSR)] & ~kItBits);
  cpu_->write(Reg::PC, address & ~1u);

  Goal goal;
  goal.deadline = later(coreTime_, limit);
  goal.callReturn = true;
  goal.stopOnLockup = true;
  const RunResult result = run(goal);
  if (result.reason != StopReason::FunctionReturned) return {result.reason, 0};

  const std::uint32_t r0 = cpu_->read(Reg::R0);
  cpu_->writeXpsr(saved[static_cast<unsigned>(Reg::XPSR)]);
  for (Reg r : {Reg::MSP, Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK})
    cpu_->write(r, saved[static_cast<unsigned>(r)]);
  for (unsigned r = 0; r <= static_cast<unsigned>(Reg::PC); ++r) cpu_->write(static_cast<Reg>(r), saved[r]);
  sleeping_ = wasSleeping;
  return {StopReason::FunctionReturned, r0};
}

RunResult Machine::finish(StopReason reason, std::uint32_t address) {
  goal_ = nullptr;
  if (coreTime_ >= scheduler_.now()) scheduler_.advanceTo(coreTime_);
  return {reason, coreTime_, address};
}

RunResult Machine::run(const Goal& goal) {
  goal_ = &goal;
  deadline_ = goal.deadline;
  installExits();
  // A breakpoint (or the target) at the PC the run starts from is passed over: the instruction
  // there runs first, so that repeated runs make progress.
  passOver_.reset();
  if (!lockedUp() && isExit(cpu_->pc()) && passOverAtStart_) passOver_ = cpu_->pc();

  for (;;) {
    deliverEvents();
    if (haltRequested_.exchange(false, std::memory_order_relaxed)) return finish(StopReason::HaltRequested, cpu_->pc());
    if (goal.done && (*goal.done)()) return finish(goal.doneReason, cpu_->pc());
    if (coreTime_ >= goal.deadline) return finish(StopReason::TimeLimit, cpu_->pc());
    if (lockedUp()) {
      if (goal.stopOnLockup) return finish(StopReason::LockedUp, cpu_->pc());
      // A locked-up core executes nothing; the rest of the board goes on.
      idleUntil(std::min(scheduler_.nextEventTime(), goal.deadline));
      continue;
    }
    if (takeDueException()) continue;
    if (sleeping_) {
      idleUntil(std::min(scheduler_.nextEventTime(), goal.deadline));
      continue;
    }
    if (auto result = executeStretch(goal)) {
      RunResult stop = *result;
      stop.time = finish(stop.reason, stop.address).time;
      return stop;
    }
  }
}

std::optional<RunResult> Machine::executeStretch(const Goal& goal) {
  const std::uint32_t pc = cpu_->pc();
  passingOver_ = passOver_ && *passOver_ == pc;
  passedOver_ = false;
  if (passingOver_) installExits(pc);

  stopAt_ = std::min(scheduler_.nextEventTime(), goal.deadline);
  eventsMoved_ = false;
  exceptionCheck_ = false;
  stopped_ = false;
  interrupt_.reset();
  unmappedAccess_.reset();
  watchHit_.reset();
  watchStopAt_.reset();
  attention_ = passingOver_ || goal.everyBlock || watchMasks_;
  blockStart_ = coreTime_;
  idleLoops_.restart();  // events fired and exceptions moved since the last stretch

  const uc_err err = cpu_->start(pc);
  if (watchStopAt_) unchargeBlockFrom(*watchStopAt_, cpu_->pc());

  if (passingOver_) {
    passingOver_ = false;
    installExits();
    if (passedOver_) passOver_.reset();
  }
  std::optional<RunResult> result;
  handleEngineStop(err, goal, result, false);
  return result;
}

RunResult Machine::step() {
  Goal goal;
  goal.deadline = coreTime_;
  goal_ = &goal;
  deliverEvents();
  if (lockedUp()) return finish(StopReason::LockedUp, cpu_->pc());
  if (takeDueException()) return finish(StopReason::Stepped, cpu_->pc());
  if (sleeping_) {
    // Asleep: the step lasts until the next event, and takes what it makes due.
    idleUntil(std::min(scheduler_.nextEventTime(), coreTime_ + seconds(1)));
    deliverEvents();
    takeDueException();
    return finish(StopReason::Stepped, cpu_->pc());
  }

  const std::uint32_t pc = cpu_->pc();
  installExits(pc);  // a breakpoint at the PC does not stop its own step
  // One instruction: a code hook stops the engine before the second. (A run with an instruction
  // count would do, but switching the engine to counting flushes every translation, which takes
  // seconds with the board's large trap mappings.) The hook reaches code translated from now on.
  const uc_hook stepHook = cpu_->addHook(UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::onStepInstruction), this);
  cpu_->forgetAllTranslations();
  stepping_ = true;
  stepInstructions_ = 0;
  blockStart_ = coreTime_;
  interrupt_.reset();
  unmappedAccess_.reset();
  watchHit_.reset();
  watchStopAt_.reset();
  stopped_ = false;
  const uc_err err = cpu_->start(pc);
  stepping_ = false;
  cpu_->removeHook(stepHook);
  cpu_->forgetAllTranslations();
  installExits();
  const auto first = halfwordAt(pc);
  const std::uint32_t length = first ? thumb::instructionBytes(*first) : 2;
  coreTime_ += hclkPeriod();
  instructions_ += 1;
  if (!profiles_.empty()) chargeProfiles(pc, length, 1);

  std::optional<RunResult> result;
  handleEngineStop(err, goal, result, true);
  if (result) {
    RunResult stop = *result;
    stop.time = finish(stop.reason, stop.address).time;
    return stop;
  }
  return finish(StopReason::Stepped, cpu_->pc());
}

// ---- time and events

void Machine::passTimeHalted(Ticks duration) {
  deliverEvents();
  coreTime_ = later(coreTime_, duration);
  deliverEvents();
}

void Machine::stallFetches(Ticks until) {
  if (goal_ && bus_->isFlash(cpu_->pc())) coreTime_ = std::max(coreTime_, until);
}

Ticks Machine::hclkPeriod() const { return hclk_ ? hclk_ : kOscillatorPeriod; }

void Machine::deliverEvents() {
  if (bus_->flashWritesToUndo()) {
    for (const auto& [begin, end] : bus_->undoFlashWrites()) forgetCode(begin, end);
  }
  if (resetRequested_) {
    // A system reset: the peripherals and the core to their reset values. Memory keeps its
    // contents, as on the chip; the paint is laid again for the low-water mark of the new start.
    resetRequested_ = false;
    if (resetPeripherals_) resetPeripherals_();
    paintStack();
    resetCore();
  }
  scheduler_.advanceTo(std::max(coreTime_, scheduler_.now()));
}

void Machine::idleUntil(Ticks when) {
  if (when == kNever) when = deadline_;
  coreTime_ = std::max(coreTime_, when);
}

// ---- exceptions

bool Machine::takeDueException() {
  const auto masks = ExceptionModel::masksOf(*cpu_);
  if (const auto next = exceptions_.preempting(exceptions_.executionPriority(masks))) {
    watchMasks_ = false;
    enterException(*next, std::nullopt);
    return true;
  }
  // An exception held back only by PRIMASK, BASEPRI or FAULTMASK is taken as soon as they allow:
  // the block hook then checks them before every block.
  const auto waiting = exceptions_.highestPending();
  watchMasks_ = waiting && exceptions_.groupPriority(exceptions_.priority(*waiting)) < exceptions_.activePriority();
  // WFI wakes for an exception that would be taken but for PRIMASK, and goes on after the WFI.
  if (sleeping_ && waiting) {
    auto unmasked = masks;
    unmasked.primask = false;
    if (exceptions_.preempting(exceptions_.executionPriority(unmasked))) sleeping_ = false;
  }
  return false;
}

void Machine::enterException(unsigned number, std::optional<std::uint32_t> tailChainReturn) {
  sleeping_ = false;
  passOver_.reset();
  exceptions_.enter(number, *cpu_, *bus_, tailChainReturn);
}

void Machine::noteEntry(unsigned n, bool tailChained) {
  if (log_.size() < kLogLimit) log_.push_back({coreTime_, n, ExceptionEvent::Kind::Entry, tailChained});
  ++entries_;
  ++entriesBy_[n];
  if (!activations_.empty()) activations_.back().counted += instructions_ - activations_.back().resumedAt;
  activations_.push_back({n, instructions_, 0});
}

void Machine::noteReturn(unsigned n) {
  if (log_.size() < kLogLimit) log_.push_back({coreTime_, n, ExceptionEvent::Kind::Return, false});
  if (activations_.empty() || activations_.back().exception != n) return;
  const Activation done = activations_.back();
  activations_.pop_back();
  const std::uint64_t count = done.counted + (instructions_ - done.resumedAt);
  ExceptionCost& cost = costs_[n];
  cost.fewest = cost.activations == 0 ? count : std::min(cost.fewest, count);
  cost.most = std::max(cost.most, count);
  cost.instructions += count;
  ++cost.activations;
  if (!activations_.empty()) activations_.back().resumedAt = instructions_;
}

void Machine::returnFromException(std::uint32_t excReturn) {
  const auto result = exceptions_.exceptionReturn(excReturn, *cpu_, *bus_);
  // SLEEPONEXIT: the last handler's return to Thread mode puts the core to sleep.
  if (result.returned && !result.tailChainedTo && ipsrOf(cpu_->read(Reg::XPSR)) == 0 && scb_.sleepOnExit())
    sleeping_ = true;
}

void Machine::raiseFault(FaultCause cause, std::optional<std::uint32_t> address) {
  const auto taker = exceptions_.routeFault(cause, exceptions_.executionPriority(ExceptionModel::masksOf(*cpu_)), address);
  if (!taker) return exceptions_.lockUp(*cpu_);
  enterException(*taker, std::nullopt);
}

void Machine::raiseHardFault(std::uint32_t hfsrBit) {
  const auto taker = exceptions_.routeHardFault(hfsrBit, exceptions_.executionPriority(ExceptionModel::masksOf(*cpu_)));
  if (!taker) return exceptions_.lockUp(*cpu_);
  enterException(*taker, std::nullopt);
}

bool Machine::exceptionDueNow() {
  if (exceptions_.preempting(exceptions_.executionPriority(ExceptionModel::masksOf(*cpu_)))) return true;
  const auto waiting = exceptions_.highestPending();
  watchMasks_ = waiting && exceptions_.groupPriority(exceptions_.priority(*waiting)) < exceptions_.activePriority();
  return false;
}

void Machine::handleEngineStop(uc_err err, const Goal& goal, std::optional<RunResult>& result, bool singleStep) {
  const std::uint32_t pc = cpu_->pc();

  // A register access that the chip answers with a bus error: the access completed, and the
  // fault is taken here, after its block (an imprecise BusFault for writes).
  if (busErrorPending_) {
    busErrorPending_ = false;
    const Bus::Error error = *busError_;
    if (error.write) raiseFault(FaultCause::ImpreciseDataBusError);
    else raiseFault(FaultCause::PreciseDataBusError, error.address);
    return;
  }
  if (interrupt_ && *interrupt_ == kEngineBreakpoint && haltOnBkpt_) {
    interrupt_.reset();
    result = RunResult{StopReason::Breakpoint, coreTime_, pc};
  } else if (interrupt_) {
    handleInterrupt(*interrupt_);
    interrupt_.reset();
  } else {
    switch (err) {
      case UC_ERR_OK:
        if (stopped_) break;  // stopped before a block: the run goes on
        if (watchStopAt_) break;  // stopped after a watched access: reported below
        if (singleStep) {
          // The step ran its instruction; a WFI puts the core to sleep.
          if (halfwordAt(pc - 2) == thumb::kWfi && stepInstructions_ == 1) sleeping_ = true;
          break;
        }
        if (goal.target && pc == *goal.target) {
          result = RunResult{StopReason::AddressReached, coreTime_, pc};
        } else if (std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end()) {
          result = RunResult{StopReason::Breakpoint, coreTime_, pc};
        } else {
          // WFI: the engine returns with the PC after it. The core sleeps until an exception.
          sleeping_ = true;
        }
        break;
      case UC_ERR_INSN_INVALID: {
        // The engine reports WFE and YIELD this way, with the PC after the hint.
        const auto before = halfwordAt(pc - 2);
        const bool hintRan = before && (*before == thumb::kWfe || *before == thumb::kYield) &&
                             (singleStep || (pc - 2 >= lastBlock_.first && pc - 2 < lastBlock_.first + lastBlock_.second));
        if (hintRan) {
          if (*before == thumb::kWfe) sleeping_ = true;  // sleeps like WFI until an exception
          break;
        }
        // Executing with EPSR.T clear (a branch to an even address) is an invalid state; anything
        // else the engine cannot decode is an undefined instruction.
        std::uint32_t rawXpsr = 0;
        uc_reg_read(cpu_->engine(), UC_ARM_REG_XPSR, &rawXpsr);
        raiseFault((rawXpsr & kThumbBit) ? FaultCause::UndefinedInstruction : FaultCause::InvalidState);
        break;
      }
      case UC_ERR_FETCH_UNMAPPED:
      case UC_ERR_FETCH_PROT:
        if (goal.callReturn && (pc & ~1u) == kCallReturnAddress) {
          result = RunResult{StopReason::FunctionReturned, coreTime_, pc};
          break;
        }
        violations_.record("instruction fetch from " + hex(pc) + ": nothing executable is there");
        raiseFault(executeNever(pc) ? FaultCause::InstructionAccessViolation : FaultCause::InstructionBusError, pc);
        break;
      case UC_ERR_READ_UNMAPPED:
      case UC_ERR_WRITE_UNMAPPED:
        // Above the private peripheral bus nothing is mapped, not even a trap; the engine's state
        // is not exact here (the PC is the block's start).
        raiseFault(FaultCause::PreciseDataBusError, unmappedAccess_);
        break;
      default:
        violations_.record(std::string("the core stopped: ") + uc_strerror(err) + " at " + hex(pc));
        exceptions_.lockUp(*cpu_);
        break;
    }
  }
  if (!result && watchHit_) result = RunResult{StopReason::Watchpoint, coreTime_, watchHit_->address, watchHit_->access};
}

void Machine::handleInterrupt(std::uint32_t intno) {
  const std::uint32_t pc = cpu_->pc();
  const bool handlerMode = ipsrOf(cpu_->read(Reg::XPSR)) != 0;
  switch (intno) {
    case kEngineExceptionExit:
    case kEnginePrefetchAbort:
      // In Handler mode a branch into 0xFFFFFFF0-0xFFFFFFFF is an exception return: the engine
      // stops at the fetch, with the EXC_RETURN value (less its bit 0) as the PC.
      if (handlerMode && pc >= kExcReturnRange) return returnFromException(pc | 1u);
      violations_.record("instruction fetch from " + hex(pc) + ": nothing executable is there");
      return raiseFault(FaultCause::InstructionAccessViolation, pc);
    case kEngineSupervisorCall: {
      // SVC is taken at once (the PC is after it), or escalates when it may not pre-empt.
      const auto taker = exceptions_.routeSynchronous(
          exception::kSvCall, exceptions_.executionPriority(ExceptionModel::masksOf(*cpu_)));
      if (!taker) return exceptions_.lockUp(*cpu_);
      return enterException(*taker, std::nullopt);
    }
    case kEngineBreakpoint:
      // With no debugger halting the core, BKPT is a HardFault (HFSR.DEBUGEVT).
      violations_.record("BKPT at " + hex(pc) + " with no debugger to halt the core");
      return raiseHardFault(ExceptionModel::kHfsrDebugEvent);
    case kEngineNoCoprocessor: return raiseFault(FaultCause::NoCoprocessor);
    case kEngineUndefined: return raiseFault(FaultCause::UndefinedInstruction);
    case kEngineInvalidState: return raiseFault(FaultCause::InvalidState);
    case kEngineUnaligned: return raiseFault(FaultCause::Unaligned);
    default:
      violations_.record("the core raised engine exception " + std::to_string(intno) + " at " + hex(pc) +
                         ", which the board does not model");
      return raiseFault(FaultCause::UndefinedInstruction);
  }
}

// ---- hooks

void Machine::onBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  auto& m = *static_cast<Machine*>(self);
  if (m.stepping_) return;
  const auto at = static_cast<std::uint32_t>(address);
  if ((m.attention_ || m.coreTime_ >= m.stopAt_ || m.haltRequested_.load(std::memory_order_relaxed)) &&
      m.stopBeforeBlock(at))
    return;
  const BlockInfo& info = m.blockInfo(at, size);
  const Ticks period = m.hclk_ ? m.hclk_ : kOscillatorPeriod;
  if (m.goal_ && m.goal_->everyBlock) {
    m.idleLoops_.restart();  // the goal is checked before every block: nothing is skipped
  } else if (const auto skip = m.idleLoops_.beforeBlock({at, size, info.instructions}, info.onlyReads, m.coreTime_,
                                                        period, std::min(m.stopAt_, m.scheduler_.earliestBound()));
             skip.iterations) {
    // A loop that only an event can end: the iterations before it, charged as if they had run.
    m.coreTime_ += skip.iterations * skip.instructionsPerIteration * period;
    m.instructions_ += skip.iterations * skip.instructionsPerIteration;
    if (!m.profiles_.empty())
      for (const auto& block : skip.blocks) m.chargeProfiles(block.address, block.size, skip.iterations);
  }
  m.lastBlock_ = {at, size};
  m.blockStart_ = m.coreTime_;
  m.blockPeriod_ = period;
  m.coreTime_ += info.instructions * period;
  m.instructions_ += info.instructions;
  if (!m.profiles_.empty()) m.chargeProfiles(at, size, 1);
}

bool Machine::stopBeforeBlock(std::uint32_t address) {
  attention_ = false;
  auto stopHere = [this] {
    stopped_ = true;
    cpu_->stop();
    return true;
  };
  if (eventsMoved_) {
    eventsMoved_ = false;
    stopAt_ = std::min(scheduler_.nextEventTime(), deadline_);
  }
  if (coreTime_ >= stopAt_ || haltRequested_.load(std::memory_order_relaxed) || busErrorPending_ || resetRequested_ ||
      watchHit_ || interrupt_ || bus_->flashWritesToUndo())
    return stopHere();
  if (exceptionCheck_) {
    exceptionCheck_ = false;
    if (exceptionDueNow()) return stopHere();
  }
  if (watchMasks_) {
    attention_ = true;
    if (exceptionDueNow()) return stopHere();
  }
  if (goal_ && goal_->everyBlock) {
    attention_ = true;
    scheduler_.advanceTo(std::max(coreTime_, scheduler_.now()));
    if ((*goal_->done)()) return stopHere();
  }
  if (passingOver_) {
    // The first block of the stretch starts at the exit passed over; once it has run, stop to
    // put the exit back.
    if (passedOver_) return stopHere();
    passedOver_ = address == *passOver_;
    attention_ = true;
  }
  return false;
}

void Machine::onStepInstruction(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
  auto& m = *static_cast<Machine*>(self);
  if (++m.stepInstructions_ > 1) m.cpu_->stop();
}

void Machine::onInterrupt(uc_engine*, std::uint32_t intno, void* self) {
  auto& m = *static_cast<Machine*>(self);
  m.interrupt_ = intno;
  m.cpu_->stop();
}

bool Machine::onUnmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* self) {
  auto& m = *static_cast<Machine*>(self);
  const auto at = static_cast<std::uint32_t>(address);
  if (type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) {
    m.unmappedAccess_ = at;
    m.violations_.record(std::string(type == UC_MEM_WRITE_UNMAPPED ? "write of " : "read of ") +
                         std::to_string(size) + " bytes at " + hex(at) + ": nothing is mapped there");
  }
  return false;  // fetches are judged when the engine stops
}

void Machine::onWatch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* self) {
  auto& m = *static_cast<Machine*>(self);
  if (m.watchHit_) return;
  // The engine matches a hook's range against the access's first byte only; the hooks reach a few
  // bytes below their watchpoints, and the overlap is judged here.
  const WatchKind access = type == UC_MEM_WRITE ? WatchKind::Write : WatchKind::Read;
  const std::uint64_t begin = address, end = address + static_cast<std::uint64_t>(size);
  for (const Watchpoint& w : m.watchpoints_) {
    if (w.kind != WatchKind::Access && w.kind != access) continue;
    if (end <= w.address || begin >= std::uint64_t{w.address} + w.length) continue;
    m.watchHit_ = WatchHit{std::max(static_cast<std::uint32_t>(begin), w.address), access};
    // An access by the last instruction of a block: the block hook stops before the next one.
    m.attention_ = true;
    return;
  }
}

void Machine::onWatchedInstruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  // Before each instruction: the one before it made a watched access. A stop from a code hook ends
  // the run before this instruction (from a memory hook it would end it at the block's start, and
  // the block would run again on resume). In an IT block the engine ignores the stop until the
  // block's end.
  auto& m = *static_cast<Machine*>(self);
  if (!m.watchHit_ || m.stepping_ || m.stopped_ || m.watchStopAt_) return;
  m.watchStopAt_ = static_cast<std::uint32_t>(address);
  m.cpu_->stop();
}

// ---- blocks

std::optional<std::uint16_t> Machine::halfwordAt(std::uint32_t address) const {
  const std::uint8_t* p = bus_->memoryAt(address, 2);
  if (!p) return std::nullopt;
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

Machine::BlockInfo Machine::decodeBlock(std::uint32_t address, std::uint32_t size) const {
  BlockInfo info;
  info.size = size;
  std::uint32_t a = address;
  while (a < address + size) {
    const auto first = halfwordAt(a);
    if (!first) break;
    a += thumb::instructionBytes(*first);
    ++info.instructions;
  }
  if (info.instructions == 0) info.instructions = 1;
  info.onlyReads = blockOnlyReads(*bus_, address, size);
  return info;
}

void Machine::forgetCode(std::uint32_t begin, std::uint32_t end) {
  if (!bus_->isFlash(begin)) return cpu_->forgetTranslations(begin, end);
  // Flash: the same bytes at both of its addresses.
  const std::uint32_t offset = begin & (Bus::kFlashSize - 1);
  const std::uint32_t length = std::min(end - begin, Bus::kFlashSize - offset);
  for (std::uint32_t base : {Bus::kFlashBase, Bus::kFlashAlias}) cpu_->forgetTranslations(base + offset, base + offset + length);
  // The decodes of the blocks that reach into the change. The engine ends a block where it would
  // cross into the next of its pages, so a block starts less than a page (plus an instruction)
  // before any byte it holds.
  constexpr std::uint32_t kReach = Bus::kPage + 4;
  for (std::uint32_t at = offset > kReach ? offset - kReach : 0; at < offset + length; at += 2) {
    BlockInfo& slot = flashBlocks_[at >> 1];
    if (slot.size != 0 && at + slot.size > offset) slot = {};
  }
}

const Machine::BlockInfo& Machine::blockInfo(std::uint32_t address, std::uint32_t size) {
  if (bus_->isFlash(address)) {
    BlockInfo& slot = flashBlocks_[(address & (Bus::kFlashSize - 1)) >> 1];
    if (slot.size != size) slot = decodeBlock(address, size);
    return slot;
  }
  scratchBlock_ = decodeBlock(address, size);
  return scratchBlock_;
}

std::uint64_t Machine::instructionsIn(std::uint32_t address, std::uint32_t size, std::uint32_t low,
                                      std::uint32_t high) const {
  if (address >= high || address + size <= low) return 0;
  std::uint64_t count = 0;
  for (std::uint32_t a = address; a < address + size;) {
    const auto first = halfwordAt(a);
    if (!first) break;
    if (a >= low && a < high) ++count;
    a += thumb::instructionBytes(*first);
  }
  return count;
}

void Machine::chargeProfiles(std::uint32_t address, std::uint32_t size, std::uint64_t repeat) {
  for (auto& p : profiles_) p.instructions_ += repeat * instructionsIn(address, size, p.low_, p.high_);
}

void Machine::unchargeBlockFrom(std::uint32_t requested, std::uint32_t pc) {
  const auto [start, size] = lastBlock_;
  // Stopped at the next block (the request came at the end of an IT block that ended this one):
  // nothing was charged ahead.
  if (pc < requested || pc <= start || pc >= start + size) return;
  // Decoded from `pc`, an instruction boundary.
  const std::uint32_t rest = start + size - pc;
  const std::uint64_t unexecuted = instructionsIn(pc, rest, pc, start + size);
  coreTime_ -= unexecuted * blockPeriod_;
  instructions_ -= unexecuted;
  for (auto& p : profiles_) p.instructions_ -= instructionsIn(pc, rest, p.low_, p.high_);
  lastBlock_ = {start, pc - start};
}

// ---- exits

void Machine::installExits(std::optional<std::uint32_t> except) {
  std::vector<std::uint32_t> exits = breakpoints_;
  if (goal_ && goal_->target) exits.push_back(*goal_->target);
  if (except) std::erase(exits, *except);
  std::sort(exits.begin(), exits.end());
  exits.erase(std::unique(exits.begin(), exits.end()), exits.end());
  if (exits == exitsInstalled_) return;
  cpu_->setExits(exits);
  exitsInstalled_ = std::move(exits);
}

bool Machine::isExit(std::uint32_t address) const {
  if (goal_ && goal_->target && *goal_->target == address) return true;
  return std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
}

// ---- debugging

void Machine::addBreakpoint(std::uint32_t address) {
  address &= ~1u;
  if (std::find(breakpoints_.begin(), breakpoints_.end(), address) == breakpoints_.end()) breakpoints_.push_back(address);
}

void Machine::removeBreakpoint(std::uint32_t address) { std::erase(breakpoints_, address & ~1u); }

void Machine::addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return;
  int type = 0;
  if (kind != WatchKind::Write) type |= UC_HOOK_MEM_READ;
  if (kind != WatchKind::Read) type |= UC_HOOK_MEM_WRITE;
  // From 3 bytes below: a word access that starts there reaches the first watched byte.
  const std::uint32_t reach = std::min(address, 3u);
  const uc_hook hook = cpu_->addHook(type, reinterpret_cast<void*>(&Machine::onWatch), this, address - reach,
                                     std::uint64_t{address} + length - 1);
  watchpoints_.push_back({address, length, kind, hook});
  if (!watchStopHook_)
    watchStopHook_ = cpu_->addHook(UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::onWatchedInstruction), this);
  // Translated code checks for memory and code hooks when it is translated.
  cpu_->forgetAllTranslations();
}

void Machine::removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == watchpoints_.end()) return;
  cpu_->removeHook(it->hook);
  watchpoints_.erase(it);
  if (watchpoints_.empty() && watchStopHook_) {
    cpu_->removeHook(watchStopHook_);
    watchStopHook_ = 0;
  }
  cpu_->forgetAllTranslations();
}

std::uint32_t Machine::reg(Reg r) const { return cpu_->read(r); }

void Machine::setReg(Reg r, std::uint32_t value) {
  if (r == Reg::PC) value &= ~1u;
  cpu_->write(r, value);
}

// ---- observations

std::uint32_t Machine::stackLowWater() const {
  for (std::uint32_t a = paintStart_; a < std::min(initialSp_, Bus::kSramBase + Bus::kSramSize); a += 4) {
    const auto word = bus_->peek(a, 4);
    if (word && *word != kStackPaint) return a;
  }
  return initialSp_;
}

RangeProfile& Machine::profileRange(std::uint32_t low, std::uint32_t high) { return profiles_.emplace_back(low, high); }

const ExceptionCost& Machine::exceptionCost(unsigned n) const {
  static const ExceptionCost none;
  return n < costs_.size() ? costs_[n] : none;
}

std::uint64_t Machine::exceptionsTaken(unsigned n) const { return n < entriesBy_.size() ? entriesBy_[n] : 0; }

CoreLocation Machine::where() const {
  CoreLocation location;
  location.activeException = ipsrOf(cpu_->read(Reg::XPSR));
  location.pc = lockedUp() ? exceptions_.lockupAddress() : cpu_->pc();
  if (lockedUp()) {
    location.state = CoreState::LockedUp;
  } else if (location.activeException >= exception::kNmi && location.activeException <= exception::kUsageFault) {
    location.state = CoreState::InFaultHandler;
  } else {
    const auto first = halfwordAt(location.pc);
    const auto second = halfwordAt(location.pc + 2);
    const bool selfBranch = first && (*first == thumb::kBranchToSelf ||
                                      (second && thumb::isWideBranchToSelf(*first, *second)));
    location.state = selfBranch ? CoreState::SpinningInPlace : CoreState::Running;
  }
  if (const auto f = image_.functionAt(location.pc)) location.function = f->name;
  return location;
}

}  // namespace varnock::sim
