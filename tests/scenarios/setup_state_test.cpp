// The peripherals as each set-up step leaves them, read the way a debugger halted at the step's
// return would read them: the LED pin, the capture timer, the serial port, the interrupt lines,
// and finally the state in which the report loop begins.
#include <gtest/gtest.h>

#include "varnock_board.h"

namespace varnock::scenarios {
namespace {

// The NVIC priority byte of an IRQ, in its word of the IPR array.
RegisterField priorityByte(const char* name, unsigned irq, std::uint32_t value) {
  const unsigned shift = 8 * (irq % 4);
  return {name, reg::kNvicIpr + 4 * (irq / 4), 0xFFu << shift, value << shift};
}

// GPIOA: PA5 a 2 MHz push-pull output (0010), PA0 a floating input (0100), the rest as at reset.
constexpr std::uint32_t kCrlWithLed = 0x4424'4444;
// PA9 an alternate-function push-pull output at 50 MHz (1011), PA10 a floating input (0100).
constexpr std::uint32_t kCrhWithSerial = 0x4444'44B4;

const std::vector<RegisterField> kLedFields = {
    {"RCC_APB2ENR IOPDEN", reg::kRccApb2enr, 1u << 5, 1u << 5},
    {"RCC_APB2ENR IOPAEN", reg::kRccApb2enr, 1u << 2, 1u << 2},
    {"GPIOA_CRL: PA5 output 2 MHz push-pull, others untouched", reg::kGpioaCrl, ~0u, kCrlWithLed},
    {"GPIOA_ODR5 = 0", reg::kGpioaOdr, 1u << 5, 0},
};

const std::vector<RegisterField> kTimerConfigured = {
    {"TIM2_CR2 = 0", reg::kTim2Cr2, 0xFFFFu, 0},
    {"TIM2_SMCR = 0 (no slave mode)", reg::kTim2Smcr, 0xFFFFu, 0},
    {"TIM2_CCMR1: CC1S = TI1, CC2S = TI1 (indirect), no filter or prescaler", reg::kTim2Ccmr1, 0xFFFFu, 0x0201},
    {"TIM2_CCMR2 = 0", reg::kTim2Ccmr2, 0xFFFFu, 0},
    {"TIM2_PSC = 359 (72 MHz / 360)", reg::kTim2Psc, 0xFFFFu, 359},
    {"TIM2_ARR = 65535", reg::kTim2Arr, 0xFFFFu, 0xFFFF},
    {"RCC_APB1ENR TIM2EN", reg::kRccApb1enr, 1u << 0, 1u << 0},
    priorityByte("NVIC priority of TIM2 = 0", kTim2Irq, 0x00),
};

const std::vector<RegisterField> kTimerStopped = {
    {"TIM2_CR1 = 0 (stopped)", reg::kTim2Cr1, 0xFFFFu, 0},
    {"TIM2_DIER = 0", reg::kTim2Dier, 0xFFFFu, 0},
    {"TIM2_CCER: CC2P only, both captures off", reg::kTim2Ccer, 0xFFFFu, 0x0020},
    {"TIM2_CNT = 0", reg::kTim2Cnt, 0xFFFFu, 0},
    {"NVIC ISER0 TIM2", reg::kNvicIser0, 1u << kTim2Irq, 1u << kTim2Irq},
};

const std::vector<RegisterField> kSerialFields = {
    {"USART1_BRR = 0x271 (39 + 1/16: 115200 baud at 72 MHz)", reg::kUsart1Brr, 0xFFFFu, 0x0271},
    {"USART1_CR1 = UE | TE | RE", reg::kUsart1Cr1, 0xFFFFu, 0x200C},
    {"USART1_CR2 = 0 (one stop bit)", reg::kUsart1Cr2, 0xFFFFu, 0},
    {"USART1_CR3 = 0", reg::kUsart1Cr3, 0xFFFFu, 0},
    {"GPIOA_CRH: PA9 AF push-pull 50 MHz, PA10 floating input", reg::kGpioaCrh, ~0u, kCrhWithSerial},
    {"RCC_APB2ENR USART1EN", reg::kRccApb2enr, 1u << 14, 1u << 14},
    {"NVIC ISER1 USART1", reg::kNvicIser1, 1u << (kUsart1Irq - 32), 1u << (kUsart1Irq - 32)},
    priorityByte("NVIC priority of USART1 = 0", kUsart1Irq, 0x00),
};

const std::vector<RegisterField> kLoopEntryOnly = {
    {"TIM2_CR1 = CEN", reg::kTim2Cr1, 0xFFFFu, 0x0001},
    {"TIM2_DIER = CC1IE | CC2IE", reg::kTim2Dier, 0xFFFFu, 0x0006},
    {"TIM2_CCER = CC1E | CC2P | CC2E", reg::kTim2Ccer, 0xFFFFu, 0x0031},
    {"NVIC ISER0: TIM2 alone", reg::kNvicIser0, ~0u, 1u << kTim2Irq},
    {"NVIC ISER1: USART1 alone", reg::kNvicIser1, ~0u, 1u << (kUsart1Irq - 32)},
};

std::vector<RegisterField> joined(std::initializer_list<const std::vector<RegisterField>*> parts) {
  std::vector<RegisterField> all;
  for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
  return all;
}

struct Stage {
  const char* name;
  const char* setUpRoutine;  // run to its return; nullptr: run to the report loop
  std::vector<RegisterField> fields;
};

void PrintTo(const Stage& s, std::ostream* os) { *os << s.name; }

class SetUpEndState : public ::testing::TestWithParam<Stage> {};

TEST_P(SetUpEndState, RegistersHoldTheirConfiguredValues) {
  const Stage& stage = GetParam();
  VarnockBoard b;
  if (stage.setUpRoutine) {
    b.runToFunction(stage.setUpRoutine);
    b.runToReturn();
  } else {
    b.bootToLoop();
  }
  b.expectFields(stage.fields);
  // The LED is low from its set-up on and has never been driven high during set-up.
  EXPECT_EQ(b.led(), Level::Low);
  EXPECT_TRUE(b.ledHistory().risingEdges().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SetUpEndState,
    ::testing::Values(Stage{"LedOutput", "MX_GPIO_Init", kLedFields},
                      Stage{"CaptureTimer", "MX_TIM2_Init", joined({&kLedFields, &kTimerConfigured, &kTimerStopped})},
                      Stage{"SerialPort", "MX_USART1_UART_Init",
                            joined({&kLedFields, &kTimerConfigured, &kTimerStopped, &kSerialFields})},
                      Stage{"ReportLoopEntry", nullptr,
                            joined({&kLedFields, &kTimerConfigured, &kSerialFields, &kLoopEntryOnly})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetUp, CounterRunsFromZeroAtTwoHundredKilohertzFromTheChannelOneStart) {
  VarnockBoard b;
  b.bootToLoop();
  // Well into the first wrap, then just past it (65536 counts = 327.68 ms).
  for (const Ticks t : {b.middleOfCount(1000), b.middleOfCount(kCounterModulus + 7)}) {
    b.runFor(t - b.now());
    EXPECT_EQ(b.peek(reg::kTim2Cnt), b.countAt(b.now()));
  }
  // With no edge, nothing was captured, and the update flag raised no interrupt.
  EXPECT_EQ(b.peek(reg::kTim2Ccr1), 0u);
  EXPECT_EQ(b.peek(reg::kTim2Ccr2), 0u);
  EXPECT_EQ(b.board().exceptionsTaken(sim::exception::irq(kTim2Irq)), 0u);
}

}  // namespace
}  // namespace varnock::scenarios
