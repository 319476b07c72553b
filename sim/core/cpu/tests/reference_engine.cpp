#include "reference_engine.h"

#include <stdexcept>
#include <string>

namespace varnock::sim::lockstep {
namespace {

constexpr std::uint32_t kFlashBase = 0x0800'0000;
constexpr std::uint32_t kFlashAlias = 0x0000'0000;
constexpr std::uint32_t kSramBase = 0x2000'0000;

// A page of the engine's own, where reset() executes a CLREX: Unicorn has no register for its
// exclusive monitor. Nothing of the STM32F103 answers at 0x10000000, so neither the board nor
// its firmware goes there.
constexpr std::uint32_t kResetStubBase = 0x1000'0000;
constexpr std::uint32_t kResetStubSize = 1024;  // the engine's mapping granularity
constexpr std::uint16_t kClrex[] = {0xF3BF, 0x8F2F};

constexpr std::uint32_t kThumb = 1u << 24;  // EPSR.T

// Every other address up to the end of the private peripheral bus goes to the SystemBus.
// Nothing is mapped from 0xE0100000 on, where the engine sees EXC_RETURN values as exception
// returns.
struct Range {
  std::uint32_t begin, end;
};
constexpr Range kBusRanges[] = {
    {kFlashAlias + ReferenceEngine::kFlashSize, kFlashBase},
    {kFlashBase + ReferenceEngine::kFlashSize, kResetStubBase},
    {kResetStubBase + kResetStubSize, kSramBase},
    {kSramBase + ReferenceEngine::kSramSize, 0xE010'0000},
};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("Unicorn: ") + what + ": " + uc_strerror(err));
}

int unicornRegister(Reg r) {
  const auto i = static_cast<unsigned>(r);
  if (i <= static_cast<unsigned>(Reg::R12)) return UC_ARM_REG_R0 + static_cast<int>(i);
  switch (r) {
    case Reg::SP: return UC_ARM_REG_SP;
    case Reg::LR: return UC_ARM_REG_LR;
    case Reg::PC: return UC_ARM_REG_PC;
    case Reg::XPSR: return UC_ARM_REG_XPSR;
    case Reg::MSP: return UC_ARM_REG_MSP;
    case Reg::PSP: return UC_ARM_REG_PSP;
    case Reg::PRIMASK: return UC_ARM_REG_PRIMASK;
    case Reg::BASEPRI: return UC_ARM_REG_BASEPRI;
    case Reg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
    case Reg::CONTROL: return UC_ARM_REG_CONTROL;
    default: throw std::invalid_argument("no such register");
  }
}

}  // namespace

ReferenceEngine::ReferenceEngine()
    : flash_(kFlashSize), sram_(kSramSize), resetStub_(kResetStubSize) {
  // UC_MODE_MCLASS would make the engine a Cortex-M33 whatever model is asked for: Thumb mode
  // alone, then the model, before any map or register access (afterwards it is refused).
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");

  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
  check(uc_mem_map_ptr(uc_, kFlashAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map the flash alias");
  check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
  resetStub_[0] = kClrex[0] & 0xFF;
  resetStub_[1] = kClrex[0] >> 8;
  resetStub_[2] = kClrex[1] & 0xFF;
  resetStub_[3] = kClrex[1] >> 8;
  check(uc_mem_map_ptr(uc_, kResetStubBase, kResetStubSize, UC_PROT_READ | UC_PROT_EXEC, resetStub_.data()),
        "map the reset stub");
  for (std::size_t i = 0; i < std::size(kBusRanges); ++i) {
    busRegions_[i] = {this, kBusRanges[i].begin};
    check(uc_mmio_map(uc_, kBusRanges[i].begin, kBusRanges[i].end - kBusRanges[i].begin, &busRead,
                      &busRegions_[i], &busWrite, &busRegions_[i]),
          "map the system bus");
  }
  uc_hook hook = 0;
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this, 1, 0),
        "hook exceptions");
  reset();
}

ReferenceEngine::~ReferenceEngine() {
  if (uc_) uc_close(uc_);
}

void ReferenceEngine::codeChanged(std::uint32_t begin, std::uint32_t end) {
  if (end > begin) uc_ctl_remove_cache(uc_, begin, end);
}

namespace {

// The engine reads and writes MSP, PSP, CONTROL and the masks by the rules of MRS and MSR: an
// unprivileged Thread-mode engine reads the stack pointers as 0 and ignores the writes. A
// debugger sees them whatever the privilege, so these go through Handler mode for a moment
// (IPSR 3: Handler mode is privileged and uses MSP whatever SPSEL).
bool privilegedOnly(Reg r) {
  return r == Reg::MSP || r == Reg::PSP || r == Reg::CONTROL || r == Reg::PRIMASK || r == Reg::BASEPRI ||
         r == Reg::FAULTMASK;
}

}  // namespace

void ReferenceEngine::writeXpsr(std::uint32_t value) const {
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &value);
  // The engine derives Handler mode (and the stack pointer in use) from IPSR, but rebuilds that
  // cached state only when the flags are written.
  std::uint32_t flags = 0;
  uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &flags);
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &flags);
}

template <typename Access>
void ReferenceEngine::privileged(Access access) const {
  std::uint32_t xpsr = 0, control = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
  const bool unprivilegedThread = (xpsr & 0x1FF) == 0 && (control & 1);
  if (unprivilegedThread) writeXpsr(xpsr | 3);
  access();
  if (unprivilegedThread) writeXpsr(xpsr);
}

std::uint32_t ReferenceEngine::read(Reg r) const {
  std::uint32_t value = 0;
  if (privilegedOnly(r)) privileged([&] { uc_reg_read(uc_, unicornRegister(r), &value); });
  else uc_reg_read(uc_, unicornRegister(r), &value);
  return value;
}

void ReferenceEngine::write(Reg r, std::uint32_t value) {
  // The engine takes bit 0 of a PC write as the Thumb bit; a debugger's write leaves EPSR.T alone.
  if (r == Reg::PC) value |= (read(Reg::XPSR) & kThumb) ? 1 : 0;
  if (r == Reg::XPSR) writeXpsr(value);
  else if (privilegedOnly(r)) privileged([&] { uc_reg_write(uc_, unicornRegister(r), &value); });
  else uc_reg_write(uc_, unicornRegister(r), &value);
}

void ReferenceEngine::reset() {
  write(Reg::CONTROL, 0);
  write(Reg::XPSR, kThumb);
  clearExclusiveMonitor();
  for (unsigned r = 0; r < kRegCount; ++r) {
    if (static_cast<Reg>(r) != Reg::XPSR) write(static_cast<Reg>(r), 0);
  }
  // Writing XPSR last clears the IT state the engine may have kept from an interrupted block.
  write(Reg::XPSR, kThumb);
  interrupt_.reset();
  busFailed_ = BusFailure::None;
}

void ReferenceEngine::clearExclusiveMonitor() {
  // Unicorn has no register for the monitor: a CLREX of its own does it.
  uc_emu_start(uc_, kResetStubBase | 1, 0, 0, 1);
}

ReferenceEngine::StepResult ReferenceEngine::step() {
  interrupt_.reset();
  busFailed_ = BusFailure::None;
  const uc_err err = uc_emu_start(uc_, read(Reg::PC) | 1u, 0, 0, 1);
  StepResult result;
  if (err != UC_ERR_OK) {
    result.outcome = StepResult::Outcome::Error;
    result.error = err;
  } else if (interrupt_) {
    result.outcome = StepResult::Outcome::Exception;
    result.interrupt = *interrupt_;
  } else if (busFailed_ != BusFailure::None) {
    result.outcome = StepResult::Outcome::Error;
    result.error = busFailed_ == BusFailure::Read ? UC_ERR_READ_UNMAPPED : UC_ERR_WRITE_UNMAPPED;
  }
  return result;
}

std::uint64_t ReferenceEngine::busRead(uc_engine*, std::uint64_t offset, unsigned size, void* region) {
  auto& r = *static_cast<BusRegion*>(region);
  std::uint32_t value = 0;
  if (r.engine->bus_ == nullptr) {
    r.engine->busFailed_ = BusFailure::Read;
    return 0;
  }
  r.engine->bus_->read(r.base + static_cast<std::uint32_t>(offset), size, value);
  return value;
}

void ReferenceEngine::busWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                               void* region) {
  auto& r = *static_cast<BusRegion*>(region);
  if (r.engine->bus_ == nullptr) {
    r.engine->busFailed_ = BusFailure::Write;
    return;
  }
  r.engine->bus_->write(r.base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}

void ReferenceEngine::recordSramWrites() {
  if (recordingWrites_) return;
  uc_hook hook = 0;
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&onSramWrite), this, kSramBase,
                    kSramBase + kSramSize - 1),
        "hook SRAM writes");
  recordingWrites_ = true;
}

void ReferenceEngine::onSramWrite(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                                  void* self) {
  static_cast<ReferenceEngine*>(self)->sramWrites_.push_back(
      {static_cast<std::uint32_t>(address), static_cast<unsigned>(size)});
}

void ReferenceEngine::onInterrupt(uc_engine* uc, std::uint32_t number, void* self) {
  static_cast<ReferenceEngine*>(self)->interrupt_ = number;
  uc_emu_stop(uc);
}

}  // namespace varnock::sim::lockstep
