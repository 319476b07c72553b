#pragma once

// A core on its own: flash and SRAM buffers, and a fake system bus whose "registers" answer
// where a test says, fail where it says, and remember every access with its cycle.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <vector>

#include "core/cpu/arm_core.h"

namespace varnock::sim::cpu::testing {

inline constexpr std::uint32_t kFlashSize = 32 * 1024;
inline constexpr std::uint32_t kSramSize = 10 * 1024;
inline constexpr std::uint32_t kSramEnd = ArmCore::kSramBase + kSramSize;
inline constexpr std::uint32_t kPeripheral = 0x4001'0000;  // somewhere on the bus
inline constexpr std::uint32_t kThumb = 1u << 24;            // EPSR.T in xPSR

class FakeBus final : public SystemBus {
 public:
  struct Transfer {
    std::uint32_t address;
    unsigned size;
    std::uint32_t value;
    bool write;
    std::uint64_t cycle;  // accessCycle() during the access
  };

  explicit FakeBus(const ArmCore*& core) : core_(core) {}

  // Bytes that read as given (0 elsewhere) and take writes.
  void setWord(std::uint32_t address, std::uint32_t value) {
    for (unsigned k = 0; k < 4; ++k) bytes[address + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  // Accesses that touch [begin, end) answer with a bus error.
  void failBetween(std::uint32_t begin, std::uint32_t end) { errors.emplace_back(begin, end); }

  Access read(std::uint32_t address, unsigned size, std::uint32_t& value) override {
    value = 0;
    for (unsigned k = 0; k < size; ++k) value |= std::uint32_t{bytes[address + k]} << (8 * k);
    return record(address, size, value, false);
  }
  Access write(std::uint32_t address, unsigned size, std::uint32_t value) override {
    const Access result = record(address, size, value, true);
    if (result == Access::Ok)
      for (unsigned k = 0; k < size; ++k) bytes[address + k] = static_cast<std::uint8_t>(value >> (8 * k));
    return result;
  }

  std::map<std::uint32_t, std::uint8_t> bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> errors;
  std::vector<Transfer> log;
  std::function<void()> onAccess;  // called during every access

 private:
  SystemBus::Access record(std::uint32_t address, unsigned size, std::uint32_t value, bool write) {
    log.push_back({address, size, value, write, core_->accessCycle()});
    if (onAccess) onAccess();
    for (const auto& [begin, end] : errors)
      if (address < end && address + size > begin) return SystemBus::Access::BusError;
    return SystemBus::Access::Ok;
  }
  const ArmCore*& core_;
};

class CoreTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kCode = ArmCore::kFlashBase + 0x100;
  static constexpr std::uint32_t kStackTop = kSramEnd;

  CoreTest() {
    corePointer_ = &core;
    core.write(Reg::XPSR, kThumb);
    core.write(Reg::SP, kStackTop);
  }

  // Puts the halfwords at `address` (flash or SRAM), tells the core, and points the PC there.
  void program(std::initializer_list<std::uint16_t> code, std::uint32_t address = kCode) {
    program(std::vector<std::uint16_t>(code), address);
  }
  void program(const std::vector<std::uint16_t>& code, std::uint32_t address = kCode) {
    std::uint8_t* memory = address >= ArmCore::kSramBase ? sram.data() + (address - ArmCore::kSramBase)
                                                         : flash.data() + (address & 0x00FF'FFFFu);
    std::uint32_t offset = 0;
    for (const std::uint16_t h : code) {
      memory[offset] = static_cast<std::uint8_t>(h);
      memory[offset + 1] = static_cast<std::uint8_t>(h >> 8);
      offset += 2;
    }
    core.codeChanged(address, address + offset);
    core.write(Reg::PC, address);
  }

  // Executes `n` instructions one step at a time; the stop of the last one.
  ArmCore::StopInfo steps(unsigned n) {
    ArmCore::StopInfo info{};
    for (unsigned k = 0; k < n; ++k) {
      info = core.step();
      if (info.reason != ArmCore::Stop::CycleLimit) break;
    }
    return info;
  }

  // Runs for `cycles` more cycles (to the first instruction boundary at or after them).
  ArmCore::StopInfo runFor(std::uint64_t cycles) { return core.run(core.cycles() + cycles); }

  // The cycles the next `n` instructions take.
  std::uint64_t cyclesOf(unsigned n) {
    const std::uint64_t before = core.cycles();
    steps(n);
    return core.cycles() - before;
  }

  std::uint32_t reg(Reg r) const { return core.read(r); }
  void set(Reg r, std::uint32_t value) { core.write(r, value); }
  std::uint32_t sramWord(std::uint32_t address) const {
    const std::uint32_t o = address - ArmCore::kSramBase;
    return sram[o] | sram[o + 1] << 8 | sram[o + 2] << 16 | static_cast<std::uint32_t>(sram[o + 3]) << 24;
  }
  void setSramWord(std::uint32_t address, std::uint32_t value) {
    for (unsigned k = 0; k < 4; ++k) sram[address - ArmCore::kSramBase + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  void setFlashWord(std::uint32_t address, std::uint32_t value) {
    for (unsigned k = 0; k < 4; ++k) flash[(address & 0x00FF'FFFFu) + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  // Sets N, Z, C, V (bits 3..0 of `nzcv`) keeping the rest of xPSR.
  void setFlags(unsigned nzcv) { set(Reg::XPSR, (reg(Reg::XPSR) & 0x0FFF'FFFFu) | nzcv << 28); }
  unsigned flags() const { return reg(Reg::XPSR) >> 28; }

  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0);
  std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(kSramSize, 0);

 private:
  const ArmCore* corePointer_ = nullptr;

 protected:
  FakeBus bus{corePointer_};
  ArmCore core{{flash.data(), kFlashSize, sram.data(), kSramSize}, bus};
};

}  // namespace varnock::sim::cpu::testing
