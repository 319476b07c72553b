#include "models/flash.h"

#include <string>

namespace varnock::sim {

namespace {
constexpr std::uint32_t kAcrReset = 0x30;  // PRFTBE and PRFTBS: the prefetch buffer is on
constexpr std::uint32_t kLatencyMask = 0x7;
constexpr std::uint32_t kHlfcya = 1u << 3;
constexpr std::uint32_t kPrftbe = 1u << 4;
constexpr std::uint32_t kPrftbs = 1u << 5;

constexpr std::uint32_t kCrReset = 0x80;         // LOCK
constexpr std::uint32_t kObrReset = 0x03FF'FFFC;  // option bytes erased
constexpr std::uint32_t kWrprReset = 0xFFFF'FFFF;  // no write protection

std::string mhz(std::uint64_t hz) { return std::to_string(hz / 1'000'000) + (hz % 1'000'000 ? "+" : "") + " MHz"; }
}  // namespace

FlashInterface::FlashInterface(Violations& violations, Clocks& clocks)
    : RegisterBlock("FLASH", violations), clocks_(clocks) {
  reset();
  clocks_.subscribe([this](const ClockTree&, const ClockTree& after) { check(after); });
}

void FlashInterface::reset() { acr_ = kAcrReset; }

unsigned FlashInterface::requiredLatency(std::uint64_t hz) {
  if (hz <= 24'000'000) return 0;
  if (hz <= 48'000'000) return 1;
  return 2;
}

std::uint32_t FlashInterface::peek(std::uint32_t offset) const {
  switch (offset) {
    case kAcr: return acr_;
    case kKeyr:
    case kOptKeyr:
    case kSr:
    case kAr: return 0;
    case kCr: return kCrReset;
    case kObr: return kObrReset;
    case kWrpr: return kWrprReset;
    default: return 0;
  }
}

std::uint32_t FlashInterface::readRegister(std::uint32_t offset) {
  switch (offset) {
    case kAcr:
    case kKeyr:
    case kOptKeyr:
    case kSr:
    case kCr:
    case kAr:
    case kObr:
    case kWrpr: return peek(offset);
    default: unknownRegister(offset, false); return 0;
  }
}

void FlashInterface::writeRegister(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kAcr: {
      const ClockTree& tree = clocks_.tree();
      // The prefetch buffer may be switched only while SYSCLK is below 24 MHz and the AHB clock
      // undivided (RM0008 3.3.3).
      if (((value ^ acr_) & kPrftbe) && (frequencyOf(tree.sysclk) >= 24'000'000 || tree.hclk != tree.sysclk))
        violations_.record("FLASH: prefetch buffer switched at SYSCLK " + mhz(frequencyOf(tree.sysclk)) +
                           " or with the AHB clock divided");
      // PRFTBS follows PRFTBE.
      acr_ = (value & (kLatencyMask | kHlfcya | kPrftbe)) | ((value & kPrftbe) ? kPrftbs : 0u);
      if ((acr_ & kLatencyMask) > 2) violations_.record("FLASH: reserved LATENCY value " + std::to_string(acr_ & kLatencyMask));
      check(tree);
      break;
    }
    case kKeyr:
    case kOptKeyr:
    case kSr:
    case kCr:
    case kAr: notModelled("flash programming register written"); break;
    case kObr:
    case kWrpr: violations_.record("FLASH: write to a read-only register"); break;
    default: unknownRegister(offset, true); break;
  }
}

void FlashInterface::check(const ClockTree& tree) {
  const std::uint64_t sysclk = frequencyOf(tree.sysclk);
  const std::uint64_t pclk1 = frequencyOf(tree.pclk1);
  const unsigned needed = requiredLatency(sysclk);
  if (sysclk > kMaxSysclkHz) violations_.record("FLASH: SYSCLK " + mhz(sysclk) + " exceeds the 72 MHz the flash allows");
  if (latency() < needed)
    violations_.record("FLASH: SYSCLK " + mhz(sysclk) + " needs " + std::to_string(needed) +
                       " wait states, ACR LATENCY is " + std::to_string(latency()));
  if (pclk1 > kMaxPclk1Hz) violations_.record("RCC: PCLK1 " + mhz(pclk1) + " exceeds the 36 MHz APB1 allows");
  if ((acr_ & kHlfcya) && sysclk > 8'000'000)
    violations_.record("FLASH: half-cycle access at SYSCLK " + mhz(sysclk) + " (allowed up to 8 MHz)");
}

}  // namespace varnock::sim
