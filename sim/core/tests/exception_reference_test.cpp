// QEMU's M-profile model as a second reference for the exception model: the probes of
// programs/exception_probes.c (faults of every kind with and without their handlers, escalation,
// SVC, tail-chaining, nesting, priorities and BASEPRI, illegal exception returns, a frame with T
// clear) run on the board and on qemu-system-arm -M stm32vldiscovery (a Cortex-M3), and what their
// handlers saw is compared record by record: the exception taken, EXC_RETURN, the frame's address
// and contents, CFSR, HFSR, MMFAR, BFAR and the active exceptions, in the order they came. Where
// QEMU 7.2 differs from the architecture the difference is written down below and allowed for;
// every other difference fails the test.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/board.h"

namespace varnock::sim {
namespace {

constexpr unsigned kWords = 16;
using Record = std::array<std::uint32_t, kWords>;
constexpr const char* kFields[kWords] = {"exception", "EXC_RETURN", "frame at", "r0", "r1", "r2", "r3", "r12",
                                         "lr", "return address", "xPSR", "CFSR", "HFSR", "MMFAR", "BFAR", "active"};

std::string hexWord(std::uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

std::string describe(const Record& r) {
  std::string text;
  for (unsigned w = 0; w < kWords; ++w) text += std::string(w ? ", " : "") + kFields[w] + " " + hexWord(r[w]);
  return text;
}

// The probes on the board: to probes_done, the log from memory.
std::vector<Record> onTheBoard() {
  Board board(VARNOCK_EXCEPTION_PROBES_ELF);
  const RunResult r = board.runToAddress(board.addressOf("probes_done"), milliseconds(100));
  EXPECT_EQ(r.reason, StopReason::AddressReached) << board.where().describe();
  const std::uint32_t log = board.addressOf("probe_log");
  const std::uint32_t count = board.read32(board.addressOf("probe_records"));
  std::vector<Record> records(count);
  for (std::uint32_t i = 0; i < count; ++i)
    for (unsigned w = 0; w < kWords; ++w) records[i][w] = board.read32(log + 4 * (kWords * i + w));
  return records;
}

// The probes on QEMU: the lines the semihosting writes, 16 hex words each. Empty with `why` set
// when QEMU cannot run them.
std::vector<Record> onQemu(std::string& why) {
  const std::string command = "timeout 60 qemu-system-arm -M stm32vldiscovery -kernel " +
                              std::string(VARNOCK_EXCEPTION_PROBES_ELF) +
                              " -display none -monitor none -serial none"
                              " -semihosting-config enable=on,target=native 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<Record> records;
  if (!pipe) {
    why = "cannot start qemu-system-arm";
    return records;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::istringstream words(line);
    Record r{};
    unsigned n = 0;
    for (std::string w; n < kWords && words >> w; ++n) r[n] = static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16));
    if (n == kWords) records.push_back(r);
    else why += line;
  }
  return records;
}

bool qemuInstalled() { return std::system("command -v qemu-system-arm > /dev/null 2>&1") == 0; }

// QEMU 7.2's deviations from the architecture that the probes meet, each allowed for by making
// both records what the architecture has where they agree (a record of QEMU's that differs only
// there is then equal to the board's):
//  - It has no write buffer: a store's bus error is precise there (PRECISERR with BFAR, the
//    stacked return address the store's). On the M3 a store to the system bus below the system
//    region goes through the write buffer and its bus error is imprecise (IMPRECISERR, no BFAR,
//    the return address after the store: Cortex-M3 TRM, write buffer; ARMv7-M B3.2.15).
void allowForQemu(const Record& board, Record& qemu) {
  constexpr std::uint32_t kPreciseWithAddress = 0x8200, kImprecise = 0x0400;
  if (board[11] == kImprecise && qemu[11] == kPreciseWithAddress && board[14] == 0) {
    qemu[11] = kImprecise;
    qemu[14] = 0;
    if (board[9] == qemu[9] + 2) qemu[9] = board[9];  // the 16-bit store's own address
  }
}

TEST(ExceptionReference, ProbesSeeTheSameExceptionStateOnTheBoardAndOnQemu) {
  if (!qemuInstalled()) GTEST_SKIP() << "qemu-system-arm is not installed";
  const std::vector<Record> board = onTheBoard();
  std::string why;
  std::vector<Record> qemu = onQemu(why);
  ASSERT_FALSE(qemu.empty()) << "QEMU gave no records: " << why;
  ASSERT_GE(board.size(), 30u) << "the probes did not run through";
  for (std::size_t i = 0; i < std::min(board.size(), qemu.size()); ++i) {
    allowForQemu(board[i], qemu[i]);
    EXPECT_EQ(board[i], qemu[i]) << "record " << i << ":\n  board " << describe(board[i]) << "\n  QEMU  "
                                 << describe(qemu[i]);
    if (board[i] != qemu[i]) break;  // what follows a difference tells little more
  }
  EXPECT_EQ(board.size(), qemu.size()) << "records";
}

}  // namespace
}  // namespace varnock::sim
