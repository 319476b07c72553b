// The exception vector table of Varnock.elf, as the core reads it at reset and on every exception.
#include "firmware_image.h"

#include <gelf.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Inspects the linked ELF without running it. Before each test the fixture reads the vector
// section into words and requires the full length, so the tests can index it by fixed positions.
// Between them the tests give every word an expected value: stack pointer, system exceptions, two
// handled interrupts, defaulted interrupts, zero words and the final word. Symbols are looked up
// in the same image, which ties each table entry to a name as well as an address.
constexpr size_t kWords = 67;       // 16 system words, IRQ 0..42, 7 unused, BootRAM
constexpr size_t kFirstIrqWord = 16; // word of IRQ n is 16 + n
constexpr uint32_t kBootRam = 0xF108F85F;

class VectorTable : public ::testing::Test {
protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test indexes a short or
  // missing table.
  void SetUp() override
  {
    const auto section = image.section(".isr_vector");
    ASSERT_TRUE(section) << "no .isr_vector section";
    words = image.words(*section);
    ASSERT_EQ(words.size(), kWords);
  }

  // Table word of a handler: its address with the Thumb bit, exactly what the symbol holds.
  void expectBoundTo(size_t word, const std::string &handler)
  {
    // The ASSERT below returns from this helper only; a caller looping over handlers goes on to
    // the next one.
    const auto symbol = image.symbol(handler);
    ASSERT_TRUE(symbol && symbol->defined()) << handler << " is not defined";
    EXPECT_EQ(symbol->type, STT_FUNC) << handler;
    EXPECT_EQ(words[word], symbol->value) << "word " << word << " is not " << handler;
    // The core executes only Thumb code, so an entry with bit 0 clear would fault when taken.
    EXPECT_EQ(words[word] & 1U, 1U) << "word " << word << " (" << handler << ") lacks the Thumb bit";
  }

  const ElfFile &image = varnock_image();
  std::vector<uint32_t> words;
};

TEST_F(VectorTable, Holds67WordsAtTheFirstByteOfFlash)
{
  // Dereferenced below without a check because SetUp has already required the section.
  const auto section = image.section(".isr_vector");
  EXPECT_EQ(section->address, kFlashOrigin);
  EXPECT_EQ(section->size, kWords * 4); // 0x10C
  const auto table = image.symbol("g_pfnVectors");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->value, kFlashOrigin);
  EXPECT_EQ(table->size, kWords * 4);
}

TEST_F(VectorTable, StartsWithTheTopOfRamAsInitialStackPointer)
{
  // 0x20000000 + 10 KB (0x2800). The literal catches a moved _estack, which the comparison with
  // the symbol alone would accept.
  EXPECT_EQ(words[0], 0x20002800U);
  EXPECT_EQ(words[0], address_of(image, "_estack"));
}

TEST_F(VectorTable, BindsEachSystemExceptionToItsOwnHandler)
{
  // Words 7 to 10 and 13 are left out here; they are reserved and must be zero.
  const std::vector<std::pair<size_t, std::string>> system_exceptions = {
      {1, "Reset_Handler"},      {2, "NMI_Handler"},      {3, "HardFault_Handler"},
      {4, "MemManage_Handler"},  {5, "BusFault_Handler"}, {6, "UsageFault_Handler"},
      {11, "SVC_Handler"},       {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},
      {15, "SysTick_Handler"}};
  for (const auto &[word, handler] : system_exceptions) {
    expectBoundTo(word, handler);
  }
}

TEST_F(VectorTable, BindsTim2AndUsart1ToTheirOwnHandlers)
{
  // IRQ 28 is word 44, IRQ 37 is word 53.
  expectBoundTo(kFirstIrqWord + 28, "TIM2_IRQHandler");
  expectBoundTo(kFirstIrqWord + 37, "USART1_IRQHandler");
  const uint64_t fallback = address_of(image, "Default_Handler");
  // Needed besides the binding check: if the real handler were not linked in, its weak name would
  // resolve to Default_Handler, and symbol and table word would still agree.
  EXPECT_NE(words[kFirstIrqWord + 28], fallback);
  EXPECT_NE(words[kFirstIrqWord + 37], fallback);
}

TEST_F(VectorTable, SendsEveryOtherInterruptToDefaultHandlerThroughAWeakName)
{
  const std::vector<std::pair<unsigned, std::string>> unhandled = {
      {0, "WWDG"},           {1, "PVD"},           {2, "TAMPER"},          {3, "RTC"},
      {4, "FLASH"},          {5, "RCC"},           {6, "EXTI0"},           {7, "EXTI1"},
      {8, "EXTI2"},          {9, "EXTI3"},         {10, "EXTI4"},          {11, "DMA1_Channel1"},
      {12, "DMA1_Channel2"}, {13, "DMA1_Channel3"}, {14, "DMA1_Channel4"}, {15, "DMA1_Channel5"},
      {16, "DMA1_Channel6"}, {17, "DMA1_Channel7"}, {18, "ADC1_2"},        {19, "USB_HP_CAN1_TX"},
      {20, "USB_LP_CAN1_RX0"}, {21, "CAN1_RX1"},   {22, "CAN1_SCE"},       {23, "EXTI9_5"},
      {24, "TIM1_BRK"},      {25, "TIM1_UP"},      {26, "TIM1_TRG_COM"},   {27, "TIM1_CC"},
      {29, "TIM3"},          {31, "I2C1_EV"},      {32, "I2C1_ER"},        {35, "SPI1"},
      {38, "USART2"},        {40, "EXTI15_10"},    {41, "RTC_Alarm"},      {42, "USBWakeUp"}};
  // 43 interrupts less the two handled and the five absent ones leave 36, so a dropped row is
  // noticed.
  ASSERT_EQ(unhandled.size(), 36U);
  const uint64_t fallback = address_of(image, "Default_Handler");
  EXPECT_EQ(fallback & 1U, 1U);
  for (const auto &[irq, peripheral] : unhandled) {
    const std::string name = peripheral + "_IRQHandler";
    const auto symbol = image.symbol(name);
    ASSERT_TRUE(symbol) << name << " is missing";
    // A weak name lets a driver's ordinary definition take over the entry without a change to the
    // table.
    EXPECT_EQ(symbol->binding, STB_WEAK) << name << " is not a weak default";
    EXPECT_EQ(symbol->value, fallback) << name;
    EXPECT_EQ(words[kFirstIrqWord + irq], fallback) << "IRQ " << irq << " (" << name << ")";
  }
}

TEST_F(VectorTable, LeavesReservedAndAbsentInterruptWordsZero)
{
  std::vector<size_t> zero_words = {7, 8, 9, 10, 13};
  for (unsigned absent_irq : {30U, 33U, 34U, 36U, 39U}) { // no peripheral on this device
    zero_words.push_back(kFirstIrqWord + absent_irq);
  }
  // IRQ 42 sits in word 58, so the unused words run from 59 up to the one before the last.
  for (size_t word = 59; word <= 65; ++word) {
    zero_words.push_back(word);
  }
  for (size_t word : zero_words) {
    EXPECT_EQ(words[word], 0U) << "word " << word;
  }
}

// The last word, at byte offset 0x108.
TEST_F(VectorTable, EndsWithTheBootRamWord) { EXPECT_EQ(words[66], kBootRam); }

// Both values carry the Thumb bit, so they are compared without masking.
TEST_F(VectorTable, ResetVectorIsTheImageEntryPoint)
{
  // A debugger that loads the ELF starts where the core starts after reset.
  EXPECT_EQ(image.entry(), words[1]);
}

} // namespace
