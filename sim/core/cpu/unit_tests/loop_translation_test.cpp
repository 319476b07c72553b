// Translation (ArmCore::setTranslation, translator.h): code that runs as host code must leave
// everything as the interpreter leaves it: registers, flags, memory, the bus accesses and their
// cycles, cycles(), instructionsExecuted(), the PC and the stop of every run, wherever the run's
// cycle limit falls, and what an observer is told.
//
// Each test runs the same program on two cores side by side, one with translation on and one with
// it off, and compares them after every run or step: random loops (rapidcheck) of every shape the
// translator makes blocks of (forward branches, CBZ/CBNZ, calls and the three kinds of return,
// switches by TBB/TBH, IT blocks with loads and stores, PUSH/POP, LDM/STM, literals, multiplies,
// with and without an observer of loop heads, with flash wait states or none), then fixed cases for
// what translated code must notice: stores into its own code, accesses that leave SRAM,
// breakpoints, watchpoints, single steps, code changed behind the core and an observer.
//
// A failure of the random loops prints the program, the registers it starts from and the run at
// which the cores parted, with the seed to replay it with RC_PARAMS="reproduce=...";
// RC_PARAMS="max_success=5000" runs a longer search.

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/cpu/tests/instruction_generators.h"
#include "core/cpu/translator.h"
#include "core/cpu/tests/thumb_encoding.h"
#include "core_fixture.h"
#include "property_check.h"

namespace varnock::sim {
// GoogleTest's print of a stop reason (found by argument-dependent lookup).
static void PrintTo(ArmCore::Stop s, std::ostream* out);
}  // namespace varnock::sim

namespace varnock::sim::cpu {
namespace {

using lockstep::Instruction;
using Stop = ArmCore::Stop;
using FaultKind = ArmCore::FaultKind;
namespace t16 = lockstep::thumb16;
namespace t32 = lockstep::thumb32;
constexpr lockstep::Slot kOut = lockstep::kOutsideIt;
using lockstep::EQ, lockstep::NE, lockstep::CS, lockstep::CC, lockstep::MI, lockstep::PL, lockstep::HI, lockstep::LS,
    lockstep::GE, lockstep::LT, lockstep::GT, lockstep::LE;

// The board's memories: 64 KiB of flash, 20 KiB of SRAM.
constexpr std::uint32_t kFlashBytes = 64 * 1024;
constexpr std::uint32_t kSramBytes = 20 * 1024;
constexpr std::uint32_t kSramEnd = ArmCore::kSramBase + kSramBytes;
// Where programs go, and the SRAM they use:
//   [kSramBase + 0x0400, kSramBase + 0x3400)  the data the loops load and store
//   [kSramBase + 0x4000, ...)                  code, when a program runs from SRAM
//   [kSramBase + 0x4800, kSramBase + 0x4D00)   the stack (SP-relative accesses reach 1 KiB above SP)
constexpr std::uint32_t kFlashCode = ArmCore::kFlashBase + 0x200;
constexpr std::uint32_t kSramCode = ArmCore::kSramBase + 0x4000;
constexpr std::uint32_t kDataLow = ArmCore::kSramBase + 0x400;
constexpr std::uint32_t kDataHigh = ArmCore::kSramBase + 0x3400;
constexpr std::uint32_t kStackLow = ArmCore::kSramBase + 0x4800;
constexpr std::uint32_t kPeripheral = testing::kPeripheral;

std::string hex(std::uint64_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

const char* name(Stop s) {
  switch (s) {
    case Stop::CycleLimit: return "CycleLimit";
    case Stop::Requested: return "Requested";
    case Stop::Breakpoint: return "Breakpoint";
    case Stop::ExceptionReturn: return "ExceptionReturn";
    case Stop::Fault: return "Fault";
    case Stop::SupervisorCall: return "SupervisorCall";
    case Stop::BreakpointInstruction: return "BreakpointInstruction";
    case Stop::WaitForInterrupt: return "WaitForInterrupt";
    case Stop::WaitForEvent: return "WaitForEvent";
    case Stop::MasksChanged: return "MasksChanged";
    case Stop::Watchpoint: return "Watchpoint";
  }
  return "?";
}

std::string describe(const ArmCore::StopInfo& s) {
  std::string text = name(s.reason);
  if (s.value != 0) text += " value " + hex(s.value);
  if (s.reason == Stop::Fault) {
    text += " kind " + std::to_string(static_cast<unsigned>(s.fault.kind));
    if (s.fault.address) text += " at " + hex(*s.fault.address);
  }
  if (s.reason == Stop::Watchpoint)
    text += " at " + hex(s.watch.address) + (s.watch.access == WatchKind::Read ? " (read)" : " (write)");
  return text;
}

// ---------------------------------------------------------------- two cores, one program

// A core with its own flash, SRAM and recording bus.
struct Core {
  explicit Core(bool translate) {
    self = &core;
    core.setTranslation(translate);
    // (Each block translated as soon as it is known, so that short runs run host code; the random
    // loops draw other counts of entries.)
    core.setEntriesBeforeTranslation(0);
    core.write(Reg::XPSR, testing::kThumb);
    core.write(Reg::SP, kStackLow);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::uint8_t* memoryAt(std::uint32_t address) {
    if (address - ArmCore::kSramBase < kSramBytes) return sram.data() + (address - ArmCore::kSramBase);
    return flash.data() + ((address - ArmCore::kFlashBase < kFlashBytes ? address - ArmCore::kFlashBase : address));
  }

  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashBytes, 0);
  std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(kSramBytes, 0);
  const ArmCore* self = nullptr;
  testing::FakeBus bus{self};
  ArmCore core{{flash.data(), kFlashBytes, sram.data(), kSramBytes}, bus};
};

// Everything a run can change, compared between the translating core and the interpreting one.
::testing::AssertionResult sameState(const Core& translated, const Core& interpreted) {
  static const char* const kNames[19] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6",   "r7",           "r8",    "r9",
                                         "r10", "r11", "r12", "sp", "lr", "xpsr", "the other sp", "masks", "basepri"};
  std::ostringstream out;
  const ArmCore& a = translated.core;
  const ArmCore& b = interpreted.core;
  const ArmCore::ExecutionState sa = a.executionState(), sb = b.executionState();
  for (std::size_t k = 0; k < sa.size(); ++k)
    if (sa[k] != sb[k]) out << kNames[k] << " " << hex(sa[k]) << " (interpreted " << hex(sb[k]) << "); ";
  if (a.pc() != b.pc()) out << "pc " << hex(a.pc()) << " (interpreted " << hex(b.pc()) << "); ";
  if (a.cycles() != b.cycles()) out << "cycles " << a.cycles() << " (interpreted " << b.cycles() << "); ";
  if (a.instructionsExecuted() != b.instructionsExecuted())
    out << "instructions " << a.instructionsExecuted() << " (interpreted " << b.instructionsExecuted() << "); ";
  if (a.eventRegister() != b.eventRegister()) out << "event register differs; ";
  const auto firstDifference = [&](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y,
                                   std::uint32_t base, const char* what) {
    const auto [p, q] = std::mismatch(x.begin(), x.end(), y.begin());
    if (p == x.end()) return;
    const auto at = static_cast<std::uint32_t>(p - x.begin());
    out << what << " at " << hex(base + at) << ": " << hex(*p) << " (interpreted " << hex(*q) << "); ";
  };
  firstDifference(translated.sram, interpreted.sram, ArmCore::kSramBase, "SRAM");
  firstDifference(translated.flash, interpreted.flash, ArmCore::kFlashBase, "flash");
  const auto& la = translated.bus.log;
  const auto& lb = interpreted.bus.log;
  for (std::size_t k = 0; k < std::max(la.size(), lb.size()); ++k) {
    if (k >= la.size() || k >= lb.size()) {
      out << "bus accesses: " << la.size() << " (interpreted " << lb.size() << "); ";
      break;
    }
    const testing::FakeBus::Transfer &x = la[k], &y = lb[k];
    if (x.address != y.address || x.size != y.size || x.value != y.value || x.write != y.write || x.cycle != y.cycle) {
      const auto show = [](const testing::FakeBus::Transfer& t) {
        return std::string(t.write ? "write " : "read ") + std::to_string(t.size) + " at " + hex(t.address) +
               " value " + hex(t.value) + " cycle " + std::to_string(t.cycle);
      };
      out << "bus access " << k << ": " << show(x) << " (interpreted " << show(y) << "); ";
      break;
    }
  }
  if (translated.bus.bytes != interpreted.bus.bytes) out << "bytes on the bus differ; ";
  const std::string differences = out.str();
  if (differences.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differences;
}

::testing::AssertionResult sameStop(const ArmCore::StopInfo& a, const ArmCore::StopInfo& b) {
  bool same = a.reason == b.reason && a.value == b.value;
  if (same && a.reason == Stop::Fault) same = a.fault.kind == b.fault.kind && a.fault.address == b.fault.address;
  if (same && a.reason == Stop::Watchpoint) same = a.watch.address == b.watch.address && a.watch.access == b.watch.access;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stop " << describe(a) << " (interpreted " << describe(b) << ")";
}

class TwinCores {
 public:
  TwinCores() = default;
  // The second core one instruction at a time (step()) where the first runs: its runs step up to
  // the limit, so the run loop takes every IT block, line and pipeline its one-at-a-time way.
  explicit TwinCores(bool stepsSecond) : stepsSecond_(stepsSecond) {}

  template <typename F>
  void onBoth(F&& f) {
    f(translated);
    f(interpreted);
  }

  // Puts the halfwords at `address` (flash at either address, or SRAM), tells the cores, and
  // points their PCs there.
  void place(std::uint32_t address, const std::vector<std::uint16_t>& code) {
    onBoth([&](Core& c) {
      std::uint8_t* memory = c.memoryAt(address);
      for (std::size_t k = 0; k < code.size(); ++k) {
        memory[2 * k] = static_cast<std::uint8_t>(code[k]);
        memory[2 * k + 1] = static_cast<std::uint8_t>(code[k] >> 8);
      }
      c.core.codeChanged(address, address + static_cast<std::uint32_t>(2 * code.size()));
      c.core.write(Reg::PC, address);
    });
  }
  // Rewrites memory behind both cores (as the board does) and tells them.
  void rewrite(std::uint32_t address, const std::vector<std::uint16_t>& code, std::uint32_t toldAt) {
    onBoth([&](Core& c) {
      std::uint8_t* memory = c.memoryAt(address);
      for (std::size_t k = 0; k < code.size(); ++k) {
        memory[2 * k] = static_cast<std::uint8_t>(code[k]);
        memory[2 * k + 1] = static_cast<std::uint8_t>(code[k] >> 8);
      }
      c.core.codeChanged(toldAt, toldAt + static_cast<std::uint32_t>(2 * code.size()));
    });
  }
  void set(Reg r, std::uint32_t value) {
    onBoth([&](Core& c) { c.core.write(r, value); });
  }
  void setFlags(unsigned nzcv) {
    onBoth([&](Core& c) { c.core.write(Reg::XPSR, (c.core.read(Reg::XPSR) & 0x0FFF'FFFFu) | nzcv << 28); });
  }
  void setMemoryWord(std::uint32_t address, std::uint32_t value) {
    onBoth([&](Core& c) {
      for (unsigned k = 0; k < 4; ++k) c.memoryAt(address)[k] = static_cast<std::uint8_t>(value >> (8 * k));
    });
  }
  void setFlashTiming(unsigned waitStates, bool prefetch) {
    onBoth([&](Core& c) { c.core.setFlashTiming(waitStates, prefetch); });
  }
  void setBreakpoints(const std::vector<std::uint32_t>& addresses) {
    onBoth([&](Core& c) { c.core.setBreakpoints(addresses); });
  }
  void setWatchpoints(const std::vector<ArmCore::Watch>& watches) {
    onBoth([&](Core& c) { c.core.setWatchpoints(watches); });
  }

  // Runs both to the cycle limit: their stops and states must agree. `stop` is then the stop.
  ::testing::AssertionResult run(std::uint64_t limit, bool passBreakpointAtStart = false) {
    const ArmCore::StopInfo a = translated.core.run(limit, passBreakpointAtStart);
    ArmCore::StopInfo b{Stop::CycleLimit, 0, {}, {}};
    // (The last few cycles by a run: an instruction that would end past the limit pauses there
    // in a run, and step() never pauses.)
    bool stepped = false;
    while (stepsSecond_ && interpreted.core.cycles() + kLongestInstruction < limit && b.reason == Stop::CycleLimit) {
      b = interpreted.core.step();
      stepped = true;
    }
    if (b.reason == Stop::CycleLimit && (!stepsSecond_ || interpreted.core.cycles() < limit))
      b = interpreted.core.run(limit, passBreakpointAtStart && !stepped);
    return compare(a, b);
  }
  ::testing::AssertionResult runFor(std::uint64_t cycles, bool passBreakpointAtStart = false) {
    return run(translated.core.cycles() + cycles, passBreakpointAtStart);
  }
  ::testing::AssertionResult step() {
    const ArmCore::StopInfo a = translated.core.step();
    const ArmCore::StopInfo b = interpreted.core.step();
    return compare(a, b);
  }
  // Runs slices of `slice` cycles, comparing after each, until a stop other than the cycle
  // limit or `most` cycles.
  ::testing::AssertionResult runInSlices(std::uint64_t slice, std::uint64_t most = 100'000) {
    const std::uint64_t end = translated.core.cycles() + most;
    while (translated.core.cycles() < end) {
      if (auto agreed = runFor(slice); !agreed) return agreed << " (at cycle " << translated.core.cycles() << ")";
      if (stop.reason != Stop::CycleLimit) break;
    }
    return ::testing::AssertionSuccess();
  }

  std::uint32_t reg(Reg r) const { return interpreted.core.read(r); }
  std::uint32_t pc() const { return interpreted.core.pc(); }

  Core translated{true};
  Core interpreted{false};
  ArmCore::StopInfo stop{};  // the last stop (both made it)

 private:
  static constexpr std::uint64_t kLongestInstruction = 64;  // cycles, wait states included
  bool stepsSecond_ = false;
  ::testing::AssertionResult compare(const ArmCore::StopInfo& a, const ArmCore::StopInfo& b) {
    stop = b;
    ::testing::AssertionResult stops = sameStop(a, b);
    ::testing::AssertionResult states = sameState(translated, interpreted);
    if (stops && states) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (stops ? "" : stops.message()) << (stops || states ? "" : "; ")
                                         << (states ? "" : states.message());
  }
};

// A program as it is put together: instructions at consecutive addresses from `origin`.
class Listing {
 public:
  explicit Listing(std::uint32_t origin) : origin_(origin) {}
  std::uint32_t origin() const { return origin_; }
  std::uint32_t here() const { return origin_ + 2 * static_cast<std::uint32_t>(halfwords_.size()); }
  // Appends `i`; the address it went to.
  std::uint32_t add(const Instruction& i) {
    const std::uint32_t at = here();
    halfwords_.insert(halfwords_.end(), i.halfwords.begin(), i.halfwords.end());
    lines_.push_back(hex(at) + "  " + i.text);
    addresses_.push_back(at);
    return at;
  }
  // B<c> (T1) from here to `target`.
  std::uint32_t branchTo(unsigned cond, std::uint32_t target) {
    const std::uint32_t at = here();
    return add(t16::branchConditional(cond, static_cast<std::int32_t>(target - (at + 4)), target));
  }
  // B<c>.W (T3) from here to `target`.
  std::uint32_t wideBranchTo(unsigned cond, std::uint32_t target) {
    const std::uint32_t at = here();
    return add(t32::branchConditional(cond, static_cast<std::int32_t>(target - (at + 4)), target));
  }
  // B . (a program's end that keeps running).
  std::uint32_t branchToItself() {
    const std::uint32_t at = here();
    return add(t16::branch(-4, at, kOut));
  }
  const std::vector<std::uint16_t>& halfwords() const { return halfwords_; }
  const std::vector<std::uint32_t>& addresses() const { return addresses_; }
  std::string text() const {
    std::string out;
    for (const std::string& line : lines_) out += "  " + line + "\n";
    return out;
  }

 private:
  std::uint32_t origin_;
  std::vector<std::uint16_t> halfwords_;
  std::vector<std::string> lines_;
  std::vector<std::uint32_t> addresses_;
};

void place(TwinCores& twin, const Listing& listing) { twin.place(listing.origin(), listing.halfwords()); }

// Shorthands for the fixed cases.
Instruction adds(unsigned dn, unsigned imm8) { return t16::addSubImmediate8(false, dn, imm8, kOut); }
Instruction subs(unsigned dn, unsigned imm8) { return t16::addSubImmediate8(true, dn, imm8, kOut); }
Instruction addsRegisters(unsigned d, unsigned n, unsigned m) { return t16::addSubRegister(false, d, n, m, kOut); }
Instruction cmp(unsigned n, unsigned m) { return t16::dataProcessing(10, n, m, kOut); }
Instruction bkpt(unsigned imm8) { return t16::breakpoint(imm8); }
Instruction nop() { return t16::hint(0, kOut); }
constexpr t32::Access kLoadWord{true, 4}, kStoreWord{false, 4}, kLoadByte{true, 1};
// LDR/STR with a post-indexed immediate: [n], #+step (negative: #-step).
Instruction postIndexed(t32::Access a, unsigned t, unsigned n, int step) {
  return t32::loadStoreImmediate8(a, t, n, static_cast<unsigned>(step < 0 ? -step : step), false, step >= 0, true, kOut);
}
std::uint32_t word(const Instruction& low, const Instruction& high) {
  return std::uint32_t{low.halfwords.at(0)} | std::uint32_t{high.halfwords.at(0)} << 16;
}

// ---------------------------------------------------------------- random loops

namespace gen = rc::gen;

// rapidcheck's inRange grows with the test's size; these take the whole range from the first case.
template <typename T>
rc::Gen<T> uniform(T lo, T hi) {
  return gen::resize(rc::kNominalSize, gen::inRange<T>(lo, static_cast<T>(hi + 1)));
}
bool coin() { return *gen::element(false, true); }
// true once in `n` (rapidcheck shrinks it to false).
bool oneIn(unsigned n) { return *uniform(0u, n - 1) == n - 1; }
unsigned pick(const std::vector<unsigned>& from) { return from.at(*uniform<std::size_t>(0, from.size() - 1)); }

// i:imm3:imm8 of a modified immediate: a byte pattern (imm8 0 is UNPREDICTABLE in the replicated
// ones) or a rotation of 1bcdefgh.
unsigned modifiedImm12() {
  if (coin()) {
    const unsigned pattern = *uniform(0u, 3u);
    const unsigned byte = *uniform(0u, 255u);
    return pattern << 8 | (pattern != 0 && byte == 0 ? 1u : byte);
  }
  return *uniform(8u, 31u) << 7 | *uniform(0u, 127u);
}

// The registers a loop uses. Four low registers have roles the body must not disturb; the body
// writes only the data registers.
struct Roles {
  unsigned base;     // points into the data: immediate and register offsets from it stay there
  unsigned walker;   // moved by pre- and post-indexed accesses
  unsigned counter;  // counts the passes
  unsigned limit;    // what the counter is compared with
  std::vector<unsigned> lowData;   // low registers the body may write
  std::vector<unsigned> wideData;  // and r8-r12, lr for the 32-bit forms and the high-register ones
  std::vector<unsigned> anyLow = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<unsigned> readable = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};
};

Roles drawRoles() {
  std::vector<unsigned> order = {0, 1, 2, 3, 4, 5, 6, 7};
  for (std::size_t k = 0; k + 1 < order.size(); ++k) std::swap(order[k], order[*uniform<std::size_t>(k, order.size() - 1)]);
  Roles r{order[0], order[1], order[2], order[3], {order.begin() + 4, order.end()}, {}};
  r.wideData = r.lowData;
  for (unsigned h : {8u, 9u, 10u, 11u, 12u, 14u}) r.wideData.push_back(h);
  return r;
}

// Data processing of the kinds a translated loop holds.
Instruction dataProcessing(const Roles& r) {
  const unsigned d = pick(r.lowData), n = pick(r.anyLow), m = pick(r.anyLow);
  const unsigned wd = pick(r.wideData), wn = pick(r.readable), wm = pick(r.readable);
  static const std::vector<unsigned> kOps32 = {0, 1, 2, 4, 8, 13, 14};  // AND BIC ORR EOR ADD SUB RSB
  switch (*uniform(0u, 14u)) {
    case 0: return t16::shiftImmediate(static_cast<lockstep::ShiftType>(*uniform(0u, 2u)), d, m, *uniform(0u, 31u), kOut);
    case 1: return t16::addSubRegister(coin(), d, n, m, kOut);
    case 2: return t16::addSubImmediate3(coin(), d, n, *uniform(0u, 7u), kOut);
    case 3: {
      const unsigned imm8 = *uniform(0u, 255u);
      return coin() ? t16::moveImmediate(d, imm8, kOut) : t16::compareImmediate(n, imm8, kOut);
    }
    case 4: return t16::addSubImmediate8(coin(), d, *uniform(0u, 255u), kOut);
    case 5: {
      // AND EOR TST RSB(#0) CMP CMN ORR BIC MVN; the comparisons write nothing.
      const unsigned op = *gen::element(0u, 1u, 8u, 9u, 10u, 11u, 12u, 14u, 15u);
      return t16::dataProcessing(op, op == 8 || op == 10 || op == 11 ? n : d, m, kOut);
    }
    case 6: {
      // High registers: a destination other than SP and PC; now and then SP or PC read.
      const unsigned source = oneIn(8) ? *gen::element(13u, 15u) : wm;
      switch (*uniform(0u, 2u)) {
        case 0: return t16::addHigh(wd, source, kOut);
        case 1: return t16::moveHigh(wd, source, kOut);
        default: {
          unsigned cn = wn;
          const unsigned cm = wm;
          if (cn < 8 && cm < 8) cn = 8 + *uniform(0u, 4u);  // CMP (T2) with two low registers is UNPREDICTABLE
          return t16::compareHigh(cn, cm, kOut);
        }
      }
    }
    case 7: return t16::extend(*uniform(0u, 3u), d, m, kOut);
    case 8:
    case 9: {
      const unsigned op = pick(kOps32);
      const bool flags = coin();
      const bool wide8 = *uniform(0u, 1u) == 0;
      const unsigned form = *uniform(0u, 3u);
      const auto type = static_cast<lockstep::ShiftType>(*uniform(0u, 3u));  // ROR #0 is RRX
      const unsigned amount = *uniform(0u, 31u);
      // Comparisons: TST, CMN, CMP.
      if (form == 0 && (op == 0 || op == 8 || op == 13))
        return wide8 ? t32::modifiedImmediate(op, true, 15, wn, modifiedImm12(), kOut)
                     : t32::shiftedRegister(op, true, 15, wn, wm, type, amount, kOut);
      // MOV and MVN.
      if (form == 1) {
        const unsigned move = coin() ? 2u : 3u;
        return wide8 ? t32::modifiedImmediate(move, flags, wd, 15, modifiedImm12(), kOut)
                     : t32::shiftedRegister(move, flags, wd, 15, wm, type, amount, kOut);
      }
      return wide8 ? t32::modifiedImmediate(op, flags, wd, wn, modifiedImm12(), kOut)
                   : t32::shiftedRegister(op, flags, wd, wn, wm, type, amount, kOut);
    }
    case 10: return t32::addWide(coin(), wd, wn, *uniform(0u, 4095u), kOut);  // ADDW, SUBW
    case 11: return t32::moveWide(false, wd, *uniform(0u, 0xFFFFu), kOut);  // MOVW
    case 12: return t32::extend(*gen::element(0u, 1u, 4u, 5u), wd, wm, *uniform(0u, 3u), kOut);
    case 13:
      return coin() ? t32::multiply(wd, wn, wm, kOut) : t32::multiplyAccumulate(coin(), wd, wn, wm, pick(r.readable), kOut);
    default: return coin() ? t16::addressOfSp(d, *uniform(0u, 255u), kOut) : t16::addressOfPc(d, *uniform(0u, 255u), kOut);
  }
}

// An IT block of one to four data processing instructions, loads and stores on the data
// registers (now and then a compare among them, so that a later condition sees flags the block set).
std::vector<Instruction> itBlock(const Roles& r) {
  const unsigned firstCond = *uniform(0u, 13u);
  std::string thenElse;
  for (unsigned k = *uniform(0u, 3u); k > 0; --k) thenElse += coin() ? 't' : 'e';
  std::vector<Instruction> code{t16::ifThen(firstCond, thenElse)};
  for (std::size_t k = 0; k <= thenElse.size(); ++k) {
    const unsigned cond = k == 0 || thenElse[k - 1] == 't' ? firstCond : firstCond ^ 1u;
    const lockstep::Slot slot{true, cond, k == thenElse.size()};
    const unsigned d = pick(r.lowData), m = pick(r.anyLow), wd = pick(r.wideData), wn = pick(r.readable);
    const bool load = coin();
    const unsigned size = *gen::element(1u, 2u, 4u);
    switch (*uniform(0u, 7u)) {
      case 6:  // loads and stores through the base, which stays where it is
        code.push_back(t16::loadStoreImmediate(load, size, load ? d : m, r.base, *uniform(0u, 31u), slot));
        break;
      case 7:
        code.push_back(t32::loadStoreImmediate12(t32::Access{load, size, load && size < 4 && coin()}, load ? wd : wn, r.base,
                                                 *uniform(0u, 4095u), slot));
        break;
      case 0: code.push_back(t16::addSubImmediate8(coin(), d, *uniform(0u, 255u), slot)); break;
      case 1: code.push_back(t16::moveImmediate(d, *uniform(0u, 255u), slot)); break;
      case 2: code.push_back(t16::dataProcessing(*gen::element(0u, 1u, 12u, 14u, 15u), d, m, slot)); break;
      case 3: code.push_back(t16::compareImmediate(m, *uniform(0u, 255u), slot)); break;
      case 4: code.push_back(t32::modifiedImmediate(*gen::element(0u, 2u, 4u, 8u, 13u), coin(), wd, wn, modifiedImm12(), slot)); break;
      default: code.push_back(t16::extend(*uniform(0u, 3u), d, m, slot)); break;
    }
  }
  return code;
}

// Instructions a translated loop does not hold: a loop with one of them runs as interpreted.
Instruction otherInstruction(const Roles& r) {
  const unsigned d = pick(r.lowData), m = pick(r.anyLow), wd = pick(r.wideData), wm = pick(r.readable);
  switch (*uniform(0u, 7u)) {
    case 0: return t16::dataProcessing(*gen::element(5u, 6u, 13u), d, m, kOut);       // ADC SBC MUL
    case 1: return t16::dataProcessing(*gen::element(2u, 3u, 4u, 7u), d, m, kOut);    // shifts by register
    case 2: return t32::moveWide(true, wd, *uniform(0u, 0xFFFFu), kOut);              // MOVT
    case 3: return t16::reverse(*gen::element(0u, 1u, 3u), d, m, kOut);
    case 4: return t32::miscellaneous(*uniform(0u, 4u), wd, wm, kOut);                // REV RBIT CLZ ...
    case 5: {
      const unsigned lsb = *uniform(0u, 31u);
      return t32::bitfieldExtract(coin(), wd, wm, lsb, *uniform(1u, 32 - lsb), kOut);
    }
    case 6: {
      const unsigned op = *gen::element(3u, 10u, 11u);  // ORN ADC SBC
      return t32::modifiedImmediate(op, coin(), wd, wm, modifiedImm12(), kOut);
    }
    default: return nop();
  }
}

// How the walker moves in one pass (the sum of its writebacks), and how many writebacks there are.
struct Walk {
  int drift = 0;
  unsigned writebacks = 0;
  static constexpr unsigned kMostWritebacks = 3;
  static constexpr unsigned kMostStep = 16;
};

// A single load or store, with the instruction that makes its index before it where it has one.
std::vector<Instruction> loadOrStore(const Roles& r, Walk& walk) {
  const bool load = coin();
  const unsigned size = *gen::element(1u, 2u, 4u);
  const bool sign = load && size < 4 && coin();
  const t32::Access a{load, size, sign};
  const unsigned lowT = load ? pick(r.lowData) : pick(r.anyLow);
  const unsigned wideT = load ? pick(r.wideData) : pick(r.readable);
  const unsigned lowBase = coin() ? r.base : r.walker;
  // Register offsets: mostly an index masked into a small range just before, now and then a
  // register as it is (anywhere: flash, the bus, the code).
  const auto index = [&](std::vector<Instruction>& code, const std::vector<unsigned>& into,
                          const std::vector<unsigned>& asItIs) {
    if (oneIn(10)) return pick(asItIs);
    const unsigned i = pick(into);
    const unsigned mask = *gen::element(0xFFu, 0xFCu, 0x7Eu, 0x3Cu, 0x1Fu);
    code.push_back(t32::modifiedImmediate(0, coin(), i, pick(r.readable), mask, kOut));
    return i;
  };
  std::vector<Instruction> code;
  switch (*uniform(0u, 10u)) {
    case 0: code.push_back(t16::loadStoreImmediate(load, size, lowT, lowBase, *uniform(0u, 31u), kOut)); break;
    case 1: {
      // op: 0 STR, 1 STRH, 2 STRB, 3 LDRSB, 4 LDR, 5 LDRH, 6 LDRB, 7 LDRSH.
      const unsigned op = !load ? (size == 4 ? 0 : size == 2 ? 1 : 2)
                                : sign ? (size == 1 ? 3 : 7) : (size == 4 ? 4 : size == 2 ? 5 : 6);
      const unsigned m = index(code, r.lowData, r.anyLow);
      code.push_back(t16::loadStoreRegister(op, lowT, r.base, m, kOut));
      break;
    }
    case 2: {
      const unsigned m = index(code, r.wideData, r.readable);
      code.push_back(t32::loadStoreRegister(a, wideT, r.base, m, *uniform(0u, 2u), kOut));
      break;
    }
    case 3: code.push_back(t32::loadStoreImmediate12(a, wideT, r.base, *uniform(0u, 4095u), kOut)); break;
    case 4: {  // a negative offset
      const unsigned n = coin() ? r.base : r.walker;
      code.push_back(t32::loadStoreImmediate8(a, wideT, n, *uniform(0u, 255u), true, false, false, kOut));
      break;
    }
    case 5:
    case 6: {
      if (walk.writebacks == Walk::kMostWritebacks) {
        code.push_back(t32::loadStoreImmediate8(a, wideT, r.walker, *uniform(0u, 255u), true, false, false, kOut));
        break;
      }
      // Pre- or post-indexed: the transferred register is not the walker (UNPREDICTABLE).
      const unsigned t = load ? wideT : *gen::distinctFrom(gen::elementOf(r.readable), r.walker);
      const bool pre = coin(), add = coin();
      const unsigned step = *uniform(0u, Walk::kMostStep);
      walk.drift += add ? static_cast<int>(step) : -static_cast<int>(step);
      ++walk.writebacks;
      code.push_back(t32::loadStoreImmediate8(a, t, r.walker, step, pre, add, true, kOut));
      break;
    }
    case 8: {
      // PUSH and POP of the same low registers: the stack as it was, the registers too.
      std::uint32_t mask = 0;
      for (unsigned k = *uniform(1u, 4u); k > 0; --k) mask |= 1u << pick(r.lowData);
      code.push_back(t16::push(mask, kOut));
      if (coin()) code.push_back(t16::dataProcessing(1, pick(r.lowData), pick(r.anyLow), kOut));
      code.push_back(t16::pop(mask, kOut));
      break;
    }
    case 9: {
      // LDMIA / STMIA of data registers through the walker, which moves on by the words.
      if (walk.writebacks == Walk::kMostWritebacks) {
        code.push_back(t16::loadStoreImmediate(load, 4, lowT, r.base, *uniform(0u, 31u), kOut));
        break;
      }
      std::uint32_t mask = 0;
      for (unsigned k = *uniform(1u, 3u); k > 0; --k) mask |= 1u << pick(r.lowData);
      walk.drift += 4 * std::popcount(mask);
      ++walk.writebacks;
      code.push_back(load ? t16::loadMultiple(r.walker, mask, kOut) : t16::storeMultiple(r.walker, mask, kOut));
      break;
    }
    case 10:  // a literal
      code.push_back(coin() ? t16::loadLiteral(lowT, *uniform(0u, 255u), kOut)
                            : t32::loadLiteral(t32::Access{true, size, sign}, load ? wideT : pick(r.wideData), coin(),
                                               *uniform(0u, 1023u), kOut));
      break;
    default:  // SP-relative words
      code.push_back(t16::loadStoreSp(load, lowT, *uniform(0u, 255u), kOut));
      break;
  }
  return code;
}

// How a loop counts its passes.
enum class Ending {
  CountDown,     // SUBS counter, #1; B<c> on its flags (NE, HI, GT, PL, GE)
  CountUp,       // the counter steps up by k somewhere in the body; CMP with the limit; B<c>
  UntilBitSets,  // ADDS counter, #1 somewhere in the body; TST counter, #1 << b; BEQ
  // LSLS counter, #1; BNE: no register moves by a constant, so the fast-forward's observer is
  // told of the loop's head (the others change themselves and are never told of).
  ShiftingOut,
};

struct RandomLoop {
  Listing listing{0};
  Listing subroutine{0};  // what the loop calls, if it calls
  std::uint32_t head = 0;        // the loop's first instruction
  std::vector<std::uint32_t> body;  // the addresses of its instructions, the branch included
  std::array<std::uint32_t, 15> registers{};  // r0-r12, sp, lr
  unsigned flags = 0;
  unsigned waitStates = 0;
  bool prefetch = false;
  std::uint32_t memorySeed = 0;
  unsigned entriesBeforeTranslation = 0;  // of the translating core: its blocks first run by the handlers
  std::string description;
};

std::uint32_t anyWord() { return static_cast<std::uint32_t>(*uniform<std::uint64_t>(0, 0xFFFF'FFFFull)); }

RandomLoop drawLoop() {
  RandomLoop loop;
  const Roles r = drawRoles();
  std::ostringstream about;

  const unsigned where = *uniform(0u, 2u);  // flash, its alias at 0, SRAM
  const std::uint32_t origin = (where == 2 ? kSramCode : where == 1 ? kFlashCode - ArmCore::kFlashBase : kFlashCode) +
                               2 * *uniform(0u, 3u);
  about << (where == 2 ? "in SRAM" : where == 1 ? "in flash at its alias" : "in flash");
  loop.listing = Listing(origin);
  Listing& code = loop.listing;
  for (unsigned k = *uniform(0u, 2u); k > 0; --k) code.add(dataProcessing(r));

  // The body: 1 to 10 pieces, now and then an instruction the translator does not know, and
  // control flow that makes the loop more than one block: a conditional branch, CBZ or CBNZ
  // forward over a few instructions, a call (BL, or BLX of a register) of a subroutine that
  // returns with BX LR.
  const unsigned length = *uniform(1u, 10u);
  std::vector<std::vector<Instruction>> body;
  Walk walk;
  const std::uint32_t subroutine = origin + 0x300;
  bool calls = false;
  const auto size = [](const std::vector<Instruction>& piece) {
    std::uint32_t bytes = 0;
    for (const Instruction& i : piece) bytes += 2 * static_cast<std::uint32_t>(i.halfwords.size());
    return bytes;
  };
  while (body.size() < length) {
    const unsigned kind = *uniform(0u, 26u);
    if (kind < 11) {
      body.push_back({dataProcessing(r)});
    } else if (kind < 19) {
      body.push_back(loadOrStore(r, walk));
    } else if (kind < 21) {
      body.push_back(itBlock(r));
    } else if (kind < 23) {
      // A branch forward over one to three instructions (its offset: theirs, less the 2 of B<c> T1
      // and CBZ after the PC's 4).
      std::vector<Instruction> skipped;
      for (unsigned k = *uniform(1u, 3u); k > 0; --k) skipped.push_back(coin() ? dataProcessing(r) : otherInstruction(r));
      const std::uint32_t bytes = size(skipped);
      std::vector<Instruction> piece;
      if (kind == 21) piece.push_back(t16::branchConditional(*uniform(0u, 13u), static_cast<std::int32_t>(bytes) - 2, 0));
      else piece.push_back(t16::compareAndBranch(coin(), pick(r.anyLow), bytes - 2, 0));
      for (Instruction& i : skipped) piece.push_back(std::move(i));
      body.push_back(std::move(piece));
    } else if (kind == 24) {
      // A switch: TBB or TBH on r & 3 into four cases of one 16-bit instruction each, the first
      // three branching past the rest.
      const bool halfwords = coin();
      const unsigned index = pick(r.lowData);
      const std::uint32_t table = halfwords ? 8 : 4;
      std::vector<Instruction> piece{t32::modifiedImmediate(0, false, index, pick(r.readable), 3, kOut)};
      Instruction tb = t32::tableBranch(halfwords, 15, index, kOut);
      std::vector<std::uint8_t> entries;
      for (unsigned k = 0; k < 4; ++k) {
        const std::uint32_t entry = (table + 4 * k) / 2;
        entries.push_back(static_cast<std::uint8_t>(entry));
        if (halfwords) entries.push_back(0);
      }
      for (std::size_t k = 0; k < entries.size(); k += 2)
        tb.halfwords.push_back(static_cast<std::uint16_t>(entries[k] | entries[k + 1] << 8));
      piece.push_back(std::move(tb));
      for (unsigned k = 0; k < 4; ++k) {
        piece.push_back(t16::addSubImmediate8(coin(), pick(r.lowData), *uniform(0u, 255u), kOut));
        if (k < 3) piece.push_back(t16::branch(static_cast<std::int32_t>(8 - 4 * k), 0, kOut));
      }
      body.push_back(std::move(piece));
    } else if (kind == 23) {
      calls = true;
      if (coin()) {
        body.push_back({t32::branchWithLink(0, subroutine, kOut)});  // (its offset set when it is placed)
      } else {
        // BLX through a register that holds the subroutine's address with the Thumb bit.
        const unsigned target = pick(r.lowData);
        body.push_back({t32::moveWide(false, target, (subroutine | 1u) & 0xFFFFu, kOut),
                        t32::moveWide(true, target, subroutine >> 16, kOut), t16::branchExchange(true, target, kOut)});
      }
    } else {
      body.push_back({otherInstruction(r)});
    }
  }

  // The ending, and the counter and limit that make the loop run `passes` times (or about).
  const auto ending = static_cast<Ending>(*uniform(0u, 3u));
  const std::uint32_t passes = *uniform(1u, 200u);
  std::uint32_t counter = 0, limit = anyWord();
  std::vector<Instruction> closing;
  unsigned cond = NE;
  switch (ending) {
    case Ending::CountDown: {
      cond = *gen::element<unsigned>(NE, HI, GT, PL, GE);
      counter = cond == PL || cond == GE ? passes - 1 : passes;
      switch (*uniform(0u, 2u)) {
        case 0: closing.push_back(t16::addSubImmediate8(true, r.counter, 1, kOut)); break;
        case 1: closing.push_back(t16::addSubImmediate3(true, r.counter, r.counter, 1, kOut)); break;
        default: closing.push_back(t32::modifiedImmediate(13, true, r.counter, r.counter, 1, kOut)); break;
      }
      about << ", counting r" << r.counter << " down from " << counter;
      break;
    }
    case Ending::CountUp: {
      const std::uint32_t step = *uniform(1u, 3u);
      // CMP counter, limit with LO LT MI NE LS LE; CMP limit, counter with HI GT NE HS GE PL.
      const bool counterFirst = coin();
      cond = counterFirst ? *gen::element<unsigned>(CC, LT, MI, NE, LS, LE)
                          : *gen::element<unsigned>(HI, GT, NE, CS, GE, PL);
      const bool unsignedCompare = cond == CC || cond == LS || cond == HI || cond == CS;
      const bool signedCompare = cond == LT || cond == LE || cond == GT || cond == GE;
      // The counter must not wrap on its way to one step past the limit.
      const std::uint64_t span = static_cast<std::uint64_t>(passes + 1) * step;
      counter = *lockstep::generate::registerValue();
      if (unsignedCompare) counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(counter, 0xFFFF'FFFFull - span));
      const std::int64_t highestSigned = 0x7FFF'FFFFll - static_cast<std::int64_t>(span);
      if (signedCompare && static_cast<std::int32_t>(counter) > highestSigned)
        counter = static_cast<std::uint32_t>(highestSigned);
      limit = counter + passes * step;
      Instruction update = [&] {
        switch (*uniform(0u, 3u)) {
          case 0: return t16::addSubImmediate8(false, r.counter, step, kOut);
          case 1: return t16::addSubImmediate3(false, r.counter, r.counter, step, kOut);
          case 2: return t32::modifiedImmediate(8, coin(), r.counter, r.counter, step, kOut);
          default: return t32::addWide(false, r.counter, r.counter, step, kOut);
        }
      }();
      body.insert(body.begin() + *uniform<std::size_t>(0, body.size()), {std::move(update)});
      const unsigned first = counterFirst ? r.counter : r.limit, second = counterFirst ? r.limit : r.counter;
      closing.push_back(coin() ? t16::dataProcessing(10, first, second, kOut)
                               : t32::shiftedRegister(13, true, 15, first, second, lockstep::LSL, 0, kOut));
      about << ", counting r" << r.counter << " up by " << step << " from " << hex(counter) << " to " << hex(limit);
      break;
    }
    case Ending::UntilBitSets: {
      cond = EQ;
      const unsigned bit = *uniform(0u, 7u);
      counter = anyWord();
      body.insert(body.begin() + *uniform<std::size_t>(0, body.size()), {t16::addSubImmediate8(false, r.counter, 1, kOut)});
      closing.push_back(t32::modifiedImmediate(0, true, 15, r.counter, 1u << bit, kOut));
      about << ", counting r" << r.counter << " up from " << hex(counter) << " until bit " << bit << " sets";
      break;
    }
    case Ending::ShiftingOut: {
      cond = NE;
      counter = 1u << (32 - std::min(passes, 32u));
      closing.push_back(t16::shiftImmediate(lockstep::LSL, r.counter, r.counter, 1, kOut));
      about << ", shifting r" << r.counter << " = " << hex(counter) << " out";
      break;
    }
  }
  loop.head = code.here();
  for (const std::vector<Instruction>& piece : body) {
    for (const Instruction& i : piece) {
      if (i.halfwords.size() == 2 && (i.halfwords[0] & 0xF800u) == 0xF000u && (i.halfwords[1] & 0xD000u) == 0xD000u) {
        const std::uint32_t at = code.here();
        loop.body.push_back(code.add(t32::branchWithLink(static_cast<std::int32_t>(subroutine - (at + 4)), subroutine, kOut)));
      } else {
        loop.body.push_back(code.add(i));
      }
    }
  }
  for (const Instruction& i : closing) loop.body.push_back(code.add(i));
  loop.body.push_back(oneIn(20) ? code.wideBranchTo(cond, loop.head) : code.branchTo(cond, loop.head));
  if (coin()) code.add(bkpt(0x42));
  else code.branchToItself();
  if (calls) {
    // The subroutine: a few instructions on the low data registers (none writes LR), and a return
    // by BX LR, by POP {..., pc} after a PUSH {..., lr}, or by a BX LR in an IT block first.
    loop.subroutine = Listing(subroutine);
    Listing& sub = loop.subroutine;
    const auto work = [&] {
      for (unsigned k = *uniform(0u, 3u); k > 0; --k) {
        const unsigned d = pick(r.lowData);
        sub.add(coin() ? t16::addSubImmediate8(coin(), d, *uniform(0u, 255u), kOut)
                       : t16::dataProcessing(*gen::element(0u, 1u, 12u, 14u), d, pick(r.anyLow), kOut));
      }
    };
    switch (*uniform(0u, 2u)) {
      case 0:
        work();
        sub.add(t16::branchExchange(false, 14, kOut));
        break;
      case 1: {
        const std::uint32_t saved = 1u << pick(r.lowData);
        sub.add(t16::push(saved | 0x4000u, kOut));
        work();
        sub.add(t16::pop(saved | 0x8000u, kOut));
        break;
      }
      default: {
        const unsigned cond = *uniform(0u, 13u);
        sub.add(t16::compareImmediate(pick(r.anyLow), *uniform(0u, 255u), kOut));
        sub.add(t16::ifThen(cond, ""));
        sub.add(t16::branchExchange(false, 14, lockstep::Slot{true, cond, true}));
        work();
        sub.add(t16::branchExchange(false, 14, kOut));
        break;
      }
    }
    about << "; calls " << hex(subroutine) << ":\n" << loop.subroutine.text();
  }

  // Registers: random data; the roles as set above.
  for (unsigned k = 0; k < 13; ++k) loop.registers[k] = *lockstep::generate::registerValue();
  loop.registers[14] = *lockstep::generate::registerValue();
  loop.registers[13] = kStackLow + 4 * *uniform(0u, 64u);
  const std::uint32_t base = kDataLow + 0x400 + *uniform(0u, 0x400u);
  loop.registers[r.base] = oneIn(8) ? base : base & ~3u;
  // The walker starts where its drift keeps it in the data, or now and then where it walks out
  // of SRAM (past either end), or in flash or a peripheral.
  std::uint32_t walker = 0;
  if (oneIn(10)) {
    switch (*uniform(0u, 3u)) {
      case 0: walker = kSramEnd - 4 * *uniform(1u, 16u); break;
      case 1: walker = ArmCore::kSramBase + 4 * *uniform(0u, 16u); break;
      case 2: walker = ArmCore::kFlashBase + 0x4000 + 4 * *uniform(0u, 64u); break;
      default: walker = kPeripheral + 4 * *uniform(0u, 64u); break;
    }
  } else {
    walker = walk.drift >= 0 ? kDataLow + 0x200 + 4 * *uniform(0u, 64u) : kDataHigh - 0x200 - 4 * *uniform(0u, 64u);
  }
  loop.registers[r.walker] = oneIn(8) ? walker + *uniform(1u, 3u) : walker;
  loop.registers[r.counter] = counter;
  loop.registers[r.limit] = limit;
  loop.flags = *uniform(0u, 15u);
  loop.waitStates = *uniform(0u, 2u);
  loop.prefetch = coin();
  loop.memorySeed = anyWord();
  loop.entriesBeforeTranslation = *gen::element(0u, 0u, 1u, 2u, 5u, Translator::kEntriesBeforeTranslation);

  about << "; base r" << r.base << ", walker r" << r.walker << " (drift " << walk.drift << " a pass), limit r" << r.limit
        << "; flash " << loop.waitStates << " wait states, prefetch " << (loop.prefetch ? "on" : "off")
        << "; blocks translated after " << loop.entriesBeforeTranslation << " entries\n";
  about << code.text() << "registers:";
  for (unsigned k = 0; k < 15; ++k) about << " " << lockstep::reg(k) << "=" << hex(loop.registers[k]);
  about << " nzcv=" << loop.flags << " memory seed " << loop.memorySeed << "\n";
  loop.description = about.str();
  return loop;
}

void setUp(TwinCores& twin, const RandomLoop& loop) {
  std::mt19937 random(loop.memorySeed);
  std::vector<std::uint8_t> flash(kFlashBytes), sram(kSramBytes);
  for (auto& b : flash) b = static_cast<std::uint8_t>(random());
  for (auto& b : sram) b = static_cast<std::uint8_t>(random());
  twin.onBoth([&](Core& c) {
    std::copy(flash.begin(), flash.end(), c.flash.begin());
    std::copy(sram.begin(), sram.end(), c.sram.begin());
  });
  if (!loop.subroutine.halfwords().empty()) place(twin, loop.subroutine);
  place(twin, loop.listing);
  for (unsigned k = 0; k < 15; ++k) twin.set(static_cast<Reg>(k), loop.registers[k]);
  twin.setFlags(loop.flags);
  twin.setFlashTiming(loop.waitStates, loop.prefetch);
  twin.translated.core.setEntriesBeforeTranslation(loop.entriesBeforeTranslation);
}

std::ostream& operator<<(std::ostream& out, const RandomLoop& loop) { return out << loop.description; }

// What the random loops' runs do: their lengths, and what the board does between them.
struct RunStep {
  bool step = false;             // step() in place of a run
  std::uint32_t cycles = 1;      // the run's length
  enum class Board { Nothing, AddsCycles, WritesRegister, WritesData } board = Board::Nothing;
  std::uint32_t what = 0;        // the cycles added, the register (r8-r12) or the address written
  std::uint32_t value = 0;
};
struct RunPlan {
  // An observer told of loop heads, as the idle-loop fast-forward is: on each block it is told
  // of it waits for the next loop head, naming one (the loop's head or none) and letting some pass.
  bool observer = false;
  std::vector<std::pair<bool, unsigned>> awaits;  // per block told of, in turn: named the head, heads to pass
  enum class Debug { None, Breakpoint, Watchpoint } debug = Debug::None;
  std::size_t debugAt = 0;       // the run before which it is set
  std::uint32_t breakpoint = 0;  // an instruction of the loop
  ArmCore::Watch watch{};        // on the data
  std::vector<RunStep> steps;
};

rc::Gen<RunStep> runStep() {
  return gen::exec([] {
    RunStep s;
    s.step = oneIn(25);
    s.cycles = oneIn(12) ? *uniform(300u, 5000u) : *uniform(1u, 300u);
    if (oneIn(16)) {
      switch (*uniform(0u, 2u)) {
        case 0: s.board = RunStep::Board::AddsCycles; s.what = *uniform(1u, 50u); break;
        case 1:
          s.board = RunStep::Board::WritesRegister;
          s.what = *uniform(8u, 12u);
          s.value = *lockstep::generate::registerValue();
          break;
        default:
          s.board = RunStep::Board::WritesData;
          s.what = kDataLow + *uniform(0u, 0x3000u - 4);
          s.value = anyWord();
          break;
      }
    }
    return s;
  });
}

rc::Gen<RunPlan> runPlan(const std::vector<std::uint32_t>& loopInstructions) {
  return gen::exec([loopInstructions] {
    RunPlan p;
    switch (*uniform(0u, 7u)) {
      case 6: p.debug = RunPlan::Debug::Breakpoint; break;
      case 7: p.debug = RunPlan::Debug::Watchpoint; break;
      default: break;
    }
    p.observer = coin();
    for (unsigned k = *uniform(1u, 4u); k > 0; --k) p.awaits.emplace_back(coin(), oneIn(3) ? *uniform(1u, 5u) : 0u);
    p.debugAt = *uniform<std::size_t>(0, 30);
    p.breakpoint = *gen::elementOf(loopInstructions);
    p.watch = {kDataLow + *uniform(0u, 0x3000u - 8), *uniform(1u, 8u),
               *gen::element(WatchKind::Read, WatchKind::Write, WatchKind::Access)};
    p.steps = *gen::resize(200, gen::container<std::vector<RunStep>>(runStep()));
    return p;
  });
}

std::ostream& operator<<(std::ostream& out, const RunPlan& p) {
  if (p.observer) {
    out << "an observer of loop heads, awaiting";
    for (const auto& [named, passing] : p.awaits) out << (named ? " the head" : " any") << " passing " << passing << ",";
    out << " ";
  }
  if (p.debug == RunPlan::Debug::Breakpoint)
    out << "a breakpoint at " << hex(p.breakpoint) << " before run " << p.debugAt << "; ";
  if (p.debug == RunPlan::Debug::Watchpoint)
    out << "a watch on " << hex(p.watch.address) << "+" << p.watch.length << " before run " << p.debugAt << "; ";
  out << "runs:";
  for (const RunStep& s : p.steps) {
    switch (s.board) {
      case RunStep::Board::AddsCycles: out << " [+" << s.what << " cycles]"; break;
      case RunStep::Board::WritesRegister: out << " [r" << s.what << "=" << hex(s.value) << "]"; break;
      case RunStep::Board::WritesData: out << " [" << hex(s.what) << "=" << hex(s.value) << "]"; break;
      case RunStep::Board::Nothing: break;
    }
    if (s.step) out << " step";
    else out << " " << s.cycles;
  }
  return out << ", then runs of 5000 cycles";
}

// The fast-forward's way with loop heads: every block told of is recorded, and the reply waits
// for the next loop head as the plan says.
class LoopHeadWaiter final : public CoreObserver {
 public:
  LoopHeadWaiter(ArmCore& core, std::uint32_t head, const std::vector<std::pair<bool, unsigned>>& awaits)
      : core_(core), head_(head), awaits_(awaits) {}
  void beforeInstruction(std::uint32_t) override {}
  BlockReply beforeBlock(std::uint32_t address, std::uint32_t bytes, std::uint32_t instructions, bool onlyReads) override {
    told.push_back(hex(address) + " " + std::to_string(bytes) + " " + std::to_string(instructions) + (onlyReads ? " r" : " w") +
                   " at " + std::to_string(core_.cycles()));
    const auto& [named, passing] = awaits_[told.size() % awaits_.size()];
    core_.awaitLoopHead(named ? head_ : ArmCore::kNoLoopHead, passing);
    return BlockReply::UntilLoopHead;
  }
  std::vector<std::string> told;

 private:
  ArmCore& core_;
  std::uint32_t head_;
  const std::vector<std::pair<bool, unsigned>>& awaits_;
};

TEST(LoopTranslation, RandomLoopsRunAsInterpreted) {
  // (Most of the loops are made of instructions the translator knows: were none of them run as
  // host code, the comparison would prove nothing.)
  std::size_t loops = 0, translated = 0, timedLoops = 0, timedTranslated = 0;
  test_support::checkProperty(150, [&] {
    const RandomLoop loop = *gen::exec(drawLoop);
    const RunPlan plan = *runPlan(loop.body);
    TwinCores twin;
    setUp(twin, loop);
    LoopHeadWaiter translatedWaiter(twin.translated.core, loop.head, plan.awaits);
    LoopHeadWaiter interpretedWaiter(twin.interpreted.core, loop.head, plan.awaits);
    if (plan.observer) {
      twin.translated.core.setObserver(&translatedWaiter, false, BlockNotices::FromLoopHeads);
      twin.interpreted.core.setObserver(&interpretedWaiter, false, BlockNotices::FromLoopHeads);
    }

    constexpr std::uint64_t kMostCycles = 60'000;
    bool passBreakpoint = false;
    // One run as the plan says (or, past its end, of 5000 cycles); false once the program has stopped.
    const auto run = [&](std::size_t n) {
      if (n == plan.debugAt && plan.debug == RunPlan::Debug::Breakpoint) twin.setBreakpoints({plan.breakpoint});
      if (n == plan.debugAt && plan.debug == RunPlan::Debug::Watchpoint) twin.setWatchpoints({plan.watch});
      const RunStep s = n < plan.steps.size() ? plan.steps[n] : RunStep{false, 5000};
      switch (s.board) {
        case RunStep::Board::AddsCycles: twin.onBoth([&](Core& c) { c.core.addCycles(s.what); }); break;
        case RunStep::Board::WritesRegister: twin.set(static_cast<Reg>(s.what), s.value); break;
        case RunStep::Board::WritesData: twin.setMemoryWord(s.what, s.value); break;
        case RunStep::Board::Nothing: break;
      }
      ::testing::AssertionResult agreed = s.step ? twin.step() : twin.runFor(s.cycles, passBreakpoint);
      if (agreed && translatedWaiter.told != interpretedWaiter.told) {
        agreed = ::testing::AssertionFailure() << "the observer was told of " << translatedWaiter.told.size()
                                               << " blocks (interpreted " << interpretedWaiter.told.size() << ")";
      }
      if (!agreed) {
        std::ostringstream where;
        where << "the loop " << loop << plan << "\nafter run " << n << ": " << agreed.message();
        RC_FAIL(where.str());
      }
      const Stop reason = twin.stop.reason;
      passBreakpoint = reason == Stop::Breakpoint;
      return reason == Stop::CycleLimit || reason == Stop::Breakpoint || reason == Stop::Watchpoint;
    };
    std::size_t n = 0;
    bool ranAsHostCode = false;
    while (twin.translated.core.cycles() < kMostCycles && run(n)) {
      ranAsHostCode = ranAsHostCode || twin.translated.core.translatedLoops() > 0;
      ++n;
    }
    ++loops;
    if (ranAsHostCode) ++translated;
    // (In flash with wait states as much as elsewhere: the translated code asks the flash interface.)
    if (loop.head < ArmCore::kSramBase && loop.waitStates != 0) {
      ++timedLoops;
      if (ranAsHostCode) ++timedTranslated;
    }
  });
  // (About 55% are, from run to run between 49% and 67%: the rest hold an instruction the
  // translator does not know, or end before a run lets them be translated.)
  EXPECT_GT(translated, loops / 3) << translated << " of " << loops << " loops translated";
  EXPECT_GT(timedTranslated, timedLoops / 3) << timedTranslated << " of " << timedLoops
                                             << " loops in flash with wait states translated";
}

// The same random loops on a translating core, against a core that steps them one instruction at
// a time: whatever a chain does at once (translated blocks, fused runs, IT blocks whose slots
// decide their own conditions, flash lines and open pipelines carried from one to the next) must
// leave what the run loop leaves when it runs every instruction alone.
TEST(LoopTranslation, RandomLoopsRunAsSteppedOneInstructionAtATime) {
  test_support::checkProperty(100, [&] {
    const RandomLoop loop = *gen::exec(drawLoop);
    const auto lengths = *gen::resize(
        60, gen::container<std::vector<std::uint32_t>>(gen::exec([] { return oneIn(12) ? *uniform(300u, 5000u) : *uniform(1u, 300u); })));
    TwinCores twin(/*stepsSecond=*/true);
    setUp(twin, loop);
    for (std::size_t n = 0; twin.translated.core.cycles() < 30'000; ++n) {
      const std::uint32_t length = n < lengths.size() ? lengths[n] : 5000;
      const ::testing::AssertionResult agreed = twin.runFor(length);
      if (!agreed) {
        std::ostringstream where;
        where << "the loop " << loop << "after run " << n << " (of " << length << " cycles): " << agreed.message();
        RC_FAIL(where.str());
      }
      if (twin.stop.reason != Stop::CycleLimit) break;
    }
  });
}

// ---------------------------------------------------------------- every data processing form

// Each data processing form in a loop of its own, its result compared after every few cycles and
// its carry gathered into r4 (the SUBS that counts the passes sets the flags again): the random
// loops meet each form only now and then.
//
//   head: lsls r6, r2, #1   ; C in: bit 31 of r2
//         <the form> r0, r1, r2 (or an immediate)
//         adcs r4, r4       ; r4 = 2 * r4 + C
//         add r1, r5        ; the operands move on every pass
//         eor r2, r1
//         subs r3, #1
//         bne head
TEST(LoopTranslation, EachDataProcessingFormRunsAsInterpreted) {
  struct Form {
    std::string what;
    Instruction instruction;
  };
  std::vector<Form> forms;
  // 16-bit: AND EOR LSL LSR ASR ADC SBC ROR TST RSB CMP CMN ORR MUL BIC MVN (the shifts by
  // register and MUL run as interpreted).
  for (unsigned op = 0; op < 16; ++op) forms.push_back({"16-bit op " + std::to_string(op), t16::dataProcessing(op, 0, 2, kOut)});
  for (const auto type : {lockstep::LSL, lockstep::LSR, lockstep::ASR})
    for (const unsigned amount : {0u, 1u, 31u})
      forms.push_back({"16-bit shift " + std::to_string(type) + " #" + std::to_string(amount),
                       t16::shiftImmediate(type, 0, 2, amount, kOut)});
  // 32-bit: AND BIC ORR ORN EOR ADD ADC SBC SUB RSB, with and without flags, on a rotated and an
  // unrotated immediate and on a register shifted each way (#0 of LSR and ASR is #32, of ROR RRX).
  for (const unsigned op : {0u, 1u, 2u, 3u, 4u, 8u, 10u, 11u, 13u, 14u})
    for (const bool flags : {false, true}) {
      const std::string name = "32-bit op " + std::to_string(op) + (flags ? " S" : "");
      forms.push_back({name + " #0x0000FF00", t32::modifiedImmediate(op, flags, 0, 1, 0x1FF, kOut)});
      forms.push_back({name + " #0x80000000 (rotated: C set)", t32::modifiedImmediate(op, flags, 0, 1, 0x400, kOut)});
      forms.push_back({name + " #0x40000000 (rotated: C clear)", t32::modifiedImmediate(op, flags, 0, 1, 0x480, kOut)});
      for (const auto type : {lockstep::LSL, lockstep::LSR, lockstep::ASR, lockstep::ROR})
        for (const unsigned amount : {0u, 1u, 17u, 31u})
          forms.push_back({name + " shift " + std::to_string(type) + " #" + std::to_string(amount),
                           t32::shiftedRegister(op, flags, 0, 1, 2, type, amount, kOut)});
    }
  std::size_t translated = 0;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what + ": " + f.instruction.text);
    TwinCores twin;
    Listing code(kFlashCode);
    const std::uint32_t head = code.add(t16::shiftImmediate(lockstep::LSL, 6, 2, 1, kOut));
    code.add(f.instruction);
    code.add(t16::dataProcessing(5, 4, 4, kOut));
    code.add(t16::addHigh(1, 5, kOut));
    code.add(t16::dataProcessing(1, 2, 1, kOut));
    code.add(subs(3, 1));
    code.branchTo(NE, head);
    code.add(bkpt(0));
    place(twin, code);
    twin.set(Reg::R1, 0x8000'0001u);
    twin.set(Reg::R2, 0x7FFF'FFFFu);
    twin.set(Reg::R3, 60);
    twin.set(Reg::R5, 0x1357'9BDFu);
    twin.setFlags(0b0010);
    ASSERT_TRUE(twin.runInSlices(23));  // a few passes as host code in each
    EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    if (twin.translated.core.translatedLoops() > 0) ++translated;
  }
  // The translator knows all but the shifts by register, MUL and RRX: most loops run as host code.
  EXPECT_GT(translated, forms.size() * 3 / 4) << translated << " of " << forms.size();
}

// ---------------------------------------------------------------- stores into the loop's own code

// In SRAM, a loop whose post-indexed store walks up in steps of `stride` and reaches the word at
// `target` (from the loop's first instruction) in its 31st pass, writing it with `replacement`:
//
//   head:      adds r0, #1
//              adds r5, #1
//   head + 4:  str.w r2, [r1], #stride
//   head + 8:  subs r3, #1
//              bne head
//   head + 12: bkpt #1
//              bkpt #1
TEST(LoopTranslation, ALoopThatRewritesItsOwnCodeRunsTheNewCode) {
  constexpr std::uint32_t kPasses = 50, kBeforeTarget = 30;
  struct Rewrite {
    const char* what;
    std::uint32_t target;
    int stride;
    std::uint32_t replacement;
    std::uint32_t r0, r5, r3, r4;  // what they end with
    std::uint32_t end;             // the BKPT it stops at, from head
    std::uint32_t bkpt;
  };
  const std::uint32_t original = word(adds(0, 1), adds(5, 1));
  const Rewrite cases[] = {
      {"its first instructions: adds r0, #16 from the next pass", 0, 32, word(adds(0, 16), adds(5, 1)),
       kBeforeTarget + 1 + 16 * (kPasses - kBeforeTarget - 1), kPasses, 0, 0, 12, 1},
      {"the store itself, in the pass it runs: two adds in its place", 4, 32, word(adds(0, 16), adds(5, 1)),
       kPasses + 16 * (kPasses - kBeforeTarget - 1), kPasses + (kPasses - kBeforeTarget - 1), 0, 0, 12, 1},
      {"the branch, right after the store: the loop falls through in that pass", 8, 32, word(subs(3, 1), nop()),
       kBeforeTarget + 1, kBeforeTarget + 1, kPasses - kBeforeTarget - 1, 0, 12, 1},
      {"the code after the loop: a movs and another bkpt", 12, 32, word(t16::moveImmediate(4, 0x5A, kOut), bkpt(2)),
       kPasses, kPasses, 0, 0x5A, 14, 2},
      {"its first word with the same instructions, every pass", 0, 0, original, kPasses, kPasses, 0, 0, 12, 1},
  };
  for (const std::uint64_t slice : {7u, 100'000u}) {
    for (const Rewrite& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", runs of " + std::to_string(slice) + " cycles");
      TwinCores twin;
      Listing code(kSramCode);
      const std::uint32_t head = code.add(adds(0, 1));
      code.add(adds(5, 1));
      code.add(postIndexed(kStoreWord, 2, 1, c.stride));
      code.add(subs(3, 1));
      code.branchTo(NE, head);
      code.add(bkpt(1));
      code.add(bkpt(1));
      place(twin, code);
      twin.set(Reg::R1, head + c.target - static_cast<std::uint32_t>(c.stride) * kBeforeTarget);
      twin.set(Reg::R2, c.replacement);
      twin.set(Reg::R3, kPasses);
      ASSERT_TRUE(twin.runInSlices(slice)) << code.text();
      EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
      EXPECT_EQ(twin.stop.value, c.bkpt);
      EXPECT_EQ(twin.pc(), head + c.end);
      EXPECT_EQ(twin.reg(Reg::R0), c.r0);
      EXPECT_EQ(twin.reg(Reg::R5), c.r5);
      EXPECT_EQ(twin.reg(Reg::R3), c.r3);
      EXPECT_EQ(twin.reg(Reg::R4), c.r4);
    }
  }
}

// A loop in flash that writes code in SRAM it has already run, and branches there after.
TEST(LoopTranslation, ALoopInFlashThatRewritesSramCodeRunsTheNewCodeAfter) {
  TwinCores twin;
  Listing routine(kSramCode);  // movs r4, #1; bkpt #3
  routine.add(t16::moveImmediate(4, 1, kOut));
  routine.add(bkpt(3));
  place(twin, routine);
  ASSERT_TRUE(twin.runFor(100));
  ASSERT_EQ(twin.stop.reason, Stop::BreakpointInstruction);  // decoded, and run once

  Listing code(kFlashCode);
  const std::uint32_t head = code.add(addsRegisters(2, 2, 6));        // adds r2, r2, r6
  code.add(t16::loadStoreImmediate(false, 4, 2, 1, 0, kOut));         // str r2, [r1]: over the routine
  code.add(subs(3, 1));
  code.branchTo(NE, head);
  code.add(t16::branchExchange(false, 7, kOut));                      // bx r7: to the routine
  place(twin, code);
  // r2 goes up by r6 each pass and ends as "movs r4, #0x77; bkpt #4".
  constexpr std::uint32_t kPasses = 60;
  const std::uint32_t last = word(t16::moveImmediate(4, 0x77, kOut), bkpt(4));
  twin.set(Reg::R6, 0x10);
  twin.set(Reg::R2, last - kPasses * 0x10);
  twin.set(Reg::R1, kSramCode);
  twin.set(Reg::R3, kPasses);
  twin.set(Reg::R7, kSramCode | 1);
  ASSERT_TRUE(twin.runInSlices(13)) << code.text();
  EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
  EXPECT_EQ(twin.stop.value, 4u);
  EXPECT_EQ(twin.reg(Reg::R4), 0x77u);
}

// ---------------------------------------------------------------- accesses that leave SRAM

struct Excursion {
  const char* what;
  std::function<Listing()> program;
  std::function<void(TwinCores&)> prepare;
  std::function<void(const TwinCores&)> check;
  unsigned waitStates = 0;
};

// The loops of the cases below, each with its registers set by the case.
//   head: ldr.w r0, [r1], #step;  adds r2, r2, r0;  subs r3, #1;  bne head;  bkpt
Listing summingLoads(int step) {
  Listing code(kFlashCode);
  const std::uint32_t head = code.add(postIndexed(kLoadWord, 0, 1, step));
  code.add(addsRegisters(2, 2, 0));
  code.add(subs(3, 1));
  code.branchTo(NE, head);
  code.add(bkpt(0));
  return code;
}
//   head: str.w r2, [r1], #4;  adds r2, #3;  subs r3, #1;  bne head;  bkpt
Listing countingStores() {
  Listing code(kFlashCode);
  const std::uint32_t head = code.add(postIndexed(kStoreWord, 2, 1, 4));
  code.add(adds(2, 3));
  code.add(subs(3, 1));
  code.branchTo(NE, head);
  code.add(bkpt(0));
  return code;
}
//   head: ldr r0, [r1];  lsls r0, r0, #31;  bpl head;  bkpt   (waits for bit 0 at [r1])
Listing polling() {
  Listing code(kFlashCode);
  const std::uint32_t head = code.add(t16::loadStoreImmediate(true, 4, 0, 1, 0, kOut));
  code.add(t16::shiftImmediate(lockstep::LSL, 0, 0, 31, kOut));
  code.branchTo(PL, head);
  code.add(bkpt(0));
  return code;
}

std::vector<testing::FakeBus::Transfer> reads(const TwinCores& twin) {
  std::vector<testing::FakeBus::Transfer> r;
  for (const auto& t : twin.interpreted.bus.log)
    if (!t.write) r.push_back(t);
  return r;
}

TEST(LoopTranslation, ALoopWhoseAccessesLeaveSramMakesTheSameBusAccessesAtTheSameCycles) {
  const Excursion cases[] = {
      {"loads walk past the end of SRAM",
       [] { return summingLoads(4); },
       [](TwinCores& t) {
         t.set(Reg::R1, kSramEnd - 4 * 8);
         t.set(Reg::R3, 20);
         t.onBoth([](Core& c) {
           for (unsigned k = 0; k < 12; ++k) c.bus.setWord(kSramEnd + 4 * k, 0x100 + k);
         });
       },
       [](const TwinCores& t) {
         const auto r = reads(t);
         ASSERT_EQ(r.size(), 12u);
         EXPECT_EQ(r.front().address, kSramEnd);
         EXPECT_EQ(r.back().address, kSramEnd + 44);
         EXPECT_EQ(t.reg(Reg::R2), 12u * 0x100 + 66u);  // SRAM is zero
       }},
      {"loads walk down below the start of SRAM",
       [] { return summingLoads(-4); },
       [](TwinCores& t) {
         t.set(Reg::R1, ArmCore::kSramBase + 8);
         t.set(Reg::R3, 10);
       },
       [](const TwinCores& t) {
         const auto r = reads(t);
         ASSERT_EQ(r.size(), 7u);
         EXPECT_EQ(r.front().address, ArmCore::kSramBase - 4);
       }},
      {"stores walk past the end of SRAM",
       [] { return countingStores(); },
       [](TwinCores& t) {
         t.set(Reg::R1, kSramEnd - 4 * 5);
         t.set(Reg::R3, 16);
       },
       [](const TwinCores& t) {
         ASSERT_EQ(t.interpreted.bus.log.size(), 11u);
         EXPECT_TRUE(t.interpreted.bus.log.front().write);
         EXPECT_EQ(t.interpreted.bus.log.front().address, kSramEnd);
         EXPECT_EQ(t.interpreted.bus.log.front().value, 15u);
       }},
      {"stores go to flash (and so to the bus)",
       [] { return countingStores(); },
       [](TwinCores& t) {
         t.set(Reg::R1, ArmCore::kFlashBase + 0x8000);
         t.set(Reg::R3, 30);
       },
       [](const TwinCores& t) {
         EXPECT_EQ(t.interpreted.bus.log.size(), 30u);
         EXPECT_EQ(t.interpreted.flash[0x8000], 0u) << "flash changed under the core";
       }},
      {"loads read a table in flash with wait states",
       [] {
         //   head: ldrb r0, [r1, r2];  adds r5, r5, r0;  adds r2, #1;  cmp r2, r3;  bcc head;  bkpt
         Listing code(kFlashCode);
         const std::uint32_t head = code.add(t16::loadStoreRegister(6, 0, 1, 2, kOut));
         code.add(addsRegisters(5, 5, 0));
         code.add(adds(2, 1));
         code.add(cmp(2, 3));
         code.branchTo(CC, head);
         code.add(bkpt(0));
         return code;
       },
       [](TwinCores& t) {
         t.onBoth([](Core& c) {
           for (unsigned k = 0; k < 100; ++k) c.flash[0x6000 + k] = static_cast<std::uint8_t>(k * 7);
         });
         t.set(Reg::R1, ArmCore::kFlashBase + 0x6000);
         t.set(Reg::R3, 100);
       },
       [](const TwinCores& t) {
         std::uint32_t sum = 0;
         for (unsigned k = 0; k < 100; ++k) sum += static_cast<std::uint8_t>(k * 7);
         EXPECT_EQ(t.reg(Reg::R5), sum);
       },
       2},
      {"a peripheral is polled until its flag sets",
       [] { return polling(); },
       [](TwinCores& t) {
         t.set(Reg::R1, kPeripheral);
         t.onBoth([](Core& c) {
           c.bus.onAccess = [&c, count = 0]() mutable {
             if (++count == 40) c.bus.bytes[kPeripheral] = 1;
           };
         });
       },
       [](const TwinCores& t) {
         EXPECT_EQ(reads(t).size(), 41u);
         EXPECT_EQ(t.stop.reason, Stop::BreakpointInstruction);
       }},
      {"bytes are copied to a peripheral's data register",
       [] {
         //   head: ldrb.w r0, [r1], #1;  strb r0, [r4];  subs r3, #1;  bne head;  bkpt
         Listing code(kFlashCode);
         const std::uint32_t head = code.add(postIndexed(kLoadByte, 0, 1, 1));
         code.add(t16::loadStoreImmediate(false, 1, 0, 4, 0, kOut));
         code.add(subs(3, 1));
         code.branchTo(NE, head);
         code.add(bkpt(0));
         return code;
       },
       [](TwinCores& t) {
         t.onBoth([](Core& c) {
           for (unsigned k = 0; k < 64; ++k) c.sram[0x400 + k] = static_cast<std::uint8_t>(0xA0 + k);
         });
         t.set(Reg::R1, kDataLow);
         t.set(Reg::R4, kPeripheral + 4);
         t.set(Reg::R3, 64);
       },
       [](const TwinCores& t) {
         const auto& log = t.interpreted.bus.log;
         ASSERT_EQ(log.size(), 64u);
         for (unsigned k = 0; k < 64; ++k) {
           EXPECT_EQ(log[k].address, kPeripheral + 4);
           EXPECT_EQ(log[k].value, 0xA0u + k);
         }
       }},
      {"a load past SRAM gets a bus error",
       [] { return summingLoads(4); },
       [](TwinCores& t) {
         t.set(Reg::R1, kSramEnd - 4 * 8);
         t.set(Reg::R3, 20);
         t.onBoth([](Core& c) { c.bus.failBetween(kSramEnd + 8, kSramEnd + 12); });
       },
       [](const TwinCores& t) {
         EXPECT_EQ(t.stop.reason, Stop::Fault);
         EXPECT_EQ(t.stop.fault.kind, FaultKind::PreciseDataBusError);
         EXPECT_EQ(t.stop.fault.address, std::optional<std::uint32_t>(kSramEnd + 8));
         EXPECT_EQ(t.pc(), kFlashCode) << "a precise fault leaves the PC at the load";
         EXPECT_EQ(t.reg(Reg::R1), kSramEnd + 8) << "with its writeback undone";
       }},
      {"a store past SRAM gets a bus error",
       [] { return countingStores(); },
       [](TwinCores& t) {
         t.set(Reg::R1, kSramEnd - 4 * 5);
         t.set(Reg::R3, 16);
         t.onBoth([](Core& c) { c.bus.failBetween(kSramEnd + 8, kSramEnd + 12); });
       },
       [](const TwinCores& t) {
         EXPECT_EQ(t.stop.reason, Stop::Fault);
         EXPECT_EQ(t.stop.fault.kind, FaultKind::ImpreciseDataBusError);
         EXPECT_EQ(t.pc(), kFlashCode + 4) << "an imprecise one leaves it after the store";
       }},
  };
  // (Runs of 5 cycles stop inside every pass; of 37, a run holds a few whole passes, which run as
  // host code; of 100 000, the loop ends in the run that first reaches it.)
  for (const std::uint64_t slice : {5u, 37u, 100'000u}) {
    for (const Excursion& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", runs of " + std::to_string(slice) + " cycles");
      TwinCores twin;
      twin.setFlashTiming(c.waitStates, true);
      const Listing code = c.program();
      place(twin, code);
      c.prepare(twin);
      ASSERT_TRUE(twin.runInSlices(slice)) << code.text();
      c.check(twin);
    }
  }
}

TEST(LoopTranslation, ABusAccessThatRequestsAStopEndsTheRunAfterThatInstruction) {
  TwinCores twin;
  const Listing code = polling();
  place(twin, code);
  twin.set(Reg::R1, kPeripheral);
  twin.onBoth([](Core& c) {
    c.bus.onAccess = [&c, count = 0]() mutable {
      ++count;
      if (count % 25 == 0) c.core.requestStop();
      if (count == 110) c.bus.bytes[kPeripheral] = 1;
    };
  });
  for (unsigned stop = 1; stop <= 4; ++stop) {
    ASSERT_TRUE(twin.runFor(100'000)) << "stop " << stop;
    EXPECT_EQ(twin.stop.reason, Stop::Requested);
    EXPECT_EQ(twin.pc(), kFlashCode + 2) << "after the load";
    EXPECT_EQ(reads(twin).size(), 25u * stop);
  }
  ASSERT_TRUE(twin.runFor(100'000));
  EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
}

// ---------------------------------------------------------------- debugging a running loop

//   head:      ldrb r0, [r1, r2]
//   head + 2:  adds r5, r5, r0
//   head + 4:  eor.w r6, r6, r5, lsl #3
//   head + 8:  adds r2, #1
//   head + 10: cmp r2, r3
//   head + 12: bcc head
//   head + 14: bkpt
Listing readingLoop(std::uint32_t origin) {
  Listing code(origin);
  const std::uint32_t head = code.add(t16::loadStoreRegister(6, 0, 1, 2, kOut));
  code.add(addsRegisters(5, 5, 0));
  code.add(t32::shiftedRegister(4, false, 6, 6, 5, lockstep::LSL, 3, kOut));
  code.add(adds(2, 1));
  code.add(cmp(2, 3));
  code.branchTo(CC, head);
  code.add(bkpt(0));
  return code;
}

void prepareReadingLoop(TwinCores& twin, std::uint32_t passes) {
  twin.onBoth([](Core& c) {
    for (unsigned k = 0; k < 256; ++k) c.sram[0x400 + k] = static_cast<std::uint8_t>(k * 13 + 5);
  });
  twin.set(Reg::R1, kDataLow);
  twin.set(Reg::R2, 0);
  twin.set(Reg::R3, passes);
}

// A loop with an IT block, the way compiled code counts characters by class: the conditions are
// decided in the host code, every pass, with the flags of the compare before them.
//   head: ldrb r0, [r1, r2]
//         cmp r0, #128
//         ite cc
//         addcc r4, #1      (16-bit: no flags inside the block)
//         addcs.w r5, r5, #1
//         adds r2, #1
//         cmp r2, r3
//         bcc head
TEST(LoopTranslation, ALoopWithAnItBlockRunsAsHostCodeWithTheInterpretersEffectsAndCycles) {
  for (const std::uint32_t origin : {kFlashCode, kSramCode}) {
    for (const unsigned waitStates : {0u, 2u}) {
      for (const bool prefetch : {false, true}) {
        SCOPED_TRACE("loop at " + hex(origin) + ", " + std::to_string(waitStates) + " wait states, prefetch " +
                     (prefetch ? "on" : "off"));
        TwinCores twin;
        Listing code(origin);
        const lockstep::Slot then{true, CC, false}, otherwise{true, CS, true};
        const std::uint32_t head = code.add(t16::loadStoreRegister(6, 0, 1, 2, kOut));
        code.add(t16::compareImmediate(0, 128, kOut));
        code.add(t16::ifThen(CC, "e"));
        code.add(t16::addSubImmediate8(false, 4, 1, then));
        code.add(t32::modifiedImmediate(8, false, 5, 5, 1, otherwise));
        code.add(adds(2, 1));
        code.add(cmp(2, 3));
        code.branchTo(CC, head);
        code.add(bkpt(0));
        place(twin, code);
        prepareReadingLoop(twin, 250);
        twin.set(Reg::R4, 0);
        twin.set(Reg::R5, 0);
        twin.setFlashTiming(waitStates, prefetch);
        ASSERT_TRUE(twin.runFor(60));
        // (Code in flash with wait states is the handlers': they ask the flash interface.)
        EXPECT_EQ(twin.translated.core.translatedLoops(), 1u);
        for (unsigned k = 0; k < 100 && twin.stop.reason == Stop::CycleLimit; ++k) ASSERT_TRUE(twin.runFor(47 + k)) << "run " << k;
        EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
        EXPECT_EQ(twin.reg(Reg::R4) + twin.reg(Reg::R5), 250u) << "each pass counted once, by one of the two";
        EXPECT_GT(twin.reg(Reg::R4), 0u);
        EXPECT_GT(twin.reg(Reg::R5), 0u);
      }
    }
  }
}

// An IT on a new flash line that a branch back names a block start while its block is being
// chained (the branch decoded ahead for fusion inside the block): the count of entries in front
// of the IT must keep the handler that asks for the line.
TEST(LoopTranslation, AnItBlockNamedABlockStartWhileItIsChainedKeepsItsNewLinesWait) {
  for (const unsigned entries : {1u, Translator::kEntriesBeforeTranslation}) {
    for (const unsigned waitStates : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(entries) + " entries, " + std::to_string(waitStates) + " wait states");
      TwinCores twin;
      twin.translated.core.setEntriesBeforeTranslation(entries);
      Listing code(kFlashCode + 4);
      code.add(t32::modifiedImmediate(0, false, 4, 0, 0xFF, kOut));  // (32 bits: the IT on a line of its own)
      const std::uint32_t it = code.add(t16::ifThen(EQ, "et"));
      ASSERT_EQ(it % 8, 0u);
      code.add(t16::addSubImmediate8(false, 5, 1, {true, EQ, false}));
      code.add(t16::addSubImmediate8(false, 6, 1, {true, NE, false}));
      code.add(t16::addSubImmediate8(true, 5, 1, {true, EQ, true}));
      code.add(t16::shiftImmediate(lockstep::LSL, 2, 2, 1, kOut));
      code.branchTo(NE, it);
      code.add(bkpt(0));
      place(twin, code);
      twin.set(Reg::R2, 1u << 20);
      twin.setFlags(0);
      twin.setFlashTiming(waitStates, false);
      for (unsigned k = 0; k < 200 && twin.stop.reason != Stop::BreakpointInstruction; ++k)
        ASSERT_TRUE(twin.runFor(3 + k % 11)) << "run " << k;
      EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
      EXPECT_EQ(twin.reg(Reg::R6), 12u) << "every pass, the last shifting the bit out";
    }
  }
}

TEST(LoopTranslation, ABreakpointInALoopThatHasRunStopsItThereOnBothCores) {
  for (const std::uint32_t origin : {kFlashCode, kSramCode}) {
    for (const std::uint32_t offset : {0u, 2u, 4u, 8u, 10u, 12u}) {
      for (const std::uint64_t before : {0u, 600u}) {
        SCOPED_TRACE("loop at " + hex(origin) + ", breakpoint at +" + std::to_string(offset) + " after " +
                     std::to_string(before) + " cycles");
        TwinCores twin;
        const Listing code = readingLoop(origin);
        place(twin, code);
        prepareReadingLoop(twin, 200);
        if (before) {
          ASSERT_TRUE(twin.runFor(before));
        }
        const std::uint32_t passesBefore = twin.reg(Reg::R2);
        twin.setBreakpoints({origin + offset});
        ASSERT_TRUE(twin.runFor(100'000));
        EXPECT_EQ(twin.stop.reason, Stop::Breakpoint);
        EXPECT_EQ(twin.pc(), origin + offset);
        EXPECT_LE(twin.reg(Reg::R2), passesBefore + 1);
        // Passing it, the next pass stops there again.
        const std::uint32_t r2 = twin.reg(Reg::R2);
        ASSERT_TRUE(twin.runFor(100'000, true));
        EXPECT_EQ(twin.stop.reason, Stop::Breakpoint);
        EXPECT_EQ(twin.pc(), origin + offset);
        EXPECT_EQ(twin.reg(Reg::R2), r2 + 1);
        // Gone, the loop runs to its end.
        twin.setBreakpoints({});
        ASSERT_TRUE(twin.runFor(100'000));
        EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
        EXPECT_EQ(twin.reg(Reg::R2), 200u);
      }
    }
  }
}

// head: strb r0, [r1, r2];  adds r0, #7;  adds r2, #1;  cmp r2, r3;  bne head;  bkpt
// head: ldrb r0, [r1, r2];  adds r5, r5, r0;  adds r2, #1;  cmp r2, r3;  bne head;  bkpt
TEST(LoopTranslation, AWatchpointOnDataALoopTouchesStopsItAfterTheAccess) {
  struct Watching {
    const char* what;
    bool loads;         // the loop loads bytes (else it stores them)
    std::uint64_t before;  // cycles run before the watch is set
    std::uint32_t index;   // of the watched byte in the buffer
    std::uint32_t length;
    WatchKind kind;
    bool stops;
  };
  const Watching cases[] = {
      {"a write watch on a byte the stores reach", false, 400, 150, 1, WatchKind::Write, true},
      {"an access watch set before the first run", false, 0, 20, 1, WatchKind::Access, true},
      {"a range the stores reach in its middle", false, 300, 117, 6, WatchKind::Write, true},
      {"a read watch where the loop only writes", false, 400, 150, 1, WatchKind::Read, false},
      {"a read watch on a byte the loads reach", true, 400, 150, 1, WatchKind::Read, true},
      {"a write watch where the loop only reads", true, 400, 150, 1, WatchKind::Write, false},
      {"a watch past the bytes the loop touches", false, 400, 200, 4, WatchKind::Access, false},
  };
  for (const Watching& c : cases) {
    SCOPED_TRACE(c.what);
    TwinCores twin;
    Listing code(kFlashCode);
    const std::uint32_t head = code.add(t16::loadStoreRegister(c.loads ? 6 : 2, 0, 1, 2, kOut));
    code.add(c.loads ? addsRegisters(5, 5, 0) : adds(0, 7));
    code.add(adds(2, 1));
    code.add(cmp(2, 3));
    code.branchTo(NE, head);
    code.add(bkpt(0));
    place(twin, code);
    twin.set(Reg::R1, kDataLow);
    twin.set(Reg::R2, 0);
    twin.set(Reg::R3, 190);
    if (c.before) {
      ASSERT_TRUE(twin.runFor(c.before));
    }
    ASSERT_LT(twin.reg(Reg::R2), c.index) << "the loop passed the watched byte before the watch was set";
    twin.setWatchpoints({{kDataLow + c.index, c.length, c.kind}});
    ASSERT_TRUE(twin.runFor(100'000)) << code.text();
    if (c.stops) {
      EXPECT_EQ(twin.stop.reason, Stop::Watchpoint);
      EXPECT_EQ(twin.stop.watch.address, kDataLow + c.index);
      EXPECT_EQ(twin.stop.watch.access, c.loads ? WatchKind::Read : WatchKind::Write);
      EXPECT_EQ(twin.pc(), head + 2) << "after the access";
      EXPECT_EQ(twin.reg(Reg::R2), c.index);
      // On, a stop for each further watched byte the loop touches.
      unsigned hits = 1;
      while (true) {
        ASSERT_TRUE(twin.runFor(100'000));
        if (twin.stop.reason != Stop::Watchpoint || hits > c.length) break;
        ++hits;
      }
      EXPECT_EQ(hits, c.length);
    }
    EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    EXPECT_EQ(twin.reg(Reg::R2), 190u);
  }
}

TEST(LoopTranslation, StepsThroughARunningLoopOneInstructionAtATime) {
  for (const std::uint32_t origin : {kFlashCode, kSramCode}) {
    SCOPED_TRACE("loop at " + hex(origin));
    TwinCores twin;
    const Listing code = readingLoop(origin);
    place(twin, code);
    prepareReadingLoop(twin, 100);
    ASSERT_TRUE(twin.runFor(500));
    for (unsigned k = 0; k < 20; ++k) {
      const std::uint64_t executed = twin.interpreted.core.instructionsExecuted();
      ASSERT_TRUE(twin.step()) << "step " << k;
      EXPECT_EQ(twin.stop.reason, Stop::CycleLimit);
      EXPECT_EQ(twin.interpreted.core.instructionsExecuted(), executed + 1);
    }
    // And on from the middle of the loop with runs again.
    ASSERT_TRUE(twin.runInSlices(9));
    EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    EXPECT_EQ(twin.reg(Reg::R2), 100u);
  }
}

// ---------------------------------------------------------------- code changed behind the core

// head: adds r0, #1;  subs r3, #1;  bne head;  bkpt  — run a while, stopped at head, then rewritten.
TEST(LoopTranslation, CodeChangedUnderALoopThatHasRunRunsTheNewCode) {
  struct Change {
    const char* what;
    std::uint32_t origin;
    std::uint32_t toldAt;   // the address codeChanged is told (the alias of flash or not)
    std::uint32_t offset;   // of the changed instruction
    Instruction into;
    bool exits;             // the branch is gone: the loop ends after this pass
  };
  const std::uint32_t alias = kFlashCode - ArmCore::kFlashBase;
  const Change cases[] = {
      {"an instruction of the body, in flash", kFlashCode, kFlashCode, 0, adds(0, 3), false},
      {"an instruction of the body, told at the flash alias", kFlashCode, alias, 0, adds(0, 3), false},
      {"an instruction of the body, running at the alias", alias, kFlashCode, 0, adds(0, 3), false},
      {"an instruction of the body, in SRAM", kSramCode, kSramCode, 0, adds(0, 3), false},
      {"the branch becomes a nop, in flash", kFlashCode, kFlashCode, 4, nop(), true},
      {"the branch becomes a nop, in SRAM", kSramCode, kSramCode, 4, nop(), true},
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.what);
    TwinCores twin;
    Listing code(c.origin);
    const std::uint32_t head = code.add(adds(0, 1));
    code.add(subs(3, 1));
    code.branchTo(NE, head);
    code.add(bkpt(0));
    place(twin, code);
    twin.set(Reg::R3, 300);
    ASSERT_TRUE(twin.runFor(400));
    while (twin.pc() != head) {
      ASSERT_TRUE(twin.step());
    }
    const std::uint32_t r0 = twin.reg(Reg::R0), r3 = twin.reg(Reg::R3);
    ASSERT_GT(r3, 2u);
    twin.rewrite(c.origin + c.offset, c.into.halfwords, c.toldAt + c.offset);
    ASSERT_TRUE(twin.runInSlices(11));
    EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    if (c.exits) {
      EXPECT_EQ(twin.reg(Reg::R0), r0 + 1);
      EXPECT_EQ(twin.reg(Reg::R3), r3 - 1);
    } else {
      EXPECT_EQ(twin.reg(Reg::R0), r0 + 3 * r3);
      EXPECT_EQ(twin.reg(Reg::R3), 0u);
    }
  }
}

// ---------------------------------------------------------------- cycle limits and timing

// Loops run to their end one cycle at a time: a stop at every instruction boundary of every pass.
TEST(LoopTranslation, ALoopRunOneCycleAtATimeStopsWhereTheInterpreterStops) {
  struct Loop {
    const char* what;
    std::function<Listing(std::uint32_t)> program;
  };
  const Loop loops[] = {
      {"loads, a 32-bit instruction, compare and branch", readingLoop},
      {"loads and stores that pipeline, across the branch too",
       [](std::uint32_t origin) {
         //   head: ldr r0, [r1, #0];  ldr r4, [r1, #4];  str r0, [r1, #8];  str.w r4, [r1], #4
         //         subs r3, #1;  bne head;  bkpt
         Listing code(origin);
         const std::uint32_t head = code.add(t16::loadStoreImmediate(true, 4, 0, 1, 0, kOut));
         code.add(t16::loadStoreImmediate(true, 4, 4, 1, 1, kOut));
         code.add(t16::loadStoreImmediate(false, 4, 0, 1, 2, kOut));
         code.add(postIndexed(kStoreWord, 4, 1, 4));
         code.add(subs(3, 1));
         code.branchTo(NE, head);
         code.add(bkpt(0));
         return code;
       }},
      {"32-bit data processing only, a wide compare",
       [](std::uint32_t origin) {
         //   head: add.w r0, r0, r4, ror #7;  eors.w r5, r5, #0xFF00FF00;  rsb.w r6, r0, r5, asr #2
         //         addw r2, r2, #1;  cmp.w r2, r3;  blt head;  bkpt
         Listing code(origin);
         const std::uint32_t head = code.add(t32::shiftedRegister(8, false, 0, 0, 4, lockstep::ROR, 7, kOut));
         code.add(t32::modifiedImmediate(4, true, 5, 5, 0x2FF, kOut));
         code.add(t32::shiftedRegister(14, false, 6, 0, 5, lockstep::ASR, 2, kOut));
         code.add(t32::addWide(false, 2, 2, 1, kOut));
         code.add(t32::shiftedRegister(13, true, 15, 2, 3, lockstep::LSL, 0, kOut));
         code.branchTo(LT, head);
         code.add(bkpt(0));
         return code;
       }},
  };
  for (const Loop& l : loops) {
    for (const std::uint32_t origin : {kFlashCode, kFlashCode + 2, kSramCode}) {
      for (const unsigned waitStates : {0u, 1u, 2u}) {
        for (const bool prefetch : {false, true}) {
          if (origin == kSramCode && (waitStates != 0 || prefetch)) continue;  // flash timing only
          SCOPED_TRACE(std::string(l.what) + " at " + hex(origin) + ", " + std::to_string(waitStates) +
                       " wait states, prefetch " + (prefetch ? "on" : "off"));
          TwinCores twin;
          twin.setFlashTiming(waitStates, prefetch);
          const Listing code = l.program(origin);
          place(twin, code);
          prepareReadingLoop(twin, 40);
          twin.set(Reg::R4, 0x1234'5678);
          ASSERT_TRUE(twin.runInSlices(1)) << code.text();
          EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
        }
      }
    }
  }
}

// A multiple load that starts a flash line, at two wait states: wherever a run's limit falls, in
// the line's wait or inside the load, the translated code leaves it to pause there as the handlers
// pause it, however long the wait was.
//   head: subs r3, #1;  (nop up to the line's start);  ldmia r1!, {r4, r7};  bne head;  bkpt
TEST(LoopTranslation, AMultipleLoadOnANewFlashLinePausesAtTheLimitAsTheHandlersDo) {
  Listing code(kFlashCode);
  const std::uint32_t head = code.add(subs(3, 1));
  while (code.here() % 8 != 0) code.add(nop());
  code.add(t16::loadMultiple(1, 0x90, kOut));
  code.branchTo(NE, head);
  code.add(bkpt(0));
  for (const bool prefetch : {false, true}) {
    std::size_t translated = 0;
    for (std::uint64_t slice = 5; slice <= 60; slice += (slice < 40 ? 1 : 10)) {
      SCOPED_TRACE("prefetch " + std::string(prefetch ? "on" : "off") + ", runs of " + std::to_string(slice) + " cycles");
      TwinCores twin;
      twin.setFlashTiming(2, prefetch);
      place(twin, code);
      twin.set(Reg::R1, kDataLow);
      twin.set(Reg::R3, 200);
      ASSERT_TRUE(twin.runInSlices(slice)) << code.text();
      EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
      translated += twin.translated.core.translatedBlocks();
    }
    EXPECT_GT(translated, 0u) << "the loop's blocks were translated";
  }
}

// A loop in SRAM that reads a table in flash: with no wait state the host code reads the flash
// itself; with wait states each of those loads goes back to its handler, which asks the flash
// interface (so the flash's reads and the loop's cycles stay the handlers').
TEST(LoopTranslation, ALoopInSramReadingFlashTakesTheInterpretersCyclesWithAndWithoutWaitStates) {
  for (const unsigned waitStates : {0u, 2u}) {
    SCOPED_TRACE(std::to_string(waitStates) + " wait states");
    TwinCores twin;
    twin.setFlashTiming(waitStates, true);
    const Listing code = readingLoop(kSramCode);
    place(twin, code);
    prepareReadingLoop(twin, 400);
    twin.set(Reg::R1, kFlashCode + 0x800);
    ASSERT_TRUE(twin.runInSlices(997)) << code.text();
    EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    EXPECT_GT(twin.translated.core.translatedLoops(), 0u) << "the loop ran as host code";
  }
}

// The board takes an exception between two runs of a loop: the PC goes to a handler that changes
// the loop's registers, and comes back to where the loop was (as a context switch would leave it).
TEST(LoopTranslation, ALoopResumedAfterTheBoardRanOtherCodeRunsFromItsRegistersAsTheyAreThen) {
  for (const std::uint64_t before : {300u, 301u, 302u, 303u}) {
    SCOPED_TRACE("interrupted after " + std::to_string(before) + " cycles");
    TwinCores twin;
    const Listing code = readingLoop(kFlashCode);
    place(twin, code);
    prepareReadingLoop(twin, 200);
    Listing handler(kFlashCode + 0x400);  // movs r2, #0;  movs r3, #5;  adds r5, #100;  bkpt #7
    handler.add(t16::moveImmediate(2, 0, kOut));
    handler.add(t16::moveImmediate(3, 5, kOut));
    handler.add(adds(5, 100));
    handler.add(bkpt(7));
    twin.rewrite(handler.origin(), handler.halfwords(), handler.origin());
    ASSERT_TRUE(twin.runFor(before));
    const std::uint32_t resumeAt = twin.pc(), xpsr = twin.reg(Reg::XPSR);
    ASSERT_GE(resumeAt, kFlashCode);
    ASSERT_LT(resumeAt, kFlashCode + 14) << "still in the loop";
    twin.set(Reg::PC, handler.origin());
    twin.setFlags(0b1111);
    ASSERT_TRUE(twin.runFor(100));
    ASSERT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    ASSERT_EQ(twin.stop.value, 7u);
    twin.set(Reg::PC, resumeAt);
    twin.set(Reg::XPSR, xpsr);
    ASSERT_TRUE(twin.runInSlices(17));
    EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    EXPECT_EQ(twin.stop.value, 0u);
    EXPECT_EQ(twin.reg(Reg::R2), 5u) << "the loop ran on to the limit the handler left";
  }
}

TEST(LoopTranslation, SwitchingTranslationOffAndOnBetweenRunsChangesNothing) {
  TwinCores twin;
  const Listing code = readingLoop(kFlashCode);
  place(twin, code);
  prepareReadingLoop(twin, 200);
  for (unsigned k = 0; k < 40; ++k) {
    twin.translated.core.setTranslation(k % 3 != 1);
    ASSERT_TRUE(twin.runFor(37 + k)) << "run " << k;
  }
  twin.translated.core.setTranslation(true);
  ASSERT_TRUE(twin.runInSlices(100'000));
  EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
}

// ---------------------------------------------------------------- an observer

class Recorder final : public CoreObserver {
 public:
  void beforeInstruction(std::uint32_t pc) override { events.push_back("i " + hex(pc)); }
  BlockReply beforeBlock(std::uint32_t address, std::uint32_t bytes, std::uint32_t instructions, bool onlyReads) override {
    events.push_back("b " + hex(address) + " " + std::to_string(bytes) + " " + std::to_string(instructions) +
                     (onlyReads ? " r" : " w"));
    ++blocks;
    if (stopEvery && blocks % stopEvery == 0) return BlockReply::Stop;
    return untilLoopHead ? BlockReply::UntilLoopHead : BlockReply::Continue;
  }
  std::vector<std::string> events;
  unsigned blocks = 0;
  unsigned stopEvery = 0;  // replies Stop to every stopEvery-th block
  bool untilLoopHead = false;
};

TEST(LoopTranslation, AnObserverHearsTheSameOfATranslatedLoop) {
  struct Watching {
    const char* what;
    bool everyInstruction;
    BlockNotices blocks;
    bool untilLoopHead;
    unsigned stopEvery;
  };
  const Watching cases[] = {
      {"every instruction", true, BlockNotices::None, false, 0},
      {"every block", false, BlockNotices::Every, false, 0},
      {"every block, stopping at every seventh", false, BlockNotices::Every, false, 7},
      {"from loop heads, replying UntilLoopHead", false, BlockNotices::FromLoopHeads, true, 0},
      {"from loop heads, replying Continue", false, BlockNotices::FromLoopHeads, false, 0},
  };
  for (const Watching& c : cases) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (late ? ", set after the loop has run" : ""));
      TwinCores twin;
      // (Counted by shifting: a loop that moves a register by a constant is never told of.)
      Listing code(kFlashCode);
      const std::uint32_t head = code.add(t16::loadStoreRegister(6, 0, 1, 2, kOut));
      code.add(addsRegisters(5, 5, 0));
      code.add(t32::shiftedRegister(4, false, 6, 6, 5, lockstep::LSL, 3, kOut));
      code.add(t16::shiftImmediate(lockstep::LSL, 3, 3, 1, kOut));
      code.branchTo(NE, head);
      code.add(bkpt(0));
      place(twin, code);
      prepareReadingLoop(twin, 1);  // r3 = 1: 32 passes
      Recorder translatedRecorder, interpretedRecorder;
      for (Recorder* r : {&translatedRecorder, &interpretedRecorder}) {
        r->untilLoopHead = c.untilLoopHead;
        r->stopEvery = c.stopEvery;
      }
      if (late) {
        ASSERT_TRUE(twin.runFor(100));  // (a third of the loop's passes)
      }
      twin.translated.core.setObserver(&translatedRecorder, c.everyInstruction, c.blocks);
      twin.interpreted.core.setObserver(&interpretedRecorder, c.everyInstruction, c.blocks);
      for (unsigned k = 0; k < 200 && twin.stop.reason != Stop::BreakpointInstruction; ++k)
        ASSERT_TRUE(twin.runFor(53)) << "run " << k;
      EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
      EXPECT_FALSE(interpretedRecorder.events.empty());
      EXPECT_EQ(translatedRecorder.events, interpretedRecorder.events);
    }
  }
}

// A loop that moves a register by a constant on every pass (here r2, its index) can never come
// round to the state it left: its head is never told of while the observer waits for loop heads,
// on either core, however often it comes round; every block of it is told of when asked for.
TEST(LoopTranslation, ALoopThatCountsIsNeverToldOfAsALoopHead) {
  for (const BlockNotices notices : {BlockNotices::FromLoopHeads, BlockNotices::Every}) {
    TwinCores twin;
    const Listing code = readingLoop(kFlashCode);
    place(twin, code);
    prepareReadingLoop(twin, 150);
    Recorder translatedRecorder, interpretedRecorder;
    translatedRecorder.untilLoopHead = interpretedRecorder.untilLoopHead = true;
    twin.translated.core.setObserver(&translatedRecorder, false, notices);
    twin.interpreted.core.setObserver(&interpretedRecorder, false, notices);
    ASSERT_TRUE(twin.runInSlices(53));
    EXPECT_EQ(twin.stop.reason, Stop::BreakpointInstruction);
    EXPECT_EQ(translatedRecorder.events, interpretedRecorder.events);
    if (notices == BlockNotices::FromLoopHeads) EXPECT_TRUE(interpretedRecorder.events.empty());
    else EXPECT_GE(interpretedRecorder.events.size(), 150u);
  }
}

}  // namespace
}  // namespace varnock::sim::cpu

namespace varnock::sim {
static void PrintTo(ArmCore::Stop s, std::ostream* out) { *out << cpu::name(s); }
}  // namespace varnock::sim
