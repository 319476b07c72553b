#include "core/elf_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/bus.h"

namespace varnock::sim {
namespace {

const ElfImage::MemoryLayout kChip{Bus::kFlashBase, Bus::kFlashSize, Bus::kSramBase, Bus::kSramSize};

std::string loadError(const std::string& path) {
  try {
    ElfImage image(path, kChip);
  } catch (const BoardError& e) {
    return e.what();
  }
  return "";
}

TEST(ElfImageTest, RefusesWhatIsNotAnArmImageWithAMessageNamingTheFileAndTheProblem) {
  const std::string text = ::testing::TempDir() + "not_an_elf.txt";
  std::ofstream(text) << "not an ELF file\n";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/nonexistent/firmware.elf", "cannot open /nonexistent/firmware.elf: No such file or directory"},
      {text, text + ": is not an ELF file"},
      {VARNOCK_HOST_OBJECT, std::string(VARNOCK_HOST_OBJECT) + ": is an ELF file for another machine (x86-64), not for Arm"},
      {VARNOCK_NO_VECTORS_ELF,
       std::string(VARNOCK_NO_VECTORS_ELF) + ": has no vector table: nothing is loaded at 0x08000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.path), c.message);
}

TEST(ElfImageTest, LoadsTheVectorTableAtTheStartOfFlash) {
  const ElfImage image(VARNOCK_CORE_TEST_ELF, kChip);
  ASSERT_FALSE(image.segments().empty());
  EXPECT_EQ(image.segments().front().loadAddress, Bus::kFlashBase);
  std::uint32_t sp = 0;
  std::memcpy(&sp, image.segments().front().bytes.data(), 4);
  EXPECT_EQ(sp, 0x2000'2800u) << "the top of the 10 KiB SRAM";
}

TEST(ElfImageTest, FindsSymbolsByNameAndFunctionsByAddress) {
  const ElfImage image(VARNOCK_CORE_TEST_ELF, kChip);
  const auto sum = image.symbol("weighted_sum");
  ASSERT_TRUE(sum);
  EXPECT_TRUE(sum->function);
  EXPECT_EQ(sum->address % 2, 0u) << "without the Thumb bit";
  EXPECT_GT(sum->size, 0u);
  const auto inside = image.functionAt(sum->address + sum->size - 2);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->name, "weighted_sum");

  const auto log = image.symbol("event_log");
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->function);
  EXPECT_EQ(log->size, 64u * 4);
  EXPECT_FALSE(image.symbol("no_such_symbol"));
  EXPECT_FALSE(image.functionAt(0x2000'0000)) << "RAM holds no function";
}

TEST(ElfImageTest, AnAssemblyLabelWithoutSizeCoversUpToTheNextFunction) {
  const ElfImage image(VARNOCK_CORE_TEST_ELF, kChip);
  const auto sequence = image.symbol("marked_sequence");
  const auto third = image.symbol("mark_third");
  ASSERT_TRUE(sequence && third);
  const auto at = image.functionAt(third->address);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->name, "marked_sequence");
}

TEST(ElfImageTest, TheRamImageEndsAfterItsZeroInitialisedData) {
  const ElfImage image(VARNOCK_CORE_TEST_ELF, kChip);
  const auto log = image.symbol("event_log");
  ASSERT_TRUE(log);
  EXPECT_GE(image.ramImageEnd(), log->address + log->size);
  EXPECT_LT(image.ramImageEnd(), 0x2000'2800u);
}

}  // namespace
}  // namespace varnock::sim
