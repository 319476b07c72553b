#include "core/machine.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <tuple>

#include "base/hex.h"
#include "core/cpu/thumb.h"

namespace varnock::sim {
namespace {

constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kItBits = 0x0600'FC00;  // xPSR IT/ICI
constexpr std::uint32_t kThumbBit = 1u << 24;

unsigned ipsrOf(std::uint32_t xpsr) { return xpsr & kIpsrMask; }

// `from` + `duration`, no later than the end of time.
Ticks later(Ticks from, Ticks duration) { return duration > kNever - from ? kNever - 1 : from + duration; }

}  // namespace

Machine::Machine(Scheduler& scheduler, Clocks& clocks, Violations& violations, const ElfImage& image)
    : scheduler_(scheduler),
      clocks_(clocks),
      violations_(violations),
      image_(image),
      bus_(std::make_unique<Bus>(violations)),
      core_(std::make_unique<ArmCore>(bus_->coreMemory(), static_cast<SystemBus&>(*this))),
      nvic_(exceptions_),
      scb_(exceptions_, violations),
      sysTick_(std::make_unique<SysTick>(scheduler, clocks, exceptions_)),
      scs_(std::make_unique<SystemControlSpace>(nvic_, scb_, *sysTick_, violations)),
      entriesBy_(ExceptionModel::kCount),
      costs_(ExceptionModel::kCount) {
  period_ = clocks_.tree().hclk ? clocks_.tree().hclk : kOscillatorPeriod;
  clocks_.subscribe([this](const ClockTree&, const ClockTree& after) { clockChanged(after.hclk); });
  violations_.setContext([this] { return presentTime(); }, [this] { return core_->pc(); });

  exceptions_.onChange = [this] { exceptionStateChanged(); };
  exceptions_.listener.entered = [this](unsigned n, bool tailChained) { noteEntry(n, tailChained); };
  exceptions_.listener.returned = [this](unsigned n) { noteReturn(n); };
  exceptions_.listener.lockedUp = [this](std::uint32_t pc) {
    violations_.record("the core locked up: a fault at " + hex(pc) + " that it could not take");
  };

  bus_->setHooks({[this](std::uint32_t begin, std::uint32_t end) { codeChanged(begin, end); }});
  const auto requestReset = [this] {
    resetRequested_ = true;
    if (running_) core_->requestStop();
  };
  scb_.setHooks({requestReset, requestReset});
  // The STM32F103 implements the top 4 bits of each priority field, BASEPRI's too.
  core_->setPriorityBits(4);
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
  core_->codeChanged(Bus::kFlashBase, Bus::kFlashBase + Bus::kFlashSize);
  core_->codeChanged(Bus::kSramBase, Bus::kSramBase + Bus::kSramSize);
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
  // mark is the lowest word that no longer holds the paint. An initial SP outside RAM (erased
  // flash reads 0xFFFFFFFF) paints nothing past the end of RAM.
  const std::uint32_t sp = bus_->peek(Bus::kFlashAlias, 4).value_or(Bus::kSramBase + Bus::kSramSize) & ~3u;
  initialSp_ = sp;
  const std::uint32_t end = std::clamp(sp, Bus::kSramBase, Bus::kSramBase + Bus::kSramSize);
  for (std::uint32_t a = paintStart_; a < end; a += 4)
    if (std::uint8_t* word = bus_->memoryAt(a, 4)) std::memcpy(word, &kStackPaint, 4);
}

void Machine::resetCore() {
  idleLoops_.forgetProof();
  exceptions_.reset();
  scb_.reset();
  sysTick_->reset();
  sleeping_ = false;
  activations_.clear();
  core_->writeXpsr(kThumbBit);
  core_->write(Reg::CONTROL, 0);
  // Boot from main flash: SP and the reset vector are read through the alias at 0.
  core_->write(Reg::MSP, bus_->peek(Bus::kFlashAlias, 4).value_or(0) & ~3u);
  core_->write(Reg::PSP, 0);
  for (unsigned r = 0; r <= static_cast<unsigned>(Reg::R12); ++r) core_->write(static_cast<Reg>(r), 0);
  core_->write(Reg::LR, 0xFFFF'FFFF);
  core_->write(Reg::PRIMASK, 0);
  core_->write(Reg::BASEPRI, 0);
  core_->write(Reg::FAULTMASK, 0);
  core_->clearExclusiveMonitor();
  core_->setEventRegister(false);
  // EPSR.T comes from bit 0 of the reset vector.
  const std::uint32_t resetVector = bus_->peek(Bus::kFlashAlias + 4, 4).value_or(0);
  if ((resetVector & 1u) == 0) core_->writeXpsr(0);
  core_->write(Reg::PC, resetVector & ~1u);
}

IrqLine Machine::irqLine(unsigned irq) {
  return [this, irq](bool asserted) { exceptions_.setIrqLine(irq, asserted); };
}

// ---- runs

RunResult Machine::runFor(Ticks duration) {
  Goal goal;
  goal.deadline = later(now(), duration);
  return run(goal);
}

RunResult Machine::runUntil(const std::function<bool()>& done, Ticks limit, bool everyBlock, StopReason reason) {
  Goal goal;
  goal.deadline = later(now(), limit);
  goal.done = &done;
  goal.doneReason = reason;
  goal.everyBlock = everyBlock;
  return run(goal);
}

RunResult Machine::runToAddress(std::uint32_t address, Ticks limit) {
  Goal goal;
  goal.deadline = later(now(), limit);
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
  for (std::size_t i = 0; i < args.size(); ++i) core_->write(static_cast<Reg>(i), args[i]);
  core_->write(Reg::SP, saved[static_cast<unsigned>(Reg::SP)] & ~7u);
  core_->write(Reg::LR, kCallReturnAddress | 1u);
  core_->writeXpsr((saved[static_cast<unsigned>(Reg::XPSR)] & ~kItBits) | kThumbBit);
  core_->write(Reg::PC, address & ~1u);

  Goal goal;
  goal.deadline = later(now(), limit);
  goal.callReturn = true;
  goal.stopOnLockup = true;
  const RunResult result = run(goal);
  if (result.reason != StopReason::FunctionReturned) return {result.reason, 0};

  const std::uint32_t r0 = core_->read(Reg::R0);
  core_->writeXpsr(saved[static_cast<unsigned>(Reg::XPSR)]);
  for (Reg r : {Reg::CONTROL, Reg::MSP, Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK})
    core_->write(r, saved[static_cast<unsigned>(r)]);
  for (unsigned r = 0; r <= static_cast<unsigned>(Reg::PC); ++r) core_->write(static_cast<Reg>(r), saved[r]);
  sleeping_ = wasSleeping;
  return {StopReason::FunctionReturned, r0};
}

RunResult Machine::finish(StopReason reason, std::uint32_t address) {
  goal_ = nullptr;
  const Ticks at = now();
  if (at >= scheduler_.now()) scheduler_.advanceTo(at);
  return {reason, at, address};
}

bool Machine::isExit(std::uint32_t address) const {
  if (goal_ && goal_->target && *goal_->target == address) return true;
  return std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
}

RunResult Machine::run(const Goal& goal) {
  goal_ = &goal;
  deadline_ = goal.deadline;
  // A breakpoint (or the target) at the PC the run starts from is passed over: the instruction
  // there runs first, so that repeated runs make progress.
  passOver_.reset();
  if (!lockedUp() && isExit(core_->pc()) && passOverAtStart_) passOver_ = core_->pc();
  configureCore(goal);
  coreSettingApplied_ = false;  // (what a debugger or a test wrote between runs)

  heldAtResetVector_ = false;  // a reset before this run was its caller's to see
  for (;;) {
    deliverEvents();
    if (std::exchange(heldAtResetVector_, false)) return finish(StopReason::HaltRequested, core_->pc());
    if (haltRequested_.exchange(false, std::memory_order_relaxed)) return finish(StopReason::HaltRequested, core_->pc());
    if (goal.done && (*goal.done)()) return finish(goal.doneReason, core_->pc());
    if (now() >= goal.deadline) {
      // A run whose time runs out with the PC on a breakpoint (or the target) it has not passed
      // over stops there: the next run would pass over it.
      const std::uint32_t pc = core_->pc();
      if (!lockedUp() && isExit(pc) && !(passOver_ && *passOver_ == pc))
        return finish(goal.target && *goal.target == pc ? StopReason::AddressReached : StopReason::Breakpoint, pc);
      return finish(StopReason::TimeLimit, pc);
    }
    if (lockedUp()) {
      if (goal.stopOnLockup) return finish(StopReason::LockedUp, core_->pc());
      // A locked-up core executes nothing; the rest of the board goes on.
      idleUntil(std::min(scheduler_.nextVisibleEventTime(), goal.deadline));
      continue;
    }
    if (takeDueException()) continue;
    if (sleeping_) {
      sleepUntil(std::min(scheduler_.nextVisibleEventTime(), goal.deadline));
      continue;
    }
    if (auto result = executeStretch(goal)) {
      RunResult stop = *result;
      stop.time = finish(stop.reason, stop.address).time;
      return stop;
    }
  }
}

void Machine::configureCore(const Goal& goal) {
  std::vector<std::uint32_t> exits = breakpoints_;
  if (goal.target) exits.push_back(*goal.target);
  // A loop proven before may hold a breakpoint now, or read a watched byte: proven again.
  if (!exits.empty() || !watchpoints_.empty()) idleLoops_.forgetProof();
  core_->setBreakpoints(std::move(exits));
  const bool everyInstruction = !profiles_.empty() || externalObserver_;
  // The idle-loop fast-forward looks only at loops; a goal checked per block needs every block.
  const BlockNotices blocks = goal.everyBlock          ? BlockNotices::Every
                              : idleLoops_.enabled() ? BlockNotices::FromLoopHeads
                                                     : BlockNotices::None;
  core_->setObserver(everyInstruction || blocks != BlockNotices::None ? this : nullptr, everyInstruction, blocks);
}

std::optional<RunResult> Machine::executeStretch(const Goal& goal) {
  const Ticks start = now();
  stopAt_ = std::min({scheduler_.nextVisibleEventTime(), goal.deadline, timeAtCycle(core_->cycles() + kLongestStretch)});
  // The first instruction boundary at or after stopAt_.
  const std::uint64_t cyclesToStop = stopAt_ > start ? (stopAt_ - start + period_ - 1) / period_ : 1;
  const std::uint64_t limit = core_->cycles() + cyclesToStop;
  if (!coreSettingApplied_) applyCoreSetting();
  for (;;) {
    idleLoops_.restart();  // events fired and exceptions moved since the last stretch
    bus_->setAccessListener(nullptr);
    core_->awaitLoopHead(idleLoops_.headToWatch(), idleLoops_.takeLoopHeadsToPass());

    const bool passing = passOver_ && *passOver_ == core_->pc();
    running_ = true;
    const ArmCore::StopInfo stop = core_->run(limit, passing);
    running_ = false;
    core_->logLoads(nullptr);
    settleAfterInstruction();
    passOver_.reset();
    if (stop.reason != ArmCore::Stop::ExceptionReturn) return handleStop(stop, goal);
    // An exception return: the board unstacks (or tail-chains), and when that leaves nothing for
    // the run loop to look at (no event due before the stretch's end, no halt, no sleep, no
    // condition to check) the core runs on in the same stretch.
    returnFromException(stop.value);
    if (goal.done || core_->cycles() >= limit || sleeping_ || lockedUp() || resetRequested_ ||
        haltRequested_.load(std::memory_order_relaxed))
      return std::nullopt;
  }
}

RunResult Machine::step() {
  Goal goal;
  goal.deadline = now();
  goal_ = &goal;
  deliverEvents();
  if (lockedUp()) return finish(StopReason::LockedUp, core_->pc());
  if (takeDueException()) return finish(StopReason::Stepped, core_->pc());
  if (sleeping_) {
    // Asleep: the step lasts until the next event, and takes what it makes due.
    sleepUntil(std::min(scheduler_.nextVisibleEventTime(), now() + seconds(1)));
    deliverEvents();
    takeDueException();
    return finish(StopReason::Stepped, core_->pc());
  }
  core_->setObserver(!profiles_.empty() || externalObserver_ ? this : nullptr,
                     !profiles_.empty() || externalObserver_, BlockNotices::None);
  applyCoreSetting();
  stopAt_ = kNever;
  running_ = true;
  const ArmCore::StopInfo stop = core_->step();
  running_ = false;
  settleAfterInstruction();
  if (auto result = handleStop(stop, goal)) {
    RunResult r = *result;
    r.time = finish(r.reason, r.address).time;
    return r;
  }
  return finish(StopReason::Stepped, core_->pc());
}

std::optional<RunResult> Machine::handleStop(const ArmCore::StopInfo& stop, const Goal& goal) {
  const std::uint32_t pc = core_->pc();
  using S = ArmCore::Stop;
  switch (stop.reason) {
    case S::CycleLimit:
    case S::Requested:
    case S::MasksChanged:
      return std::nullopt;
    case S::Breakpoint:
      if (goal.target && pc == *goal.target) return RunResult{StopReason::AddressReached, now(), pc};
      return RunResult{StopReason::Breakpoint, now(), pc};
    case S::Watchpoint:
      return RunResult{StopReason::Watchpoint, now(), stop.watch.address, stop.watch.access};
    case S::ExceptionReturn:
      returnFromException(stop.value);
      return std::nullopt;
    case S::SupervisorCall: {
      // SVC is taken at once (the PC is after it), or escalates when it may not pre-empt.
      const auto taker = exceptions_.routeSynchronous(exception::kSvCall,
                                                      exceptions_.executionPriority(ExceptionModel::masksOf(*core_)));
      if (!taker) {
        exceptions_.lockUp(*core_);
        return std::nullopt;
      }
      enterException(*taker);
      return std::nullopt;
    }
    case S::BreakpointInstruction:
      // Under halting debug, BKPT halts the core in debug state (ARMv7-M C1.4).
      if (haltOnBkpt_) return RunResult{StopReason::Breakpoint, now(), pc};
      // Otherwise the board may serve it as a debugger would (semihosting, BKPT 0xAB).
      if (bkptHandler_) {
        switch (bkptHandler_(stop.value)) {
          case BkptOutcome::Served: return std::nullopt;
          case BkptOutcome::Halted: return RunResult{StopReason::Breakpoint, now(), pc};
          case BkptOutcome::Ended: return RunResult{StopReason::ProgramEnded, now(), pc};
          case BkptOutcome::Declined: break;
        }
      }
      // With no debugger halting the core, BKPT is a HardFault (HFSR.DEBUGEVT).
      violations_.record("BKPT at " + hex(pc) + " with no debugger to halt the core");
      raiseHardFault(ExceptionModel::kHfsrDebugEvent);
      return std::nullopt;
    case S::WaitForInterrupt:
    case S::WaitForEvent:
      // The core sleeps until an exception would be taken (WFI also wakes for one held back by
      // PRIMASK). WFE's other wake-up events come from this core only (SEV sets the event
      // register, which the core consumes without sleeping) or from SEVONPEND, approximated by
      // the same rule as WFI.
      sleeping_ = true;
      return std::nullopt;
    case S::Fault: {
      const ArmCore::Fault& fault = stop.fault;
      const bool fetch = fault.kind == ArmCore::FaultKind::InstructionBusError ||
                         fault.kind == ArmCore::FaultKind::InstructionAccessViolation;
      if (fetch && goal.callReturn && (pc & ~1u) == kCallReturnAddress)
        return RunResult{StopReason::FunctionReturned, now(), pc};
      if (fetch) violations_.record("instruction fetch from " + hex(pc) + ": nothing executable is there");
      raiseFault(faultCauseOf(fault.kind), fault.address);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- time and events

void Machine::codeChanged(std::uint32_t begin, std::uint32_t end) {
  // Inside an instruction (a store that programmed flash) the decoded code may be in use.
  if (running_) {
    changedCode_.emplace_back(begin, end);
    core_->requestStop();
    return;
  }
  core_->codeChanged(begin, end);
}

void Machine::settleAfterInstruction() {
  if (changedCode_.empty() && stallUntil_ == 0) return;  // (mostly: nothing happened inside an instruction)
  for (const auto& [begin, end] : changedCode_) core_->codeChanged(begin, end);
  changedCode_.clear();
  // A flash operation holds the fetches of a core that runs from flash: it waits, its clock running.
  if (stallUntil_ > now() && bus_->isFlash(core_->pc())) core_->addCycles((stallUntil_ - now() + period_ - 1) / period_);
  stallUntil_ = 0;
}

void Machine::passTimeHalted(Ticks duration) {
  deliverEvents();
  sysTick_->setCoreHalted(true);
  idleUntil(later(now(), duration));
  deliverEvents();
  sysTick_->setCoreHalted(false);
}

void Machine::exitLockup() { exceptions_.exitLockup(); }

void Machine::stallFetches(Ticks until) {
  if (!goal_) return;  // halted: nothing fetches
  stallUntil_ = std::max(stallUntil_, until);
  if (running_) core_->requestStop();
}

void Machine::clockChanged(Ticks hclk) {
  // The cycles so far were at the old rate; from the present cycle on, at the new one.
  const std::uint64_t cycle = running_ ? core_->accessCycle() : core_->cycles();
  anchorTime_ = timeAtCycle(cycle);
  anchorCycle_ = cycle;
  period_ = hclk ? hclk : kOscillatorPeriod;
  if (running_) core_->requestStop();
}

void Machine::deliverEvents() {
  if (resetRequested_) {
    // A system reset: the peripherals and the core to their reset values. Memory keeps its
    // contents, as on the chip; the paint is laid again for the low-water mark of the new start.
    resetRequested_ = false;
    heldAtResetVector_ = resetPeripherals_ && resetPeripherals_();
    paintStack();
    resetCore();
    coreSettingApplied_ = false;
  }
  scheduler_.advanceTo(std::max(now(), scheduler_.now()));
}

void Machine::sleepUntil(Ticks when) {
  const Ticks at = now();
  idleUntil(when);
  if (now() > at) sleptCycles_ += (now() - at + period_ - 1) / period_;
}

void Machine::idleUntil(Ticks when) {
  if (when == kNever) when = deadline_;
  // The core's clock stands still: time moves without cycles.
  const Ticks at = now();
  if (when <= at) return;
  anchorTime_ += when - at;
}

SystemBus::Access Machine::read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  // The models see every event due by the time of this access.
  scheduler_.advanceTo(std::max(presentTime(), scheduler_.now()));
  const SystemBus::Access result = bus_->coreRead(address, size, value);
  // A read may arm an event before the planned stop (a status read that clears a flag).
  if (scheduler_.earliestVisibleBound() < stopAt_) core_->requestStop();
  return result;
}

SystemBus::Access Machine::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  scheduler_.advanceTo(std::max(presentTime(), scheduler_.now()));
  const SystemBus::Access result = bus_->coreWrite(address, size, value);
  // The stretch ends after this instruction when the write brings a visible event before the
  // planned stop, changes what the core runs with (the flash timing, the CCR traps), writes the
  // system control space (the debug state among it), made a listener ask for a halt, or the goal
  // looks at the board after every write. Pends, enables, clock switches, resets and flash stalls
  // end it themselves.
  if (currentCoreSetting() != coreSetting_) {
    coreSettingApplied_ = false;
    core_->requestStop();
  }
  if (scheduler_.earliestVisibleBound() < stopAt_ || address - Bus::kPpbBase < Bus::kPpbSize ||
      (goal_ && goal_->done) || haltRequested_.load(std::memory_order_relaxed))
    core_->requestStop();
  return result;
}

void Machine::applyCoreSetting() {
  const CoreSetting setting = currentCoreSetting();
  // A loop proven under another flash timing or other traps costs or does something else now.
  if (setting != coreSetting_) idleLoops_.forgetProof();
  coreSetting_ = setting;
  coreSettingApplied_ = true;
  if (flashTiming_) core_->setFlashTiming(coreSetting_.waitStates, coreSetting_.prefetch);
  core_->setTraps(coreSetting_.unalignedTrap, coreSetting_.divideByZeroTrap);
}

Machine::CoreSetting Machine::currentCoreSetting() const {
  CoreSetting setting{0, false, scb_.unalignedTrap(), scb_.divideByZeroTrap()};
  if (flashTiming_) std::tie(setting.waitStates, setting.prefetch) = flashTiming_();
  return setting;
}

void Machine::beforeInstruction(std::uint32_t pc) {
  for (auto& p : profiles_)
    if (pc >= p.low_ && pc < p.high_) ++p.instructions_;
  if (externalObserver_) externalObserver_->beforeInstruction(pc);
}

CoreObserver::BlockReply Machine::beforeBlock(std::uint32_t address, std::uint32_t bytes, std::uint32_t instructions,
                                              bool onlyReads) {
  // A halt request ends the stretch at the next block; the run loop then reports it.
  if (haltRequested_.load(std::memory_order_relaxed)) return BlockReply::Stop;
  if (goal_ && goal_->everyBlock) {
    // The goal is checked before every block: nothing is skipped.
    scheduler_.advanceTo(std::max(now(), scheduler_.now()));
    return goal_->done && (*goal_->done)() ? BlockReply::Stop : BlockReply::Continue;
  }
  const auto skip = idleLoops_.beforeBlock({address, bytes, instructions}, onlyReads, now(), core_->cycles(), period_,
                                           std::min(stopAt_, scheduler_.earliestVisibleBound()));
  if (skip.iterations) {
    // A loop that only an event can end: the iterations before it, charged as if they had run.
    core_->addRepeatedCycles(skip.iterations * skip.cyclesPerIteration);
    core_->addInstructions(skip.iterations * skip.instructionsPerIteration);
    if (!profiles_.empty())
      for (const auto& block : skip.blocks) chargeProfiles(block.address, block.size, skip.iterations);
  }
  // The bus tells the tracker of register accesses only while it watches a loop.
  bus_->setAccessListener(idleLoops_.wantsEveryBlock() ? &idleLoops_ : nullptr);
  core_->logLoads(idleLoops_.loadsToLog());
  if (idleLoops_.wantsEveryBlock()) return BlockReply::Continue;
  core_->awaitLoopHead(idleLoops_.headToWatch(), idleLoops_.takeLoopHeadsToPass());
  return BlockReply::UntilLoopHead;
}

// ---- exceptions

void Machine::exceptionStateChanged() {
  // A pend, an enable or a priority changed: an exception may be due right after this instruction.
  if (running_) core_->requestStop();
}

bool Machine::takeDueException() {
  if (exceptions_.pending.bits.none()) return false;  // (the usual case: nothing to look at)
  const auto masks = ExceptionModel::masksOf(*core_);
  const int interrupted = exceptions_.executionPriority(masks);
  if (const auto next = exceptions_.preempting(interrupted)) {
    enterException(*next, interrupted);
    return true;
  }
  // WFI wakes for an exception that would be taken but for PRIMASK, and goes on after the WFI.
  if (sleeping_ && exceptions_.highestPending()) {
    auto unmasked = masks;
    unmasked.primask = false;
    if (exceptions_.preempting(exceptions_.executionPriority(unmasked))) sleeping_ = false;
  }
  return false;
}

void Machine::enterException(unsigned number) {
  enterException(number, exceptions_.executionPriority(ExceptionModel::masksOf(*core_)));
}

void Machine::enterException(unsigned number, int interrupted) {
  sleeping_ = false;
  passOver_.reset();
  // Exception entry clears the local exclusive monitor (ARMv7-M A3.4.4).
  core_->clearExclusiveMonitor();
  // The entry takes kEntryCycles to the handler's first instruction: the stacking and, beside
  // it, the vector fetch (Cortex-M3 TRM, "Interrupt latency"). An exception of higher priority
  // that becomes pending before that instruction arrives late: it is taken on the same frame and
  // the first stays pending, to tail-chain after it ("Late-arriving"). Its vector is fetched from
  // the cycle it arrives, so its handler starts no earlier than kVectorFetchCycles after that.
  // The events are brought up to each one's own cycle in turn, so that each arrives when it does.
  const std::uint64_t start = core_->cycles();
  std::uint64_t handlerStarts = start + kEntryCycles;
  std::uint64_t vectorFetchStarts = start;
  // (Before the scheduler's bound there is nothing to look for.)
  while (scheduler_.earliestVisibleBound() < timeAtCycle(handlerStarts)) {
    const Ticks next = scheduler_.nextVisibleEventTime();
    if (next >= timeAtCycle(handlerStarts)) break;
    const std::uint64_t at = std::max(core_->cycles(), firstCycleAtOrAfter(next));
    core_->addCycles(at - core_->cycles());
    scheduler_.advanceTo(std::max(now(), scheduler_.now()));
    const auto late = exceptions_.preempting(interrupted);
    if (late && exceptions_.groupPriority(exceptions_.priority(*late)) <
                    exceptions_.groupPriority(exceptions_.priority(number))) {
      number = *late;
      vectorFetchStarts = at;
      handlerStarts = std::max(handlerStarts, at + kVectorFetchCycles);
    }
  }
  core_->addCycles(handlerStarts - core_->cycles());
  entryCycles_ = handlerStarts - start;
  deliverEvents();
  exceptions_.enter(number, *core_);
  // From flash with wait states, the vector and the handler's fetch take longer.
  chargeVectorFetch(vectorFetchStarts, static_cast<unsigned>(handlerStarts - vectorFetchStarts));
}

void Machine::chargeVectorFetch(std::uint64_t start, unsigned cycles) {
  // From flash with wait states, the vector and the handler's first line take longer
  // (core/cpu/flash_timing.h).
  const std::uint32_t vector = exceptions_.config.vectorTable + 4 * core_->ipsr();
  core_->addCycles(core_->exceptionEntryFetch(start, cycles, vector));
}

void Machine::noteEntry(unsigned n, bool tailChained) {
  if (log_.size() < logLimit_) log_.push_back({now(), n, ExceptionEvent::Kind::Entry, tailChained});
  ++entries_;
  ++entriesBy_[n];
  const std::uint64_t instructions = core_->instructionsExecuted(), cycles = core_->cycles();
  if (!activations_.empty()) {
    activations_.back().counted += instructions - activations_.back().resumedAt;
    activations_.back().cyclesCounted += cycles - activations_.back().cyclesResumedAt;
  }
  // An entry's own cycles belong to the exception entered: stacking was charged just before,
  // a tail-chain's cycles are charged just after.
  const std::uint64_t charged = tailChained ? 0 : entryCycles_;
  activations_.push_back({n, instructions, 0, cycles - std::min(cycles, charged), 0});
}

void Machine::noteReturn(unsigned n) {
  if (log_.size() < logLimit_) log_.push_back({now(), n, ExceptionEvent::Kind::Return, false});
  if (activations_.empty() || activations_.back().exception != n) return;
  const Activation done = activations_.back();
  activations_.pop_back();
  const std::uint64_t instructions = core_->instructionsExecuted(), cycles = core_->cycles();
  const std::uint64_t count = done.counted + (instructions - done.resumedAt);
  const std::uint64_t cycleCount = done.cyclesCounted + (cycles - done.cyclesResumedAt);
  ExceptionCost& cost = costs_[n];
  cost.fewest = cost.activations == 0 ? count : std::min(cost.fewest, count);
  cost.most = std::max(cost.most, count);
  cost.instructions += count;
  cost.fewestCycles = cost.activations == 0 ? cycleCount : std::min(cost.fewestCycles, cycleCount);
  cost.mostCycles = std::max(cost.mostCycles, cycleCount);
  cost.cycles += cycleCount;
  ++cost.activations;
  if (!activations_.empty()) {
    activations_.back().resumedAt = instructions;
    activations_.back().cyclesResumedAt = cycles;
  }
}

void Machine::returnFromException(std::uint32_t excReturn) {
  core_->clearExclusiveMonitor();
  const std::uint64_t start = core_->cycles();
  const auto result = exceptions_.exceptionReturn(excReturn, *core_);
  // A tail-chained entry replaces the pop: 6 cycles instead of the return's. (From flash with
  // wait states, the fetch where it goes takes longer: core/cpu/flash_timing.h.)
  if (result.returned && !result.tailChainedTo) {
    core_->addCycles(kReturnCycles);
    core_->addCycles(core_->exceptionReturnFetch(start, kReturnCycles));
  } else if (result.tailChainedTo) {
    core_->addCycles(kTailChainCycles);
    chargeVectorFetch(start, kTailChainCycles);
  }
  // The event register is set on exception return (ARMv7-M B1.5.18, WFE wake-up events).
  core_->setEventRegister(true);
  // SLEEPONEXIT: the last handler's return to Thread mode puts the core to sleep.
  if (result.returned && !result.tailChainedTo && core_->ipsr() == 0 && scb_.sleepOnExit())
    sleeping_ = true;
}

void Machine::raiseFault(FaultCause cause, std::optional<std::uint32_t> address) {
  const auto taker = exceptions_.routeFault(cause, exceptions_.executionPriority(ExceptionModel::masksOf(*core_)), address);
  if (!taker) return exceptions_.lockUp(*core_);
  enterException(*taker);
}

void Machine::raiseHardFault(std::uint32_t hfsrBit) {
  const auto taker = exceptions_.routeHardFault(hfsrBit, exceptions_.executionPriority(ExceptionModel::masksOf(*core_)));
  if (!taker) return exceptions_.lockUp(*core_);
  enterException(*taker);
}

// ---- profiles

std::optional<std::uint16_t> Machine::halfwordAt(std::uint32_t address) const {
  const std::uint8_t* p = bus_->memoryAt(address, 2);
  if (!p) return std::nullopt;
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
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

// ---- debugging

void Machine::addBreakpoint(std::uint32_t address) {
  address &= ~1u;
  if (std::find(breakpoints_.begin(), breakpoints_.end(), address) == breakpoints_.end()) breakpoints_.push_back(address);
}

void Machine::removeBreakpoint(std::uint32_t address) { std::erase(breakpoints_, address & ~1u); }

void Machine::addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return;
  watchpoints_.push_back({address, length, kind});
  core_->setWatchpoints(watchpoints_);
}

void Machine::removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const ArmCore::Watch& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == watchpoints_.end()) return;
  watchpoints_.erase(it);
  core_->setWatchpoints(watchpoints_);
}

std::uint32_t Machine::reg(Reg r) const { return core_->read(r); }

void Machine::setReg(Reg r, std::uint32_t value) {
  if (r == Reg::PC) value &= ~1u;
  core_->write(r, value);
}

// ---- observations

std::uint32_t Machine::stackLowWater() const {
  const std::uint32_t end = std::clamp(initialSp_, Bus::kSramBase, Bus::kSramBase + Bus::kSramSize);
  for (std::uint32_t a = paintStart_; a < end; a += 4) {
    const auto word = bus_->peek(a, 4);
    if (word && *word != kStackPaint) return a;
  }
  return initialSp_;
}

RangeProfile& Machine::profileRange(std::uint32_t low, std::uint32_t high) {
  RangeProfile& profile = profiles_.emplace_back(low, high);
  return profile;
}

const ExceptionCost& Machine::exceptionCost(unsigned n) const {
  static const ExceptionCost none;
  return n < costs_.size() ? costs_[n] : none;
}

std::uint64_t Machine::exceptionsTaken(unsigned n) const { return n < entriesBy_.size() ? entriesBy_[n] : 0; }

CoreLocation Machine::where() const {
  CoreLocation location;
  location.activeException = ipsrOf(core_->read(Reg::XPSR));
  location.pc = lockedUp() ? exceptions_.lockupAddress() : core_->pc();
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
