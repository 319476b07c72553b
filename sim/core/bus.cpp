#include "core/bus.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "core/machine_types.h"

namespace varnock::sim {
namespace {

std::string bytes(unsigned size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

std::uint32_t roundUpToGranule(std::uint32_t size) {
  return (size + Bus::kBlockGranule - 1) & ~(Bus::kBlockGranule - 1);
}

}  // namespace

Bus::Bus(Violations& violations) : violations_(violations) {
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
  region->size = roundUpToGranule(block.size);
  region->kind = Region::Kind::Block;
  region->block = block;
  region->peek = std::move(peek);
  addRegion(std::move(region));
}

void Bus::map() {
  for (std::uint32_t alias : {kSramBitBand, kPeripheralBitBand}) {
    auto region = std::make_unique<Region>();
    region->bus = this;
    region->base = alias;
    region->size = kBitBandSpan * 32;
    region->kind = Region::Kind::BitBand;
    region->bitBandTarget = alias == kSramBitBand ? kSramBase : kPeripheralBase;
    addRegion(std::move(region));
  }
}

Bus::Region* Bus::cachedRegionAt(std::uint32_t address) {
  // Firmware polls one block for long stretches: try the last one first.
  if (lastRegion_ && address - lastRegion_->base < lastRegion_->size) return lastRegion_;
  Region* region = regionAt(address);
  if (region) lastRegion_ = region;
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
  return regionAt(address) != nullptr;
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

void Bus::reportNothingMapped(std::uint32_t address, unsigned size, bool write) {
  violations_.record(std::string(write ? "write of " : "read of ") + bytes(size) + " at " + hex(address) +
                     ": nothing is mapped there");
}

SystemBus::Access Bus::coreRead(std::uint32_t address, unsigned size, std::uint32_t& value) {
  // (Mostly an aligned register of a block whose clock runs, with nobody listening: at once.)
  Region* region = cachedRegionAt(address);
  if (region && region->kind == Region::Kind::Block && !accessListener_ && size <= 4) [[likely]] {
    const std::uint32_t offset = address - region->base;
    if (offset % size == 0 && (!region->block.clockEnabled || region->block.clockEnabled())) {
      value = region->block.device->read(offset, size);
      return SystemBus::Access::Ok;
    }
  }
  return coreReadInGeneral(address, size, value);
}

SystemBus::Access Bus::coreReadInGeneral(std::uint32_t address, unsigned size, std::uint32_t& value) {
  value = 0;
  Ticks stableUntil = 0;
  Region* region = cachedRegionAt(address);
  SystemBus::Access result = SystemBus::Access::Ok;
  if (!region) {
    reportNothingMapped(address, size, false);
    result = SystemBus::Access::BusError;
  } else if (region->kind == Region::Kind::BitBand) {
    std::uint32_t bit = 0;
    if (bitBandRead(*region, (address - region->base) & ~3u, true, bit)) value = bit;
    else result = SystemBus::Access::BusError;
  } else {
    const std::uint32_t offset = address - region->base;
    if (region->block.clockEnabled && !region->block.clockEnabled()) {
      violations_.record("read of " + region->block.name + " at offset " + hex(offset, 2) +
                         " while its clock is off (reads 0)");
    } else {
      value = blockRead(*region, offset, size);
      if (accessListener_) stableUntil = region->block.device->readStableUntil(offset, size);
    }
  }
  if (accessListener_) accessListener_->registerRead(address, value, stableUntil);
  return result;
}

SystemBus::Access Bus::coreWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  Region* region = isFlash(address) ? nullptr : cachedRegionAt(address);
  if (region && region->kind == Region::Kind::Block && !accessListener_ && size <= 4) [[likely]] {
    const std::uint32_t offset = address - region->base;
    if (offset % size == 0 && (!region->block.clockEnabled || region->block.clockEnabled())) {
      region->block.device->write(offset, value, size);
      return SystemBus::Access::Ok;
    }
  }
  return coreWriteInGeneral(address, size, value);
}

SystemBus::Access Bus::coreWriteInGeneral(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (accessListener_) accessListener_->registerWritten();
  if (isFlash(address)) {
    if (flashStore_ && flashStore_(address, size, value)) return SystemBus::Access::Ok;
    violations_.record("write of " + hex(value) + " (" + bytes(size) + ") to flash at " + hex(address) +
                       ": flash is not writable");
    return SystemBus::Access::BusError;
  }
  Region* region = cachedRegionAt(address);
  if (!region) {
    reportNothingMapped(address, size, true);
    return SystemBus::Access::BusError;
  }
  if (region->kind == Region::Kind::BitBand)
    return bitBandWrite(*region, (address - region->base) & ~3u, value, true) ? SystemBus::Access::Ok
                                                                               : SystemBus::Access::BusError;
  const std::uint32_t offset = address - region->base;
  if (region->block.clockEnabled && !region->block.clockEnabled()) {
    violations_.record("write of " + hex(value) + " to " + region->block.name + " at offset " + hex(offset, 2) +
                       " while its clock is off (ignored)");
    return SystemBus::Access::Ok;
  }
  blockWrite(*region, offset, size, value);
  return SystemBus::Access::Ok;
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
bool Bus::bitBandRead(Region& region, std::uint32_t offset, bool fromCore, std::uint32_t& bit) {
  const std::uint32_t byteAddress = region.bitBandTarget + offset / 32;
  const unsigned position = (offset / 4) % 8 + 8 * (byteAddress % 4);
  std::uint32_t word = 0;
  bit = 0;
  if (!wordAccess(byteAddress & ~3u, false, word, fromCore)) return false;
  bit = (word >> position) & 1u;
  return true;
}

bool Bus::bitBandWrite(Region& region, std::uint32_t offset, std::uint32_t value, bool fromCore) {
  const std::uint32_t byteAddress = region.bitBandTarget + offset / 32;
  const unsigned position = (offset / 4) % 8 + 8 * (byteAddress % 4);
  std::uint32_t word = 0;
  if (!wordAccess(byteAddress & ~3u, false, word, fromCore)) return false;
  word = (value & 1u) ? (word | (1u << position)) : (word & ~(1u << position));
  return wordAccess(byteAddress & ~3u, true, word, fromCore);
}

bool Bus::wordAccess(std::uint32_t address, bool write, std::uint32_t& value, bool fromCore) {
  if (std::uint8_t* memory = memoryAt(address, 4); memory && !isFlash(address)) {
    if (write) std::memcpy(memory, &value, 4);
    else std::memcpy(&value, memory, 4);
    return true;
  }
  Region* region = regionAt(address);
  if (!region || region->kind != Region::Kind::Block || isFlash(address)) {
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

// ---- the board's accesses

bool Bus::debugRead(std::uint32_t address, unsigned size, std::uint32_t& value) {
  const Violations::Quiet quiet(violations_);  // an unmodelled register reads 0 unrecorded
  value = 0;
  if (const std::uint8_t* memory = memoryAt(address, size)) {
    std::memcpy(&value, memory, size);
    return true;
  }
  Region* region = regionAt(address);
  if (!region) return false;
  const std::uint32_t offset = address - region->base;
  if (region->kind == Region::Kind::BitBand) {
    bitBandRead(*region, offset & ~3u, false, value);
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
  if (!region) return false;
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
