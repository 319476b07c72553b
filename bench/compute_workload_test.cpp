// The compute workload that the benchmark times on the board and on QEMU: both must run all of it,
// to the same result, or the speeds compare different work. The expected checksum comes from the
// workload's own source compiled for the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compute/workload.h"
#include "compute_workload.h"
#include "core/board.h"
#include "qemu_board.h"

namespace varnock::bench {
namespace {

struct Image {
  const char* name;
  const char* path;
};
constexpr Image kImages[] = {{"Compute.elf", VARNOCK_COMPUTE_ELF_PATH},
                             {"ComputeOneRound.elf", VARNOCK_COMPUTE_ONE_ROUND_ELF_PATH}};

// The 32 KiB of flash the images are linked into, as the board holds it after loading one.
constexpr std::uint32_t kFlashBase = 0x0800'0000;
constexpr std::size_t kFlashBytes = 32 * 1024;

struct LoadedFlash {
  std::vector<std::uint8_t> bytes;
  std::uint32_t roundsOffset;  // of workload_rounds
};

LoadedFlash flashOf(const std::string& elf) {
  sim::Board board(elf);
  LoadedFlash flash{std::vector<std::uint8_t>(kFlashBytes), board.addressOf(kWorkloadRoundsSymbol) - kFlashBase};
  EXPECT_TRUE(board.readMemory(kFlashBase, flash.bytes));
  return flash;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "  " + line + "\n";
  return text;
}

TEST(ComputeWorkloadOnBoard, ReachesWorkloadDoneWithTheChecksumTheHostComputes) {
  for (const Image& image : kImages) {
    SCOPED_TRACE(image.name);
    const WorkloadOnBoard run = runWorkloadOnBoard(image.path);
    ASSERT_TRUE(run.reachedDone) << run.stop;
    ASSERT_GE(run.rounds, 1u);
    EXPECT_EQ(run.checksum, compute::runWorkload(run.rounds));
    // Only flash and SRAM, so that QEMU's STM32F100 runs it alike.
    EXPECT_TRUE(run.violations.empty()) << "the board recorded:\n" << listed(run.violations);
  }
}

TEST(ComputeWorkloadImages, DifferOnlyInTheirRoundCount) {
  // The benchmark subtracts the one-round run from the full one: that leaves the rounds alone only
  // if the code, the reset sequence and the data are the same in both.
  EXPECT_EQ(workloadRounds(VARNOCK_COMPUTE_ONE_ROUND_ELF_PATH), 1u);
  EXPECT_GT(workloadRounds(VARNOCK_COMPUTE_ELF_PATH), 1u);
  LoadedFlash full = flashOf(VARNOCK_COMPUTE_ELF_PATH);
  LoadedFlash one = flashOf(VARNOCK_COMPUTE_ONE_ROUND_ELF_PATH);
  ASSERT_EQ(full.roundsOffset, one.roundsOffset) << "workload_rounds lies at another address";
  ASSERT_LE(full.roundsOffset + 4, kFlashBytes);
  for (LoadedFlash* f : {&full, &one}) std::fill_n(f->bytes.begin() + f->roundsOffset, 4, 0);
  EXPECT_TRUE(full.bytes == one.bytes) << "the images differ beyond workload_rounds";
}

TEST(ComputeWorkloadOnQemu, ExitsCleanlyAfterPrintingTheChecksumTheHostComputes) {
  // The board's checksum is the host's (above), so QEMU and the board agree when this holds.
  const auto qemu = findQemu();
  if (!qemu) GTEST_SKIP() << kQemuProgram << " is not installed (tools/setup.sh installs it)";
  for (const Image& image : kImages) {
    SCOPED_TRACE(image.name);
    const WorkloadOnQemu run = runWorkloadOnQemu(*qemu, image.path);
    ASSERT_TRUE(run.process.started) << "could not start " << *qemu;
    EXPECT_EQ(run.process.exitStatus, 0) << "QEMU said:\n" << run.process.output;
    ASSERT_TRUE(run.checksum.has_value()) << "no checksum line; QEMU said:\n" << run.process.output;
    EXPECT_EQ(*run.checksum, compute::runWorkload(workloadRounds(image.path)));
  }
}

}  // namespace
}  // namespace varnock::bench
