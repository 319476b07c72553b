// The GDB target on the simulated board running the real image.
#include "gdb/board_target.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "models/chip.h"

namespace varnock::sim::gdb {
namespace {

constexpr std::uint32_t kTim2 = ChipPeripherals::kTim2Base;
constexpr std::uint32_t kTim2Psc = kTim2 + 0x28;
constexpr std::uint32_t kTim2Arr = kTim2 + 0x2C;
constexpr std::uint32_t kUsart1 = ChipPeripherals::kUsart1Base;
constexpr std::uint32_t kSramEnd = 0x2000'0000 + 10 * 1024;
constexpr Ticks kSlice = milliseconds(1);
constexpr int kSliceGuard = 1000;  // one second of simulated time for anything to happen

std::uint32_t word(std::span<const std::uint8_t> bytes) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), std::min<std::size_t>(bytes.size(), 4));
  return v;
}

class BoardTargetTest : public ::testing::Test {
 protected:
  // Resumes slice by slice until something stops the core.
  StopEvent runUntilStop() {
    for (int i = 0; i < kSliceGuard; ++i) {
      const StopEvent e = target.resume();
      if (e.reason != StopEvent::Reason::None) return e;
    }
    ADD_FAILURE() << "nothing stopped the core in " << kSliceGuard << " slices";
    return {};
  }

  // Runs until TIM2 is set up: the firmware starts channel 1 right after.
  void runUntilTim2IsSetUp() {
    ASSERT_TRUE(target.insertBreakpoint(board.addressOf("HAL_TIM_IC_Start_IT")));
    ASSERT_EQ(runUntilStop().reason, StopEvent::Reason::Breakpoint);
    target.removeBreakpoint(board.addressOf("HAL_TIM_IC_Start_IT"));
  }

  Board board{VARNOCK_ELF};
  BoardTarget target{board, kSlice};
};

TEST_F(BoardTargetTest, ReadsTheVectorTableThroughFlashAndItsAlias) {
  std::array<std::uint8_t, 8> flash{}, alias{};
  ASSERT_TRUE(target.readMemory(0x0800'0000, flash));
  ASSERT_TRUE(target.readMemory(0x0000'0000, alias));
  EXPECT_EQ(flash, alias);
  EXPECT_EQ(word(flash), board.initialSp());
  EXPECT_EQ(word(std::span(flash).subspan(4)) & ~1u, target.readRegister(Register::Pc) & ~1u)
      << "the core starts at the reset vector";
}

TEST_F(BoardTargetTest, ReadsPeripheralRegistersWithTheAccessWidthTheRangeAllows) {
  runUntilTim2IsSetUp();
  // 72 MHz / (359 + 1) = 200 kHz; the counter runs over the whole 16 bits.
  std::array<std::uint8_t, 8> both{};
  ASSERT_TRUE(target.readMemory(kTim2Psc, both));
  EXPECT_EQ(word(both), 359u);
  EXPECT_EQ(word(std::span(both).subspan(4)), 0xFFFFu);
  std::array<std::uint8_t, 2> half{};
  ASSERT_TRUE(target.readMemory(kTim2Psc, half));
  EXPECT_EQ(word(half), 359u);
  std::array<std::uint8_t, 1> high{};
  ASSERT_TRUE(target.readMemory(kTim2Psc + 1, high));
  EXPECT_EQ(high[0], 359u >> 8);
  EXPECT_TRUE(board.violations().empty()) << board.violations().log().front().what;
}

TEST_F(BoardTargetTest, WritesAPeripheralRegisterThroughTheBus) {
  runUntilTim2IsSetUp();
  const std::array<std::uint8_t, 4> arr = {0x34, 0x12, 0, 0};
  ASSERT_TRUE(target.writeMemory(kTim2Arr, arr));
  EXPECT_EQ(board.read32(kTim2Arr), 0x1234u);
}

TEST_F(BoardTargetTest, AnUnclockedBlockReadsZeroWithoutCountingAsAFirmwareViolation) {
  // At reset RCC clocks none of the APB2 blocks: USART1 is off.
  std::array<std::uint8_t, 8> bytes;
  bytes.fill(0xAA);
  ASSERT_TRUE(target.readMemory(kUsart1, bytes));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{}));
  const std::array<std::uint8_t, 4> value = {1, 2, 3, 4};
  EXPECT_TRUE(target.writeMemory(kUsart1 + 8, value));
  EXPECT_TRUE(board.violations().empty()) << board.violations().log().front().what;
}

TEST_F(BoardTargetTest, RefusesMemoryThatIsNotThere) {
  std::array<std::uint8_t, 8> bytes{};
  EXPECT_FALSE(target.readMemory(0x6000'0000, bytes));
  EXPECT_FALSE(target.readMemory(kSramEnd - 4, bytes)) << "runs past the end of SRAM";
  EXPECT_TRUE(target.readMemory(kSramEnd - 8, bytes));
  EXPECT_FALSE(target.writeMemory(0x6000'0000, bytes));
  EXPECT_FALSE(target.writeMemory(kSramEnd - 4, bytes));
  EXPECT_TRUE(board.violations().empty()) << board.violations().log().front().what;
}

TEST_F(BoardTargetTest, TimeMovesOnlyWhileTheCoreRuns) {
  runUntilTim2IsSetUp();
  const Ticks halted = board.now();
  std::array<std::uint8_t, 64> bytes{};
  target.readMemory(0x2000'0000, bytes);
  target.readMemory(kTim2, bytes);
  for (unsigned r = 0; r < kRegisterCount; ++r) target.readRegister(static_cast<Register>(r));
  EXPECT_EQ(board.now(), halted);

  EXPECT_EQ(target.resume().reason, StopEvent::Reason::None) << "nothing to stop the core in one slice";
  EXPECT_GE(board.now(), halted + kSlice);
  EXPECT_LT(board.now(), halted + 2 * kSlice);
}

TEST_F(BoardTargetTest, StepsTheInstructionUnderABreakpointAndKeepsTheBreakpoint) {
  // The clock set-up polls its flags against HAL_GetTick: it is called again and again.
  const std::uint32_t getTick = board.addressOf("HAL_GetTick");
  ASSERT_TRUE(target.insertBreakpoint(getTick));
  ASSERT_EQ(runUntilStop().reason, StopEvent::Reason::Breakpoint);
  ASSERT_EQ(target.readRegister(Register::Pc), getTick);

  EXPECT_EQ(target.step().reason, StopEvent::Reason::Stepped);
  EXPECT_EQ(target.readRegister(Register::Pc), getTick + 2) << "one 16-bit instruction";
  EXPECT_EQ(runUntilStop().reason, StopEvent::Reason::Breakpoint);
  EXPECT_EQ(target.readRegister(Register::Pc), getTick) << "the breakpoint stayed in place";
}

TEST_F(BoardTargetTest, ReportsTheAccessToAWatchedVariableWhereItHappens) {
  // The capture callback counts the rising edge in `count` (the start-up code clears it before
  // main); main's loop polls it.
  constexpr Ticks kEdge = milliseconds(50);
  board.chip().pa0().risingEdgeAt(kEdge);
  ASSERT_TRUE(target.insertBreakpoint(board.addressOf("main")));
  ASSERT_EQ(runUntilStop().reason, StopEvent::Reason::Breakpoint);
  const std::uint32_t count = board.addressOf("count");
  const auto functionAtPc = [&] {
    const auto f = board.functionAt(target.readRegister(Register::Pc));
    return f ? f->name : std::string("?");
  };

  ASSERT_TRUE(target.insertWatchpoint({count, 4, WatchKind::Write}));
  const StopEvent write = runUntilStop();
  EXPECT_EQ(write.reason, StopEvent::Reason::Watchpoint);
  EXPECT_EQ(write.address, count);
  EXPECT_EQ(write.access, WatchKind::Write);
  EXPECT_EQ(functionAtPc(), "HAL_TIM_IC_CaptureCallback") << "the stop follows the store, before the callback returns";
  EXPECT_GE(board.now(), kEdge);
  target.removeWatchpoint({count, 4, WatchKind::Write});

  ASSERT_TRUE(target.insertWatchpoint({count, 4, WatchKind::Access}));
  const StopEvent read = runUntilStop();
  EXPECT_EQ(read.reason, StopEvent::Reason::Watchpoint);
  EXPECT_EQ(read.access, WatchKind::Read);
  EXPECT_EQ(functionAtPc(), "main") << "the loop polls count";
  target.removeWatchpoint({count, 4, WatchKind::Access});
}

}  // namespace
}  // namespace varnock::sim::gdb
