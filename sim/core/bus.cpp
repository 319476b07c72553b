#include "core/bus.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"

namespace varnock::sim {
namespace {

std::string bytes(unsigned size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

std::uint32_t roundUpToPage(std::uint32_t size) { return (size + Bus::kPage - 1) & ~(Bus::kPage - 1); }

// Marks the span of one of the core's accesses (the engine is running: code is not forgotten here).
class InsideCoreAccess {
 public:
  explicit InsideCoreAccess(bool& flag) : flag_(flag) { flag_ = true; }
  ~InsideCoreAccess() { flag_ = false; }
  InsideCoreAccess(const InsideCoreAccess&) = delete;
  InsideCoreAccess& operator=(const InsideCoreAccess&) = delete;

 private:
  bool& flag_;
};

}  // namespace

Bus::Bus(Cpu& cpu, Violations& violations) : cpu_(cpu), violations_(violations) {
  // Erased flash reads as all ones.
  flash_.fill(0xFF);
}

Bus::~Bus() = default;

void Bus::addRegion(std::unique_ptr<Region> region) {
  auto at = std::lower_bound(regions_.begin(), regions_.end(), region->base,
                             [](const auto& r, std::uint32_t base) { return r->base < base; });
  if (at != regions_.end() && (*at)->base < region->base + region->size)
    throw BoardError("register blocks overlap at " + hex((*at)->base));
  if (at != regions_.begin() && (*std::prev(at))->base + (*std::prev(at))->size > region->base)
    throw BoardError("register blocks overlap at " + hex(region->base));
  regions_.insert(at, std::move(region));
}

void Bus::addBlock(const MappedBlock& block, std::function<std::uint32_t(std::uint32_t)> peek) {
  auto region = std::make_unique<Region>();
  region->bus = this;
  region->base = block.base;
  region->size = roundUpToPage(block.size);
  region->kind = Region::Kind::Block;
  region->block = block;
  region->peek = std::move(peek);
  addRegion(std::move(region));
}

void Bus::map() {
  // Flash is mapped twice from one buffer: at its own address and at 0, where the core reads the
  // vector table after reset. Neither mapping is writable; a store reaches onFlashWrite.
  const std::uint32_t code = UC_PROT_READ | UC_PROT_EXEC;
  cpu_.mapMemory(kFlashBase, kFlashSize, flash_.data(), code);
  cpu_.mapMemory(kFlashAlias, kFlashSize, flash_.data(), code);
  cpu_.mapMemory(kSramBase, kSramSize, sram_.data(), UC_PROT_ALL);
  cpu_.addHook(UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Bus::onFlashWrite), this);

  for (std::uint32_t alias : {kSramBitBand, kPeripheralBitBand}) {
    auto region = std::make_unique<Region>();
    region->bus = this;
    region->base = alias;
    region->size = kBitBandSpan * 32;
    region->kind = Region::Kind::BitBand;
    region->bitBandTarget = alias == kSramBitBand ? kSramBase : kPeripheralBase;
    addRegion(std::move(region));
  }

  // The peripheral window: one engine mapping over the blocks in the first MiB of peripherals.
  auto window = std::make_unique<Region>();
  window->bus = this;
  window->base = kPeripheralBase;
  window->size = kBitBandSpan;
  window->kind = Region::Kind::PeripheralWindow;
  Region* windowRegion = window.get();
  for (const auto& r : regions_)
    if (r->kind == Region::Kind::Block && r->base - kPeripheralBase < kBitBandSpan &&
        r->base + r->size > kPeripheralBase + kBitBandSpan)
      throw BoardError("register block " + r->block.name + " crosses the end of the peripheral window");

  // Every gap below the end of the private peripheral bus becomes a trap.
  struct Span {
    std::uint64_t base, end;
  };
  std::vector<Span> taken = {{kFlashAlias, kFlashAlias + kFlashSize},
                             {kFlashBase, kFlashBase + kFlashSize},
                             {kSramBase, kSramBase + kSramSize},
                             {kPeripheralBase, kPeripheralBase + kBitBandSpan}};
  for (const auto& r : regions_) taken.push_back({r->base, std::uint64_t{r->base} + r->size});
  std::sort(taken.begin(), taken.end(), [](const Span& a, const Span& b) { return a.base < b.base; });
  std::uint64_t cursor = 0;
  std::vector<Span> gaps;
  for (const auto& s : taken) {
    if (s.base > cursor) gaps.push_back({cursor, s.base});
    cursor = std::max(cursor, s.end);
  }
  if (cursor < kTrapEnd) gaps.push_back({cursor, kTrapEnd});

  for (const auto& r : regions_) {
    const bool insideWindow = r->base - kPeripheralBase < kBitBandSpan;
    if (!insideWindow) cpu_.mapMmio(r->base, r->size, &Bus::onRead, &Bus::onWrite, r.get());
  }
  cpu_.mapMmio(windowRegion->base, windowRegion->size, &Bus::onRead, &Bus::onWrite, windowRegion);
  windows_.push_back(std::move(window));
  for (const auto& g : gaps) {
    auto region = std::make_unique<Region>();
    region->bus = this;
    region->base = static_cast<std::uint32_t>(g.base);
    region->size = static_cast<std::uint32_t>(g.end - g.base);
    region->kind = Region::Kind::Trap;
    Region* raw = region.get();
    addRegion(std::move(region));
    cpu_.mapMmio(raw->base, raw->size, &Bus::onRead, &Bus::onWrite, raw);
  }
}

Bus::Region* Bus::windowBlockAt(std::uint32_t address) {
  // Firmware polls one block for long stretches: try the last one first.
  if (lastBlock_ && address - lastBlock_->base < lastBlock_->size) return lastBlock_;
  Region* region = regionAt(address);
  if (region) lastBlock_ = region;
  return region;
}

Bus::Region* Bus::regionAt(std::uint32_t address) {
  return const_cast<Region*>(static_cast<const Bus*>(this)->regionAt(address));
}

const Bus::Region* Bus::regionAt(std::uint32_t address) const {
  auto after = std::upper_bound(regions_.begin(), regions_.end(), address,
                                [](std::uint32_t a, const auto& r) { return a < r->base; });
  if (after == regions_.begin()) return nullptr;
  const Region* r = std::prev(after)->get();
  return address - r->base < r->size ? r : nullptr;
}

bool Bus::isMapped(std::uint32_t address) const {
  if (memoryAt(address, 1)) return true;
  const Region* region = regionAt(address);
  return region && region->kind != Region::Kind::Trap;
}

std::uint8_t* Bus::memoryAt(std::uint32_t address, std::uint32_t size) {
  return const_cast<std::uint8_t*>(static_cast<const Bus*>(this)->memoryAt(address, size));
}

const std::uint8_t* Bus::memoryAt(std::uint32_t address, std::uint32_t size) const {
  auto inside = [&](std::uint32_t base, std::uint32_t length) {
    return address >= base && std::uint64_t{address} + size <= std::uint64_t{base} + length;
  };
  if (inside(kFlashBase, kFlashSize)) return flash_.data() + (address - kFlashBase);
  if (inside(kFlashAlias, kFlashSize)) return flash_.data() + (address - kFlashAlias);
  if (inside(kSramBase, kSramSize)) return sram_.data() + (address - kSramBase);
  return nullptr;
}

// ---- the core's accesses

std::uint64_t Bus::onRead(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto& region = *static_cast<Region*>(user);
  return region.bus->coreRead(region, static_cast<std::uint32_t>(offset), size);
}

void Bus::onWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto& region = *static_cast<Region*>(user);
  region.bus->coreWrite(region, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}

void Bus::reportNothingMapped(std::uint32_t address, unsigned size, bool write) {
  violations_.record(std::string(write ? "write of " : "read of ") + bytes(size) + " at " + hex(address) +
                     ": nothing is mapped there");
  if (hooks_.busError) hooks_.busError({address, write, Error::Kind::NothingMapped});
}

std::uint32_t Bus::coreRead(Region& mapped, std::uint32_t mappedOffset, unsigned size) {
  if (hooks_.beforeRegisterAccess) hooks_.beforeRegisterAccess();
  const InsideCoreAccess inside(insideCoreAccess_);
  Region* at = &mapped;
  std::uint32_t offset = mappedOffset;
  if (mapped.kind == Region::Kind::PeripheralWindow) {
    at = windowBlockAt(mapped.base + mappedOffset);
    offset = at ? mapped.base + mappedOffset - at->base : mappedOffset;
  }
  std::uint32_t value = 0;
  Ticks stableUntil = 0;
  if (!at) {
    reportNothingMapped(mapped.base + mappedOffset, size, false);
    if (accessListener_) accessListener_->registerRead(mapped.base + mappedOffset, 0, 0);
    if (hooks_.afterRegisterAccess) hooks_.afterRegisterAccess();
    return 0;
  }
  Region& region = *at;
  switch (region.kind) {
    case Region::Kind::PeripheralWindow:
    case Region::Kind::Trap:
      reportNothingMapped(region.base + offset, size, false);
      break;
    case Region::Kind::BitBand:
      value = bitBandRead(region, offset, true);
      break;
    case Region::Kind::Block:
      if (region.block.clockEnabled && !region.block.clockEnabled()) {
        violations_.record("read of " + region.block.name + " at offset " + hex(offset, 2) +
                           " while its clock is off (reads 0)");
        break;
      }
      value = blockRead(region, offset, size);
      if (accessListener_ && size <= 4 && offset % size == 0)
        stableUntil = region.block.device->readStableUntil(offset, size);
      break;
  }
  if (accessListener_) accessListener_->registerRead(mapped.base + mappedOffset, value, stableUntil);
  if (hooks_.afterRegisterAccess) hooks_.afterRegisterAccess();
  return value;
}

void Bus::coreWrite(Region& mapped, std::uint32_t mappedOffset, unsigned size, std::uint32_t value) {
  if (hooks_.beforeRegisterAccess) hooks_.beforeRegisterAccess();
  const InsideCoreAccess inside(insideCoreAccess_);
  if (accessListener_) accessListener_->registerWritten();
  Region* at = &mapped;
  std::uint32_t offset = mappedOffset;
  if (mapped.kind == Region::Kind::PeripheralWindow) {
    at = windowBlockAt(mapped.base + mappedOffset);
    offset = at ? mapped.base + mappedOffset - at->base : mappedOffset;
  }
  if (!at) {
    reportNothingMapped(mapped.base + mappedOffset, size, true);
    if (hooks_.afterRegisterAccess) hooks_.afterRegisterAccess();
    return;
  }
  Region& region = *at;
  switch (region.kind) {
    case Region::Kind::PeripheralWindow:
    case Region::Kind::Trap:
      reportNothingMapped(region.base + offset, size, true);
      break;
    case Region::Kind::BitBand:
      bitBandWrite(region, offset, value, true);
      break;
    case Region::Kind::Block:
      if (region.block.clockEnabled && !region.block.clockEnabled()) {
        violations_.record("write of " + hex(value) + " to " + region.block.name + " at offset " +
                           hex(offset, 2) + " while its clock is off (ignored)");
        break;
      }
      blockWrite(region, offset, size, value);
      break;
  }
  if (hooks_.afterRegisterAccess) hooks_.afterRegisterAccess();
}

std::uint32_t Bus::blockRead(Region& region, std::uint32_t offset, unsigned size) {
  if (size <= 4 && offset % size == 0) return region.block.device->read(offset, size);
  // Unaligned or wider than a word: byte by byte, least significant first.
  std::uint32_t value = 0;
  for (unsigned i = 0; i < std::min(size, 4u); ++i)
    value |= region.block.device->read(offset + i, 1) << (8 * i);
  return value;
}

void Bus::blockWrite(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size <= 4 && offset % size == 0) return region.block.device->write(offset, value, size);
  for (unsigned i = 0; i < std::min(size, 4u); ++i)
    region.block.device->write(offset + i, (value >> (8 * i)) & 0xFF, 1);
}

// A bit-band alias word stands for one bit: word n of the alias is bit n % 8 of byte n / 8 of the
// region. A read gives the bit in bit 0; a write sets the bit to bit 0 of the value by a
// read-modify-write of the word that holds it.
std::uint32_t Bus::bitBandRead(Region& region, std::uint32_t offset, bool fromCore) {
  const std::uint32_t byteAddress = region.bitBandTarget + offset / 32;
  const unsigned bit = (offset / 4) % 8 + 8 * (byteAddress % 4);
  std::uint32_t word = 0;
  if (!wordAccess(byteAddress & ~3u, false, word, fromCore)) return 0;
  return (word >> bit) & 1u;
}

void Bus::bitBandWrite(Region& region, std::uint32_t offset, std::uint32_t value, bool fromCore) {
  const std::uint32_t byteAddress = region.bitBandTarget + offset / 32;
  const unsigned bit = (offset / 4) % 8 + 8 * (byteAddress % 4);
  std::uint32_t word = 0;
  if (!wordAccess(byteAddress & ~3u, false, word, fromCore)) return;
  word = (value & 1u) ? (word | (1u << bit)) : (word & ~(1u << bit));
  wordAccess(byteAddress & ~3u, true, word, fromCore);
}

bool Bus::wordAccess(std::uint32_t address, bool write, std::uint32_t& value, bool fromCore) {
  if (std::uint8_t* memory = memoryAt(address, 4); memory && !isFlash(address)) {
    if (write) std::memcpy(memory, &value, 4);
    else std::memcpy(&value, memory, 4);
    return true;
  }
  Region* region = regionAt(address);
  if (!region || region->kind != Region::Kind::Block) {
    if (fromCore) reportNothingMapped(address, 4, write);
    return false;
  }
  if (fromCore) {
    // Through the same checks as a direct access, without the time hooks (already run).
    if (region->block.clockEnabled && !region->block.clockEnabled()) {
      violations_.record(std::string(write ? "write to " : "read of ") + region->block.name + " at offset " +
                         hex(address - region->base, 2) + " through its bit-band alias while its clock is off");
      value = 0;
      return !write;
    }
  } else if (region->block.clockEnabled && !region->block.clockEnabled()) {
    if (!write) value = 0;
    return true;
  }
  if (write) blockWrite(*region, address - region->base, 4, value);
  else value = blockRead(*region, address - region->base, 4);
  return true;
}

bool Bus::onFlashWrite(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
  auto& bus = *static_cast<Bus*>(user);
  const auto at = static_cast<std::uint32_t>(address);
  if (!bus.isFlash(at)) return false;
  if (bus.flashStore_) {
    bus.insideCoreAccess_ = true;
    const bool programming = bus.flashStore_(at, static_cast<unsigned>(size), static_cast<std::uint32_t>(value));
    bus.insideCoreAccess_ = false;
    if (programming) {
      // The engine stores the raw value once this returns: keep what the flash interface left
      // (programmed, or unchanged after an error) to put back.
      const std::uint32_t offset = at - (at >= kFlashBase ? kFlashBase : kFlashAlias);
      const std::uint32_t length = std::min<std::uint32_t>(static_cast<std::uint32_t>(size), kFlashSize - offset);
      bus.flashUndo_.push_back({offset, {bus.flash_.begin() + offset, bus.flash_.begin() + offset + length}});
      if (bus.hooks_.flashChanged) bus.hooks_.flashChanged();
      return true;
    }
  }
  bus.violations_.record("write of " + hex(static_cast<std::uint32_t>(value)) + " (" + bytes(size) + ") to flash at " +
                         hex(at) + ": flash is not writable");
  // The engine stores the bytes once this returns: keep the old ones to put back.
  const std::uint32_t offset = at - (at >= kFlashBase ? kFlashBase : kFlashAlias);
  const std::uint32_t length = std::min<std::uint32_t>(static_cast<std::uint32_t>(size), kFlashSize - offset);
  bus.flashUndo_.push_back({offset, {bus.flash_.begin() + offset, bus.flash_.begin() + offset + length}});
  if (bus.hooks_.busError) bus.hooks_.busError({at, true, Error::Kind::FlashWrite});
  return true;
}

void Bus::flashCellsChanged(std::uint32_t begin, std::uint32_t end) {
  if (!insideCoreAccess_) {
    if (hooks_.memoryWritten) hooks_.memoryWritten(begin, end);
    return;
  }
  // Settled with the engine's stores when the core stops: the same bytes put back, the code forgotten.
  const std::uint32_t offset = begin - (begin >= kFlashBase ? kFlashBase : kFlashAlias);
  const std::uint32_t length = std::min(end - begin, kFlashSize - offset);
  flashUndo_.push_back({offset, {flash_.begin() + offset, flash_.begin() + offset + length}});
  if (hooks_.flashChanged) hooks_.flashChanged();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Bus::undoFlashWrites() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;
  // Newest first, so that the oldest bytes win where writes overlap.
  for (auto it = flashUndo_.rbegin(); it != flashUndo_.rend(); ++it) {
    std::memcpy(flash_.data() + it->offset, it->bytes.data(), it->bytes.size());
    const auto length = static_cast<std::uint32_t>(it->bytes.size());
    changed.emplace_back(kFlashBase + it->offset, kFlashBase + it->offset + length);
  }
  flashUndo_.clear();
  return changed;
}

// ---- the board's accesses

bool Bus::debugRead(std::uint32_t address, unsigned size, std::uint32_t& value) {
  const Violations::Quiet quiet(violations_);  // an unmodelled register reads 0 unrecorded
  value = 0;
  if (const std::uint8_t* memory = memoryAt(address, size)) {
    std::memcpy(&value, memory, size);
    return true;
  }
  Region* region = regionAt(address);
  if (!region || region->kind == Region::Kind::Trap) return false;
  const std::uint32_t offset = address - region->base;
  if (region->kind == Region::Kind::BitBand) {
    value = bitBandRead(*region, offset & ~3u, false);
    return true;
  }
  if (region->block.clockEnabled && !region->block.clockEnabled()) return true;
  value = blockRead(*region, offset, size);
  return true;
}

bool Bus::debugWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  const Violations::Quiet quiet(violations_);
  if (std::uint8_t* memory = memoryAt(address, size)) {
    std::memcpy(memory, &value, size);
    if (hooks_.memoryWritten) hooks_.memoryWritten(address, address + size);
    return true;
  }
  Region* region = regionAt(address);
  if (!region || region->kind == Region::Kind::Trap) return false;
  const std::uint32_t offset = address - region->base;
  if (region->kind == Region::Kind::BitBand) {
    bitBandWrite(*region, offset & ~3u, value, false);
    return true;
  }
  if (region->block.clockEnabled && !region->block.clockEnabled()) return true;
  blockWrite(*region, offset, size, value);
  return true;
}

std::optional<std::uint32_t> Bus::peek(std::uint32_t address, unsigned size) const {
  if (const std::uint8_t* memory = memoryAt(address, size)) {
    std::uint32_t value = 0;
    std::memcpy(&value, memory, size);
    return value;
  }
  const Region* region = regionAt(address);
  if (!region || region->kind != Region::Kind::Block || !region->peek) return std::nullopt;
  const std::uint32_t offset = address - region->base;
  const std::uint32_t word = region->peek(offset & ~3u);
  const unsigned shift = 8 * (offset & 3u);
  const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  return (word >> shift) & mask;
}

}  // namespace varnock::sim
