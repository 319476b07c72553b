#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

#include "core/machine_types.h"

namespace varnock::sim {

// The Cortex-M3 instruction set, executed by Unicorn 2.0.x. This is only the engine: memory
// mapping, registers, hooks, start and stop. Everything the architecture does around the
// instructions (exception entry and return, the NVIC, time) is the board's, in other files.
class Cpu {
 public:
  Cpu();
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  uc_engine* engine() const { return uc_; }

  std::uint32_t read(Reg r) const;
  void write(Reg r, std::uint32_t value);
  std::uint32_t pc() const { return read(Reg::PC); }

  // Writes the whole xPSR: flags, IT/ICI, T and IPSR. The engine derives Handler mode (and with it
  // the stack pointer in use and how a branch to 0xFxxxxxxx is treated) from IPSR, but rebuilds that
  // cached state only when the flags are written: so the flags are read and written back.
  void writeXpsr(std::uint32_t value);

  void mapMemory(std::uint32_t base, std::uint32_t size, void* host, std::uint32_t permissions);
  void mapMmio(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write,
               void* user);

  uc_hook addHook(int type, void* callback, void* user, std::uint64_t begin = 1, std::uint64_t end = 0);
  void removeHook(uc_hook hook);

  // Runs from `pc` until a hook stops it, an exit is reached, WFI, an error, or after `count`
  // instructions (0: no limit; a count makes the engine re-translate, so keep it for single steps).
  uc_err start(std::uint32_t pc, std::size_t count = 0);
  void stop();

  // Addresses where execution stops before the instruction there runs. The engine checks them
  // when it translates, so translations that cover an address are dropped when the set changes.
  void setExits(const std::vector<std::uint32_t>& exits);
  // Drops the translations that cover [begin, end): after a change of code or of the exits there.
  void forgetTranslations(std::uint32_t begin, std::uint32_t end);
  void forgetAllTranslations();

 private:
  uc_engine* uc_ = nullptr;
  std::vector<std::uint64_t> exits_;
};

// Throws BoardError naming the failed engine call.
void checkUc(uc_err err, const char* what);

}  // namespace varnock::sim
