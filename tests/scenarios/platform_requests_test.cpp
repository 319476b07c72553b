// Platform calls asked, on the running image, for what the firmware itself does not ask for
// today, the way the next caller might: each one either does what its contract says or refuses
// the way the contract allows, with nothing changed. A call that returns a status refuses with
// HAL_ERROR; a call that returns nothing stops in HAL_AssertionFailed, interrupts masked.
//
// Records and handles are laid out in spare RAM word by word, in the field order of the platform
// types (RCC_OscInitTypeDef, RCC_ClkInitTypeDef, GPIO_InitTypeDef, TIM_ClockConfigTypeDef, ...).
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

constexpr std::uint32_t kHalOk = 0, kHalError = 1, kHalTimeout = 3;

// Arguments that the test resolves on the board: the record written to spare RAM, the firmware's
// own handles.
constexpr std::uint32_t kRecord = 0xA5A5'0001, kHtim2 = 0xA5A5'0002, kHuart1 = 0xA5A5'0003;

// IRQn_Type values: exception number - 16.
constexpr std::uint32_t irqn(int n) { return static_cast<std::uint32_t>(n); }
constexpr int kNmiIrqn = -14, kHardFaultIrqn = -13, kMemManageIrqn = -12, kPendSvIrqn = -2, kSysTickIrqn = -1;
constexpr unsigned kDeviceLines = 43;  // IRQ 0 (WWDG) to 42 (USBWakeUp)

constexpr std::uint32_t kScbCcr = 0xE000'ED14, kScbShpr1 = 0xE000'ED18;
constexpr std::uint32_t kTim2Smcr = reg::kTim2Smcr;
constexpr std::uint32_t kTim2SmcrEtf = 0xFu << 8;  // external trigger filter: no effect without ETR

// Every register a refused request could touch, and the firmware's handles: what a debugger
// compares before and after the call (side-effect-free reads only).
class DeviceSnapshot {
 public:
  explicit DeviceSnapshot(VarnockBoard& b) : b_(b), values_(take()) {}

  void expectUnchanged() {
    const std::vector<std::uint32_t> now = take();
    for (std::size_t i = 0; i < now.size(); ++i)
      EXPECT_EQ(now[i], values_[i]) << std::hex << std::showbase << "at " << addresses()[i];
  }

 private:
  std::vector<std::uint32_t> addresses() const {
    std::vector<std::uint32_t> at = {
        reg::kRccCr,    reg::kRccCfgr,   reg::kRccApb1enr, reg::kRccApb2enr, reg::kFlashAcr,   reg::kGpioaCrl,
        reg::kGpioaCrh, reg::kGpioaOdr,  reg::kTim2Cr1,    reg::kTim2Cr2,    kTim2Smcr,        reg::kTim2Dier,
        reg::kTim2Ccmr1, reg::kTim2Ccmr2, reg::kTim2Ccer,  reg::kTim2Psc,    reg::kTim2Arr,    reg::kUsart1Cr1,
        reg::kUsart1Cr2, reg::kUsart1Cr3, reg::kUsart1Brr, reg::kSysTickLoad, reg::kScbAircr,  kScbCcr,
        kScbShpr1,      kScbShpr1 + 4,   kScbShpr1 + 8,    reg::kNvicIser0,  reg::kNvicIser1};
    for (unsigned word = 0; word < (kDeviceLines + 3) / 4; ++word) at.push_back(reg::kNvicIpr + 4 * word);
    for (const char* handle : {"htim2", "huart1"}) {
      const auto s = b_.board().symbol(handle);
      for (std::uint32_t offset = 0; offset < s->size; offset += 4) at.push_back(s->address + offset);
    }
    return at;
  }
  std::vector<std::uint32_t> take() {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t a : addresses()) out.push_back(b_.peek(a));
    return out;
  }

  VarnockBoard& b_;
  std::vector<std::uint32_t> values_;
};

struct Request {
  const char* name;
  const char* function;
  std::vector<std::uint32_t> record;  // written to spare RAM; kRecord passes its address
  std::vector<std::uint32_t> args;
};
void PrintTo(const Request& r, std::ostream* os) { *os << r.name; }

// Writes the record, resolves the arguments and calls the function from the report loop's
// thread, with no edge on PA0: nothing else changes the device meanwhile.
sim::CallResult make(VarnockBoard& b, const Request& r, Ticks limit) {
  const std::uint32_t record = b.spareRam();
  std::vector<std::uint8_t> bytes(4 * r.record.size());
  std::memcpy(bytes.data(), r.record.data(), bytes.size());
  if (!bytes.empty()) b.board().writeMemory(record, bytes);
  std::vector<std::uint32_t> args;
  for (const std::uint32_t a : r.args)
    args.push_back(a == kRecord ? record : a == kHtim2 ? b.address("htim2") : a == kHuart1 ? b.address("huart1") : a);
  return b.board().call(r.function, args, limit);
}

void expectStoppedInTheAssertionHook(VarnockBoard& b, const sim::CallResult& r) {
  EXPECT_FALSE(r.returned()) << "the call came back: " << sim::describe(r.reason);
  const sim::CoreLocation at = b.board().where();
  EXPECT_EQ(at.function, "HAL_AssertionFailed") << at.describe();
  EXPECT_EQ(at.state, sim::CoreState::SpinningInPlace) << at.describe();
  EXPECT_EQ(b.board().reg(Reg::PRIMASK) & 1u, 1u) << "interrupts masked";
}

// ---- calls that return nothing: a request they do not offer stops in the assertion hook

// GPIO_InitTypeDef: Pin, Mode, Pull, Speed.
constexpr std::uint32_t kPa1 = 1u << 1, kInput = 0, kOutputPp = 1, kAfPp = 2, kNoPull = 0, kPullUp = 1;
constexpr std::uint32_t kSpeedLow = 2, kSpeedHigh = 3;
constexpr std::uint32_t kGpioa = reg::kGpioa;

class UnofferedRequest : public ::testing::TestWithParam<Request> {};

TEST_P(UnofferedRequest, StopsInTheAssertionHookWithNothingChanged) {
  VarnockBoard b;
  b.bootToLoop();
  DeviceSnapshot before(b);
  const sim::CallResult r = make(b, GetParam(), milliseconds(2));
  expectStoppedInTheAssertionHook(b, r);
  before.expectUnchanged();
  // Stopped for good: masked, the tick and the loop stand still.
  const std::uint32_t tick = b.word("uwTick");
  b.runFor(milliseconds(5));
  EXPECT_EQ(b.word("uwTick"), tick);
  EXPECT_EQ(b.board().where().function, "HAL_AssertionFailed");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UnofferedRequest,
    ::testing::Values(
        // NMI and HardFault have fixed priorities; below SysTick's number the byte index would
        // wrap onto SCB->CCR.
        Request{"PriorityOfNmi", "HAL_NVIC_SetPriority", {}, {irqn(kNmiIrqn), 0, 0}},
        Request{"PriorityOfHardFault", "HAL_NVIC_SetPriority", {}, {irqn(kHardFaultIrqn), 0, 0}},
        Request{"PriorityOfMemManage", "HAL_NVIC_SetPriority", {}, {irqn(kMemManageIrqn), 0, 0}},
        Request{"PriorityOfPendSv", "HAL_NVIC_SetPriority", {}, {irqn(kPendSvIrqn), 0, 0}},
        Request{"PriorityOfALinePastTheLast", "HAL_NVIC_SetPriority", {}, {kDeviceLines, 0, 0}},
        Request{"PriorityOfAFarLine", "HAL_NVIC_SetPriority", {}, {1000, 0, 0}},
        Request{"PreemptionPriorityOfSixteen", "HAL_NVIC_SetPriority", {}, {kTim2Irq, 16, 0}},
        Request{"SubPriorityUnderGroupingFour", "HAL_NVIC_SetPriority", {}, {kTim2Irq, 0, 1}},
        Request{"GroupingOtherThanFour", "HAL_NVIC_SetPriorityGrouping", {}, {5}},
        Request{"EnableOfSysTick", "HAL_NVIC_EnableIRQ", {}, {irqn(kSysTickIrqn)}},
        Request{"EnableOfALinePastTheLast", "HAL_NVIC_EnableIRQ", {}, {kDeviceLines}},
        Request{"EnableOfALineFarPastTheLast", "HAL_NVIC_EnableIRQ", {}, {1024}},  // ISER[32] is ICER0
        Request{"InputWithPullUp", "HAL_GPIO_Init", {kPa1, kInput, kPullUp, 0}, {kGpioa, kRecord}},
        Request{"InputWithPullDown", "HAL_GPIO_Init", {kPa1, kInput, 2, 0}, {kGpioa, kRecord}},
        Request{"ModeNotImplemented", "HAL_GPIO_Init", {kPa1, 3, kNoPull, kSpeedLow}, {kGpioa, kRecord}},
        Request{"OpenDrainOutput", "HAL_GPIO_Init", {kPa1, 0x11, kNoPull, kSpeedLow}, {kGpioa, kRecord}},
        Request{"OutputWithoutASpeed", "HAL_GPIO_Init", {kPa1, kOutputPp, kNoPull, 0}, {kGpioa, kRecord}},
        Request{"OutputWithASpeedPastTheLast", "HAL_GPIO_Init", {kPa1, kAfPp, kNoPull, 4}, {kGpioa, kRecord}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- calls that return a status: a request they do not offer returns HAL_ERROR

struct StatusRequest {
  Request request;
  std::uint32_t status;
};
void PrintTo(const StatusRequest& r, std::ostream* os) { *os << r.request.name; }

// RCC_OscInitTypeDef as the firmware fills it: HSE on, PLL on from the HSE times 9.
struct OscRecord {
  std::uint32_t oscillatorType = 1, hseState = 0x1'0000, hsePrediv = 0, lseState = 0, hsiState = 1,
                hsiCalibration = 0, lsiState = 0, pllState = 2, pllSource = 0x1'0000, pllMul = 0x1C'0000;
  std::vector<std::uint32_t> words() const {
    return {oscillatorType, hseState, hsePrediv, lseState, hsiState, hsiCalibration, lsiState, pllState, pllSource, pllMul};
  }
};
std::vector<std::uint32_t> osc(void (*change)(OscRecord&)) {
  OscRecord r;
  if (change) change(r);
  return r.words();
}

// RCC_ClkInitTypeDef as the firmware fills it: every clock, SYSCLK from the PLL, APB1 / 2.
std::vector<std::uint32_t> clk(std::uint32_t type = 0xF, std::uint32_t source = 2) { return {type, source, 0, 0x400, 0}; }
constexpr std::uint32_t kTwoWaitStates = 2;

// A zeroed UART_HandleTypeDef for USART2 (Instance first), its Init record at 115200 baud.
std::vector<std::uint32_t> usart2Handle() {
  std::vector<std::uint32_t> words(16, 0);
  words[0] = reg::kUsart2;
  words[1] = 115200;
  return words;
}

Request oscRequest(const char* name, void (*change)(OscRecord&)) {
  return {name, "HAL_RCC_OscConfig", osc(change), {kRecord}};
}

class RefusedOrUnchanged : public ::testing::TestWithParam<StatusRequest> {};

TEST_P(RefusedOrUnchanged, ReturnsItsStatusWithNothingChanged) {
  VarnockBoard b;
  b.bootToLoop();  // the PLL clocks the core, the timer counts, the port is ready
  DeviceSnapshot before(b);
  const sim::CallResult r = make(b, GetParam().request, milliseconds(5));
  ASSERT_TRUE(r.returned()) << sim::describe(r.reason) << ", " << b.where();
  EXPECT_EQ(r.r0, GetParam().status);
  before.expectUnchanged();
  EXPECT_TRUE(b.board().violations().empty()) << b.board().violations().log().front().what;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedOrUnchanged,
    ::testing::Values(
        // While the PLL clocks the core it cannot be retuned; asking for what it runs with is no change.
        StatusRequest{oscRequest("OscillatorsAsTheyRunAlready", nullptr), kHalOk},
        StatusRequest{oscRequest("PllMultiplierOtherThanTheRunningOne", [](OscRecord& r) { r.pllMul = 0x18'0000; }),
                      kHalError},
        StatusRequest{oscRequest("PllFromTheHsiWhileItRunsFromTheCrystal", [](OscRecord& r) { r.pllSource = 0; }),
                      kHalError},
        StatusRequest{oscRequest("PllWithTheCrystalHalved", [](OscRecord& r) { r.hsePrediv = 0x2'0000; }), kHalError},
        StatusRequest{oscRequest("CrystalOff", [](OscRecord& r) { r.hseState = 0; }), kHalError},
        StatusRequest{oscRequest("CrystalBypassed", [](OscRecord& r) { r.hseState = 0x5'0000; }), kHalError},
        StatusRequest{oscRequest("TheInternalOscillator", [](OscRecord& r) { r.oscillatorType = 2; }), kHalError},
        StatusRequest{oscRequest("NoOscillatorButThePll", [](OscRecord& r) { r.oscillatorType = 0; }), kHalError},
        StatusRequest{oscRequest("PllOff", [](OscRecord& r) { r.pllState = 1; }), kHalError},
        StatusRequest{oscRequest("PllLeftAsItIs", [](OscRecord& r) { r.pllState = 0; }), kHalError},
        StatusRequest{{"BusClocksAsTheyAreAlready", "HAL_RCC_ClockConfig", clk(), {kRecord, kTwoWaitStates}}, kHalOk},
        StatusRequest{{"SystemClockAlone", "HAL_RCC_ClockConfig", clk(0x1), {kRecord, kTwoWaitStates}}, kHalError},
        StatusRequest{{"SystemClockFromTheHsi", "HAL_RCC_ClockConfig", clk(0xF, 0), {kRecord, kTwoWaitStates}},
                      kHalError},
        StatusRequest{{"SystemClockFromTheCrystal", "HAL_RCC_ClockConfig", clk(0xF, 1), {kRecord, kTwoWaitStates}},
                      kHalError},
        StatusRequest{{"FewerFlashWaitStates", "HAL_RCC_ClockConfig", clk(), {kRecord, 1}}, kHalError},
        // TIM_ClockConfigTypeDef: ClockSource, ClockPolarity, ClockPrescaler, ClockFilter.
        StatusRequest{{"TimerClockFromTheExternalTrigger", "HAL_TIM_ConfigClockSource", {0x2000, 0, 0, 0},
                       {kHtim2, kRecord}},
                      kHalError},
        StatusRequest{{"TimerClockNamedNot", "HAL_TIM_ConfigClockSource", {0, 0, 0, 0}, {kHtim2, kRecord}}, kHalError},
        // TIM_IC_InitTypeDef: ICPolarity, ICSelection, ICPrescaler, ICFilter; TIM_CHANNEL_3 is 8.
        StatusRequest{{"CaptureSetUpOfChannelThree", "HAL_TIM_IC_ConfigChannel", {0, 1, 0, 0}, {kHtim2, kRecord, 8}},
                      kHalError},
        StatusRequest{{"CaptureStartOfChannelFour", "HAL_TIM_IC_Start_IT", {}, {kHtim2, 12}}, kHalError},
        // A UART handle for USART2 (Instance first, everything else 0).
        StatusRequest{{"SerialPortOtherThanUsart1", "HAL_UART_Init", usart2Handle(), {kRecord}}, kHalError}),
    [](const auto& info) { return std::string(info.param.request.name); });

// ---- what the offered requests do

struct PriorityCase {
  const char* name;
  int irqn;
  std::uint32_t preempt;
  std::uint32_t byteAddress;
};
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class OfferedPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(OfferedPriority, SetsItsSourcesPriorityByteAndNoOther) {
  const PriorityCase& c = GetParam();
  VarnockBoard b;
  b.bootToLoop();
  // Every priority byte there is: SHPR1..3 and the device lines' IPR words.
  std::vector<std::uint32_t> bytes;
  for (std::uint32_t a = kScbShpr1; a < kScbShpr1 + 12; ++a) bytes.push_back(a);
  for (std::uint32_t a = reg::kNvicIpr; a < reg::kNvicIpr + kDeviceLines; ++a) bytes.push_back(a);
  std::vector<std::uint8_t> before;
  for (const std::uint32_t a : bytes) before.push_back(static_cast<std::uint8_t>(b.peek(a & ~3u) >> (8 * (a % 4))));

  const std::uint32_t ccr = b.peek(kScbCcr);
  const std::uint32_t args[] = {irqn(c.irqn), c.preempt, 0};
  ASSERT_TRUE(b.board().call("HAL_NVIC_SetPriority", args, milliseconds(1)).returned()) << b.where();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto now = static_cast<std::uint8_t>(b.peek(bytes[i] & ~3u) >> (8 * (bytes[i] % 4)));
    // Grouping 4: the pre-emption priority in the top four bits.
    const std::uint8_t expected = bytes[i] == c.byteAddress ? static_cast<std::uint8_t>(c.preempt << 4) : before[i];
    EXPECT_EQ(int{now}, int{expected}) << std::hex << "priority byte at 0x" << bytes[i];
  }
  EXPECT_EQ(b.peek(kScbCcr), ccr);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OfferedPriority,
    ::testing::Values(PriorityCase{"SysTick", kSysTickIrqn, 7, kScbShpr1 + 11},  // SHPR3 bits 31:24
                      PriorityCase{"FirstDeviceLine", 0, 5, reg::kNvicIpr + 0},
                      PriorityCase{"Tim2", static_cast<int>(kTim2Irq), 3, reg::kNvicIpr + kTim2Irq},
                      PriorityCase{"LastDeviceLine", kDeviceLines - 1, 15, reg::kNvicIpr + kDeviceLines - 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct PinCase {
  const char* name;
  std::vector<std::uint32_t> record;  // Pin, Mode, Pull, Speed
  std::uint32_t crl, crh;             // expected, from every field set to 0000 (analog input)
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class OfferedPinRecord : public ::testing::TestWithParam<PinCase> {};

TEST_P(OfferedPinRecord, RewritesTheFieldsOfItsPinsAndNoOther) {
  const PinCase& c = GetParam();
  VarnockBoard b;
  b.runToFunction("MX_TIM2_Init");  // the GPIOA clock is on, and nothing has configured PA0 yet
  // No record yields 0000, so every field the call writes shows.
  b.board().write32(reg::kGpioaCrl, 0);
  b.board().write32(reg::kGpioaCrh, 0);
  const std::uint32_t odr = b.peek(reg::kGpioaOdr);
  const Request r{c.name, "HAL_GPIO_Init", c.record, {kGpioa, kRecord}};
  ASSERT_TRUE(make(b, r, milliseconds(1)).returned()) << b.where();
  EXPECT_EQ(b.peek(reg::kGpioaCrl), c.crl) << std::hex << std::showbase << b.peek(reg::kGpioaCrl);
  EXPECT_EQ(b.peek(reg::kGpioaCrh), c.crh) << std::hex << std::showbase << b.peek(reg::kGpioaCrh);
  EXPECT_EQ(b.peek(reg::kGpioaOdr), odr);
}

// Fields: input floating 0100; push-pull output MODE = speed (2 MHz 10, 50 MHz 11) under CNF 00;
// alternate-function push-pull CNF 10.
INSTANTIATE_TEST_SUITE_P(
    Records, OfferedPinRecord,
    ::testing::Values(PinCase{"FloatingInput", {kPa1, kInput, kNoPull, 0}, 0x0000'0040, 0},
                      PinCase{"FloatingInputWithASpeedLeftOver", {kPa1, kInput, kNoPull, kSpeedHigh}, 0x0000'0040, 0},
                      PinCase{"OutputAtTwoMegahertz", {kPa1, kOutputPp, kNoPull, kSpeedLow}, 0x0000'0020, 0},
                      PinCase{"OutputIgnoresItsPull", {kPa1, kOutputPp, kPullUp, kSpeedLow}, 0x0000'0020, 0},
                      PinCase{"AlternateFunctionAtFiftyMegahertz", {kPa1, kAfPp, kNoPull, kSpeedHigh}, 0x0000'00B0, 0},
                      PinCase{"PinsInBothRegisters", {kPa1 | 1u << 7 | 1u << 8 | 1u << 15, kOutputPp, kNoPull, kSpeedHigh},
                              0x3000'0030, 0x3000'0003}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClockSetUp, ASecondCallReturnsWithTheClockTreeAsItWasAndReportsGoOn) {
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(321));
  b.runUntilLines(2, milliseconds(10));
  b.runToFunction("HAL_GPIO_WritePin", milliseconds(5));  // thread mode, between two lines
  const std::vector<std::uint32_t> registers = {reg::kRccCr, reg::kRccCfgr, reg::kFlashAcr, reg::kSysTickLoad,
                                                reg::kSysTickCtrl, reg::kScbShpr3};
  std::vector<std::uint32_t> before;
  for (const std::uint32_t a : registers) before.push_back(b.peek(a) & (a == reg::kSysTickCtrl ? 0x7u : ~0u));
  const sim::ClockTree tree = b.chip().clocks().tree();

  const sim::CallResult r = b.board().call("SystemClock_Config", {}, milliseconds(20));
  ASSERT_TRUE(r.returned()) << "stopped in " << b.where();
  for (std::size_t i = 0; i < registers.size(); ++i)
    EXPECT_EQ(b.peek(registers[i]) & (registers[i] == reg::kSysTickCtrl ? 0x7u : ~0u), before[i])
        << std::hex << "register 0x" << registers[i];
  EXPECT_EQ(b.chip().clocks().tree(), tree);
  EXPECT_EQ(b.word("SystemCoreClock"), 72'000'000u);

  const std::size_t lines = b.lines().size();
  b.runUntilLines(lines + 2, milliseconds(5));
  b.expectLine(lines + 1, 321);
  EXPECT_TRUE(b.board().violations().empty()) << b.board().violations().log().front().what;
}

TEST(TimerClockSource, TheInternalClockIsStillTakenAfterARefusedSource) {
  VarnockBoard b;
  b.bootToLoop();
  b.board().write32(kTim2Smcr, kTim2SmcrEtf);
  const Request external{"External", "HAL_TIM_ConfigClockSource", {0x2000, 0, 0, 0}, {kHtim2, kRecord}};
  const sim::CallResult refused = make(b, external, milliseconds(1));
  ASSERT_TRUE(refused.returned());
  EXPECT_EQ(refused.r0, kHalError);
  EXPECT_EQ(b.peek(kTim2Smcr), kTim2SmcrEtf) << "refused before SMCR was touched";

  // The lock was not left taken: the offered source is served, and clears the trigger settings.
  const Request internal{"Internal", "HAL_TIM_ConfigClockSource", {0x1000, 0, 0, 0}, {kHtim2, kRecord}};
  const sim::CallResult served = make(b, internal, milliseconds(1));
  ASSERT_TRUE(served.returned());
  EXPECT_EQ(served.r0, kHalOk);
  EXPECT_EQ(b.peek(kTim2Smcr), 0u);
}

TEST(TransmitTimeOut, ZeroGivesUpAtTheFirstWaitInsteadOfAtTheNextTick) {
  VarnockBoard b;
  b.bootToLoop();
  // Two rising edges: one line goes out, then the loop falls silent and leaves the port idle.
  b.pulseAt(b.now() + microseconds(100));
  b.pulseAt(b.now() + milliseconds(2));
  b.runFor(milliseconds(5));
  b.runUntilLineComplete();
  ASSERT_EQ(b.word("count"), 2u);
  b.alignToTick();  // the next tick is a whole millisecond away: eleven characters' time
  const std::size_t sentBefore = b.chip().pa9Decoder().bytes().size();
  const std::string line = reportLine(12345);
  const std::uint32_t text = b.spareRam();
  b.board().writeMemory(text, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));

  const Ticks called = b.now();
  const std::uint32_t args[] = {b.address("huart1"), text, static_cast<std::uint32_t>(line.size()), 0};
  const sim::CallResult r = b.board().call("HAL_UART_Transmit", args, milliseconds(5));
  ASSERT_TRUE(r.returned()) << b.where();
  EXPECT_EQ(r.r0, kHalTimeout);
  EXPECT_LT(b.now() - called, kCharTime) << "gave up before a character had left";

  // The data register and the shift register took the first two bytes; nothing more was written.
  b.runFor(3 * kCharTime);
  const auto& sent = b.chip().pa9Decoder().bytes();
  ASSERT_EQ(sent.size() - sentBefore, 2u);
  EXPECT_EQ(sent[sentBefore].value, static_cast<std::uint8_t>('R'));
  EXPECT_EQ(sent[sentBefore + 1].value, static_cast<std::uint8_t>('e'));

  // The port is ready again: the same line with a budget goes out whole.
  const std::uint32_t again[] = {b.address("huart1"), text, static_cast<std::uint32_t>(line.size()), 1000};
  const sim::CallResult whole = b.board().call("HAL_UART_Transmit", again, milliseconds(5));
  ASSERT_TRUE(whole.returned());
  EXPECT_EQ(whole.r0, kHalOk);
  const std::string serial = b.serialText();
  EXPECT_EQ(printable(serial.substr(serial.size() - line.size())), printable(line));
}

}  // namespace
}  // namespace varnock::scenarios
