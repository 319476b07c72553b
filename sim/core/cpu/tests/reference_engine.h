#pragma once

// The reference the board's core is compared with: Unicorn 2.0.1 opened as a Cortex-M3 over the
// board's memories, executing one instruction at a time.
//
// Flash (32 KiB at 0x08000000 and again at its alias at 0) and SRAM (10 KiB at 0x20000000) are
// host buffers the engine runs from. Everything else (peripherals, bit-band aliases, the system
// control space, the system memory block) goes to a SystemBus when one is given, so that a
// lockstep run can answer the engine's reads with what the core read.

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/cpu/arm_core.h"
#include "core/cpu/core_types.h"

namespace varnock::sim::lockstep {

class ReferenceEngine {
 public:
  static constexpr std::uint32_t kFlashSize = 32 * 1024;
  static constexpr std::uint32_t kSramSize = 10 * 1024;

  ReferenceEngine();
  ~ReferenceEngine();
  ReferenceEngine(const ReferenceEngine&) = delete;
  ReferenceEngine& operator=(const ReferenceEngine&) = delete;

  // The memories the engine runs from. After writing code through them, call codeChanged().
  std::span<std::uint8_t> flash() { return flash_; }
  std::span<const std::uint8_t> flash() const { return flash_; }
  std::span<std::uint8_t> sram() { return sram_; }
  std::span<const std::uint8_t> sram() const { return sram_; }
  // Drops what the engine translated from [begin, end) (flash at either address, or SRAM).
  void codeChanged(std::uint32_t begin, std::uint32_t end);

  // Registers in the order of Reg. XPSR reads and writes flags, IT state, T and IPSR together.
  std::uint32_t read(Reg r) const;
  void write(Reg r, std::uint32_t value);

  // Back to the state of a Thread-mode core just out of reset: every register 0 but T, masks and
  // CONTROL clear, the exclusive monitor open. Memory is left as it is.
  void reset();
  // The local monitor to Open Access (as exception entry and return leave it, A3.4.4). The
  // registers are left as they are but for PC and the IT state: write those afterwards.
  void clearExclusiveMonitor();

  // Accesses outside flash and SRAM; without a bus they stop the step with a memory error.
  void setSystemBus(SystemBus* bus) { bus_ = bus; }

  // The SRAM bytes the engine's stores wrote since the last call, as (address, size), once
  // recording is on (it slows every store a little).
  struct Write {
    std::uint32_t address;
    unsigned size;
  };
  void recordSramWrites();
  std::vector<Write> takeSramWrites() { return std::exchange(sramWrites_, {}); }

  struct StepResult {
    enum class Outcome {
      Executed,        // the instruction (for an IT instruction: the whole block, see step())
      Exception,       // the engine raised exception `interrupt` instead of completing it
      Error,           // the engine gave up: `error` (invalid instruction, unmapped access...)
    };
    Outcome outcome = Outcome::Executed;
    std::uint32_t interrupt = 0;  // Unicorn's exception number: see kUndefinedInstruction...
    uc_err error = UC_ERR_OK;
  };
  // Executes one instruction. Unicorn 2.0.1 defers a stop inside an IT block to the block's end,
  // so stepping an IT instruction executes the IT and every instruction of its block.
  StepResult step();

  // Unicorn's exception numbers seen through UC_HOOK_INTR.
  static constexpr std::uint32_t kUndefinedInstruction = 1, kSupervisorCall = 2, kDataAbort = 4,
                                 kBreakpoint = 7, kExceptionExit = 8, kNoCoprocessor = 17;

 private:
  static std::uint64_t busRead(uc_engine*, std::uint64_t offset, unsigned size, void* region);
  static void busWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region);
  static void onInterrupt(uc_engine* uc, std::uint32_t number, void* self);
  static void onSramWrite(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self);
  void writeXpsr(std::uint32_t value) const;
  template <typename Access>
  void privileged(Access access) const;

  struct BusRegion {
    ReferenceEngine* engine;
    std::uint32_t base;
  };

  uc_engine* uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::vector<std::uint8_t> resetStub_;
  std::array<BusRegion, 4> busRegions_{};
  SystemBus* bus_ = nullptr;
  // An access outside flash and SRAM with no bus to answer it (the instruction completes in the
  // engine: a load takes 0): the step reports it as an unmapped read or write.
  enum class BusFailure { None, Read, Write } busFailed_ = BusFailure::None;
  std::optional<std::uint32_t> interrupt_;
  bool recordingWrites_ = false;
  std::vector<Write> sramWrites_;
};

}  // namespace varnock::sim::lockstep
