// Faults of the board and of the core: a set-up that cannot complete stops silently in
// Error_Handler; a transmitter that never empties costs each line its time-out; a fault or an
// unexpected interrupt keeps the core in its handler for good.
#include <gtest/gtest.h>

#include <functional>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

// ---- set-up failures

struct SetUpFault {
  const char* name;
  sim::BoardFaults faults;
  Ticks earliest, latest;  // when Error_Handler is entered, from reset
};
void PrintTo(const SetUpFault& f, std::ostream* os) { *os << f.name; }

sim::BoardFaults faultsWith(bool sim::BoardFaults::* which) {
  sim::BoardFaults f;
  f.*which = true;
  return f;
}

class SetUpFailure : public ::testing::TestWithParam<SetUpFault> {};

TEST_P(SetUpFailure, StopsInErrorHandlerWithInterruptsMaskedAndNothingConfiguredOrSent) {
  const SetUpFault& fault = GetParam();
  BoardOptions options;
  options.faults = fault.faults;
  VarnockBoard b(options);
  b.runToFunction("Error_Handler", fault.latest);
  EXPECT_GT(b.now(), fault.earliest);

  b.runFor(milliseconds(1));
  const std::uint32_t tick = b.word("uwTick");
  b.chip().pa0().risingEdgeAt(b.now() + milliseconds(1));
  b.runFor(milliseconds(50));

  const sim::CoreLocation at = b.board().where();
  EXPECT_EQ(at.function, "Error_Handler");
  EXPECT_EQ(at.state, sim::CoreState::SpinningInPlace);
  EXPECT_EQ(at.activeException, 0u);
  EXPECT_EQ(b.board().reg(Reg::PRIMASK) & 1u, 1u);
  EXPECT_EQ(b.word("uwTick"), tick) << "the tick stops";
  // The LED and TX pins were never configured: floating inputs, as at reset.
  EXPECT_EQ(b.peek(reg::kGpioaCrl), reg::kGpioResetConfig);
  EXPECT_EQ(b.peek(reg::kGpioaCrh), reg::kGpioResetConfig);
  EXPECT_EQ(b.led(), Level::Floating);
  EXPECT_EQ(b.chip().gpioa().level(ChipPeripherals::kTxPin), Level::Floating);
  EXPECT_EQ(b.txHistory().samples().size(), 1u) << "PA9 never changed";
  EXPECT_TRUE(b.chip().pa9Decoder().bytes().empty());
  EXPECT_EQ(b.word("count"), 0u);
  EXPECT_EQ(b.word("SystemCoreClock"), 16'000'000u) << "never switched";
  EXPECT_EQ(b.chip().clocks().tree().sysclk, sim::kOscillatorPeriod) << "still on the 8 MHz HSI";
}

// The tick runs at 2 ms until the switch. HAL_Init and the first steps take well under 1 ms.
INSTANTIATE_TEST_SUITE_P(
    Faults, SetUpFailure,
    ::testing::Values(
        // The crystal wait gives up after more than 100 ticks: 101 x 2 ms, from a tick boundary.
        SetUpFault{"NoCrystal", faultsWith(&sim::BoardFaults::noCrystal), milliseconds(200), milliseconds(204)},
        // The crystal starts in 1.5 ms; the lock wait gives up after more than 2 ticks: 4 to 6 ms.
        SetUpFault{"PllNeverLocks", faultsWith(&sim::BoardFaults::pllNeverLocks), milliseconds(5), milliseconds(9)},
        // The switch wait gives up after more than 5000 ticks of 2 ms.
        SetUpFault{"ClockSwitchNeverConfirmed", faultsWith(&sim::BoardFaults::clockSwitchNeverConfirmed),
                   milliseconds(10'000), milliseconds(10'006)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the transmitter never empties

// A call of HAL_UART_Transmit, seen from its first instruction to its return.
struct TransmitCall {
  Ticks entered, returned;
  std::string handedOver;  // the bytes passed in
  std::uint32_t status;
};

TransmitCall observeTransmit(VarnockBoard& b, Ticks limit) {
  b.runToFunction("HAL_UART_Transmit", limit);
  TransmitCall call{};
  call.entered = b.now();
  const std::uint32_t data = b.board().reg(Reg::R1);
  const std::uint32_t size = b.board().reg(Reg::R2) & 0xFFFFu;
  const auto bytes = b.bytes(data, size);
  call.handedOver.assign(bytes.begin(), bytes.end());
  b.runToReturn(seconds(2));
  call.returned = b.now();
  call.status = b.board().reg(Reg::R0);
  return call;
}

// Gives up once more than 1000 ticks of 1 ms have passed since the call took its start tick.
constexpr Ticks kTimeOut = milliseconds(1000);
constexpr Ticks kTimeOutLatest = milliseconds(1002);
constexpr std::uint32_t kHalTimeout = 3;

TEST(StuckTransmitter, EachTransmitGivesUpAfterMoreThanOneSecondAndTheNextPassHandsOverAFreshLine) {
  BoardOptions options;
  options.faults.uartTransmitterStuck = true;
  VarnockBoard b(options);
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(100));

  std::vector<TransmitCall> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(observeTransmit(b, seconds(2)));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("transmit " + std::to_string(i));
    EXPECT_GT(calls[i].returned - calls[i].entered, kTimeOut);
    EXPECT_LE(calls[i].returned - calls[i].entered, kTimeOutLatest);
    EXPECT_EQ(calls[i].status, kHalTimeout);
    EXPECT_EQ(printable(calls[i].handedOver), printable(reportLine(100)));
    if (i > 0) {
      EXPECT_LT(calls[i].entered - calls[i - 1].returned, microseconds(100)) << "the loop goes on at once";
    }
  }
  EXPECT_TRUE(b.lines().empty()) << "no line gets through";
  EXPECT_LT(b.chip().pa9Decoder().bytes().size(), reportLine(100).size());
  EXPECT_EQ(b.led(), Level::High);
}

TEST(StuckTransmitter, LineCutByTheTimeOutIsFollowedByAFreshLineHandedOver) {
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(100));
  b.runUntilLines(1, milliseconds(10));
  // The transmitter jams in the middle of the next line.
  const TransmitCall cut = [&] {
    b.runToFunction("HAL_UART_Transmit", milliseconds(2));
    const Ticks entered = b.now();
    const std::uint32_t returnAddress = b.board().reg(Reg::LR) & ~1u;
    b.runFor(6 * kCharTime + kCharTime / 2);
    b.chip().usart1().setTransmitterStuck(true);
    b.runToAddress(returnAddress, seconds(2));
    return TransmitCall{entered, b.now(), {}, b.board().reg(Reg::R0)};
  }();
  EXPECT_GT(cut.returned - cut.entered, kTimeOut);
  EXPECT_LE(cut.returned - cut.entered, kTimeOutLatest);
  EXPECT_EQ(cut.status, kHalTimeout);

  // Part of the line left the port before the jam.
  const std::string sent = b.serialText();
  const std::string line = reportLine(100);
  ASSERT_GT(sent.size(), line.size());
  const std::string part = sent.substr(line.size());
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), line.size());
  EXPECT_EQ(printable(part), printable(line.substr(0, part.size())));

  const TransmitCall next = observeTransmit(b, milliseconds(1));
  EXPECT_EQ(printable(next.handedOver), printable(line)) << "a fresh, whole line";
}

// A transmitter that holds each byte for most of the budget, then lets it go. No single wait for
// TXE comes near the 1000 ms, but two of them pass it: only a budget measured from the start of the
// call gives up, and a budget that began again at every byte would send the whole line.
TEST(SlowTransmitter, TheBudgetRunsFromTheStartOfTheCallNotFromEachByte) {
  constexpr Ticks kHold = milliseconds(600);
  VarnockBoard b;
  b.bootToLoop();
  b.risingEdgeAt(b.middleOfCount(100));
  b.runUntilLines(1, milliseconds(10));
  b.runToFunction("HAL_UART_Transmit", milliseconds(2));
  const Ticks entered = b.now();
  const std::uint32_t returnAddress = b.board().reg(Reg::LR) & ~1u;
  const std::size_t sentBefore = b.chip().pa9Decoder().bytes().size();

  // The first byte waits in the data register from the start; every 600 ms one byte is let go
  // (the next is written and waits in its turn).
  sim::Usart& port = b.chip().usart1();
  port.setTransmitterStuck(true);
  RunResult r{};
  for (int held = 0; held < 4; ++held) {
    r = b.board().runToAddress(returnAddress, kHold);
    if (r.reason != StopReason::TimeLimit) break;
    port.setTransmitterStuck(false);
    port.setTransmitterStuck(true);
  }
  ASSERT_EQ(r.reason, StopReason::AddressReached) << "no return within 2.4 s, " << b.where();
  EXPECT_GT(b.now() - entered, kTimeOut);
  EXPECT_LE(b.now() - entered, kTimeOutLatest);
  EXPECT_EQ(b.board().reg(Reg::R0), kHalTimeout);

  // Only the byte let go at 600 ms has left; the one behind it was still held at the time-out.
  b.runFor(2 * kCharTime);
  const auto& sent = b.chip().pa9Decoder().bytes();
  ASSERT_EQ(sent.size() - sentBefore, 1u);
  EXPECT_EQ(sent.back().value, static_cast<std::uint8_t>('R'));
}

// ---- faults and unexpected interrupts at run time

struct RunTimeFault {
  const char* name;
  std::function<void(VarnockBoard&)> raise;
  const char* handler;
  unsigned exception;
  sim::CoreState state;
};
void PrintTo(const RunTimeFault& f, std::ostream* os) { *os << f.name; }

class RunTimeFailure : public ::testing::TestWithParam<RunTimeFault> {};

TEST_P(RunTimeFailure, KeepsTheCoreInItsHandlerWithTheTickAndTheReportsStopped) {
  const RunTimeFault& fault = GetParam();
  VarnockBoard b;
  b.bootToLoop();
  b.pulseAt(b.middleOfCount(100));
  b.runUntilLines(2, milliseconds(10));
  b.runToFunction("HAL_GPIO_WritePin", milliseconds(5));  // in thread mode, between two lines
  const std::uint32_t tick = b.word("uwTick");

  fault.raise(b);
  b.runFor(milliseconds(1));
  const std::size_t lines = b.lines().size();
  b.risingEdgeAt(b.now() + milliseconds(1));
  b.expectIdleFor(milliseconds(50));

  const sim::CoreLocation at = b.board().where();
  EXPECT_EQ(at.activeException, fault.exception) << at.describe();
  EXPECT_EQ(at.state, fault.state) << at.describe();
  const auto function = b.board().functionAt(at.pc);
  ASSERT_TRUE(function.has_value()) << at.describe();
  EXPECT_EQ(function->address, b.address(fault.handler)) << at.describe();
  EXPECT_EQ(b.board().reg(Reg::PRIMASK) & 1u, 0u) << "the handler masks nothing";
  EXPECT_EQ(b.word("uwTick"), tick) << "the tick stops";
  EXPECT_EQ(b.lines().size(), lines);
  EXPECT_EQ(b.word("count"), 1u) << "no capture is handled any more";
  EXPECT_TRUE(b.board().pending(sim::exception::irq(kTim2Irq)));
  EXPECT_EQ(b.led(), Level::High) << "the LED keeps its level";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunTimeFailure,
    ::testing::Values(
        RunTimeFault{"CallToAnAddressWithNothingThere",
                     [](VarnockBoard& b) {
                       const std::uint32_t nowhere = 0x3000'0000;  // no memory and no peripheral
                       EXPECT_FALSE(b.board().call(nowhere, {}, milliseconds(1)).returned());
                     },
                     "HardFault_Handler", sim::exception::kHardFault, sim::CoreState::InFaultHandler},
        RunTimeFault{"UndefinedInstruction",
                     [](VarnockBoard& b) {
                       const std::uint32_t code = b.spareRam();
                       b.board().write16(code, 0xDE00);  // UDF #0
                       EXPECT_FALSE(b.board().call(code | 1u, {}, milliseconds(1)).returned());
                     },
                     "HardFault_Handler", sim::exception::kHardFault, sim::CoreState::InFaultHandler},
        RunTimeFault{"PendedNmi",
                     [](VarnockBoard& b) { b.board().write32(reg::kScbIcsr, reg::kIcsrNmiPendSet); },
                     "NMI_Handler", sim::exception::kNmi, sim::CoreState::InFaultHandler},
        RunTimeFault{"EnabledAndPendedTim3Interrupt",
                     [](VarnockBoard& b) {
                       constexpr unsigned kTim3Irq = 29;
                       b.board().write32(reg::kNvicIser0, 1u << kTim3Irq);
                       b.board().write32(reg::kNvicIspr0, 1u << kTim3Irq);
                     },
                     "Default_Handler", sim::exception::irq(29), sim::CoreState::SpinningInPlace}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnock::scenarios
