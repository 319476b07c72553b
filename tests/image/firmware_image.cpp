/*
 * Opens each ELF file on the first call and hands later callers the same object; an undefined
 * symbol fails the test and yields 0.
 */
#include "firmware_image.h"

#include <gtest/gtest.h>

const ElfFile &varnock_image()
{
  static const ElfFile image(VARNOCK_ELF_PATH);
  return image;
}

const ElfFile &varnock_main_object()
{
  static const ElfFile object(VARNOCK_MAIN_OBJECT_PATH);
  return object;
}

uint64_t address_of(const ElfFile &elf, const std::string &name)
{
  const auto symbol = elf.symbol(name);
  if (!symbol || !symbol->defined()) {
    ADD_FAILURE() << name << " is not defined";
    return 0;
  }
  return symbol->value;
}
