#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/time.h"

namespace varnock::sim {

// A memory-mapped register block. Offsets are relative to the block's base; size is 1, 2 or 4 and
// the offset is aligned to it. A model logs an access to a register it does not model as a
// violation and reads it as 0.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;

  // Asked right after the core's read of `offset` (`size` bytes, aligned): the time before which
  // every further read of that register returns the same value, as long as nothing writes a
  // register or memory and no scheduled event fires first. kNever: only a write or an event can
  // change it. 0 (the default): no promise. The board fast-forwards a loop that polls only
  // registers with a promise (sim/core/idle_loop.h), so a model promises only what is exact, and
  // only for a read whose side effects change no register's value and are the same when the read
  // is repeated.
  virtual Ticks readStableUntil(std::uint32_t offset, unsigned size) const {
    (void)offset;
    (void)size;
    return 0;
  }
};

// A level-sensitive interrupt request line into the NVIC.
using IrqLine = std::function<void(bool asserted)>;

// A block on the bus, with the RCC gate that clocks it (nullptr: always clocked).
struct MappedBlock {
  std::string name;
  std::uint32_t base;
  std::uint32_t size;
  Peripheral* device;
  std::function<bool()> clockEnabled;
};

}  // namespace varnock::sim
