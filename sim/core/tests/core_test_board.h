#pragma once

// The core running the test firmware (programs/core_test.c), with one fake peripheral: a block
// at 0x40000000 whose LINE register drives an interrupt line, behind a clock gate the test holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock_tree.h"
#include "base/scheduler.h"
#include "base/violations.h"
#include "core/machine.h"

namespace varnock::sim::testing {

inline constexpr std::uint32_t kFakeBase = 0x4000'0000;
inline constexpr unsigned kFakeIrq = 5;   // the fake device's interrupt line
inline constexpr std::uint32_t kLeave = 0x100;  // event_log: a handler's end
inline constexpr std::uint32_t kIspr0 = 0xE000'E200, kIser0 = 0xE000'E100, kIpr = 0xE000'E400,
                               kAircr = 0xE000'ED0C, kCcr = 0xE000'ED14, kShpr3 = 0xE000'ED20,
                               kShcsr = 0xE000'ED24, kSysTickCtrl = 0xE000'E010, kSysTickLoad = 0xE000'E014,
                               kSysTickVal = 0xE000'E018;

// LINE (offset 0): writing 1 asserts the fake's interrupt line, 0 releases it. STAMP (offset 4):
// reads the low word of the board time in ticks at the access. Other offsets: unmodelled.
class FakeDevice final : public Peripheral {
 public:
  FakeDevice(Scheduler& scheduler, Violations& violations) : scheduler_(scheduler), violations_(violations) {}
  void connect(IrqLine line) { line_ = std::move(line); }
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    accessTimes.push_back(scheduler_.now());
    if (offset == 0) return asserted_;
    if (offset == 4) return static_cast<std::uint32_t>(scheduler_.now());
    violations_.record("FAKE: read of unmodelled offset " + std::to_string(offset));
    return 0;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    accessTimes.push_back(scheduler_.now());
    if (offset == 0) {
      asserted_ = value & 1;
      if (line_) line_(asserted_);
      return;
    }
    violations_.record("FAKE: write to unmodelled offset " + std::to_string(offset));
  }
  std::vector<Ticks> accessTimes;

 private:
  Scheduler& scheduler_;
  Violations& violations_;
  IrqLine line_;
  bool asserted_ = false;
};

inline ElfImage::MemoryLayout chipLayout() { return {Bus::kFlashBase, Bus::kFlashSize, Bus::kSramBase, Bus::kSramSize}; }

class CoreTestBoard {
 public:
  CoreTestBoard() : image(VARNOCK_CORE_TEST_ELF, chipLayout()), device(scheduler, violations),
                    machine(scheduler, clocks, violations, image) {
    machine.addPeripheral({"FAKE", kFakeBase, 0x400, &device, [this] { return deviceClocked; }});
    device.connect(machine.irqLine(kFakeIrq));
    machine.powerOn();
  }

  std::uint32_t addressOf(const std::string& name) const {
    const auto s = image.symbol(name);
    EXPECT_TRUE(s) << "no symbol " << name;
    return s ? s->address : 0;
  }
  std::uint32_t word(std::uint32_t address) {
    std::uint32_t value = 0;
    EXPECT_TRUE(machine.bus().debugRead(address, 4, value)) << std::hex << address;
    return value;
  }
  void setWord(std::uint32_t address, std::uint32_t value) {
    EXPECT_TRUE(machine.bus().debugWrite(address, 4, value)) << std::hex << address;
  }
  std::uint32_t variable(const std::string& name, unsigned index = 0) { return word(addressOf(name) + 4 * index); }
  void setVariable(const std::string& name, std::uint32_t value, unsigned index = 0) {
    setWord(addressOf(name) + 4 * index, value);
  }
  // The handlers' log, as exception numbers (kLeave added at a handler's end).
  std::vector<std::uint32_t> events() {
    std::vector<std::uint32_t> out;
    for (unsigned i = 0; i < variable("event_count") && i < 64; ++i) out.push_back(variable("event_log", i));
    return out;
  }
  void setHclk(std::uint64_t hz) {
    ClockTree tree = clocks.tree();
    tree.hclk = tree.sysclk = periodOf(hz);
    clocks.publish(tree);
  }
  // IRQ n enabled at a priority byte.
  void enableIrq(unsigned irq, std::uint8_t priority) {
    machine.bus().debugWrite(kIpr + irq, 1, priority);
    setWord(kIser0, word(kIser0) | 1u << irq);
  }
  void setPriorityGroup(unsigned group) { setWord(kAircr, 0x05FA'0000 | group << 8); }
  // Runs the reset handler until it has cleared .bss and counts in its idle loop.
  void boot() {
    const std::uint32_t counter = addressOf("idle_count");
    const std::function<bool()> idling = [this, counter] { return word(counter) > 0; };
    ASSERT_EQ(machine.runUntil(idling, milliseconds(10), true).reason, StopReason::Condition);
  }
  CallResult call(const std::string& function, std::initializer_list<std::uint32_t> args = {}) {
    const std::vector<std::uint32_t> a(args);
    return machine.call(addressOf(function), a, milliseconds(10));
  }

  Scheduler scheduler;
  Clocks clocks;
  Violations violations;
  ElfImage image;
  FakeDevice device;
  bool deviceClocked = true;
  Machine machine;
};

inline std::vector<unsigned> entriesOf(const std::vector<ExceptionEvent>& log) {
  std::vector<unsigned> out;
  for (const auto& e : log)
    if (e.kind == ExceptionEvent::Kind::Entry) out.push_back(e.exception);
  return out;
}

}  // namespace varnock::sim::testing
