#include "core/cpu.h"

#include <algorithm>
#include <string>

namespace varnock::sim {
namespace {

// Exits must never be empty once enabled; this address is never executed (it is the top of the
// EXC_RETURN range, which the engine treats as an exception return before fetching).
constexpr std::uint64_t kNoExit = 0xFFFFFFFE;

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
    default: throw BoardError("no such register");
  }
}

}  // namespace

void checkUc(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw BoardError(std::string("Unicorn: ") + what + ": " + uc_strerror(err));
}

Cpu::Cpu() {
  // UC_MODE_MCLASS would make the engine a Cortex-M33 whatever model is asked for: Thumb mode
  // alone, then the model, before any map or register access (afterwards it is refused).
  checkUc(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  checkUc(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");
  checkUc(uc_ctl_exits_enable(uc_), "enable exits");
  setExits({});
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

std::uint32_t Cpu::read(Reg r) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, unicornRegister(r), &value);
  // The engine keeps the Thumb bit apart and shows it only once it has run; an M-profile core is
  // always in Thumb state.
  if (r == Reg::XPSR) value |= 1u << 24;
  return value;
}

void Cpu::write(Reg r, std::uint32_t value) {
  if (r == Reg::XPSR) return writeXpsr(value);
  uc_reg_write(uc_, unicornRegister(r), &value);
}

void Cpu::writeXpsr(std::uint32_t value) {
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &value);
  std::uint32_t flags = 0;
  uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &flags);
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &flags);
}

void Cpu::mapMemory(std::uint32_t base, std::uint32_t size, void* host, std::uint32_t permissions) {
  checkUc(uc_mem_map_ptr(uc_, base, size, permissions, host), "map memory");
}

void Cpu::mapMmio(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write,
                  void* user) {
  checkUc(uc_mmio_map(uc_, base, size, read, user, write, user), "map a register block");
}

uc_hook Cpu::addHook(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end) {
  uc_hook hook = 0;
  checkUc(uc_hook_add(uc_, &hook, type, callback, user, begin, end), "add a hook");
  return hook;
}

void Cpu::removeHook(uc_hook hook) { uc_hook_del(uc_, hook); }

uc_err Cpu::start(std::uint32_t pc, std::size_t count) {
  // The Thumb bit in the start address keeps the engine in Thumb state.
  return uc_emu_start(uc_, pc | 1u, 0, 0, count);
}

void Cpu::stop() { uc_emu_stop(uc_); }

void Cpu::setExits(const std::vector<std::uint32_t>& exits) {
  std::vector<std::uint64_t> next(exits.begin(), exits.end());
  if (next.empty()) next.push_back(kNoExit);
  // Translations covering an address that enters or leaves the set are stale.
  for (std::uint64_t a : exits_)
    if (std::find(next.begin(), next.end(), a) == next.end()) forgetTranslations(a, a + 4);
  for (std::uint64_t a : next)
    if (std::find(exits_.begin(), exits_.end(), a) == exits_.end()) forgetTranslations(a, a + 4);
  exits_ = std::move(next);
  checkUc(uc_ctl_set_exits(uc_, exits_.data(), exits_.size()), "set exits");
}

void Cpu::forgetTranslations(std::uint32_t begin, std::uint32_t end) {
  if (begin >= 0xFFFFFFF0u) return;  // never code
  uc_ctl_remove_cache(uc_, begin, end);
}

void Cpu::forgetAllTranslations() {
  // Code runs only from flash (at either address) and SRAM. Unicorn's flush of everything walks
  // the whole mapped space, traps included, and takes seconds.
  forgetTranslations(0x0000'0000, 0x0000'8000);
  forgetTranslations(0x0800'0000, 0x0800'8000);
  forgetTranslations(0x2000'0000, 0x2000'2800);
}

}  // namespace varnock::sim
