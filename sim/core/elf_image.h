#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine_types.h"

struct Elf;  // libelf

namespace varnock::sim {

// A firmware image as the board loads it: the bytes of its loadable segments at their load
// addresses, and its symbol table. Read with libelf. The constructor throws BoardError with a
// one-line message naming the file and the problem.
class ElfImage {
 public:
  struct Segment {
    std::uint32_t loadAddress;  // where the bytes sit at reset (p_paddr: .data's image in flash)
    std::vector<std::uint8_t> bytes;
  };

  // `flash` and `ram` are the memories the image must fit; the vector table must start `flash`.
  struct MemoryLayout {
    std::uint32_t flashBase, flashSize, ramBase, ramSize;
  };

  ElfImage(const std::string& path, const MemoryLayout& layout);

  const std::string& path() const { return path_; }
  const std::vector<Segment>& segments() const { return segments_; }
  std::uint32_t entry() const { return entry_; }
  // One past the highest byte of the image's allocated sections in RAM (.data, .bss, ...); the
  // RAM base when it has none.
  std::uint32_t ramImageEnd() const { return ramImageEnd_; }

  std::optional<Symbol> symbol(std::string_view name) const;
  // The function whose [address, address + size) holds `address`; a function of size 0 (an
  // assembly label) covers up to the next function.
  std::optional<Symbol> functionAt(std::uint32_t address) const;
  const std::vector<Symbol>& symbols() const { return symbols_; }

 private:
  void load(Elf* elf, const MemoryLayout& layout);
  void checkVectorTable(const MemoryLayout& layout) const;
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  std::vector<Segment> segments_;
  std::uint32_t entry_ = 0;
  std::uint32_t ramImageEnd_ = 0;
  std::vector<Symbol> symbols_;    // every named function and object
  std::vector<Symbol> functions_;  // by address; of equal addresses the strongest binding first
};

}  // namespace varnock::sim
