#include "engine_state.h"

#include <algorithm>
#include <cstdio>

namespace varnock::sim::lockstep {
namespace {

constexpr const char* kRegisterNames[kRegCount] = {
    "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
    "sp", "lr", "pc", "xPSR", "MSP", "PSP", "PRIMASK", "BASEPRI", "FAULTMASK", "CONTROL"};

// At most this many runs of differing SRAM bytes are named; the rest are counted.
constexpr std::size_t kSramRunsShown = 6;
// A run longer than this is shown by its first bytes.
constexpr std::size_t kSramBytesShown = 16;

std::string bytes(std::span<const std::uint8_t> b) {
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < std::min(b.size(), kSramBytesShown); ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", b[i]);
    text += digits;
  }
  if (b.size() > kSramBytesShown) text += " ...";
  return text;
}

std::string field(const char* name, std::uint32_t core, std::uint32_t reference, bool asHex) {
  auto show = [asHex](std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, asHex ? "0x%02x" : "%u", v);
    return std::string(text);
  };
  return std::string(name) + ": core " + show(core) + ", reference " + show(reference);
}

void compareSram(const EngineState& core, const EngineState& reference, std::vector<std::string>& out) {
  const std::size_t size = std::min(core.sram.size(), reference.sram.size());
  if (std::equal(core.sram.begin(), core.sram.begin() + static_cast<long>(size), reference.sram.begin())) return;
  std::size_t runs = 0, hidden = 0;
  for (std::size_t i = 0; i < size;) {
    if (core.sram[i] == reference.sram[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < size && core.sram[end] != reference.sram[end]) ++end;
    if (runs++ < kSramRunsShown) {
      char where[48];
      std::snprintf(where, sizeof where, "SRAM 0x%08x..0x%08x", ArmCore::kSramBase + static_cast<unsigned>(i),
                    ArmCore::kSramBase + static_cast<unsigned>(end - 1));
      out.push_back(std::string(where) + ": core " + bytes(core.sram.subspan(i, end - i)) + ", reference " +
                    bytes(reference.sram.subspan(i, end - i)));
    } else {
      ++hidden;
    }
    i = end;
  }
  if (hidden) out.push_back("SRAM: " + std::to_string(hidden) + " more runs of differing bytes");
}

}  // namespace

std::string hex32(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

EngineState stateOf(const ArmCore& core, std::span<const std::uint8_t> sram) {
  EngineState s;
  for (unsigned r = 0; r < kRegCount; ++r) s.registers[r] = core.read(static_cast<Reg>(r));
  s.sram = sram;
  return s;
}

EngineState stateOf(const ReferenceEngine& engine) {
  EngineState s;
  for (unsigned r = 0; r < kRegCount; ++r) s.registers[r] = engine.read(static_cast<Reg>(r));
  s.sram = engine.sram();
  return s;
}

std::vector<std::string> differences(const EngineState& core, const EngineState& reference) {
  std::vector<std::string> out;
  for (unsigned r = 0; r < kRegCount; ++r) {
    if (static_cast<Reg>(r) == Reg::XPSR) continue;
    if (core.registers[r] != reference.registers[r])
      out.push_back(std::string(kRegisterNames[r]) + ": core " + hex32(core.registers[r]) + ", reference " +
                    hex32(reference.registers[r]));
  }
  const std::uint32_t c = core[Reg::XPSR], ref = reference[Reg::XPSR];
  constexpr struct {
    const char* name;
    unsigned bit;
  } kFlags[] = {{"APSR.N", 31}, {"APSR.Z", 30}, {"APSR.C", 29}, {"APSR.V", 28}, {"APSR.Q", 27}, {"EPSR.T", 24}};
  for (const auto& f : kFlags)
    if (((c ^ ref) >> f.bit) & 1) out.push_back(field(f.name, (c >> f.bit) & 1, (ref >> f.bit) & 1, false));
  if (itState(c) != itState(ref)) out.push_back(field("ITSTATE", itState(c), itState(ref), true));
  if ((c & 0x1FF) != (ref & 0x1FF)) out.push_back(field("IPSR", c & 0x1FF, ref & 0x1FF, false));
  compareSram(core, reference, out);
  return out;
}

std::string describeRegisters(const EngineState& state) {
  std::string text;
  for (unsigned r = 0; r <= static_cast<unsigned>(Reg::PC); ++r)
    text += std::string(kRegisterNames[r]) + "=" + hex32(state.registers[r]) + (r % 4 == 3 ? "\n" : " ");
  const std::uint32_t x = state[Reg::XPSR];
  char flags[64];
  std::snprintf(flags, sizeof flags, "xPSR=0x%08x (%c%c%c%c %c, IT 0x%02x)", x, x >> 31 ? 'N' : 'n',
                (x >> 30) & 1 ? 'Z' : 'z', (x >> 29) & 1 ? 'C' : 'c', (x >> 28) & 1 ? 'V' : 'v',
                (x >> 27) & 1 ? 'Q' : 'q', itState(x));
  text += flags;
  text += " PSP=" + hex32(state[Reg::PSP]) + " CONTROL=" + hex32(state[Reg::CONTROL]);
  return text;
}

}  // namespace varnock::sim::lockstep
