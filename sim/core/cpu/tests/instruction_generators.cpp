#include "instruction_generators.h"

#include <bit>

namespace varnock::sim::lockstep::generate {
namespace {

using rc::Gen;
namespace gen = rc::gen;

// rapidcheck scales inRange with the test's size (small values first); operands want the whole
// range from the first case on, and still shrink towards `lo`.
template <class T>
Gen<T> uniform(T lo, T hi) {
  return gen::resize(rc::kNominalSize, gen::inRange<T>(lo, static_cast<T>(hi + 1)));
}

Gen<std::uint32_t> anyWord() {
  return gen::map(gen::resize(rc::kNominalSize, gen::inRange<std::uint64_t>(0, 1ull << 32)),
                  [](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}

Gen<bool> coin() { return gen::element(false, true); }
Gen<unsigned> low() { return uniform(0u, 7u); }
// The registers the 32-bit forms accept as operands and destinations: SP and PC are
// UNPREDICTABLE in almost all of them (SP forms are generated apart).
Gen<unsigned> general() { return gen::element(0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 14u); }

Gen<unsigned> imm5() { return gen::weightedOneOf<unsigned>({{1, gen::element(0u, 1u, 31u)}, {3, uniform(0u, 31u)}}); }
Gen<unsigned> imm8() {
  return gen::weightedOneOf<unsigned>({{1, gen::element(0u, 1u, 0x7Fu, 0x80u, 0xFFu)}, {3, uniform(0u, 255u)}});
}
Gen<unsigned> imm12() { return gen::weightedOneOf<unsigned>({{1, gen::element(0u, 1u, 0xFFFu)}, {3, uniform(0u, 4095u)}}); }
Gen<unsigned> imm16() {
  return gen::weightedOneOf<unsigned>({{1, gen::element(0u, 1u, 0x7FFFu, 0x8000u, 0xFFFFu)}, {3, uniform(0u, 0xFFFFu)}});
}

// i:imm3:imm8 of a modified immediate: the four byte patterns (imm8 0 is UNPREDICTABLE in the
// replicated ones) and the rotations of 1bcdefgh by 8 to 31, whose bit 31 is the carry out.
Gen<unsigned> modifiedImm12() {
  return gen::weightedOneOf<unsigned>({
      {1, gen::exec([] {
         const unsigned pattern = *uniform(0u, 3u);
         unsigned byte = *imm8();
         if (pattern != 0 && byte == 0) byte = 1;
         return pattern << 8 | byte;
       })},
      {1, gen::exec([] { return *uniform(8u, 31u) << 7 | *uniform(0u, 127u); })},
  });
}

// A register list over `allowed` with at least `fewest` registers.
Gen<std::uint32_t> registerMask(std::uint32_t allowed, unsigned fewest) {
  return gen::exec([=] {
    std::uint32_t mask = *anyWord() & allowed;
    for (unsigned r = 0; r < 16 && static_cast<unsigned>(std::popcount(mask)) < fewest; ++r)
      if (allowed & (1u << r)) mask |= 1u << r;
    return mask;
  });
}
constexpr std::uint32_t kLowRegisters = 0x00FF;
constexpr std::uint32_t kGeneralRegisters = 0x5FFF;  // r0-r12, lr

Instruction movw(unsigned r, unsigned v) { return thumb32::moveWide(false, r, v & 0xFFFF, kOutsideIt); }
Instruction movt(unsigned r, unsigned v) { return thumb32::moveWide(true, r, v >> 16, kOutsideIt); }

void pointAt(std::vector<Code>& code, unsigned r, std::uint32_t address) {
  code.emplace_back(movw(r, address));
  code.emplace_back(movt(r, address));
}

// SP is set through r12 before each piece that uses the stack, so that the stack stays in its
// window whatever the pieces before did.
constexpr unsigned kStackScratch = 12;
void setStack(std::vector<Code>& code, std::uint32_t sp) {
  pointAt(code, kStackScratch, sp);
  code.emplace_back(thumb16::moveHigh(13, kStackScratch, kOutsideIt));
}
Gen<std::uint32_t> stackPointer() { return gen::map(uniform(kStackLow / 4, kStackHigh / 4), [](std::uint32_t w) { return w * 4; }); }

// A base address in the data window, aligned to `alignment` (1 for none).
Gen<std::uint32_t> dataAddress(std::uint32_t alignment, std::uint32_t above = 0) {
  return gen::map(uniform(kDataLow + above, kDataHigh - 1), [=](std::uint32_t a) { return a & ~(alignment - 1); });
}
// Word and halfword accesses are mostly aligned; the M3 also does unaligned ones (A3.2.2).
Gen<std::uint32_t> singleItemAddress(unsigned size) {
  return gen::weightedOneOf<std::uint32_t>({{7, dataAddress(size)}, {1, dataAddress(1)}});
}

// The 32-bit data-processing ops (A5.3.1, A5.3.11) and which of them compare.
const std::vector<unsigned> kDataOps = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
bool hasComparison(unsigned op) { return op == 0 || op == 4 || op == 8 || op == 13; }

Instruction stackInstruction(unsigned form, Slot s);

}  // namespace

Gen<std::uint32_t> registerValue() {
  return gen::weightedOneOf<std::uint32_t>({
      {3, gen::element(0u, 1u, 0x7FFF'FFFFu, 0x8000'0000u, 0xFFFF'FFFFu)},
      {4, anyWord()},
      {1, uniform(0u, 40u)},
      {1, gen::element(0x7Fu, 0x80u, 0xFFu, 0x100u, 0x1FFu, 0x7FFFu, 0x8000u, 0xFFFFu)},
  });
}

Gen<InitialState> initialState() {
  return gen::exec([] {
    InitialState s;
    for (unsigned r = 0; r < 13; ++r) s.registers[r] = *registerValue();
    s.registers[13] = *stackPointer();
    s.registers[14] = *registerValue();
    s.flags = *uniform(0u, 31u) << 27;
    s.psp = *stackPointer();
    s.memorySeed = *anyWord();
    return s;
  });
}

Gen<Placement> placement() { return gen::element(Placement::Flash, Placement::FlashAlias, Placement::Sram); }

Gen<Instruction> dataProcessing16(Slot s) {
  return gen::exec([s] {
    const unsigned d = *low(), n = *low(), m = *low();
    switch (*uniform(0u, 9u)) {
      case 0: {
        const auto type = static_cast<ShiftType>(*uniform(0u, 2u));
        unsigned amount = *imm5();
        // LSL #0 is MOVS (register) T2, which an IT block may not hold.
        if (type == LSL && amount == 0 && s.inItBlock) amount = 1;
        return thumb16::shiftImmediate(type, d, m, amount, s);
      }
      case 1: return thumb16::addSubRegister(*coin(), d, n, m, s);
      case 2: return thumb16::addSubImmediate3(*coin(), d, n, *uniform(0u, 7u), s);
      case 3: return *coin() ? thumb16::moveImmediate(d, *imm8(), s) : thumb16::compareImmediate(n, *imm8(), s);
      case 4: return thumb16::addSubImmediate8(*coin(), d, *imm8(), s);
      case 5:
      case 6: return thumb16::dataProcessing(*uniform(0u, 15u), d, m, s);
      case 7: {
        // High registers: any source (SP and PC read), a destination other than SP and PC (a
        // write to those is a stack switch or a branch), CMP with a high register and no PC.
        switch (*uniform(0u, 2u)) {
          case 0: return thumb16::addHigh(*general(), *uniform(0u, 15u), s);
          case 1: return thumb16::moveHigh(*general(), *uniform(0u, 15u), s);
          default: {
            unsigned cn = *uniform(0u, 14u);
            const unsigned cm = *uniform(0u, 14u);
            if (cn < 8 && cm < 8) cn = cn == 7 ? 14 : cn + 8;
            return thumb16::compareHigh(cn, cm, s);
          }
        }
      }
      case 8: return *coin() ? thumb16::extend(*uniform(0u, 3u), d, m, s) : thumb16::reverse(*gen::element(0u, 1u, 3u), d, m, s);
      default: return *coin() ? thumb16::addressOfPc(d, *imm8(), s) : thumb16::addressOfSp(d, *imm8(), s);
    }
  });
}

Gen<Instruction> modifiedImmediate(Slot s) {
  return gen::exec([s] {
    const unsigned op = *gen::elementOf(kDataOps);
    const unsigned imm = *modifiedImm12();
    const unsigned form = *uniform(0u, 3u);
    // SP as the first operand of ADD and SUB is ADD/SUB (SP plus immediate): it reads SP.
    const unsigned n = (op == 8 || op == 13) && form == 3 ? 13 : *general();
    if (form == 0 && hasComparison(op)) return thumb32::modifiedImmediate(op, true, 15, n, imm, s);
    if (form == 1 && (op == 2 || op == 3)) return thumb32::modifiedImmediate(op, *coin(), *general(), 15, imm, s);
    return thumb32::modifiedImmediate(op, *coin(), *general(), n, imm, s);
  });
}

Gen<Instruction> plainImmediate(Slot s) {
  return gen::exec([s] {
    const unsigned d = *general(), n = *general();
    switch (*uniform(0u, 4u)) {
      case 0: {
        // ADDW/SUBW; with PC they are ADR (Align(PC, 4) +/- imm12), with SP they read SP.
        const unsigned from = *gen::weightedOneOf<unsigned>({{4, general()}, {1, gen::element(13u, 15u)}});
        return thumb32::addWide(*coin(), d, from, *imm12(), s);
      }
      case 1: return thumb32::moveWide(*coin(), d, *imm16(), s);
      case 2: {
        // sh 1 with amount 0 is SSAT16/USAT16, of the DSP extension the M3 lacks.
        const bool asr = *coin();
        const unsigned amount = asr ? *uniform(1u, 31u) : *gen::weightedOneOf<unsigned>({{1, gen::just(0u)}, {2, uniform(0u, 31u)}});
        return thumb32::saturate(*coin(), d, n, *uniform(0u, 31u), asr ? ASR : LSL, amount, s);
      }
      case 3: {
        const unsigned lsb = *uniform(0u, 31u);
        return thumb32::bitfieldExtract(*coin(), d, n, lsb, *uniform(1u, 32 - lsb), s);
      }
      default: {
        const unsigned lsb = *uniform(0u, 31u);
        return thumb32::bitfieldInsert(d, *coin() ? 15 : n, lsb, *uniform(1u, 32 - lsb), s);
      }
    }
  });
}

Gen<Instruction> shiftedRegister(Slot s) {
  return gen::exec([s] {
    const unsigned op = *gen::elementOf(kDataOps);
    const auto type = static_cast<ShiftType>(*uniform(0u, 3u));
    const unsigned amount = *imm5();
    const unsigned form = *uniform(0u, 2u);
    const unsigned n = *general(), m = *general();
    if (form == 0 && hasComparison(op)) return thumb32::shiftedRegister(op, true, 15, n, m, type, amount, s);
    if (form == 1 && (op == 2 || op == 3))
      return thumb32::shiftedRegister(op, *coin(), *general(), 15, m, type, amount, s);
    return thumb32::shiftedRegister(op, *coin(), *general(), n, m, type, amount, s);
  });
}

Gen<Instruction> registerShift(Slot s) {
  return gen::exec([s] {
    return thumb32::shiftByRegister(static_cast<ShiftType>(*uniform(0u, 3u)), *coin(), *general(), *general(),
                                    *general(), s);
  });
}

Gen<Instruction> extendOrReverse(Slot s) {
  return gen::exec([s] {
    switch (*uniform(0u, 3u)) {
      // SXTAB and the other extend-and-add forms (Rn != PC) belong to the DSP extension.
      case 0: return thumb32::extend(*gen::element(0u, 1u, 4u, 5u), *general(), *general(), *uniform(0u, 3u), s);
      case 1: return thumb32::miscellaneous(*uniform(0u, 4u), *general(), *general(), s);
      case 2: return thumb16::extend(*uniform(0u, 3u), *low(), *low(), s);
      default: return thumb16::reverse(*gen::element(0u, 1u, 3u), *low(), *low(), s);
    }
  });
}

Gen<Instruction> multiply(Slot s) {
  return gen::exec([s] {
    switch (*uniform(0u, 3u)) {
      case 0: return thumb16::dataProcessing(13, *low(), *low(), s);
      case 1: return thumb32::multiply(*general(), *general(), *general(), s);
      case 2: return thumb32::multiplyAccumulate(*coin(), *general(), *general(), *general(), *general(), s);
      default: {
        // RdLo == RdHi is UNPREDICTABLE.
        const unsigned lo = *general();
        const unsigned hi = *gen::distinctFrom(general(), lo);
        return thumb32::longMultiply(*gen::element(0u, 2u, 4u, 6u), lo, hi, *general(), *general(), s);
      }
    }
  });
}

Gen<Instruction> registerOnly(Slot s) {
  return gen::oneOf(dataProcessing16(s), modifiedImmediate(s), plainImmediate(s), shiftedRegister(s),
                    registerShift(s), extendOrReverse(s), multiply(s));
}

Gen<Piece> single(Gen<Instruction> instruction) {
  return gen::map(instruction, [](Instruction i) { return Piece{{std::move(i)}}; });
}

Gen<Piece> divide() {
  return gen::exec([] {
    Piece p;
    const unsigned d = *general(), n = *general();
    const unsigned m = *gen::distinctFrom(general(), n);
    switch (*uniform(0u, 3u)) {
      case 1: p.code.emplace_back(movw(m, 0)); break;  // divide by zero: 0 without DIV_0_TRP (A7.7.127)
      case 2:                                          // INT_MIN / -1 overflows to INT_MIN
        pointAt(p.code, n, 0x8000'0000u);
        pointAt(p.code, m, 0xFFFF'FFFFu);
        break;
      default: break;
    }
    p.code.emplace_back(thumb32::divide(*coin(), d, n, m, kOutsideIt));
    return p;
  });
}

Gen<Piece> loadOrStore(Placement where) {
  return gen::exec([where] {
    Piece p;
    static constexpr unsigned kRegisterOffsetSize[] = {4, 2, 1, 1, 4, 2, 1, 2};
    switch (*uniform(0u, 7u)) {
      case 0: {
        const unsigned op = *uniform(0u, 7u);
        const unsigned n = *low();
        const unsigned m = *gen::distinctFrom(low(), n);
        pointAt(p.code, n, *singleItemAddress(kRegisterOffsetSize[op]));
        p.code.emplace_back(movw(m, *uniform(0u, 255u) & ~(kRegisterOffsetSize[op] - 1)));
        p.code.emplace_back(thumb16::loadStoreRegister(op, *low(), n, m, kOutsideIt));
        break;
      }
      case 1: {
        const unsigned size = *gen::element(1u, 2u, 4u);
        const unsigned n = *low();
        pointAt(p.code, n, *singleItemAddress(size));
        p.code.emplace_back(thumb16::loadStoreImmediate(*coin(), size, *low(), n, *imm5(), kOutsideIt));
        break;
      }
      case 2:
      case 3:
      case 4: {
        const bool load = *coin();
        const unsigned size = *gen::element(1u, 2u, 4u);
        const thumb32::Access a{load, size, load && size < 4 && *coin()};
        const unsigned n = *general();
        pointAt(p.code, n, *singleItemAddress(size));
        const unsigned t = *general();
        if (*uniform(0u, 2u) == 0) {
          p.code.emplace_back(thumb32::loadStoreImmediate12(a, t, n, *imm12(), kOutsideIt));
        } else if (*coin()) {
          // P U W: 1 0 0 negative offset, 1 x 1 pre-indexed, 0 x 1 post-indexed, 1 1 0 the
          // unprivileged form. Writeback with n == t is UNPREDICTABLE.
          const unsigned mode = *uniform(0u, 3u);
          const bool index = mode != 2, add = mode == 0 ? false : mode == 3 ? true : *coin();
          const bool writeback = mode == 1 || mode == 2;
          const unsigned rt = writeback ? *gen::distinctFrom(general(), n) : t;
          p.code.emplace_back(thumb32::loadStoreImmediate8(a, rt, n, *imm8(), index, add, writeback, kOutsideIt));
        } else {
          const unsigned m = *gen::distinctFrom(general(), n);
          p.code.emplace_back(movw(m, *uniform(0u, 255u) & ~(size - 1)));
          p.code.emplace_back(thumb32::loadStoreRegister(a, t, n, m, *uniform(0u, 3u), kOutsideIt));
        }
        break;
      }
      case 5: p.code.emplace_back(thumb16::loadLiteral(*low(), *imm8(), kOutsideIt)); break;
      case 6: {
        const unsigned size = *gen::element(1u, 2u, 4u);
        const bool sign = size < 4 && *coin();
        const bool add = *coin();
        // From SRAM the pool is at most 1 KiB ahead: the code sits in the last 2 KiB.
        const unsigned offset = add && where == Placement::Sram ? *uniform(0u, 1020u) : *imm12();
        p.code.emplace_back(thumb32::loadLiteral({true, size, sign}, *general(), add, offset, kOutsideIt));
        break;
      }
      default: {
        const unsigned n = *general();
        pointAt(p.code, n, *dataAddress(1));
        p.code.emplace_back(thumb32::preload(*coin(), n, *imm12(), kOutsideIt));
        break;
      }
    }
    return p;
  });
}

Gen<Piece> loadOrStoreDual(Placement) {
  return gen::exec([] {
    Piece p;
    const bool load = *coin();
    const unsigned t = *general();
    // LDRD with t == t2 is UNPREDICTABLE.
    const unsigned t2 = load ? *gen::distinctFrom(general(), t) : *general();
    const unsigned offset = *imm8();
    const unsigned mode = *uniform(0u, load ? 3u : 2u);
    if (mode == 3) {  // LDRD (literal): Align(PC, 4) +/- imm8 * 4, within the code's memory
      p.code.emplace_back(thumb32::loadStoreDual(true, t, t2, 15, offset, true, *coin(), false, kOutsideIt));
      return p;
    }
    // Writeback with n == t or n == t2 is UNPREDICTABLE.
    const bool writeback = mode != 0;
    unsigned n = *general();
    if (writeback) n = *gen::suchThat(general(), [=](unsigned r) { return r != t && r != t2; });
    // The offset reaches 1020 bytes below the base. Word aligned: Unicorn 2.0.1 does not fault an
    // unaligned LDRD/STRD (deviations_test.cpp).
    pointAt(p.code, n, *dataAddress(4, 0x300));
    p.code.emplace_back(thumb32::loadStoreDual(load, t, t2, n, offset, mode != 2, *coin(), writeback, kOutsideIt));
    return p;
  });
}

Gen<Piece> loadOrStoreMultiple() {
  return gen::exec([] {
    Piece p;
    // Bases word aligned: Unicorn 2.0.1 does not fault an unaligned LDM/STM (deviations_test.cpp).
    constexpr unsigned kMostBytes = 14 * 4;
    switch (*uniform(0u, 2u)) {
      case 0: {  // STMIA n!: n outside the list (a list holding n stores an UNKNOWN value unless n is lowest)
        const unsigned n = *low();
        pointAt(p.code, n, *dataAddress(4));
        p.code.emplace_back(thumb16::storeMultiple(n, *registerMask(kLowRegisters & ~(1u << n), 1), kOutsideIt));
        break;
      }
      case 1: {  // LDMIA n: writeback unless n is in the list
        const unsigned n = *low();
        pointAt(p.code, n, *dataAddress(4));
        p.code.emplace_back(thumb16::loadMultiple(n, *registerMask(kLowRegisters, 1), kOutsideIt));
        break;
      }
      default: {
        // LDM/STM.W and LDMDB/STMDB: two registers at least, no SP, no PC (a load of PC is a
        // branch: see branch()), n outside the list with writeback.
        const bool load = *coin(), decrementBefore = *coin(), writeback = *coin();
        const unsigned n = *general();
        const std::uint32_t allowed = writeback ? kGeneralRegisters & ~(1u << n) : kGeneralRegisters;
        pointAt(p.code, n, *dataAddress(4, decrementBefore ? kMostBytes : 0));
        p.code.emplace_back(
            thumb32::loadStoreMultiple(load, decrementBefore, n, writeback, *registerMask(allowed, 2), kOutsideIt));
        break;
      }
    }
    return p;
  });
}

namespace {

// The stack instructions that need nothing but a valid SP, so that they also go in IT blocks.
constexpr unsigned kStackForms = 6;
Instruction stackInstruction(unsigned form, Slot s) {
  return *gen::exec([=] {
    switch (form) {
      case 0: return thumb16::push(*registerMask(kLowRegisters | 1u << 14, 1), s);
      case 1: return thumb16::pop(*registerMask(kLowRegisters, 1), s);
      case 2: return thumb16::loadStoreSp(*coin(), *low(), *imm8(), s);
      case 3: return thumb16::addressOfSp(*low(), *imm8(), s);
      case 4: {
        const bool load = *coin();
        return thumb32::loadStoreImmediate12({load, *gen::element(1u, 2u, 4u)}, *general(), 13,
                                             *uniform(0u, 1020u), s);
      }
      default: {
        // PUSH.W/POP.W: two registers at least; POP.W without PC here.
        const bool load = *coin();
        return thumb32::loadStoreMultiple(load, !load, 13, true, *registerMask(kGeneralRegisters, 2), s);
      }
    }
  });
}

}  // namespace

Gen<Piece> stack() {
  return gen::exec([] {
    Piece p;
    setStack(p.code, *stackPointer());
    switch (*uniform(0u, 3u)) {
      case 0:
      case 1: p.code.emplace_back(stackInstruction(*uniform(0u, kStackForms - 1), kOutsideIt)); break;
      case 2: {
        // SP adjustments keep SP word aligned.
        switch (*uniform(0u, 2u)) {
          case 0: p.code.emplace_back(thumb16::adjustSp(*coin(), *uniform(0u, 127u), kOutsideIt)); break;
          case 1:
            p.code.emplace_back(thumb32::modifiedImmediate(*gen::element(8u, 13u), *coin(), 13, 13,
                                                           *uniform(0u, 63u) * 4, kOutsideIt));
            break;
          default: p.code.emplace_back(thumb32::addWide(*coin(), 13, 13, *uniform(0u, 255u) * 4, kOutsideIt)); break;
        }
        break;
      }
      default: {
        // PUSH and POP of one register: STR t, [sp, #-4]! and LDR t, [sp], #4.
        const bool load = *coin();
        p.code.emplace_back(thumb32::loadStoreImmediate8({load, 4}, *general(), 13, 4, !load, load, true, kOutsideIt));
        break;
      }
    }
    return p;
  });
}

Gen<Piece> itBlock() {
  return gen::exec([] {
    Piece p;
    setStack(p.code, *stackPointer());
    const unsigned count = *uniform(1u, 4u);
    const unsigned first = *uniform(0u, 14u);
    std::string thenElse;
    // AL takes no Else: the inverse condition 1111 is UNPREDICTABLE.
    for (unsigned i = 1; i < count; ++i) thenElse += first == AL || *coin() ? 't' : 'e';
    p.code.emplace_back(thumb16::ifThen(first, thenElse));
    for (unsigned i = 0; i < count; ++i) {
      const bool last = i + 1 == count;
      const unsigned cond = i == 0 || thenElse[i - 1] == 't' ? first : first ^ 1;
      const Slot slot{true, cond, last};
      // A branch only as the block's last instruction (A7.3.3).
      const unsigned kind = *uniform(0u, last ? 9u : 7u);
      if (kind <= 5) {
        p.code.emplace_back(*registerOnly(slot));
      } else if (kind <= 7) {
        p.code.emplace_back(stackInstruction(*uniform(0u, kStackForms - 1), slot));
      } else {
        using K = ForwardBranch::Kind;
        p.code.emplace_back(ForwardBranch{*gen::element(K::Always16, K::Always32, K::WithLink), AL, 0,
                                          *uniform(0u, 3u), slot});
      }
    }
    return p;
  });
}

Gen<Piece> branch() {
  return gen::exec([] {
    using K = ForwardBranch::Kind;
    Piece p;
    const unsigned skip = *uniform(0u, 3u);
    switch (*uniform(0u, 6u)) {
      case 0:
        p.code.emplace_back(ForwardBranch{*gen::element(K::Conditional16, K::Conditional32), *uniform(0u, 13u), 0, skip});
        break;
      case 1: p.code.emplace_back(ForwardBranch{*gen::element(K::Always16, K::Always32, K::WithLink), AL, 0, skip}); break;
      case 2:
      case 3: {
        // CBZ/CBNZ reach only forward of the instruction after them: a NOP sits there.
        p.code.emplace_back(ForwardBranch{*gen::element(K::IfZero, K::IfNonZero), AL, *low(), skip});
        p.code.emplace_back(thumb16::hint(0, kOutsideIt));
        break;
      }
      case 4: {
        const unsigned m = *general();
        p.code.emplace_back(AddressOfPiece{m, skip});
        p.code.emplace_back(thumb16::branchExchange(*coin(), m, kOutsideIt));
        break;
      }
      default: {
        // Loads of PC: POP {pc} and LDR pc, [sp], #4 of a pushed address.
        setStack(p.code, *stackPointer());
        const unsigned r = *low();
        p.code.emplace_back(AddressOfPiece{r, skip});
        p.code.emplace_back(thumb16::push(1u << r, kOutsideIt));
        if (*coin()) p.code.emplace_back(thumb16::pop(1u << 15, kOutsideIt));
        else p.code.emplace_back(thumb32::loadStoreImmediate8({true, 4}, 15, 13, 4, false, true, true, kOutsideIt));
        break;
      }
    }
    return p;
  });
}

Gen<Piece> tableBranch() {
  return gen::exec([] {
    Piece p;
    const unsigned entries = *uniform(1u, 4u);
    const unsigned m = *general();
    p.code.emplace_back(movw(m, *uniform(0u, entries - 1)));
    p.code.emplace_back(TableBranch{*coin(), m, *gen::container<std::vector<unsigned>>(entries, uniform(0u, 3u))});
    return p;
  });
}

Gen<Piece> specialRegister() {
  return gen::exec([] {
    Piece p;
    switch (*uniform(0u, 6u)) {
      case 0:
        p.code.emplace_back(thumb32::moveFromSpecial(
            *general(), *gen::element(0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 16u, 17u, 18u, 19u, 20u), kOutsideIt));
        break;
      case 1: p.code.emplace_back(thumb32::moveToSpecial(*uniform(0u, 3u), *general(), kOutsideIt)); break;
      case 2: p.code.emplace_back(thumb32::moveToSpecial(*uniform(16u, 19u), *general(), kOutsideIt)); break;
      case 3: {
        // CONTROL.SPSEL; the architecture asks for an ISB before the change is seen. nPRIV stays
        // 0: Unicorn 2.0.1 reads the masks as 0 through MRS when unprivileged (see
        // deviations_test.cpp), and unprivileged execution has fixed cases of its own.
        const unsigned n = *general();
        p.code.emplace_back(movw(n, *gen::element(0u, 2u)));
        p.code.emplace_back(thumb32::moveToSpecial(20, n, kOutsideIt));
        p.code.emplace_back(thumb32::barrier(6, kOutsideIt));
        break;
      }
      case 4: {
        const bool i = *coin();
        p.code.emplace_back(thumb16::changeProcessorState(*coin(), i, !i || *coin()));
        break;
      }
      case 5: {
        // NOP, WFI, SEV. Left out: YIELD and WFE, which Unicorn 2.0.1 stops at with "invalid
        // instruction" (it has no yield to its host), so it cannot be the reference for them.
        const unsigned op = *gen::element(0u, 3u, 4u);
        p.code.emplace_back(*coin() ? thumb16::hint(op, kOutsideIt) : thumb32::hint(op, kOutsideIt));
        break;
      }
      default:
        p.code.emplace_back(*coin() ? thumb32::barrier(*uniform(4u, 6u), kOutsideIt) : thumb32::clearExclusive(kOutsideIt));
        break;
    }
    return p;
  });
}

Gen<Piece> exclusive() {
  return gen::exec([] {
    Piece p;
    const unsigned size = *gen::element(1u, 2u, 4u);
    const unsigned n = *general();
    const unsigned offset = size == 4 ? *uniform(0u, 63u) : 0;
    pointAt(p.code, n, *dataAddress(size));
    // LDREX into n would move the STREX elsewhere: whether a STREX to another address than the
    // LDREX's succeeds is IMPLEMENTATION DEFINED (A3.4.5). STREX with d == n or d == t is
    // UNPREDICTABLE.
    const unsigned t = *gen::distinctFrom(general(), n);
    const unsigned value = *gen::distinctFrom(general(), n);
    const unsigned status = *gen::suchThat(general(), [=](unsigned r) { return r != n && r != value; });
    switch (*uniform(0u, 3u)) {
      case 0:
      case 1:
        p.code.emplace_back(thumb32::loadExclusive(size, t, n, offset, kOutsideIt));
        if (*coin()) p.code.emplace_back(thumb32::modifiedImmediate(8, false, value, t, *modifiedImm12(), kOutsideIt));
        break;
      case 2:
        p.code.emplace_back(thumb32::loadExclusive(size, t, n, offset, kOutsideIt));
        p.code.emplace_back(thumb32::clearExclusive(kOutsideIt));
        break;
      default: break;  // a STREX with the monitor open fails
    }
    p.code.emplace_back(thumb32::storeExclusive(size, status, value, n, offset, kOutsideIt));
    return p;
  });
}

Gen<Piece> anyPiece(Placement where) {
  return gen::weightedOneOf<Piece>({
      {6, single(registerOnly(kOutsideIt))},
      {1, divide()},
      {3, loadOrStore(where)},
      {1, loadOrStoreDual(where)},
      {1, loadOrStoreMultiple()},
      {1, stack()},
      {2, itBlock()},
      {2, branch()},
      {1, tableBranch()},
      {1, specialRegister()},
      {1, exclusive()},
  });
}

Gen<Piece> faulting() {
  return gen::exec([] {
    Piece p;
    constexpr std::uint32_t kNowhere = 0x6000'0000;  // external RAM: nothing answers on this chip
    switch (*uniform(0u, 6u)) {
      case 0:
        pointAt(p.code, 0, kNowhere);
        p.code.emplace_back(thumb16::loadStoreImmediate(true, 4, 1, 0, 0, kOutsideIt));
        break;
      case 1:
        pointAt(p.code, 0, kNowhere);
        p.code.emplace_back(thumb16::loadStoreImmediate(false, 4, 1, 0, 0, kOutsideIt));
        break;
      case 2: p.code.emplace_back(thumb16::permanentlyUndefined(*imm8())); break;
      case 3: p.code.emplace_back(thumb32::coprocessorDataProcessing(*uniform(0u, 15u))); break;
      case 4: {
        const unsigned r = *low();
        p.code.emplace_back(AddressOfPiece{r, 0, false});  // the stream's end, T clear
        p.code.emplace_back(thumb16::branchExchange(false, r, kOutsideIt));
        break;
      }
      case 5: p.code.emplace_back(thumb16::supervisorCall(*imm8())); break;
      default: p.code.emplace_back(thumb16::breakpoint(*imm8())); break;
    }
    return p;
  });
}

namespace {
// The registers a data-processing instruction writes, from its text ("adds r3, r1, #5",
// "umull r1, r2, r3, r4"); the comparisons and tests write none.
std::uint32_t writtenRegisters(const Instruction& i) {
  const std::string& t = i.text;
  const std::string mnemonic = t.substr(0, t.find(' '));
  for (const char* compare : {"cmp", "cmn", "tst", "teq"})
    if (mnemonic.rfind(compare, 0) == 0) return 0;
  const bool two = mnemonic.rfind("umull", 0) == 0 || mnemonic.rfind("smull", 0) == 0 ||
                   mnemonic.rfind("umlal", 0) == 0 || mnemonic.rfind("smlal", 0) == 0;
  std::uint32_t written = 0;
  std::size_t at = t.find(' ');
  for (unsigned k = 0; k < (two ? 2u : 1u) && at != std::string::npos; ++k) {
    const std::size_t start = t.find_first_not_of(' ', at);
    const std::size_t end = t.find(',', start);
    const std::string operand = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (unsigned r = 0; r < 16; ++r)
      if (operand == reg(r)) written |= 1u << r;
    at = end == std::string::npos ? end : end + 1;
  }
  return written;
}
}  // namespace

Gen<Piece> countedLoop() {
  return gen::exec([] {
    constexpr unsigned kCounter = 10, kBase = 11;
    constexpr std::uint32_t kLeftAlone = 1u << kCounter | 1u << kBase | 1u << 13 | 1u << 15;
    Piece p;
    pointAt(p.code, kBase, *dataAddress(4) & ~0x3FFu);  // 1 KiB of the window from there
    p.code.emplace_back(thumb32::moveWide(false, kCounter, *uniform(1u, 16u), kOutsideIt));
    const auto body = static_cast<unsigned>(p.code.size());
    const unsigned instructions = *uniform(1u, 6u);
    for (unsigned k = 0; k < instructions; ++k) {
      if (*uniform(0u, 3u) == 0) {
        unsigned t = *general();
        while ((kLeftAlone >> t) & 1u) t = *general();
        p.code.emplace_back(thumb32::loadStoreImmediate12({*coin(), 4}, t, kBase, *uniform(0u, 255u) * 4, kOutsideIt));
      } else {
        // (The classes the translator takes, mostly.)
        const auto dataProcessing = gen::weightedOneOf<Instruction>(
            {{3, dataProcessing16(kOutsideIt)}, {3, modifiedImmediate(kOutsideIt)}, {2, shiftedRegister(kOutsideIt)},
             {2, extendOrReverse(kOutsideIt)}, {1, plainImmediate(kOutsideIt)}, {1, registerOnly(kOutsideIt)}});
        p.code.emplace_back(*gen::suchThat(dataProcessing,
                                          [](const Instruction& i) { return (writtenRegisters(i) & kLeftAlone) == 0; }));
      }
    }
    p.code.emplace_back(thumb32::modifiedImmediate(13, true, kCounter, kCounter, 1, kOutsideIt));  // subs r10, r10, #1
    p.code.emplace_back(BackwardBranch{NE, body});
    return p;
  });
}

namespace {
unsigned instructionsIn(const Piece& p) {
  unsigned n = 0;
  for (const Code& c : p.code) n += std::holds_alternative<AddressOfPiece>(c) ? 2 : 1;
  return n;
}
}  // namespace

Gen<Stream> streamOf(Gen<Piece> piece) {
  // The size bounds the number of pieces (the piece generators do not depend on it); the stream
  // keeps the pieces that fit in kMostInstructions. A failing stream shrinks by dropping pieces.
  return gen::map(gen::resize(kMostInstructions, gen::nonEmpty(gen::container<Stream>(piece))), [](Stream s) {
    unsigned instructions = instructionsIn(s.front());
    std::size_t kept = 1;
    while (kept < s.size() && instructions + instructionsIn(s[kept]) <= kMostInstructions)
      instructions += instructionsIn(s[kept++]);
    s.resize(kept);
    return s;
  });
}

}  // namespace varnock::sim::lockstep::generate

namespace varnock::sim::lockstep {

std::ostream& operator<<(std::ostream& out, const Piece& piece) {
  // The piece laid out on its own; branches show targets relative to it.
  return out << "\n" << layOut(Stream{piece}, 0).text();
}

std::ostream& operator<<(std::ostream& out, const InitialState& state) { return out << describe(state); }

std::ostream& operator<<(std::ostream& out, Placement placement) { return out << describe(placement); }

}  // namespace varnock::sim::lockstep
