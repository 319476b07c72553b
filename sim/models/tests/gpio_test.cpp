#include "models/gpio.h"

#include <gtest/gtest.h>

#include "model_fixture.h"

namespace varnock::sim {
namespace {

using testing::ModelBench;

// Pin configuration nibbles (CNF << 2 | MODE).
constexpr std::uint32_t kAnalog = 0x0, kFloatingInput = 0x4, kPullInput = 0x8;
constexpr std::uint32_t kPushPull2MHz = 0x2, kOpenDrain2MHz = 0x6, kAltPushPull50MHz = 0xB, kAltOpenDrain50MHz = 0xF;
constexpr std::uint32_t LCKK = 1u << 16;

class GpioTest : public ::testing::Test {
 protected:
  std::uint32_t reg(std::uint32_t offset) { return port.read(offset, 4); }
  void set(std::uint32_t offset, std::uint32_t value) { port.write(offset, value, 4); }
  // Sets one pin's configuration nibble, leaving the others.
  void configure(unsigned pin, std::uint32_t nibble) {
    const std::uint32_t offset = pin < 8 ? GpioPort::kCrl : GpioPort::kCrh;
    const unsigned shift = 4 * (pin % 8);
    set(offset, (reg(offset) & ~(0xFu << shift)) | (nibble << shift));
  }

  ModelBench bench;
  GpioPort port{"GPIOA", bench.scheduler, bench.violations};
};

TEST_F(GpioTest, ResetValues) {
  const std::pair<std::uint32_t, std::uint32_t> table[] = {
      {GpioPort::kCrl, 0x4444'4444}, {GpioPort::kCrh, 0x4444'4444}, {GpioPort::kIdr, 0},
      {GpioPort::kOdr, 0},           {GpioPort::kBsrr, 0},          {GpioPort::kBrr, 0},
      {GpioPort::kLckr, 0},
  };
  for (auto [offset, value] : table) EXPECT_EQ(reg(offset), value) << "offset 0x" << std::hex << offset;
  for (unsigned pin = 0; pin < GpioPort::kPins; ++pin) EXPECT_EQ(port.level(pin), Level::Floating);
}

TEST_F(GpioTest, BitSetResetTouchesOnlyTheNamedPins) {
  set(GpioPort::kOdr, 0x8001);
  set(GpioPort::kBsrr, 0x0020);
  EXPECT_EQ(reg(GpioPort::kOdr), 0x8021u);
  set(GpioPort::kBsrr, 0x0020'0000);
  EXPECT_EQ(reg(GpioPort::kOdr), 0x8001u);
  set(GpioPort::kBsrr, 0x0002'0002);  // set and reset of the same pin: set wins
  EXPECT_EQ(reg(GpioPort::kOdr), 0x8003u);
  set(GpioPort::kBrr, 0x8000);
  EXPECT_EQ(reg(GpioPort::kOdr), 0x0003u);
  set(GpioPort::kIdr, 0xFFFF);
  EXPECT_EQ(reg(GpioPort::kIdr), 0u) << "IDR is read-only";
}

TEST_F(GpioTest, PinShowsWhatItsModeSelects) {
  struct Case {
    const char* name;
    std::uint32_t config;
    bool odr;
    Level outside, alternate, expected;
    bool idr;
  };
  constexpr Level L = Level::Low, H = Level::High, Z = Level::Floating;
  const Case cases[] = {
      {"floating input, undriven", kFloatingInput, false, Z, Z, Z, false},
      {"floating input, driven high", kFloatingInput, false, H, Z, H, true},
      {"pull-up input, undriven", kPullInput, true, Z, Z, H, true},
      {"pull-down input, undriven", kPullInput, false, Z, Z, L, false},
      {"pull-up input, driven low", kPullInput, true, L, Z, L, false},
      {"analog input reads 0", kAnalog, false, H, Z, H, false},
      {"push-pull output high", kPushPull2MHz, true, Z, Z, H, true},
      {"push-pull output low", kPushPull2MHz, false, H, Z, L, false},
      {"open-drain released", kOpenDrain2MHz, true, Z, Z, Z, false},
      {"open-drain released, pulled up outside", kOpenDrain2MHz, true, H, Z, H, true},
      {"open-drain pulling low", kOpenDrain2MHz, false, H, Z, L, false},
      {"alternate push-pull from the peripheral", kAltPushPull50MHz, false, Z, H, H, true},
      {"alternate push-pull, peripheral released", kAltPushPull50MHz, true, Z, Z, Z, false},
      {"alternate open-drain, peripheral low", kAltOpenDrain50MHz, true, H, L, L, false},
  };
  for (const auto& c : cases) {
    set(GpioPort::kOdr, c.odr ? 1u << 3 : 0u);
    port.drive(3, c.outside);
    port.setAlternateOutput(3, c.alternate);
    configure(3, c.config);
    EXPECT_EQ(port.level(3), c.expected) << c.name;
    EXPECT_EQ((reg(GpioPort::kIdr) >> 3) & 1u, c.idr ? 1u : 0u) << c.name;
  }
}

TEST_F(GpioTest, FloatingPinReadsItsDefault) {
  port.setFloatingDefault(0, true);
  EXPECT_EQ(reg(GpioPort::kIdr), 1u);
  EXPECT_EQ(port.level(0), Level::Floating);
  port.drive(0, Level::Low);
  EXPECT_EQ(reg(GpioPort::kIdr), 0u);
}

TEST_F(GpioTest, ListenersHearLevelAndInputChangesWithTheirTime) {
  std::vector<std::pair<Ticks, Level>> levels;
  std::vector<std::pair<Ticks, bool>> inputs;
  port.onLevelChange(5, [&](Ticks t, Level l) { levels.emplace_back(t, l); });
  const auto id = port.onInputChange(5, [&](Ticks t, bool h) { inputs.emplace_back(t, h); });
  set(GpioPort::kBsrr, 1u << 21);  // BR5 while still an input: no change on the pin
  bench.runFor(microseconds(3));
  configure(5, kPushPull2MHz);
  bench.runFor(microseconds(4));
  set(GpioPort::kBsrr, 1u << 5);
  set(GpioPort::kBsrr, 1u << 5);  // no change, no event
  port.removeListener(id);
  set(GpioPort::kBrr, 1u << 5);
  const std::vector<std::pair<Ticks, Level>> expectedLevels = {
      {microseconds(3), Level::Low}, {microseconds(7), Level::High}, {microseconds(7), Level::Low}};
  EXPECT_EQ(levels, expectedLevels);
  const std::vector<std::pair<Ticks, bool>> expectedInputs = {{microseconds(7), true}};
  EXPECT_EQ(inputs, expectedInputs);
}

TEST_F(GpioTest, LockKeySequenceFreezesTheChosenPinsUntilReset) {
  const std::uint32_t pins = 0x0021;  // PA0 and PA5
  set(GpioPort::kLckr, LCKK | pins);
  set(GpioPort::kLckr, pins);
  set(GpioPort::kLckr, LCKK | pins);
  EXPECT_EQ(reg(GpioPort::kLckr), pins) << "the first read returns LCKK 0";
  EXPECT_EQ(reg(GpioPort::kLckr), LCKK | pins) << "the second returns 1: locked";
  set(GpioPort::kCrl, 0x2222'2222);
  EXPECT_EQ(reg(GpioPort::kCrl), 0x2242'2224u) << "pins 0 and 5 keep their configuration";
  set(GpioPort::kLckr, 0);
  EXPECT_EQ(reg(GpioPort::kLckr), LCKK | pins) << "LCKR is frozen too";
  port.reset();
  EXPECT_EQ(reg(GpioPort::kLckr), 0u);
}

TEST_F(GpioTest, BrokenLockSequenceLocksNothing) {
  set(GpioPort::kLckr, LCKK | 0x1);
  set(GpioPort::kLckr, 0x3);  // LCK changed within the sequence
  set(GpioPort::kLckr, LCKK | 0x3);
  reg(GpioPort::kLckr);
  EXPECT_EQ(reg(GpioPort::kLckr) & LCKK, 0u);
  set(GpioPort::kCrl, 0x2222'2222);
  EXPECT_EQ(reg(GpioPort::kCrl), 0x2222'2222u);
}

// IDR changes only when the outside world or a peripheral drives a pin, which happens at events
// or writes; LCKR's read steps the lock sequence and promises nothing.
TEST_F(GpioTest, RegistersPromiseTheirValueExceptTheLockRegister) {
  const std::pair<std::uint32_t, Ticks> table[] = {
      {GpioPort::kCrl, kNever}, {GpioPort::kCrh, kNever}, {GpioPort::kIdr, kNever}, {GpioPort::kOdr, kNever},
      {GpioPort::kBsrr, kNever}, {GpioPort::kBrr, kNever}, {GpioPort::kLckr, 0}, {0x1C, 0},
  };
  for (auto [offset, promise] : table) {
    reg(offset);
    EXPECT_EQ(port.readStableUntil(offset, 4), promise) << "offset 0x" << std::hex << offset;
  }
}

TEST_F(GpioTest, NarrowAccessReachesTheAddressedLanes) {
  port.write(GpioPort::kCrl + 1, 0x33, 1);
  EXPECT_EQ(reg(GpioPort::kCrl), 0x4444'3344u);
  EXPECT_EQ(port.read(GpioPort::kCrl + 2, 2), 0x4444u);
}

}  // namespace
}  // namespace varnock::sim
