// Read-only view of an ELF file through libelf: sections, symbols, segments, the bytes behind them
// and the compiler command lines its debug information records. Used by the image tests and the
// benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ElfSection {
  std::string name;
  uint32_t type = 0;  // SHT_*
  uint64_t flags = 0; // SHF_*
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t alignment = 0;
  size_t index = 0;

  bool allocated() const; // occupies memory on the chip (SHF_ALLOC)
  bool has_bytes() const; // its content is stored in the file (not SHT_NOBITS)
};

struct ElfSymbol {
  std::string name;
  uint64_t value = 0;
  uint64_t size = 0;
  unsigned binding = 0; // STB_*
  unsigned type = 0;    // STT_*
  unsigned section = 0; // st_shndx: SHN_UNDEF, SHN_ABS or a section index

  bool defined() const;
  bool function() const; // STT_FUNC
  bool object() const;   // STT_OBJECT
  // Where it starts: its value, with the Thumb bit cleared for a function.
  uint64_t address() const;
};

struct ElfSegment {
  uint32_t type = 0;
  uint32_t flags = 0; // PF_*
  uint64_t virtual_address = 0;
  uint64_t physical_address = 0;
  uint64_t file_size = 0;
  uint64_t memory_size = 0;
};

class ElfFile {
public:
  // Throws std::runtime_error when the file cannot be opened or is not ELF.
  explicit ElfFile(const std::string &path);
  ~ElfFile();
  ElfFile(const ElfFile &) = delete;
  ElfFile &operator=(const ElfFile &) = delete;

  const std::vector<ElfSection> &sections() const { return sections_; }
  const std::vector<ElfSymbol> &symbols() const { return symbols_; }
  const std::vector<ElfSegment> &segments() const { return segments_; }
  uint16_t file_type() const { return file_type_; } // ET_EXEC, ET_REL
  uint64_t entry() const { return entry_; }
  // The DW_AT_producer strings of its compilation units ("GNU C++20 12.2.1 -mcpu=... -Os ..."), as
  // they stand in .debug_str, without repeats, in file order; empty without debug information.
  const std::vector<std::string> &producers() const { return producers_; }

  std::optional<ElfSection> section(const std::string &name) const;
  // The first symbol of that name; for a name defined more than once, prefer a defined one.
  std::optional<ElfSymbol> symbol(const std::string &name) const;
  std::vector<ElfSymbol> symbols_named(const std::string &name) const;

  // Contents of a section with file data (not SHT_NOBITS).
  std::vector<uint8_t> contents(const ElfSection &section) const;
  // Little-endian 32-bit words of a section.
  std::vector<uint32_t> words(const ElfSection &section) const;

private:
  int fd_ = -1;
  struct Elf *elf_ = nullptr;
  uint16_t file_type_ = 0;
  uint64_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<ElfSegment> segments_;
  std::vector<std::string> producers_;
};
