#include "elf_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + elf_errmsg(-1)); }

// A compiler or assembler names itself first in its producer string.
bool is_producer(std::string_view text) { return text.starts_with("GNU "); }

// The producer strings among the NUL-terminated strings of a .debug_str section, each once.
std::vector<std::string> producers_in(const std::vector<uint8_t> &strings)
{
  std::vector<std::string> producers;
  const std::string_view all(reinterpret_cast<const char *>(strings.data()), strings.size());
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find('\0', at), all.size());
    const std::string_view text = all.substr(at, end - at);
    if (is_producer(text) && std::find(producers.begin(), producers.end(), text) == producers.end()) {
      producers.emplace_back(text);
    }
    at = end + 1;
  }
  return producers;
}

} // namespace

bool ElfSection::allocated() const { return (flags & SHF_ALLOC) != 0; }

bool ElfSection::has_bytes() const { return type != SHT_NOBITS; }

bool ElfSymbol::defined() const { return section != SHN_UNDEF; }

bool ElfSymbol::function() const { return type == STT_FUNC; }

bool ElfSymbol::object() const { return type == STT_OBJECT; }

uint64_t ElfSymbol::address() const { return function() ? value & ~uint64_t{1} : value; }

ElfFile::ElfFile(const std::string &path)
{
  if (elf_version(EV_CURRENT) == EV_NONE) {
    fail("libelf initialisation");
  }
  fd_ = open(path.c_str(), O_RDONLY);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open " + path);
  }
  elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
  if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
    fail(path + " is not an ELF file");
  }
  GElf_Ehdr header;
  if (gelf_getehdr(elf_, &header) == nullptr) {
    fail("ELF header of " + path);
  }
  file_type_ = header.e_type;
  entry_ = header.e_entry;

  size_t names_index = 0;
  if (elf_getshdrstrndx(elf_, &names_index) != 0) {
    fail("section name table of " + path);
  }
  for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      fail("section header of " + path);
    }
    const char *name = elf_strptr(elf_, names_index, shdr.sh_name);
    sections_.push_back({name ? name : "", shdr.sh_type, shdr.sh_flags, shdr.sh_addr, shdr.sh_size,
                         shdr.sh_addralign, elf_ndxscn(scn)});
    if (shdr.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data *data = elf_getdata(scn, nullptr);
    const size_t count = shdr.sh_entsize != 0 ? shdr.sh_size / shdr.sh_entsize : 0;
    for (size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        fail("symbol of " + path);
      }
      const char *symbol_name = elf_strptr(elf_, shdr.sh_link, sym.st_name);
      symbols_.push_back({symbol_name ? symbol_name : "", sym.st_value, sym.st_size,
                          GELF_ST_BIND(sym.st_info), GELF_ST_TYPE(sym.st_info), sym.st_shndx});
    }
  }

  size_t program_headers = 0;
  if (elf_getphdrnum(elf_, &program_headers) != 0) {
    fail("program headers of " + path);
  }
  for (size_t i = 0; i < program_headers; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf_, static_cast<int>(i), &phdr) == nullptr) {
      fail("program header of " + path);
    }
    segments_.push_back({phdr.p_type, phdr.p_flags, phdr.p_vaddr, phdr.p_paddr, phdr.p_filesz, phdr.p_memsz});
  }

  if (const std::optional<ElfSection> strings = section(".debug_str")) {
    producers_ = producers_in(contents(*strings));
  }
}

ElfFile::~ElfFile()
{
  if (elf_ != nullptr) {
    elf_end(elf_);
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

std::optional<ElfSection> ElfFile::section(const std::string &name) const
{
  for (const ElfSection &s : sections_) {
    if (s.name == name) {
      return s;
    }
  }
  return std::nullopt;
}

std::vector<ElfSymbol> ElfFile::symbols_named(const std::string &name) const
{
  std::vector<ElfSymbol> found;
  for (const ElfSymbol &s : symbols_) {
    if (s.name == name) {
      found.push_back(s);
    }
  }
  return found;
}

std::optional<ElfSymbol> ElfFile::symbol(const std::string &name) const
{
  const std::vector<ElfSymbol> found = symbols_named(name);
  for (const ElfSymbol &s : found) {
    if (s.defined()) {
      return s;
    }
  }
  if (!found.empty()) {
    return found.front();
  }
  return std::nullopt;
}

std::vector<uint8_t> ElfFile::contents(const ElfSection &section) const
{
  Elf_Scn *scn = elf_getscn(elf_, section.index);
  if (scn == nullptr) {
    fail("section " + section.name);
  }
  std::vector<uint8_t> bytes;
  for (Elf_Data *data = elf_getdata(scn, nullptr); data != nullptr; data = elf_getdata(scn, data)) {
    if (data->d_buf == nullptr) {
      continue; // SHT_NOBITS
    }
    const auto *begin = static_cast<const uint8_t *>(data->d_buf);
    bytes.insert(bytes.end(), begin, begin + data->d_size);
  }
  return bytes;
}

std::vector<uint32_t> ElfFile::words(const ElfSection &section) const
{
  const std::vector<uint8_t> bytes = contents(section);
  std::vector<uint32_t> result;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    result.push_back(uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                     uint32_t{bytes[i + 3]} << 24);
  }
  return result;
}
