// The bit-band aliases on the board (Armv7-M "Bit-banding"; RM0008 3.3.3): word n of an alias
// region addresses bit n % 8 of byte n / 8 of its target region, so a word of the target has
// 32 alias words, 8 per byte lane. Each bit below is written and read through its alias, by the
// core (programs/bit_band.S) and by a debugger's access, in SRAM and in a peripheral register.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/board.h"

namespace varnock::sim {
namespace {

constexpr std::uint32_t kSram = 0x2000'0000, kSramAlias = 0x2200'0000;
constexpr std::uint32_t kPeripherals = 0x4000'0000, kPeripheralAlias = 0x4200'0000;
// GPIOA CRL: every one of its 32 bits reads back as written (four per pin), once the port's clock
// runs.
constexpr std::uint32_t kRccApb2enr = 0x4002'1018, kIopaen = 1u << 2, kGpioaCrl = 0x4001'0800;

struct Bit {
  unsigned lane, bit;  // byte lane 0-3 of the word, bit 0-7 of that byte
  unsigned inWord() const { return 8 * lane + bit; }
};
void PrintTo(const Bit& b, std::ostream* os) { *os << "lane " << b.lane << " bit " << b.bit; }

enum class Target { SramWord, PeripheralRegister };
enum class Access { Core, Debugger };

class BitBandAlias : public ::testing::TestWithParam<std::tuple<Bit, Target, Access>> {
 protected:
  BitBandAlias() : board_(VARNOCK_BIT_BAND_ELF) {
    board_.runFor(microseconds(10));
    if (target() == Target::PeripheralRegister) board_.write32(kRccApb2enr, kIopaen);
    word_ = target() == Target::SramWord ? board_.addressOf("bit_band_word") : kGpioaCrl;
  }
  Target target() const { return std::get<1>(GetParam()); }

  std::uint32_t aliasOf(unsigned bitInWord) const {
    const bool sram = target() == Target::SramWord;
    return (sram ? kSramAlias : kPeripheralAlias) + (word_ - (sram ? kSram : kPeripherals)) * 32 + 4 * bitInWord;
  }
  void writeAlias(unsigned bitInWord, std::uint32_t value) {
    const std::uint32_t alias = aliasOf(bitInWord);
    if (std::get<2>(GetParam()) == Access::Debugger) return board_.write32(alias, value);
    const std::uint32_t args[] = {alias, value};
    ASSERT_TRUE(board_.call("store_word", args, milliseconds(1)).returned()) << board_.where().describe();
  }
  std::uint32_t readAlias(unsigned bitInWord) {
    const std::uint32_t alias = aliasOf(bitInWord);
    if (std::get<2>(GetParam()) == Access::Debugger) return board_.read32(alias);
    const std::uint32_t args[] = {alias};
    const CallResult r = board_.call("load_word", args, milliseconds(1));
    EXPECT_TRUE(r.returned()) << board_.where().describe();
    return r.r0;
  }

  Board board_;
  std::uint32_t word_ = 0;
};

TEST_P(BitBandAlias, SetsClearsAndReadsExactlyItsBitInItsByteLane) {
  const Bit& bit = std::get<0>(GetParam());
  const std::uint32_t mask = 1u << bit.inWord();

  board_.write32(word_, 0);
  writeAlias(bit.inWord(), 1);
  EXPECT_EQ(board_.read32(word_), mask) << std::hex << "after setting, the word reads 0x" << board_.read32(word_);
  EXPECT_EQ(readAlias(bit.inWord()), 1u);
  // The same bit of every other lane, and the bits beside it, read 0.
  for (unsigned other : {bit.bit, (bit.bit + 1) % 8, (bit.bit + 7) % 8}) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      if (8 * lane + other != bit.inWord()) {
        EXPECT_EQ(readAlias(8 * lane + other), 0u) << "bit " << 8 * lane + other;
      }
    }
  }

  board_.write32(word_, ~0u);
  writeAlias(bit.inWord(), 0);
  EXPECT_EQ(board_.read32(word_), ~mask) << std::hex << "after clearing, the word reads 0x" << board_.read32(word_);
  EXPECT_EQ(readAlias(bit.inWord()), 0u);
  for (unsigned lane = 0; lane < 4; ++lane) {
    if (lane != bit.lane) {
      EXPECT_EQ(readAlias(8 * lane + bit.bit), 1u) << "lane " << lane;
    }
  }

  // Only bit 0 of the value written counts.
  board_.write32(word_, 0);
  writeAlias(bit.inWord(), 0xFFFF'FFFE);
  EXPECT_EQ(board_.read32(word_), 0u);
  writeAlias(bit.inWord(), 0x0000'0003);
  EXPECT_EQ(board_.read32(word_), mask);
  EXPECT_TRUE(board_.violations().empty()) << board_.violations().log().front().what;
}

INSTANTIATE_TEST_SUITE_P(
    Bits, BitBandAlias,
    ::testing::Combine(::testing::Values(Bit{0, 0}, Bit{0, 7}, Bit{1, 0}, Bit{1, 5}, Bit{2, 3}, Bit{2, 6}, Bit{3, 1},
                                         Bit{3, 7}),
                       ::testing::Values(Target::SramWord, Target::PeripheralRegister),
                       ::testing::Values(Access::Core, Access::Debugger)),
    [](const auto& info) {
      const Bit& b = std::get<0>(info.param);
      return "Lane" + std::to_string(b.lane) + "Bit" + std::to_string(b.bit) +
             (std::get<1>(info.param) == Target::SramWord ? "_Sram" : "_Peripheral") +
             (std::get<2>(info.param) == Access::Core ? "_Core" : "_Debugger");
    });

}  // namespace
}  // namespace varnock::sim
