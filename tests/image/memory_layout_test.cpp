// Placement of Varnock.elf in the device: section order and alignment, link symbols, the
// heap/stack reservation, the constructor list and the fit into flash and RAM.
#include "firmware_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kVectorTableSize = 0x10C;
constexpr uint64_t kEstack = kRamOrigin + kRamSize; // 0x20002800
constexpr uint64_t kMinHeapSize = 0x200;
constexpr uint64_t kMinStackSize = 0x400;
constexpr uint64_t kHeapLimit = kEstack - kMinStackSize; // 0x20002400

// Both ranges are half-open: 0x08007FFF is in flash, 0x08008000 is not. A section's end address
// may therefore equal the limit and still fit, so ends are compared with <= rather than passed to
// these helpers.
bool inFlash(uint64_t address) { return address >= kFlashOrigin && address < kFlashOrigin + kFlashSize; }
bool inRam(uint64_t address) { return address >= kRamOrigin && address < kRamOrigin + kRamSize; }

class MemoryLayout : public ::testing::Test {
protected:
  // A missing section records a failure but does not stop the test, which goes on with an empty
  // section; further mismatches after "no section" may only follow from that.
  ElfSection sectionNamed(const std::string &name)
  {
    const auto s = image.section(name);
    if (!s) {
      ADD_FAILURE() << "no section " << name;
      return {};
    }
    return *s;
  }

  uint64_t symbol(const std::string &name) { return address_of(image, name); }

  const ElfFile &image = varnock_image();
};

TEST_F(MemoryLayout, CodeFollowsTheVectorTableDirectly)
{
  EXPECT_EQ(sectionNamed(".text").address, kFlashOrigin + kVectorTableSize); // 0x0800010C
}

TEST_F(MemoryLayout, FlashSectionsFollowEachOtherInOrderWithoutGaps)
{
  // The empty unwinding and pre-initialisation sections leave only their bound symbols behind.
  const std::vector<std::string> order = {".isr_vector", ".text", ".rodata", ".init_array", ".fini_array"};
  uint64_t expected_start = kFlashOrigin;
  for (const std::string &name : order) {
    const ElfSection s = sectionNamed(name);
    EXPECT_EQ(s.address, expected_start) << name << " does not follow the section before it";
    if (name != ".isr_vector") {
      EXPECT_EQ(s.address % 4, 0U) << name << " is not word-aligned";
    }
    // Continues from the actual address, not the expected one, so a single gap is reported once
    // instead of for each section after it. After the last pass this is the end of .fini_array,
    // which _sidata must equal.
    expected_start = s.address + s.size;
    if (name == ".rodata") {
      // .ARM.extab, .ARM and .preinit_array sit here, in that order, all empty.
      EXPECT_EQ(symbol("__exidx_start"), expected_start);
      EXPECT_EQ(symbol("__exidx_end"), expected_start);
      EXPECT_EQ(symbol("__preinit_array_start"), expected_start);
      EXPECT_EQ(symbol("__preinit_array_end"), expected_start);
      EXPECT_EQ(symbol("__init_array_start"), sectionNamed(".init_array").address);
    }
  }
  EXPECT_EQ(symbol("__init_array_end"), sectionNamed(".init_array").address + sectionNamed(".init_array").size);
  // The initial image of .data is stored right after the arrays.
  EXPECT_EQ(symbol("_sidata"), expected_start);
}

TEST_F(MemoryLayout, CodeEndsAtEtext)
{
  const ElfSection text = sectionNamed(".text");
  EXPECT_EQ(symbol("_etext"), text.address + text.size);
}

TEST_F(MemoryLayout, DataRunsFromTheStartOfRamAndLoadsFromFlash)
{
  const ElfSection data = sectionNamed(".data");
  EXPECT_EQ(data.address, kRamOrigin);
  EXPECT_EQ(symbol("_sdata"), data.address);
  EXPECT_EQ(symbol("_edata"), data.address + data.size);
  // The segment that holds .data is loaded at _sidata.
  bool found = false;
  for (const ElfSegment &segment : image.segments()) {
    // The virtual address is where .data runs in RAM, the physical address where its initial image
    // lies in flash. Segments without file contents are passed over, as they have nothing to load.
    if (segment.type == PT_LOAD && segment.virtual_address == data.address && segment.file_size != 0) {
      EXPECT_EQ(segment.physical_address, symbol("_sidata"));
      found = true;
    }
  }
  EXPECT_TRUE(found) << "no load segment for .data";
}

TEST_F(MemoryLayout, BssFollowsDataAndBothMoveInWholeWords)
{
  const ElfSection bss = sectionNamed(".bss");
  EXPECT_EQ(bss.type, static_cast<uint32_t>(SHT_NOBITS));
  EXPECT_EQ(bss.address, symbol("_edata"));
  EXPECT_EQ(symbol("_sbss"), bss.address);
  EXPECT_EQ(symbol("_ebss"), bss.address + bss.size);
  EXPECT_EQ(symbol("__bss_start__"), symbol("_sbss"));
  EXPECT_EQ(symbol("__bss_end__"), symbol("_ebss"));
  // The reset sequence copies and clears word by word.
  for (const char *bound : {"_sdata", "_edata", "_sidata", "_sbss", "_ebss"}) {
    EXPECT_EQ(symbol(bound) % 4, 0U) << bound;
  }
}

TEST_F(MemoryLayout, FixesStackTopAndMinimumSizesAsAbsoluteValues)
{
  EXPECT_EQ(symbol("_estack"), kEstack);
  for (const auto &[name, value] : {std::pair{"_Min_Heap_Size", kMinHeapSize}, std::pair{"_Min_Stack_Size", kMinStackSize}}) {
    const auto s = image.symbol(name);
    // Stops the test before s is dereferenced. The value of these symbols is a size, not a
    // location, hence the check for SHN_ABS.
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->section, static_cast<unsigned>(SHN_ABS)) << name;
    EXPECT_EQ(s->value, value) << name;
  }
}

TEST_F(MemoryLayout, ReservesMinimumHeapAndStackFromTheEightByteAlignedEnd)
{
  const ElfSection reservation = sectionNamed("._user_heap_stack");
  const uint64_t ebss = symbol("_ebss");
  const uint64_t end = symbol("_end");
  EXPECT_EQ(reservation.type, static_cast<uint32_t>(SHT_NOBITS));
  EXPECT_EQ(reservation.address, ebss);
  EXPECT_EQ(end % 8, 0U);
  // Should _end lie below _ebss, the unsigned difference wraps to a huge number and fails the
  // check against 8.
  const uint64_t gap = end - ebss; // 0 or 4: _ebss is word-aligned
  EXPECT_LT(gap, 8U);
  EXPECT_EQ(reservation.size, gap + kMinHeapSize + kMinStackSize);
  // Padding up to a multiple of 8 equals the remainder only because _ebss is word-aligned. With
  // _ebss at 0x20000104, the remainder is 4, _end is 0x20000108, the gap is 4 and the reservation
  // is 4 + 0x200 + 0x400 = 0x604 bytes.
  EXPECT_EQ(gap, ebss % 8);
}

TEST_F(MemoryLayout, LeavesTheHeapBetweenEndAndTheStackRegion)
{
  // Puts _end at 0x20002200 at the latest, so that the minimum heap still ends at or below
  // 0x20002400, where the reserved stack begins.
  EXPECT_LE(symbol("_end") + kMinHeapSize, kHeapLimit);
  EXPECT_EQ(symbol("_estack") - symbol("_Min_Stack_Size"), kHeapLimit);
}

TEST_F(MemoryLayout, FitsTheDeviceFlashAndRam)
{
  uint64_t flash_end = kFlashOrigin;
  uint64_t ram_end = kRamOrigin;
  for (const ElfSection &s : image.sections()) {
    // Sections without SHF_ALLOC, such as debug information, take no device memory, and their
    // address says nothing about placement.
    if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) {
      continue;
    }
    EXPECT_TRUE(inFlash(s.address) || inRam(s.address)) << s.name << " lies outside the device";
    if (inFlash(s.address)) {
      flash_end = std::max(flash_end, s.address + s.size);
    } else {
      ram_end = std::max(ram_end, s.address + s.size);
    }
  }
  // .data counts towards RAM in the loop because its section address is the run address. Its
  // stored copy in flash has no section of its own, so its end is worked out here and joins the
  // flash limit.
  const uint64_t data_image_end = symbol("_sidata") + sectionNamed(".data").size;
  EXPECT_LE(std::max(flash_end, data_image_end), kFlashOrigin + kFlashSize);
  EXPECT_LE(ram_end, kEstack);
}

TEST_F(MemoryLayout, NoLoadSegmentIsBothWritableAndExecutable)
{
  for (const ElfSegment &segment : image.segments()) {
    if (segment.type == PT_LOAD) {
      EXPECT_FALSE((segment.flags & PF_W) != 0 && (segment.flags & PF_X) != 0)
          << "RWX segment at 0x" << std::hex << segment.virtual_address;
    }
  }
  for (const ElfSection &s : image.sections()) {
    // Tests the run address, so .data may be writable although its initial image is stored in
    // flash.
    if ((s.flags & SHF_ALLOC) != 0 && inFlash(s.address)) {
      EXPECT_EQ(s.flags & SHF_WRITE, 0U) << s.name << " is writable in flash";
    }
  }
}

TEST_F(MemoryLayout, ConstructorListHoldsOnlyTheRunTimeLibraryEntry)
{
  const ElfSection init_array = sectionNamed(".init_array");
  // Each word of the array is a function address. Several local functions may share the name
  // frame_dummy, so a match with one of them is enough; an empty array passes.
  for (uint32_t entry : image.words(init_array)) {
    bool runtime = false;
    for (const ElfSymbol &s : image.symbols_named("frame_dummy")) {
      runtime = runtime || s.value == entry;
    }
    EXPECT_TRUE(runtime) << "constructor at 0x" << std::hex << entry << " is not the run-time library's";
  }
  // A dynamic initialiser of our own would show up as a static-initialisation function.
  for (const ElfSymbol &s : image.symbols()) {
    // With start position 0, rfind can match only at the beginning of the name, so npos means the
    // prefix is absent.
    EXPECT_EQ(s.name.rfind("_GLOBAL__sub_I_", 0), std::string::npos) << s.name;
  }
}

TEST_F(MemoryLayout, KeepsEveryPlatformNameFreeOfCppMangling)
{
  // Binding by name, weak defaults and the debugger all rely on C linkage.
  for (const ElfSymbol &s : image.symbols()) {
    // Only functions and data objects are checked; other symbol kinds, such as section and file
    // symbols, are left out. C++ names mangled under the Itanium ABI begin with _Z.
    if (s.type == STT_FUNC || s.type == STT_OBJECT) {
      EXPECT_NE(s.name.rfind("_Z", 0), 0U) << s.name << " has C++ linkage";
    }
  }
}

} // namespace
