#pragma once

// What the benchmarks read from an image file without running it: its sections, its symbols and the
// compiler command lines its debug information records. Read with libelf.

#include <cstdint>
#include <string>
#include <vector>

namespace varnock::bench {

struct ElfSection {
  std::string name;
  std::uint32_t address;
  std::uint32_t size;
  bool allocated;  // occupies memory on the chip (SHF_ALLOC)
  bool hasBytes;   // its content is stored in the file (not SHT_NOBITS)
};

struct ElfSymbol {
  std::string name;
  std::uint32_t address;  // Thumb bit cleared for functions
  std::uint32_t size;
  bool function;
};

class ElfFile {
 public:
  // Throws std::runtime_error naming the file when it cannot be read as a 32-bit ELF.
  explicit ElfFile(const std::string& path);

  const std::string& path() const { return path_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  // The DW_AT_producer strings of its compilation units ("GNU C++20 12.2.1 -mcpu=... -Os ..."), as
  // they stand in .debug_str, without repeats; empty without debug information.
  const std::vector<std::string>& producers() const { return producers_; }

 private:
  std::string path_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<std::string> producers_;
};

}  // namespace varnock::bench
