#include "core/cpu/arm_core.h"

#include <algorithm>

#include "core/cpu/engine.h"

namespace varnock::sim {

ArmCore::ArmCore(Memory memory, SystemBus& bus) : engine_(std::make_unique<cpu::Engine>(*this, memory, bus)) {}

ArmCore::~ArmCore() = default;

SystemBus& ArmCore::systemBus() const { return *engine_->bus; }
void ArmCore::setSystemBus(SystemBus& bus) { engine_->bus = &bus; }

std::uint32_t ArmCore::read(Reg r) const {
  const cpu::Engine& e = *engine_;
  const auto i = static_cast<unsigned>(r);
  if (i <= static_cast<unsigned>(Reg::LR)) return e.r[i];
  switch (r) {
    case Reg::PC: return e.pc;
    case Reg::XPSR: return e.xpsr();
    case Reg::MSP: return e.mainSp();
    case Reg::PSP: return e.processSp();
    case Reg::PRIMASK: return e.primask;
    case Reg::BASEPRI: return e.basepri;
    case Reg::FAULTMASK: return e.faultmask;
    case Reg::CONTROL: return (e.npriv ? 1u : 0u) | (e.spsel ? 2u : 0u);
    default: return 0;
  }
}

void ArmCore::write(Reg r, std::uint32_t value) {
  cpu::Engine& e = *engine_;
  const auto i = static_cast<unsigned>(r);
  if (i <= static_cast<unsigned>(Reg::LR)) {
    e.setReg(i, value);
    return;
  }
  switch (r) {
    case Reg::PC:
      e.pc = value & ~1u;
      e.forgetPause();
      if (e.iciState != 0) e.setThumb(e.thumb);  // (the fetch there checks the ICI bits)
      break;
    case Reg::XPSR: e.setXpsr(value); break;
    case Reg::MSP: e.setMainSp(value); break;
    case Reg::PSP: e.setProcessSp(value); break;
    case Reg::PRIMASK: e.primask = value & 1u; break;
    case Reg::BASEPRI: e.basepri = static_cast<std::uint8_t>(value & e.basepriMask); break;
    case Reg::FAULTMASK: e.faultmask = value & 1u; break;
    case Reg::CONTROL:
      e.npriv = value & 1u;
      e.setStackSelection(e.ipsr, (value & 2u) != 0);
      break;
    default: break;
  }
}

ArmCore::Masks ArmCore::masks() const {
  const cpu::Engine& e = *engine_;
  return {e.primask, e.basepri, e.faultmask};
}

unsigned ArmCore::ipsr() const { return engine_->ipsr; }

bool ArmCore::insideAnInstruction() const { return engine_->pausedAt(engine_->pc); }

ArmCore::Frame ArmCore::frame() const {
  const cpu::Engine& e = *engine_;
  return {e.r[0], e.r[1], e.r[2], e.r[3], e.r[12], e.r[14], e.pc, e.xpsr()};
}

ArmCore::Context ArmCore::context() const {
  const cpu::Engine& e = *engine_;
  return {{e.r[0], e.r[1], e.r[2], e.r[3], e.r[12], e.r[14], e.pc, e.xpsr()}, e.r[13], e.usingProcessStack()};
}

void ArmCore::takeException(const Entry& entry) {
  cpu::Engine& e = *engine_;
  e.setXpsr(entry.xpsr);
  if (entry.stacked) (entry.toProcessStack ? e.setProcessSp(*entry.stacked) : e.setMainSp(*entry.stacked));
  e.r[14] = entry.lr;
  e.pc = entry.pc & ~1u;  // (setXpsr forgot any paused instruction and left no ICI state)
}

void ArmCore::popFrame(const Frame& words, bool fromProcessStack, std::uint32_t sp, bool toThread) {
  cpu::Engine& e = *engine_;
  (fromProcessStack ? e.setProcessSp(sp) : e.setMainSp(sp));
  restoreFrame(words);
  if (toThread && e.spsel != fromProcessStack) e.setStackSelection(e.ipsr, fromProcessStack);
}

void ArmCore::restoreFrame(const Frame& words) {
  cpu::Engine& e = *engine_;
  for (unsigned i = 0; i < 4; ++i) e.r[i] = words[i];
  e.r[12] = words[4];
  e.r[14] = words[5];
  e.setXpsr(words[7]);
  e.pc = words[6] & ~1u;
}

std::uint8_t* ArmCore::frameMemory(std::uint32_t address, std::uint32_t bytes) {
  return engine_->sramForStacking(address, bytes);
}

const std::uint8_t* ArmCore::readableMemory(std::uint32_t address, std::uint32_t bytes) const {
  return engine_->hostMemory(address, bytes);
}

std::array<std::uint32_t, kRegCount> ArmCore::registers() const {
  std::array<std::uint32_t, kRegCount> all{};
  for (unsigned i = 0; i < kRegCount; ++i) all[i] = read(static_cast<Reg>(i));
  return all;
}

ArmCore::ExecutionState ArmCore::executionState() const {
  const cpu::Engine& e = *engine_;
  ExecutionState state;
  std::copy(e.r, e.r + 15, state.begin());
  state[15] = e.xpsr();
  state[16] = e.otherSp;
  state[17] = std::uint32_t{e.primask} | std::uint32_t{e.faultmask} << 1 | std::uint32_t{e.spsel} << 2 |
              std::uint32_t{e.npriv} << 3;
  state[18] = e.basepri;
  return state;
}

bool ArmCore::inExecutionState(const ExecutionState& state) const {
  const cpu::Engine& e = *engine_;
  std::uint32_t differ = 0;  // (no branch per register: the compiler compares them side by side)
  for (unsigned i = 0; i < 15; ++i) differ |= e.r[i] ^ state[i];
  return differ == 0 && state[15] == e.xpsr() && state[16] == e.otherSp &&
         state[17] == (std::uint32_t{e.primask} | std::uint32_t{e.faultmask} << 1 | std::uint32_t{e.spsel} << 2 |
                       std::uint32_t{e.npriv} << 3) &&
         state[18] == e.basepri;
}

ArmCore::StopInfo ArmCore::run(std::uint64_t cycleLimit, bool passBreakpointAtStart) {
  return engine_->run(cycleLimit, passBreakpointAtStart);
}

ArmCore::StopInfo ArmCore::step() { return engine_->step(); }

void ArmCore::setFlashTiming(unsigned waitStates, bool prefetchBuffer) {
  engine_->setFlashTiming(waitStates, prefetchBuffer);
}

std::uint32_t ArmCore::exceptionEntryFetch(std::uint64_t start, unsigned cycles, std::uint32_t vectorAddress) {
  cpu::Engine& e = *engine_;
  if (!e.flashTiming.timed()) return 0;
  const std::uint32_t handler = pc();
  const std::optional<std::uint32_t> line =
      e.inFlash(handler) ? std::optional(cpu::FlashTiming::lineOf(e.flashOffset(handler))) : std::nullopt;
  return e.flashTiming.exceptionEntry(static_cast<cpu::FlashTiming::Cycle>(start), cycles, e.inFlash(vectorAddress), line);
}

std::uint32_t ArmCore::exceptionReturnFetch(std::uint64_t start, unsigned cycles) {
  cpu::Engine& e = *engine_;
  if (!e.flashTiming.timed()) return 0;
  return e.flashFetchWait(pc(), static_cast<cpu::FlashTiming::Cycle>(start + cycles), false);
}

cpu::FlashTiming::Relative ArmCore::flashState() const {
  return engine_->flashTiming.relativeTo(static_cast<cpu::FlashTiming::Cycle>(cycles_));
}

void ArmCore::addRepeatedCycles(std::uint64_t n) {
  cycles_ += n;
  engine_->flashTiming.advance(n);
}

void ArmCore::logLoads(LoadLog* log) { engine_->setLoadLog(log); }

void ArmCore::setTranslation(bool enabled) { engine_->setTranslation(enabled); }
void ArmCore::setEntriesBeforeTranslation(unsigned entries) { engine_->setEntriesBeforeTranslation(entries); }
std::size_t ArmCore::translatedBlocks() const { return engine_->translator().blocks(); }
std::size_t ArmCore::translatedLoops() const { return engine_->translator().loops(); }
std::vector<std::span<const std::uint8_t>> ArmCore::translatedCode() const { return engine_->translator().code(); }
std::span<const std::uint8_t> ArmCore::codeMemory() const {
  const cpu::CodeMemory& memory = engine_->translator().codeMemory();
  return {memory.base(), memory.base() ? memory.size() : 0};
}

void ArmCore::setTraps(bool unalignedTrap, bool divideByZeroTrap) {
  engine_->unalignedTrap = unalignedTrap;
  engine_->divideByZeroTrap = divideByZeroTrap;
}

void ArmCore::setPriorityBits(unsigned implemented) {
  engine_->basepriMask = static_cast<std::uint8_t>(0xFF00u >> (implemented > 8 ? 8 : implemented));
  engine_->basepri &= engine_->basepriMask;
}

void ArmCore::codeChanged(std::uint32_t begin, std::uint32_t end) { engine_->codeChanged(begin, end); }

void ArmCore::setBreakpoints(std::vector<std::uint32_t> addresses) { engine_->setBreakpoints(std::move(addresses)); }
void ArmCore::setWatchpoints(std::vector<Watch> watches) { engine_->setWatchpoints(std::move(watches)); }
void ArmCore::awaitLoopHead(std::uint32_t named, unsigned passing) {
  engine_->namedLoopHead = named;
  engine_->loopHeadsToPass = passing;
}

void ArmCore::setObserver(CoreObserver* observer, bool everyInstruction, BlockNotices blocks) {
  engine_->setObserver(observer, everyInstruction, blocks);
}

}  // namespace varnock::sim
