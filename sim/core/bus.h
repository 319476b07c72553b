#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/peripheral.h"
#include "base/violations.h"
#include "core/cpu.h"

namespace varnock::sim {

// The STM32F103C6's memory map as the core sees it:
//   0x00000000  alias of main flash (boot from main flash: the same bytes as 0x08000000)
//   0x08000000  flash, 32 KiB, read and execute only
//   0x20000000  SRAM, 10 KiB
//   0x22000000  SRAM bit-band alias: one word per bit of the first MiB above 0x20000000
//   0x40000000  the peripheral register blocks the board models (each with its RCC clock gate)
//   0x42000000  peripheral bit-band alias: one word per bit of the first MiB above 0x40000000
//   0xE000E000  the system control space (NVIC, SCB, SysTick)
// The peripheral blocks share one engine mapping for the first MiB above 0x40000000 (fewer mappings
// make every register access cheaper), dispatched here by address.
// Everything else below 0xE0100000 is mapped to a trap that records the access and reports a bus
// error: the access completes (a read gives 0) and the core takes the fault after the block it
// is executing, like an imprecise bus fault. (Unicorn leaves the core's state undefined after an
// access to unmapped memory, so the board never lets a data access reach one.)
class Bus {
 public:
  static constexpr std::uint32_t kFlashAlias = 0x0000'0000;
  static constexpr std::uint32_t kFlashBase = 0x0800'0000;
  static constexpr std::uint32_t kFlashSize = 32 * 1024;
  static constexpr std::uint32_t kSramBase = 0x2000'0000;
  static constexpr std::uint32_t kSramSize = 10 * 1024;
  static constexpr std::uint32_t kSramBitBand = 0x2200'0000;
  static constexpr std::uint32_t kPeripheralBase = 0x4000'0000;
  static constexpr std::uint32_t kPeripheralBitBand = 0x4200'0000;
  static constexpr std::uint32_t kBitBandSpan = 0x0010'0000;  // bytes covered by an alias
  static constexpr std::uint32_t kScsBase = 0xE000'E000;
  static constexpr std::uint32_t kScsSize = 0x1000;
  static constexpr std::uint32_t kTrapEnd = 0xE010'0000;  // end of the private peripheral bus
  static constexpr std::uint32_t kPage = 0x400;           // Unicorn's mapping granularity

  // An access the chip answers with a bus error.
  struct Error {
    std::uint32_t address;
    bool write;
    enum class Kind { NothingMapped, FlashWrite } kind;
  };

  struct Hooks {
    std::function<void()> beforeRegisterAccess;  // bring the models to the core's time
    std::function<void()> afterRegisterAccess;   // events or interrupt lines may have changed
    std::function<void(const Error&)> busError;  // the core made an access that faults
    // The board wrote [begin, end) of memory behind the engine's back: code there may have changed.
    std::function<void(std::uint32_t begin, std::uint32_t end)> memoryWritten;
    // The flash interface changed flash during one of the core's accesses: stop soon, so that
    // undoFlashWrites() settles the cells and the code there.
    std::function<void()> flashChanged;
  };

  Bus(Cpu& cpu, Violations& violations);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The flash interface, which takes the core's stores into flash: false when the chip answers
  // the store with a bus error. Without one, every store into flash is a bus error.
  using FlashStore = std::function<bool(std::uint32_t address, unsigned size, std::uint32_t value)>;
  void setFlashStore(FlashStore store) { flashStore_ = std::move(store); }

  // Told of every register access the core makes, for the idle-loop fast-forward: a read with its
  // value and how long its model promises that value (Peripheral::readStableUntil; 0 for no
  // promise, and always 0 for traps, bit-band words, unaligned or split reads and blocks whose
  // clock is off), and that a write happened.
  class AccessListener {
   public:
    virtual void registerRead(std::uint32_t address, std::uint32_t value, Ticks stableUntil) = 0;
    virtual void registerWritten() = 0;

   protected:
    ~AccessListener() = default;
  };
  void setAccessListener(AccessListener* listener) { accessListener_ = listener; }

  // Register blocks, before map(). `peek` gives a register's value without read effects (nullptr:
  // the block has no such view).
  void addBlock(const MappedBlock& block, std::function<std::uint32_t(std::uint32_t offset)> peek = nullptr);
  // Maps memory, the blocks, the bit-band aliases and the traps into the core.
  void map();

  std::uint8_t* flash() { return flash_.data(); }
  std::uint8_t* sram() { return sram_.data(); }
  const std::uint8_t* flash() const { return flash_.data(); }
  const std::uint8_t* sram() const { return sram_.data(); }

  // Host pointer to `size` bytes of flash (either address range) or SRAM at `address`, else nullptr.
  std::uint8_t* memoryAt(std::uint32_t address, std::uint32_t size);
  const std::uint8_t* memoryAt(std::uint32_t address, std::uint32_t size) const;
  bool isFlash(std::uint32_t address) const {
    return address - kFlashBase < kFlashSize || address - kFlashAlias < kFlashSize;
  }
  // Memory, a register block or a bit-band alias: something answers there.
  bool isMapped(std::uint32_t address) const;

  // ---- the board's own accesses (introspection, exception stacking): never a violation
  // Memory directly, registers through their handlers (with their read effects); false where
  // nothing is mapped. A block whose clock is off reads 0 and ignores writes.
  bool debugRead(std::uint32_t address, unsigned size, std::uint32_t& value);
  bool debugWrite(std::uint32_t address, unsigned size, std::uint32_t value);
  // Without side effects: memory and blocks that have a debugger view.
  std::optional<std::uint32_t> peek(std::uint32_t address, unsigned size) const;

  // The chip refuses writes to flash; the engine has already stored the bytes when it reports the
  // write, so the board puts the old bytes back when the core stops. Returns the ranges changed, as
  // flash addresses (code there and at the alias has changed).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> undoFlashWrites();
  bool flashWritesToUndo() const { return !flashUndo_.empty(); }
  // The flash interface rewrote [begin, end) of flash (programming, erasing). Inside one of the
  // core's accesses the change is settled when the core stops, else at once.
  void flashCellsChanged(std::uint32_t begin, std::uint32_t end);

 private:
  struct Region {
    Bus* bus;
    std::uint32_t base;
    std::uint32_t size;
    enum class Kind { Block, Trap, BitBand, PeripheralWindow } kind;
    MappedBlock block;                                       // Kind::Block
    std::function<std::uint32_t(std::uint32_t)> peek;        // Kind::Block
    std::uint32_t bitBandTarget = 0;                         // Kind::BitBand: the region it aliases
  };

  static std::uint64_t onRead(uc_engine*, std::uint64_t offset, unsigned size, void* region);
  static void onWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region);
  static bool onFlashWrite(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* bus);

  std::uint32_t coreRead(Region& region, std::uint32_t offset, unsigned size);
  void coreWrite(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value);
  // A block register access split into aligned pieces the Peripheral interface accepts.
  std::uint32_t blockRead(Region& region, std::uint32_t offset, unsigned size);
  void blockWrite(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t bitBandRead(Region& region, std::uint32_t offset, bool fromCore);
  void bitBandWrite(Region& region, std::uint32_t offset, std::uint32_t value, bool fromCore);
  // Reads or writes a word of the bit-band region at `address`, as the core or as the board.
  bool wordAccess(std::uint32_t address, bool write, std::uint32_t& value, bool fromCore);

  Region* regionAt(std::uint32_t address);
  Region* windowBlockAt(std::uint32_t address);
  const Region* regionAt(std::uint32_t address) const;
  void addRegion(std::unique_ptr<Region> region);
  void reportNothingMapped(std::uint32_t address, unsigned size, bool write);

  Cpu& cpu_;
  Violations& violations_;
  Hooks hooks_;
  AccessListener* accessListener_ = nullptr;
  alignas(4096) std::array<std::uint8_t, kFlashSize> flash_{};
  alignas(4096) std::array<std::uint8_t, kSramSize> sram_{};
  std::vector<std::unique_ptr<Region>> regions_;  // by base, not overlapping
  std::vector<std::unique_ptr<Region>> windows_;  // engine mappings that dispatch to regions_
  Region* lastBlock_ = nullptr;
  struct FlashUndo {
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<FlashUndo> flashUndo_;
  bool insideCoreAccess_ = false;
  FlashStore flashStore_;
};

}  // namespace varnock::sim
