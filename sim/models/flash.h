#pragma once

#include <cstdint>

#include "base/clock_tree.h"
#include "models/register_block.h"

namespace varnock::sim {

// The flash memory interface, RM0008 section 3.3.3 (flash access control) and the programming
// registers of PM0075.
//
// ACR (reset 0x30): LATENCY (bits 2:0) wait states, HLFCYA (bit 3) half-cycle access, PRFTBE
// (bit 4) prefetch enable, PRFTBS (bit 5, read-only) prefetch status, following PRFTBE.
// The flash can be read at SYSCLK up to 24 MHz with no wait state, up to 48 MHz with one, up to
// 72 MHz with two; APB1 runs at most at 36 MHz. Both are checked on every clock change and every
// ACR write, and a breach is recorded as a violation. Wait states do not slow the simulated core.
//
// Programming (KEYR, OPTKEYR, SR, CR, AR, OBR, WRPR) is not modelled: the status registers read
// their reset values (CR LOCK set, OBR and WRPR erased) and any write is recorded.
class FlashInterface final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kAcr = 0x00;
  static constexpr std::uint32_t kKeyr = 0x04;
  static constexpr std::uint32_t kOptKeyr = 0x08;
  static constexpr std::uint32_t kSr = 0x0C;
  static constexpr std::uint32_t kCr = 0x10;
  static constexpr std::uint32_t kAr = 0x14;
  static constexpr std::uint32_t kObr = 0x1C;
  static constexpr std::uint32_t kWrpr = 0x20;

  static constexpr std::uint64_t kMaxSysclkHz = 72'000'000;
  static constexpr std::uint64_t kMaxPclk1Hz = 36'000'000;

  FlashInterface(Violations& violations, Clocks& clocks);

  void reset();
  std::uint32_t peek(std::uint32_t offset) const override;

  unsigned latency() const { return acr_ & 0x7u; }
  bool prefetchEnabled() const { return acr_ & (1u << 4); }

  // The wait states SYSCLK needs at `hz`.
  static unsigned requiredLatency(std::uint64_t hz);

 private:
  std::uint32_t readRegister(std::uint32_t offset) override;
  void writeRegister(std::uint32_t offset, std::uint32_t value) override;
  void check(const ClockTree& tree);

  Clocks& clocks_;
  std::uint32_t acr_ = 0;
};

}  // namespace varnock::sim
