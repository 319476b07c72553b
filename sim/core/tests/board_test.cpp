// The assembled board with the real firmware: what the board adds over the core.
#include "core/board.h"

#include <gtest/gtest.h>

#include "models/chip.h"

namespace varnock::sim {
namespace {

constexpr std::uint32_t kGpioaIdr = 0x4001'0808;  // GPIOA, its clock off until the firmware sets it
constexpr std::uint32_t kRccCr = 0x4002'1000;
constexpr std::uint32_t kRccCrHsiOnAndReady = 0x3;
constexpr std::uint32_t kIcsr = 0xE000'ED04;

TEST(BoardTest, BoardAccessesRecordNoViolationAndAnUnclockedBlockReadsZero) {
  Board board(VARNOCK_ELF);
  std::uint8_t idr[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  ASSERT_TRUE(board.readMemory(kGpioaIdr, idr));
  EXPECT_EQ(idr[0] | idr[1] | idr[2] | idr[3], 0);
  EXPECT_EQ(board.read32(kRccCr) & kRccCrHsiOnAndReady, kRccCrHsiOnAndReady);
  EXPECT_EQ(board.peek32(kRccCr), board.read32(kRccCr));
  EXPECT_TRUE(board.peek32(kIcsr).has_value()) << "the SCS has a side-effect-free view";
  EXPECT_FALSE(board.peek32(0x6000'0000));
  EXPECT_THROW(board.read32(0x6000'0000), BoardError);
  // Past RCC's last register: the firmware's access would be recorded, the board's is not.
  constexpr std::uint32_t kRccUnmodelled = 0x4002'1030;
  EXPECT_EQ(board.read32(kRccUnmodelled), 0u);
  board.write32(kRccUnmodelled, 1);
  std::uint8_t rcc[0x40];
  EXPECT_TRUE(board.readMemory(kRccCr, rcc));
  EXPECT_TRUE(board.violations().empty()) << board.violations().log().front().what;
}

TEST(BoardTest, RunsUntilTheDecoderHasTheLinesAskedFor) {
  Board board(VARNOCK_ELF);
  board.chip().pa0().risingEdgeAt(milliseconds(20));
  const RunResult r = board.runUntilLines(3, milliseconds(100));
  EXPECT_EQ(r.reason, StopReason::LinesReceived);
  ASSERT_EQ(board.chip().pa9Decoder().lines().size(), 3u);
  EXPECT_EQ(board.chip().pa9Decoder().lines()[2].text.rfind("Result: ", 0), 0u);
  // The decoder has the line once it samples the stop bit, half a bit (4.34 us) before its end.
  const DecodedLine& third = board.chip().pa9Decoder().lines()[2];
  EXPECT_LE(r.time, third.end);
  EXPECT_GE(r.time, third.end - microseconds(5));
  EXPECT_TRUE(board.violations().empty());
}

TEST(BoardTest, AResetStartsTheFirmwareAgainWhileTimeAndStimuliGoOn) {
  constexpr std::uint32_t kTim2Cr1 = 0x4000'0000, kNvicIser0 = 0xE000'E100, kSysTickCtrl = 0xE000'E010;
  // The first edge is reported before the reset; the second, on its own time, after the restart.
  constexpr Ticks kFirstEdge = milliseconds(20), kSecondEdge = milliseconds(150);
  Board board(VARNOCK_ELF);
  board.chip().pa0().risingEdgeAt(kFirstEdge);
  board.chip().pa0().fallingEdgeAt(kSecondEdge - milliseconds(10));
  board.chip().pa0().risingEdgeAt(kSecondEdge);
  ASSERT_EQ(board.runUntilLines(1, milliseconds(100)).reason, StopReason::LinesReceived);
  const std::uint32_t count = board.addressOf("count");
  ASSERT_EQ(board.read32(count), 1u);
  ASSERT_LT(board.stackLowWater(), board.initialSp());
  ASSERT_NE(board.peek32(kNvicIser0), 0u);

  const Ticks before = board.now();
  board.reset();
  EXPECT_EQ(board.now(), before) << "time goes on from where it was";
  EXPECT_EQ(board.reg(Reg::SP), board.read32(0));
  EXPECT_EQ(board.reg(Reg::PC), board.read32(4) & ~1u);
  EXPECT_EQ(board.reg(Reg::XPSR), 1u << 24) << "Thread mode, flags clear";
  EXPECT_EQ(board.reg(Reg::R4), 0u);
  EXPECT_EQ(board.clocks().tree().hclk, kOscillatorPeriod) << "HSI 8 MHz";
  EXPECT_EQ(board.peek32(kTim2Cr1), 0u);
  EXPECT_EQ(board.peek32(kNvicIser0), 0u);
  EXPECT_EQ(board.peek32(kSysTickCtrl), 0u);
  EXPECT_EQ(board.read32(count), 1u) << "RAM keeps its contents";
  EXPECT_EQ(board.stackLowWater(), board.initialSp()) << "the paint is laid again";

  ASSERT_EQ(board.runUntilLines(2, milliseconds(200)).reason, StopReason::LinesReceived);
  const DecodedLine& after = board.chip().pa9Decoder().lines()[1];
  EXPECT_NE(after.text.find("Result: "), std::string::npos) << after.text;
  EXPECT_GT(after.end, kSecondEdge);
  EXPECT_TRUE(board.violations().empty()) << board.violations().log().front().what;
}

TEST(BoardTest, AResetAfterAFlashEraseStillPaintsTheStackUpToTheEndOfSram) {
  // A debugger's `load` erases flash first: the vector table reads 0xFFFFFFFF, an initial SP
  // outside RAM. The paint covers SRAM up to its end and nothing beyond.
  constexpr std::uint32_t kSramEnd = 0x2000'0000 + 10 * 1024;
  Board board(VARNOCK_ELF);
  board.write32(0x0800'0000, 0xFFFF'FFFF);
  board.write32(0x0800'0004, 0xFFFF'FFFF);
  board.write32(kSramEnd - 4, 0);
  board.reset();
  EXPECT_EQ(board.initialSp(), 0xFFFF'FFFCu);
  EXPECT_EQ(board.read32(kSramEnd - 4), 0xDEAD'BEEFu) << "the last word of SRAM is painted";
}

TEST(BoardTest, AMissingCrystalReachesTheModelsAndTheFirmwareGivesUp) {
  BoardOptions options;
  options.faults.noCrystal = true;
  Board board(VARNOCK_ELF, options);
  board.runFor(milliseconds(300));
  const CoreLocation where = board.where();
  EXPECT_EQ(where.state, CoreState::SpinningInPlace);
  EXPECT_EQ(where.function, "Error_Handler");
  EXPECT_TRUE(board.chip().pa9Decoder().lines().empty());
}

}  // namespace
}  // namespace varnock::sim
