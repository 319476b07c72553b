// Exception return, as the interrupted code sees it on the board: every caller-saved register and
// the flags come back from the frame, whatever the handler left in them. The test image
// (programs/exception_return.S) fills r0-r3, r12, LR and APSR with one set of values, pends an
// exception whose handler loads another set, and records what it finds after the return.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/board.h"

namespace varnock::sim {
namespace {

constexpr std::uint32_t kIcsr = 0xE000'ED04, kIcsrPendSvSet = 1u << 28;
constexpr std::uint32_t kNvicIser0 = 0xE000'E100, kNvicIspr0 = 0xE000'E200;
constexpr std::uint32_t kApsrFlags = 0xF800'0000;  // N, Z, C, V, Q
constexpr std::uint32_t kAllFlags = kApsrFlags, kNoFlags = 0;

// The registers the return must restore, in the image's order: the frame's first six words, then
// the flags of the stacked xPSR.
struct Restored {
  const char* name;
  std::uint32_t mask;
};
constexpr std::array<Restored, 7> kRestored = {{{"r0", ~0u},
                                                {"r1", ~0u},
                                                {"r2", ~0u},
                                                {"r3", ~0u},
                                                {"r12", ~0u},
                                                {"lr", ~0u},
                                                {"APSR flags (NZCVQ)", kApsrFlags}}};
using Values = std::array<std::uint32_t, kRestored.size()>;

constexpr unsigned kSeenEntries = 7, kSeenIpsr = 8, kSeenSpBefore = 9, kSeenSpAfter = 10;

struct Pattern {
  const char* name;
  Values thread, handler;
};
struct Pender {
  const char* name;
  unsigned exception;
  std::uint32_t pendRegister, pendValue;
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }
void PrintTo(const Pender& p, std::ostream* os) { *os << p.name; }

class ExceptionReturn : public ::testing::TestWithParam<std::tuple<Pattern, Pender>> {};

TEST_P(ExceptionReturn, GivesTheInterruptedCodeBackEveryCallerSavedRegisterAndItsFlags) {
  const auto& [pattern, pender] = GetParam();
  Board board(VARNOCK_EXCEPTION_RETURN_ELF);
  board.runFor(microseconds(10));
  const std::uint32_t threadValues = board.addressOf("thread_values");
  const std::uint32_t handlerValues = board.addressOf("handler_values");
  const std::uint32_t seen = board.addressOf("seen_after");
  for (unsigned i = 0; i < kRestored.size(); ++i) {
    board.write32(threadValues + 4 * i, pattern.thread[i]);
    board.write32(handlerValues + 4 * i, pattern.handler[i]);
  }
  board.write32(board.addressOf("handler_entries"), 0);
  if (pender.exception >= exception::irq(0)) board.write32(kNvicIser0, 1u << (pender.exception - exception::irq(0)));

  const std::uint32_t args[] = {pender.pendRegister, pender.pendValue};
  const CallResult r = board.call("check_return", args, milliseconds(1));
  ASSERT_TRUE(r.returned()) << describe(r.reason) << ", " << board.where().describe();
  ASSERT_EQ(board.exceptionsTaken(pender.exception), 1u);
  ASSERT_EQ(board.read32(seen + 4 * kSeenEntries), 1u) << "the handler ran before the registers were read";

  for (unsigned i = 0; i < kRestored.size(); ++i)
    EXPECT_EQ(board.read32(seen + 4 * i) & kRestored[i].mask, pattern.thread[i] & kRestored[i].mask)
        << std::hex << std::showbase << kRestored[i].name << " (the handler left "
        << (pattern.handler[i] & kRestored[i].mask) << ")";
  EXPECT_EQ(board.read32(seen + 4 * kSeenIpsr), 0u) << "back in Thread mode";
  EXPECT_EQ(board.read32(seen + 4 * kSeenSpAfter), board.read32(seen + 4 * kSeenSpBefore)) << "the frame popped";
  EXPECT_TRUE(board.violations().empty()) << board.violations().log().front().what;
}

// The handler's values differ from the thread's in every bit, so a register left as the handler
// had it shows whichever way its bits fell.
constexpr Values complement(Values v, std::uint32_t flags) {
  for (auto& word : v) word = ~word;
  v[6] = flags;
  return v;
}
constexpr Values kWords = {0x0101'0101, 0x2323'2323, 0x4545'4545, 0x6767'6767, 0x89AB'CDEF, 0xFEDC'BA97, 0};
constexpr Values withFlags(Values v, std::uint32_t flags) {
  v[6] = flags;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionReturn,
    ::testing::Combine(
        ::testing::Values(
            Pattern{"EveryFlagSetHandlerClearsThem", withFlags(kWords, kAllFlags), complement(kWords, kNoFlags)},
            Pattern{"EveryFlagClearHandlerSetsThem", withFlags(kWords, kNoFlags), complement(kWords, kAllFlags)},
            Pattern{"NCQSetHandlerSetsZV", withFlags(kWords, 0xA800'0000), complement(kWords, 0x5000'0000)}),
        ::testing::Values(Pender{"PendSv", exception::kPendSv, kIcsr, kIcsrPendSvSet},
                          Pender{"Irq0", exception::irq(0), kNvicIspr0, 1u << 0})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace varnock::sim
