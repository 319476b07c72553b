#include "function_profiles.h"

#include <algorithm>
#include <set>

#include "core/elf_image.h"

namespace varnock::bench {

FunctionProfiles::FunctionProfiles(varnock::sim::Board& board) {
  std::set<std::uint32_t> seen;
  for (const auto& s : board.image().symbols()) {
    if (!s.function || s.size == 0 || !seen.insert(s.address).second) continue;
    profiles_.push_back({s.name, &board.profileRange(s.address, s.address + s.size)});
  }
}

void FunctionProfiles::reset() {
  for (auto& p : profiles_) p.profile->reset();
}

std::vector<FunctionShare> FunctionProfiles::shares() const {
  std::vector<FunctionShare> out;
  for (const auto& p : profiles_)
    if (p.profile->instructions() != 0) out.push_back({p.name, p.profile->instructions()});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.instructions > b.instructions; });
  return out;
}

std::uint64_t FunctionProfiles::total() const {
  std::uint64_t sum = 0;
  for (const auto& p : profiles_) sum += p.profile->instructions();
  return sum;
}

}  // namespace varnock::bench
