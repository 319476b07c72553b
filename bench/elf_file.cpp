#include "elf_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace varnock::bench {
namespace {

struct FileCloser {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// A compiler or assembler names itself first in its producer string.
bool isProducer(std::string_view text) { return text.starts_with("GNU "); }

}  // namespace

ElfFile::ElfFile(const std::string& path) : path_(path) {
  const auto fail = [&](const std::string& what) { throw std::runtime_error(path + ": " + what); };
  if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf unusable");
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("cannot open");
  std::unique_ptr<const int, FileCloser> file(new int(fd));
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getclass(elf.get()) != ELFCLASS32) fail("not a 32-bit ELF file");

  std::size_t namesIndex = 0;
  if (elf_getshdrstrndx(elf.get(), &namesIndex) != 0) fail("no section names");

  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr header;
    if (gelf_getshdr(scn, &header) == nullptr) fail("unreadable section header");
    const char* name = elf_strptr(elf.get(), namesIndex, header.sh_name);
    const std::string sectionName = name ? name : "";
    sections_.push_back({sectionName, static_cast<std::uint32_t>(header.sh_addr),
                         static_cast<std::uint32_t>(header.sh_size), (header.sh_flags & SHF_ALLOC) != 0,
                         header.sh_type != SHT_NOBITS});

    if (header.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      const std::size_t count = header.sh_entsize ? header.sh_size / header.sh_entsize : 0;
      for (std::size_t i = 0; data && i < count; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
        const unsigned type = GELF_ST_TYPE(sym.st_info);
        if (type != STT_FUNC && type != STT_OBJECT) continue;
        const char* symName = elf_strptr(elf.get(), header.sh_link, sym.st_name);
        if (symName == nullptr || *symName == '\0') continue;
        const bool function = type == STT_FUNC;
        const auto address = static_cast<std::uint32_t>(sym.st_value) & (function ? ~1u : ~0u);
        symbols_.push_back({symName, address, static_cast<std::uint32_t>(sym.st_size), function});
      }
    }

    if (sectionName == ".debug_str") {
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (data == nullptr || data->d_buf == nullptr) continue;
      const std::string_view all(static_cast<const char*>(data->d_buf), data->d_size);
      for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\0', at), all.size());
        const std::string_view text = all.substr(at, end - at);
        if (isProducer(text) && std::find(producers_.begin(), producers_.end(), text) == producers_.end())
          producers_.emplace_back(text);
        at = end + 1;
      }
    }
  }
}

}  // namespace varnock::bench
