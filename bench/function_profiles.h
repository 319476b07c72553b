#pragma once

// Where a stretch of simulated execution spent its instructions: one board RangeProfile per
// function body of the image, read back as a list, most first.

#include <cstdint>
#include <string>
#include <vector>

#include "core/board.h"

namespace varnock::bench {

struct FunctionShare {
  std::string function;
  std::uint64_t instructions;
};

class FunctionProfiles {
 public:
  // Profiles every function of the image that has a size; aliases of one body count once.
  explicit FunctionProfiles(varnock::sim::Board& board);
  void reset();
  std::vector<FunctionShare> shares() const;  // functions with instructions, most first
  std::uint64_t total() const;

 private:
  struct Entry {
    std::string name;
    varnock::sim::RangeProfile* profile;
  };
  std::vector<Entry> profiles_;
};

}  // namespace varnock::bench
