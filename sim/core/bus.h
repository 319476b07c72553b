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
#include "core/cpu/arm_core.h"

namespace varnock::sim {

// The STM32F103C6's memory map as the core sees it:
//   0x00000000  alias of main flash (boot from main flash: the same bytes as 0x08000000)
//   0x08000000  flash, 32 KiB, read and execute only
//   0x20000000  SRAM, 10 KiB
//   0x22000000  SRAM bit-band alias: one word per bit of the first MiB above 0x20000000
//   0x40000000  the peripheral register blocks the board models (each with its RCC clock gate)
//   0x42000000  peripheral bit-band alias: one word per bit of the first MiB above 0x40000000
//   0xE000E000  the system control space (NVIC, SCB, SysTick)
// The core reads flash and SRAM through its own direct paths (ArmCore::Memory); everything else
// comes here through coreRead/coreWrite. An access where nothing answers, or a write to flash, is
// recorded as a violation and answered with a bus error, which the core turns into the BusFault
// the chip raises (precise for a load, imprecise for a buffered store).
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
  static constexpr std::uint32_t kPpbBase = 0xE000'0000;  // the private peripheral bus
  static constexpr std::uint32_t kPpbSize = 0x0010'0000;
  static constexpr std::uint32_t kScsBase = 0xE000'E000;
  static constexpr std::uint32_t kScsSize = 0x1000;
  static constexpr std::uint32_t kBlockGranule = 0x400;  // register blocks sit 1 KiB apart

  struct Hooks {
    // The board wrote [begin, end) of memory behind the core's back: code there may have changed.
    std::function<void(std::uint32_t begin, std::uint32_t end)> memoryWritten;
  };

  explicit Bus(Violations& violations);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The flash interface, which takes the core's stores into flash: false when the chip answers
  // the store with a bus error. Without one, every store into flash is a bus error.
  using FlashStore = std::function<bool(std::uint32_t address, unsigned size, std::uint32_t value)>;
  void setFlashStore(FlashStore store) { flashStore_ = std::move(store); }
  // The flash interface rewrote [begin, end) of flash (programming, erasing): code there changed.
  void flashCellsChanged(std::uint32_t begin, std::uint32_t end) {
    if (hooks_.memoryWritten) hooks_.memoryWritten(begin, end);
  }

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
  // Adds the bit-band aliases; after the blocks.
  void map();
  // The memory the core reaches directly.
  ArmCore::Memory coreMemory() { return {flash_.data(), kFlashSize, sram_.data(), kSramSize}; }

  // ---- the core's accesses outside flash and SRAM (ArmCore's SystemBus, through the machine)
  // Registers through their handlers, bit-band words, and the bus errors of the chip.
  SystemBus::Access coreRead(std::uint32_t address, unsigned size, std::uint32_t& value);
  SystemBus::Access coreWrite(std::uint32_t address, unsigned size, std::uint32_t value);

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


 private:
  struct Region {
    Bus* bus;
    std::uint32_t base;
    std::uint32_t size;
    enum class Kind { Block, BitBand } kind;
    MappedBlock block;                                       // Kind::Block
    std::function<std::uint32_t(std::uint32_t)> peek;        // Kind::Block
    std::uint32_t bitBandTarget = 0;                         // Kind::BitBand: the region it aliases
  };

  // Every case of coreRead and coreWrite (theirs is the usual one only).
  [[gnu::noinline]] SystemBus::Access coreReadInGeneral(std::uint32_t address, unsigned size, std::uint32_t& value);
  [[gnu::noinline]] SystemBus::Access coreWriteInGeneral(std::uint32_t address, unsigned size, std::uint32_t value);
  // A block register access split into aligned pieces the Peripheral interface accepts.
  std::uint32_t blockRead(Region& region, std::uint32_t offset, unsigned size);
  void blockWrite(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value);
  // False when the word behind the bit does not answer (nothing there, or its clock is off).
  bool bitBandRead(Region& region, std::uint32_t offset, bool fromCore, std::uint32_t& bit);
  bool bitBandWrite(Region& region, std::uint32_t offset, std::uint32_t value, bool fromCore);
  // Reads or writes a word of the bit-band region at `address`, as the core or as the board.
  bool wordAccess(std::uint32_t address, bool write, std::uint32_t& value, bool fromCore);

  Region* regionAt(std::uint32_t address);
  Region* cachedRegionAt(std::uint32_t address);
  const Region* regionAt(std::uint32_t address) const;
  void addRegion(std::unique_ptr<Region> region);
  void reportNothingMapped(std::uint32_t address, unsigned size, bool write);

  Violations& violations_;
  Hooks hooks_;
  AccessListener* accessListener_ = nullptr;
  alignas(4096) std::array<std::uint8_t, kFlashSize> flash_{};
  alignas(4096) std::array<std::uint8_t, kSramSize> sram_{};
  std::vector<std::unique_ptr<Region>> regions_;  // by base, not overlapping
  Region* lastRegion_ = nullptr;
  FlashStore flashStore_;
};

}  // namespace varnock::sim
