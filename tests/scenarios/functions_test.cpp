// Firmware functions called on the board the way a debugger calls them: heap growth and its
// bounds, the capture callback and the low-level hooks given handles that are not theirs, and the
// exception entries that do nothing or one thing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

constexpr std::uint32_t kRamStart = 0x2000'0000, kRamEnd = 0x2000'2800;
constexpr std::uint32_t kRefused = 0xFFFF'FFFFu;  // (void *)-1
constexpr std::uint32_t kEnomem = 12;

// What a debugger compares to see whether a call changed anything: RAM and the registers the
// firmware configures.
class StateSnapshot {
 public:
  explicit StateSnapshot(VarnockBoard& b) : b_(b), ram_(b.bytes(kRamStart, kRamEnd - kRamStart)) {
    for (const auto& [r, mask] : kRegisters) registers_.push_back(b.peek(r) & mask);
  }

  // Expects RAM and registers unchanged, except RAM in `ignored` (the stack below the caller's
  // stack pointer, scratch space of the call, and anything the test placed there itself).
  void expectUnchanged(std::vector<std::pair<std::uint32_t, std::uint32_t>> ignored) {
    const auto ram = b_.bytes(kRamStart, kRamEnd - kRamStart);
    for (std::uint32_t a = kRamStart; a < kRamEnd; ++a) {
      bool skip = false;
      for (const auto& [low, high] : ignored) skip = skip || (a >= low && a < high);
      if (skip) continue;
      if (ram[a - kRamStart] != ram_[a - kRamStart]) {
        ADD_FAILURE() << std::hex << "RAM byte at 0x" << a << " changed from 0x" << int{ram_[a - kRamStart]}
                      << " to 0x" << int{ram[a - kRamStart]} << " (" << symbolAt(a) << ")";
        return;
      }
    }
    for (std::size_t i = 0; i < kRegisters.size(); ++i)
      EXPECT_EQ(b_.peek(kRegisters[i].first) & kRegisters[i].second, registers_[i])
          << std::hex << "register 0x" << kRegisters[i].first;
  }

 private:
  std::string symbolAt(std::uint32_t a) const {
    for (const char* name : {"count", "period", "pulseWidth", "uwTick", "htim2", "huart1", "errno", "buffer", "len"}) {
      const auto s = b_.board().symbol(name);
      if (s && a >= s->address && a < s->address + std::max(s->size, 1u)) return name;
    }
    return "?";
  }

  // With the bits that may be compared (SysTick's COUNTFLAG changes with time alone).
  static inline const std::vector<std::pair<std::uint32_t, std::uint32_t>> kRegisters = {
      {reg::kRccApb2enr, ~0u},  {reg::kRccApb1enr, ~0u},      {reg::kRccCfgr, ~0u},       {reg::kFlashAcr, ~0u},
      {reg::kGpioaCrl, ~0u},    {reg::kGpioaCrh, ~0u},        {reg::kGpioaOdr, ~0u},      {reg::kNvicIser0, ~0u},
      {reg::kNvicIser1, ~0u},   {reg::kNvicIpr + 28, ~0u},    {reg::kNvicIpr + 36, ~0u},  {reg::kTim2Cr1, ~0u},
      {reg::kTim2Dier, ~0u},    {reg::kTim2Ccer, ~0u},        {reg::kTim2Ccr1, ~0u},      {reg::kTim2Ccr2, ~0u},
      {reg::kUsart1Cr1, ~0u},   {reg::kUsart1Brr, ~0u},       {reg::kSysTickCtrl, 0x7u},  {reg::kSysTickLoad, ~0u},
      {reg::kScbAircr, ~0u},    {reg::kScbShpr3, ~0u}};
  VarnockBoard& b_;
  std::vector<std::uint8_t> ram_;
  std::vector<std::uint32_t> registers_;
};

std::pair<std::uint32_t, std::uint32_t> belowStack(VarnockBoard& b) {
  const std::uint32_t sp = b.board().reg(Reg::SP);
  return {sp - 512, sp};
}

sim::CallResult call(VarnockBoard& b, std::string_view function, std::vector<std::uint32_t> args = {}) {
  const sim::CallResult r = b.board().call(function, args, milliseconds(1));
  EXPECT_TRUE(r.returned()) << function << ": " << sim::describe(r.reason) << ", " << b.where();
  return r;
}

// ---- heap growth

// A request, as the new end it asks for (relative to the heap start _end or to the limit
// 0x20002400, the bottom of the 1 KB stack reserve), or as a raw increment.
struct SbrkStep {
  enum class Base { HeapStart, HeapLimit, Increment } base;
  std::int64_t offset;  // from the base; for Increment, the increment itself
  bool granted;
};

struct SbrkCase {
  const char* name;
  std::vector<SbrkStep> steps;
};
void PrintTo(const SbrkCase& c, std::ostream* os) { *os << c.name; }

class HeapGrowth : public ::testing::TestWithParam<SbrkCase> {};

TEST_P(HeapGrowth, GrantsOnlyEndsBetweenTheHeapStartAndTheStackReserve) {
  VarnockBoard b;
  b.bootToLoop();
  const std::uint32_t heapStart = b.address("_end");
  const std::uint32_t errnoAt = call(b, "__errno").r0;
  EXPECT_EQ(b.word("__sbrk_heap_end"), 0u) << "no call yet";
  std::uint32_t end = heapStart;  // the first call starts from _end

  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const SbrkStep& step = GetParam().steps[i];
    std::int64_t incr = step.offset;
    if (step.base == SbrkStep::Base::HeapStart) incr = std::int64_t{heapStart} + step.offset - end;
    if (step.base == SbrkStep::Base::HeapLimit) incr = std::int64_t{kHeapLimit} + step.offset - end;
    SCOPED_TRACE("step " + std::to_string(i) + ": _sbrk(" + std::to_string(incr) + ")");
    ASSERT_GE(incr, INT32_MIN);
    ASSERT_LE(incr, INT32_MAX);

    b.board().write32(errnoAt, 0);
    const std::uint32_t result = call(b, "_sbrk", {static_cast<std::uint32_t>(static_cast<std::int32_t>(incr))}).r0;
    if (step.granted) {
      EXPECT_EQ(result, end) << "the previous end";
      end = static_cast<std::uint32_t>(end + incr);
      EXPECT_EQ(b.board().read32(errnoAt), 0u);
    } else {
      EXPECT_EQ(result, kRefused);
      EXPECT_EQ(b.board().read32(errnoAt), kEnomem);
    }
    EXPECT_EQ(b.word("__sbrk_heap_end"), end);
  }
}

using Base = SbrkStep::Base;
INSTANTIATE_TEST_SUITE_P(
    Requests, HeapGrowth,
    ::testing::Values(
        SbrkCase{"FirstCallOfZeroReturnsTheHeapStart", {{Base::Increment, 0, true}, {Base::Increment, 0, true}}},
        SbrkCase{"GrowsAndShrinksBackToTheStart",
                 {{Base::Increment, 64, true}, {Base::Increment, 0, true}, {Base::Increment, -64, true}}},
        SbrkCase{"EndMayReachTheStackReserveButNotEnterIt",
                 {{Base::HeapLimit, 0, true},
                  {Base::HeapLimit, 1, false},
                  {Base::Increment, 0, true},
                  {Base::HeapLimit, -16, true},
                  {Base::HeapLimit, 0, true}}},
        SbrkCase{"RefusedFirstCallStillSetsTheEndToTheHeapStart",
                 {{Base::HeapLimit, 1, false}, {Base::Increment, 0, true}, {Base::HeapLimit, -8, true}}},
        SbrkCase{"EndNeverGoesBelowTheHeapStart",
                 {{Base::HeapStart, -1, false},
                  {Base::Increment, 64, true},
                  {Base::HeapStart, -1, false},
                  {Base::HeapStart, -0x1000, false},
                  {Base::HeapStart, 0, true}}},
        SbrkCase{"IncrementsThatWouldWrapTheAddressSpaceAreRefused",
                 {{Base::Increment, 32, true},
                  {Base::Increment, INT32_MAX, false},
                  {Base::Increment, INT32_MIN, false},
                  {Base::HeapStart, -std::int64_t{0x2000'1000}, false},  // down past address 0 and round
                  {Base::Increment, 0, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the capture callback with a handle that is not htim2's channel-1 event

struct HandleCase {
  const char* name;
  std::uint32_t instance;
  std::uint8_t channel;  // HAL_TIM_ACTIVE_CHANNEL_x: 1, 2, 4, 8; 0 cleared
  bool acts;
};
void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class CaptureCallbackHandle : public ::testing::TestWithParam<HandleCase> {};

TEST_P(CaptureCallbackHandle, RecordsOnlyATim2ChannelOneEvent) {
  const HandleCase& c = GetParam();
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(777));
  b.runUntilLines(1, milliseconds(10));
  b.runToFunction("HAL_GPIO_WritePin", milliseconds(5));  // thread mode, between two lines

  // A copy of htim2 in spare RAM, with one field changed.
  const auto handle = *b.board().symbol("htim2");
  auto copy = b.bytes(handle.address, handle.size);
  std::memcpy(copy.data(), &c.instance, sizeof c.instance);  // Instance is the first field
  copy[VarnockBoard::activeChannelOffset()] = c.channel;
  const std::uint32_t fake = b.spareRam();
  b.board().writeMemory(fake, copy);

  StateSnapshot before(b);
  const std::uint32_t count = b.word("count");
  call(b, "HAL_TIM_IC_CaptureCallback", {fake});
  if (c.acts) {
    EXPECT_EQ(b.word("count"), count + 1);
    EXPECT_EQ(b.word("period"), 777u);
  } else {
    before.expectUnchanged({belowStack(b), {fake, fake + handle.size}});
    EXPECT_EQ(b.word("count"), 1u);
    b.runUntilLines(3, milliseconds(5));
    b.expectLine(2, 777);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handles, CaptureCallbackHandle,
    ::testing::Values(HandleCase{"Tim2ChannelOneCounts", reg::kTim2, 1, true},
                      HandleCase{"Tim3ChannelOne", reg::kTim3, 1, false},
                      HandleCase{"NullInstanceChannelOne", 0, 1, false},
                      HandleCase{"Tim2NoChannel", reg::kTim2, 0, false},
                      HandleCase{"Tim2ChannelTwo", reg::kTim2, 2, false},
                      HandleCase{"Tim2ChannelThree", reg::kTim2, 4, false},
                      HandleCase{"Tim2ChannelFour", reg::kTim2, 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the low-level hooks with a foreign instance

struct HookCase {
  const char* name;
  const char* hook;
  std::uint32_t instance;
  bool acts;
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class LowLevelHook : public ::testing::TestWithParam<HookCase> {};

TEST_P(LowLevelHook, ActsOnlyForItsOwnPeripheral) {
  const HookCase& c = GetParam();
  VarnockBoard b;
  // Before any set-up: every clock the hooks switch on is still off, so acting would show.
  b.runToFunction("main");
  const std::uint32_t fake = b.spareRam();
  std::vector<std::uint8_t> handle(0x80, 0);
  std::memcpy(handle.data(), &c.instance, sizeof c.instance);  // Instance is the first field
  b.board().writeMemory(fake, handle);

  StateSnapshot before(b);
  call(b, c.hook, {fake});
  if (c.acts) {
    const std::uint32_t enables = b.peek(reg::kRccApb1enr) | b.peek(reg::kRccApb2enr);
    EXPECT_NE(enables, 0u) << "the hook switched its clocks on";
  } else {
    before.expectUnchanged({belowStack(b), {fake, fake + static_cast<std::uint32_t>(handle.size())}});
    EXPECT_TRUE(b.board().violations().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, LowLevelHook,
    ::testing::Values(HookCase{"TimerHookForTim2", "HAL_TIM_Base_MspInit", reg::kTim2, true},
                      HookCase{"TimerHookForTim3", "HAL_TIM_Base_MspInit", reg::kTim3, false},
                      HookCase{"TimerHookForUsart1", "HAL_TIM_Base_MspInit", reg::kUsart1, false},
                      HookCase{"TimerHookForNull", "HAL_TIM_Base_MspInit", 0, false},
                      HookCase{"SerialHookForUsart1", "HAL_UART_MspInit", reg::kUsart1, true},
                      HookCase{"SerialHookForUsart2", "HAL_UART_MspInit", reg::kUsart2, false},
                      HookCase{"SerialHookForTim2", "HAL_UART_MspInit", reg::kTim2, false},
                      HookCase{"SerialHookForNull", "HAL_UART_MspInit", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the LED set-up, called again

TEST(LedSetUp, ASecondCallDrivesTheLedLowAgainUntilTheLoopDrivesItHigh) {
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(55));
  b.runUntilLines(1, milliseconds(10));
  // Thread mode, between two lines: the loop's next step drives the LED high once more.
  b.runToFunction("HAL_GPIO_WritePin", milliseconds(5));
  ASSERT_EQ(b.led(), Level::High);
  const std::uint32_t crl = b.peek(reg::kGpioaCrl);

  call(b, "MX_GPIO_Init");
  EXPECT_EQ(b.led(), Level::Low);
  EXPECT_EQ(b.peek(reg::kGpioaOdr) & (1u << 5), 0u) << "the latch cleared";
  EXPECT_EQ(b.peek(reg::kGpioaCrl), crl) << "PA5 still the same output, the other pins untouched";

  const Ticks lowFrom = b.now();
  b.runToReturn(microseconds(10));  // the loop's own write, right after
  EXPECT_EQ(b.led(), Level::High);
  EXPECT_EQ(b.ledHistory().levelAt(lowFrom), Level::Low);
  b.runUntilLines(3, milliseconds(5));
  b.expectLine(2, 55);
}

// ---- exception entries

class HandlerThatDoesNothing : public ::testing::TestWithParam<const char*> {};

TEST_P(HandlerThatDoesNothing, ReturnsWithNoChange) {
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(321));
  b.runUntilLines(1, milliseconds(10));
  b.alignToTick();
  StateSnapshot before(b);
  call(b, GetParam());
  before.expectUnchanged({belowStack(b)});
  b.runUntilLines(3, milliseconds(5));
  b.expectLine(2, 321);
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerThatDoesNothing,
                         ::testing::Values("SVC_Handler", "PendSV_Handler", "DebugMon_Handler"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ExceptionEntries, PendedPendSvIsTakenAndReturnsWithNoChange) {
  VarnockBoard b;
  b.bootToLoop();
  b.alignToTick();
  StateSnapshot before(b);
  b.board().write32(reg::kScbIcsr, reg::kIcsrPendSvSet);
  b.runFor(microseconds(10));
  EXPECT_EQ(b.board().exceptionsTaken(sim::exception::kPendSv), 1u);
  EXPECT_FALSE(b.board().active(sim::exception::kPendSv)) << "it returned";
  EXPECT_EQ(b.board().where().activeException, 0u);
  before.expectUnchanged({belowStack(b)});
}

TEST(ExceptionEntries, SysTickHandlerAddsExactlyOneToTheTick) {
  VarnockBoard b;
  b.bootToLoop();
  b.alignToTick();
  const std::uint32_t tick = b.word("uwTick");
  StateSnapshot before(b);
  call(b, "SysTick_Handler");
  EXPECT_EQ(b.word("uwTick"), tick + 1);
  const std::uint32_t tickAt = b.address("uwTick");
  before.expectUnchanged({belowStack(b), {tickAt, tickAt + 4}});

  // And taken as the exception, once per entry.
  const std::uint64_t entries = b.board().exceptionsTaken(sim::exception::kSysTick);
  const std::uint32_t from = b.word("uwTick");
  b.runFor(milliseconds(10) + kTickPeriod / 2);
  EXPECT_EQ(b.board().exceptionsTaken(sim::exception::kSysTick) - entries, 10u);
  EXPECT_EQ(b.word("uwTick") - from, 10u);
}

}  // namespace
}  // namespace varnock::scenarios
