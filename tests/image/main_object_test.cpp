// main.o, the relocatable object of the application module: what it offers to the rest of the
// image by name, what it keeps private, and that it is the very object linked into Varnock.elf.
#include "firmware_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MainObject : public ::testing::Test {
protected:
  ElfSymbol definedSymbol(const std::string &name)
  {
    const auto s = object.symbol(name);
    if (!s || !s->defined()) {
      ADD_FAILURE() << name << " is not defined in main.o";
      return {};
    }
    return *s;
  }

  const ElfFile &object = varnock_main_object();
  const ElfFile &image = varnock_image();
};

TEST_F(MainObject, IsARelocatableObject) { EXPECT_EQ(object.file_type(), ET_REL); }

TEST_F(MainObject, ExportsTheApplicationFunctions)
{
  for (const char *name : {"main", "HAL_TIM_IC_CaptureCallback", "Error_Handler", "SystemClock_Config"}) {
    const ElfSymbol s = definedSymbol(name);
    EXPECT_EQ(s.binding, STB_GLOBAL) << name;
    EXPECT_EQ(s.type, STT_FUNC) << name;
  }
}

TEST_F(MainObject, DefinesTheSharedGlobalsZeroInitialised)
{
  struct Global {
    const char *name;
    uint64_t size;
  };
  // Handle sizes are the platform's business; the record and the buffer are fixed.
  const std::vector<Global> globals = {{"htim2", 0},  {"huart1", 0}, {"period", 4}, {"pulseWidth", 4},
                                       {"count", 4},  {"buffer", 100}, {"len", 4}};
  for (const Global &g : globals) {
    const ElfSymbol s = definedSymbol(g.name);
    EXPECT_EQ(s.binding, STB_GLOBAL) << g.name;
    EXPECT_EQ(s.type, STT_OBJECT) << g.name;
    if (g.size != 0) {
      EXPECT_EQ(s.size, g.size) << g.name;
    }
    // No initialiser: the object lives in a section without file contents, cleared at reset.
    bool nobits = false;
    for (const ElfSection &section : object.sections()) {
      if (section.index == s.section) {
        nobits = section.type == SHT_NOBITS;
      }
    }
    EXPECT_TRUE(nobits) << g.name << " is not zero-initialised storage";
  }
}

TEST_F(MainObject, KeepsTheSetUpRoutinesPrivate)
{
  for (const char *name : {"MX_GPIO_Init", "MX_TIM2_Init", "MX_USART1_UART_Init"}) {
    const ElfSymbol s = definedSymbol(name);
    EXPECT_EQ(s.binding, STB_LOCAL) << name;
    EXPECT_EQ(s.type, STT_FUNC) << name;
  }
}

TEST_F(MainObject, IsTheObjectLinkedIntoTheImage)
{
  // The linker copies code without rewriting it but for relocations, so every function keeps
  // its size; a main.o built apart from the image would drift from it.
  for (const char *name : {"main", "HAL_TIM_IC_CaptureCallback", "Error_Handler", "SystemClock_Config",
                           "MX_GPIO_Init", "MX_TIM2_Init", "MX_USART1_UART_Init"}) {
    const ElfSymbol in_object = definedSymbol(name);
    const auto in_image = image.symbol(name);
    ASSERT_TRUE(in_image && in_image->defined()) << name << " is not in the image";
    EXPECT_EQ(in_image->size, in_object.size) << name;
  }
  for (const char *name : {"htim2", "huart1", "period", "pulseWidth", "count", "buffer", "len"}) {
    const auto in_image = image.symbol(name);
    ASSERT_TRUE(in_image && in_image->defined()) << name << " is not in the image";
    EXPECT_EQ(in_image->size, definedSymbol(name).size) << name;
    EXPECT_GE(in_image->value, address_of(image, "_sbss")) << name << " is not in .bss";
    EXPECT_LT(in_image->value, address_of(image, "_ebss")) << name << " is not in .bss";
  }
}

} // namespace
