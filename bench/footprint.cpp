#include "footprint.h"

#include <algorithm>
#include <set>

namespace varnock::bench {
namespace {

bool inFlash(std::uint64_t address) { return address >= kFlashBase && address - kFlashBase < kFlashSize; }
bool inRam(std::uint64_t address) { return address >= kRamBase && address - kRamBase < kRamSize; }
bool named(const ElfSection& s, const char* prefix) { return s.name.starts_with(prefix); }
// The symbols that stand for a body of code or data: named functions and objects.
bool isBody(const ElfSymbol& s) { return (s.function() || s.object()) && !s.name.empty(); }

std::set<std::string> cxxProducers(const ElfFile& image) {
  std::set<std::string> out;
  for (const auto& p : image.producers())
    if (p.starts_with("GNU C++")) out.insert(p);
  return out;
}

}  // namespace

Footprint footprintOf(const ElfFile& image) {
  Footprint f;
  for (const auto& s : image.sections()) {
    if (!s.allocated() || s.size == 0) continue;
    const auto size = static_cast<std::uint32_t>(s.size);
    if (inFlash(s.address)) {
      f.flash += size;
    } else if (inRam(s.address)) {
      if (named(s, ".data")) {
        f.data += size;
        f.flash += size;  // its initial values are stored in flash and copied at reset
      } else if (named(s, ".bss")) {
        f.bss += size;
      }
    }
  }
  f.ram = f.data + f.bss;
  return f;
}

FlagDifference compareCompilerFlags(const ElfFile& image, const ElfFile& reference) {
  const auto a = cxxProducers(image);
  const auto b = cxxProducers(reference);
  FlagDifference d;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d.onlyInImage));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(d.onlyInReference));
  return d;
}

std::vector<ElfSymbol> symbolsBeyond(const ElfFile& image, const ElfFile& reference) {
  std::set<std::string> known;
  for (const auto& s : reference.symbols())
    if (isBody(s)) known.insert(s.name);
  std::vector<ElfSymbol> out;
  std::set<std::uint64_t> seen;  // aliases share an address: count each body once
  for (const auto& s : image.symbols()) {
    if (!isBody(s) || s.size == 0 || known.contains(s.name)) continue;
    if (!inFlash(s.address()) && !inRam(s.address())) continue;
    if (!seen.insert(s.address()).second) continue;
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const ElfSymbol& x, const ElfSymbol& y) { return x.size > y.size; });
  return out;
}

}  // namespace varnock::bench
