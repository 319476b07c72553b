#pragma once

#include <cstdint>
#include <string>

#include "base/peripheral.h"
#include "base/violations.h"

namespace varnock::sim {

// A peripheral whose registers are 32-bit words. The bus may access a register by byte or
// half-word; a narrow read returns the addressed lanes of the word, a narrow write merges the
// addressed lanes into the word's present value (taken without read side effects) and writes the
// whole word. Models implement the word handlers and dispatch on the word offset.
class RegisterBlock : public Peripheral {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final;
  // A narrow read shows lanes of its word: stable when the word is.
  Ticks readStableUntil(std::uint32_t offset, unsigned) const final { return stableUntil(offset & ~3u); }

  // The register's present value, without the side effects of a bus read (a debugger's view).
  virtual std::uint32_t peek(std::uint32_t offset) const = 0;

  const std::string& name() const { return name_; }

 protected:
  RegisterBlock(std::string name, Violations& violations) : violations_(violations), name_(std::move(name)) {}

  virtual std::uint32_t readRegister(std::uint32_t offset) = 0;
  virtual void writeRegister(std::uint32_t offset, std::uint32_t value) = 0;
  // Peripheral::readStableUntil for the word at `offset`, asked right after readRegister(offset).
  virtual Ticks stableUntil(std::uint32_t offset) const {
    (void)offset;
    return 0;
  }

  // Records an access to an offset the block does not implement (it reads as 0).
  void unknownRegister(std::uint32_t offset, bool isWrite);
  // Records something the firmware asked of this block that the board does not model.
  void notModelled(const std::string& what);

  Violations& violations_;

 private:
  std::string name_;
};

}  // namespace varnock::sim
