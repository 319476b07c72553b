#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"

namespace varnock::sim {

// Something the firmware did that the chip forbids or that the board does not model: an access
// outside mapped memory or to an unmodelled register, a write to flash, an access to an unclocked
// block, a clock that breaks the flash latency or the APB1 limit.
struct Violation {
  Ticks when;
  std::uint32_t pc;
  std::string what;
};

class Violations {
 public:
  // Where the core is, and when: installed by the board so every record carries both.
  void setContext(std::function<Ticks()> now, std::function<std::uint32_t()> pc) {
    now_ = std::move(now);
    pc_ = std::move(pc);
  }

  // The first kLogLimit are kept; a firmware that repeats a bad access for hours only counts on.
  static constexpr std::size_t kLogLimit = 10'000;

  void record(std::string what) {
    if (quiet_) return;
    ++count_;
    if (log_.size() < kLogLimit) log_.push_back({now_ ? now_() : 0, pc_ ? pc_() : 0, std::move(what)});
  }

  // Records nothing while it lives: around the board's own accesses (a debugger's reads and writes,
  // exception stacking), which are not the firmware's doing.
  class Quiet {
   public:
    explicit Quiet(Violations& violations) : violations_(violations), was_(violations.quiet_) { violations.quiet_ = true; }
    ~Quiet() { violations_.quiet_ = was_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    Violations& violations_;
    bool was_;
  };

  const std::vector<Violation>& log() const { return log_; }
  std::uint64_t count() const { return count_; }  // recorded, kept or not
  bool empty() const { return log_.empty(); }
  void clear() {
    log_.clear();
    count_ = 0;
  }

 private:
  std::function<Ticks()> now_;
  std::function<std::uint32_t()> pc_;
  std::vector<Violation> log_;
  std::uint64_t count_ = 0;
  bool quiet_ = false;
};

}  // namespace varnock::sim
