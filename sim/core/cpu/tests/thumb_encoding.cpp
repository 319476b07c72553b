#include "thumb_encoding.h"

#include <cstdio>
#include <stdexcept>

namespace varnock::sim::lockstep {
namespace {

using u16 = std::uint16_t;

std::string imm(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, v < 10 ? "#%u" : "#0x%x", v);
  return text;
}
std::string signedImm(bool add, std::uint32_t v) { return add ? imm(v) : "#-" + imm(v).substr(1); }
std::string address(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", a);
  return text;
}

// Inside an IT AL block the mnemonics carry no condition, as the assembler writes them.
std::string cond(Slot s) { return s.inItBlock && s.cond != AL ? conditionName(s.cond) : ""; }
// A 16-bit data-processing form: flag setting outside an IT block, not inside (A7.3.2).
std::string flagsOutsideIt(const char* base, Slot s) { return base + (s.inItBlock ? cond(s) : "s"); }
std::string plain(const char* base, Slot s) { return base + cond(s); }
std::string wide(const char* base, bool setFlags, Slot s) { return base + std::string(setFlags ? "s" : "") + cond(s) + ".w"; }

Instruction narrow(unsigned hw, std::string text) { return {{static_cast<u16>(hw)}, std::move(text)}; }
Instruction pair(unsigned hw1, unsigned hw2, std::string text) {
  return {{static_cast<u16>(hw1), static_cast<u16>(hw2)}, std::move(text)};
}

// The modified-immediate and plain-immediate forms split a 12-bit field as i:imm3:imm8 over the
// two halfwords.
unsigned iBit(unsigned imm12) { return ((imm12 >> 11) & 1) << 10; }
unsigned imm3imm8(unsigned imm12) { return ((imm12 >> 8) & 7) << 12 | (imm12 & 0xFF); }

std::string shiftText(ShiftType type, unsigned imm5) {
  static const char* names[] = {"lsl", "lsr", "asr", "ror"};
  if (type == LSL && imm5 == 0) return "";
  if (type == ROR && imm5 == 0) return ", rrx";
  return std::string(", ") + names[type] + " #" + std::to_string(imm5 == 0 ? 32 : imm5);
}

const char* kDataProcessing32[16] = {"and", "bic", "orr", "orn", "eor", nullptr, nullptr, nullptr,
                                     "add", nullptr, "adc", "sbc", nullptr, "sub", "rsb", nullptr};

}  // namespace

const char* conditionName(unsigned c) {
  static const char* names[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                "hi", "ls", "ge", "lt", "gt", "le", "al"};
  return c < 15 ? names[c] : "??";
}

std::string reg(unsigned r) {
  switch (r) {
    case 13: return "sp";
    case 14: return "lr";
    case 15: return "pc";
    default: return "r" + std::to_string(r);
  }
}

std::string registerList(std::uint32_t mask) {
  std::string text = "{";
  for (unsigned r = 0; r < 16; ++r)
    if (mask & (1u << r)) text += (text.size() > 1 ? ", " : "") + reg(r);
  return text + "}";
}

std::uint32_t thumbExpandImm(unsigned imm12) {
  const std::uint32_t imm8 = imm12 & 0xFF;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3) {
      case 0: return imm8;
      case 1: return imm8 << 16 | imm8;
      case 2: return imm8 << 24 | imm8 << 8;
      default: return imm8 * 0x0101'0101u;
    }
  }
  const std::uint32_t unrotated = 0x80 | (imm12 & 0x7F);
  const unsigned rotation = imm12 >> 7;
  return unrotated >> rotation | unrotated << (32 - rotation);
}

namespace thumb16 {

Instruction shiftImmediate(ShiftType type, unsigned d, unsigned m, unsigned imm5, Slot s) {
  static const char* names[] = {"lsl", "lsr", "asr"};
  const unsigned hw = type << 11 | imm5 << 6 | m << 3 | d;
  if (type == LSL && imm5 == 0) return narrow(hw, "movs " + reg(d) + ", " + reg(m));  // MOV (register) T2
  return narrow(hw, flagsOutsideIt(names[type], s) + " " + reg(d) + ", " + reg(m) + ", #" +
                        std::to_string(imm5 == 0 ? 32 : imm5));
}

Instruction addSubRegister(bool subtract, unsigned d, unsigned n, unsigned m, Slot s) {
  return narrow(0x1800 | subtract << 9 | m << 6 | n << 3 | d,
                flagsOutsideIt(subtract ? "sub" : "add", s) + " " + reg(d) + ", " + reg(n) + ", " + reg(m));
}

Instruction addSubImmediate3(bool subtract, unsigned d, unsigned n, unsigned imm3, Slot s) {
  return narrow(0x1C00 | subtract << 9 | imm3 << 6 | n << 3 | d,
                flagsOutsideIt(subtract ? "sub" : "add", s) + " " + reg(d) + ", " + reg(n) + ", " + imm(imm3));
}

Instruction moveImmediate(unsigned d, unsigned imm8, Slot s) {
  return narrow(0x2000 | d << 8 | imm8, flagsOutsideIt("mov", s) + " " + reg(d) + ", " + imm(imm8));
}

Instruction compareImmediate(unsigned n, unsigned imm8, Slot s) {
  return narrow(0x2800 | n << 8 | imm8, plain("cmp", s) + " " + reg(n) + ", " + imm(imm8));
}

Instruction addSubImmediate8(bool subtract, unsigned dn, unsigned imm8, Slot s) {
  return narrow(0x3000 | subtract << 11 | dn << 8 | imm8,
                flagsOutsideIt(subtract ? "sub" : "add", s) + " " + reg(dn) + ", " + imm(imm8));
}

Instruction dataProcessing(unsigned opcode, unsigned dn, unsigned m, Slot s) {
  static const char* names[] = {"and", "eor", "lsl", "lsr", "asr", "adc", "sbc", "ror",
                                "tst", "rsb", "cmp", "cmn", "orr", "mul", "bic", "mvn"};
  const unsigned hw = 0x4000 | opcode << 6 | m << 3 | dn;
  if (opcode == 8 || opcode == 10 || opcode == 11) return narrow(hw, plain(names[opcode], s) + " " + reg(dn) + ", " + reg(m));
  if (opcode == 9) return narrow(hw, flagsOutsideIt("rsb", s) + " " + reg(dn) + ", " + reg(m) + ", #0");
  if (opcode == 13)
    return narrow(hw, flagsOutsideIt("mul", s) + " " + reg(dn) + ", " + reg(m) + ", " + reg(dn));
  return narrow(hw, flagsOutsideIt(names[opcode], s) + " " + reg(dn) + ", " + reg(m));
}

Instruction addHigh(unsigned dn, unsigned m, Slot s) {
  return narrow(0x4400 | (dn >> 3) << 7 | m << 3 | (dn & 7), plain("add", s) + " " + reg(dn) + ", " + reg(m));
}

Instruction compareHigh(unsigned n, unsigned m, Slot s) {
  return narrow(0x4500 | (n >> 3) << 7 | m << 3 | (n & 7), plain("cmp", s) + " " + reg(n) + ", " + reg(m));
}

Instruction moveHigh(unsigned d, unsigned m, Slot s) {
  return narrow(0x4600 | (d >> 3) << 7 | m << 3 | (d & 7), plain("mov", s) + " " + reg(d) + ", " + reg(m));
}

Instruction branchExchange(bool link, unsigned m, Slot s) {
  return narrow(0x4700 | link << 7 | m << 3, plain(link ? "blx" : "bx", s) + " " + reg(m));
}

Instruction loadLiteral(unsigned t, unsigned imm8, Slot s) {
  return narrow(0x4800 | t << 8 | imm8, plain("ldr", s) + " " + reg(t) + ", [pc, " + imm(imm8 * 4) + "]");
}

Instruction loadStoreRegister(unsigned op, unsigned t, unsigned n, unsigned m, Slot s) {
  static const char* names[] = {"str", "strh", "strb", "ldrsb", "ldr", "ldrh", "ldrb", "ldrsh"};
  return narrow(0x5000 | op << 9 | m << 6 | n << 3 | t,
                plain(names[op], s) + " " + reg(t) + ", [" + reg(n) + ", " + reg(m) + "]");
}

Instruction loadStoreImmediate(bool load, unsigned size, unsigned t, unsigned n, unsigned imm5, Slot s) {
  const unsigned base = size == 4 ? 0x6000 : size == 1 ? 0x7000 : 0x8000;
  const char* name = size == 4 ? (load ? "ldr" : "str") : size == 1 ? (load ? "ldrb" : "strb") : (load ? "ldrh" : "strh");
  return narrow(base | load << 11 | imm5 << 6 | n << 3 | t,
                plain(name, s) + " " + reg(t) + ", [" + reg(n) + ", " + imm(imm5 * size) + "]");
}

Instruction loadStoreSp(bool load, unsigned t, unsigned imm8, Slot s) {
  return narrow(0x9000 | load << 11 | t << 8 | imm8,
                plain(load ? "ldr" : "str", s) + " " + reg(t) + ", [sp, " + imm(imm8 * 4) + "]");
}

Instruction addressOfPc(unsigned d, unsigned imm8, Slot s) {
  return narrow(0xA000 | d << 8 | imm8, plain("add", s) + " " + reg(d) + ", pc, " + imm(imm8 * 4));
}

Instruction addressOfSp(unsigned d, unsigned imm8, Slot s) {
  return narrow(0xA800 | d << 8 | imm8, plain("add", s) + " " + reg(d) + ", sp, " + imm(imm8 * 4));
}

Instruction adjustSp(bool subtract, unsigned imm7, Slot s) {
  return narrow(0xB000 | subtract << 7 | imm7, plain(subtract ? "sub" : "add", s) + " sp, " + imm(imm7 * 4));
}

Instruction extend(unsigned op, unsigned d, unsigned m, Slot s) {
  static const char* names[] = {"sxth", "sxtb", "uxth", "uxtb"};
  return narrow(0xB200 | op << 6 | m << 3 | d, plain(names[op], s) + " " + reg(d) + ", " + reg(m));
}

Instruction push(std::uint32_t mask, Slot s) {
  return narrow(0xB400 | ((mask >> 14) & 1) << 8 | (mask & 0xFF), plain("push", s) + " " + registerList(mask));
}

Instruction pop(std::uint32_t mask, Slot s) {
  return narrow(0xBC00 | ((mask >> 15) & 1) << 8 | (mask & 0xFF), plain("pop", s) + " " + registerList(mask));
}

Instruction changeProcessorState(bool disable, bool i, bool f) {
  return narrow(0xB660 | disable << 4 | i << 1 | f,
                std::string(disable ? "cpsid " : "cpsie ") + (i ? "i" : "") + (f ? "f" : ""));
}

Instruction reverse(unsigned op, unsigned d, unsigned m, Slot s) {
  static const char* names[] = {"rev", "rev16", "?", "revsh"};
  return narrow(0xBA00 | op << 6 | m << 3 | d, plain(names[op], s) + " " + reg(d) + ", " + reg(m));
}

Instruction ifThen(unsigned firstCond, const std::string& thenElse) {
  // mask: for each further instruction, firstcond[0] for Then, its inverse for Else, then a 1.
  unsigned mask = 0, bit = 3;
  for (char c : thenElse) mask |= ((c == 't') == (firstCond & 1) ? 1u : 0u) << bit--;
  mask |= 1u << bit;
  return narrow(0xBF00 | firstCond << 4 | mask, "it" + thenElse + " " + conditionName(firstCond));
}

Instruction hint(unsigned op, Slot s) {
  static const char* names[] = {"nop", "yield", "wfe", "wfi", "sev"};
  return narrow(0xBF00 | op << 4, plain(names[op], s));
}

Instruction storeMultiple(unsigned n, std::uint32_t mask, Slot s) {
  return narrow(0xC000 | n << 8 | mask, plain("stmia", s) + " " + reg(n) + "!, " + registerList(mask));
}

Instruction loadMultiple(unsigned n, std::uint32_t mask, Slot s) {
  const bool writeback = !(mask & (1u << n));
  return narrow(0xC800 | n << 8 | mask,
                plain("ldmia", s) + " " + reg(n) + (writeback ? "!, " : ", ") + registerList(mask));
}

Instruction supervisorCall(unsigned imm8) { return narrow(0xDF00 | imm8, "svc " + imm(imm8)); }
Instruction breakpoint(unsigned imm8) { return narrow(0xBE00 | imm8, "bkpt " + imm(imm8)); }
Instruction permanentlyUndefined(unsigned imm8) { return narrow(0xDE00 | imm8, "udf " + imm(imm8)); }

Instruction branchConditional(unsigned c, std::int32_t offset, std::uint32_t target) {
  if (offset < -256 || offset > 254 || (offset & 1)) throw std::out_of_range("B<c> T1 offset");
  return narrow(0xD000 | c << 8 | ((offset >> 1) & 0xFF), std::string("b") + conditionName(c) + ".n " + address(target));
}

Instruction branch(std::int32_t offset, std::uint32_t target, Slot s) {
  if (offset < -2048 || offset > 2046 || (offset & 1)) throw std::out_of_range("B T2 offset");
  return narrow(0xE000 | ((offset >> 1) & 0x7FF), plain("b", s) + ".n " + address(target));
}

Instruction compareAndBranch(bool nonZero, unsigned n, std::uint32_t offset, std::uint32_t target) {
  if (offset > 126 || (offset & 1)) throw std::out_of_range("CBZ offset");
  return narrow(0xB100 | nonZero << 11 | ((offset >> 6) & 1) << 9 | ((offset >> 1) & 0x1F) << 3 | n,
                std::string(nonZero ? "cbnz " : "cbz ") + reg(n) + ", " + address(target));
}

}  // namespace thumb16

namespace thumb32 {

Instruction modifiedImmediate(unsigned op, bool setFlags, unsigned d, unsigned n, unsigned imm12, Slot s) {
  const unsigned hw1 = 0xF000 | iBit(imm12) | op << 5 | setFlags << 4 | n;
  const unsigned hw2 = imm3imm8(imm12) | d << 8;
  const std::string value = imm(thumbExpandImm(imm12));
  if (d == 15 && setFlags) {
    const char* name = op == 0 ? "tst" : op == 4 ? "teq" : op == 8 ? "cmn" : "cmp";
    return pair(hw1, hw2, wide(name, false, s) + " " + reg(n) + ", " + value);
  }
  if (n == 15 && (op == 2 || op == 3))
    return pair(hw1, hw2, wide(op == 2 ? "mov" : "mvn", setFlags, s) + " " + reg(d) + ", " + value);
  return pair(hw1, hw2, wide(kDataProcessing32[op], setFlags, s) + " " + reg(d) + ", " + reg(n) + ", " + value);
}

Instruction addWide(bool subtract, unsigned d, unsigned n, unsigned imm12, Slot s) {
  return pair(0xF200 | iBit(imm12) | (subtract ? 0xA0u : 0u) | n, imm3imm8(imm12) | d << 8,
              plain(subtract ? "subw" : "addw", s) + " " + reg(d) + ", " + reg(n) + ", " + imm(imm12));
}

Instruction moveWide(bool top, unsigned d, unsigned imm16, Slot s) {
  return pair(0xF240 | top << 7 | iBit(imm16) | imm16 >> 12, imm3imm8(imm16 & 0xFFF) | d << 8,
              plain(top ? "movt" : "movw", s) + " " + reg(d) + ", " + imm(imm16));
}

Instruction saturate(bool isUnsigned, unsigned d, unsigned n, unsigned saturateField, ShiftType shift,
                     unsigned amount, Slot s) {
  const bool asr = shift == ASR;
  const unsigned hw1 = 0xF300 | isUnsigned << 7 | asr << 5 | n;
  const unsigned hw2 = (amount >> 2) << 12 | d << 8 | (amount & 3) << 6 | saturateField;
  const unsigned bits = isUnsigned ? saturateField : saturateField + 1;
  std::string text = plain(isUnsigned ? "usat" : "ssat", s) + " " + reg(d) + ", #" + std::to_string(bits) + ", " + reg(n);
  if (asr || amount) text += std::string(asr ? ", asr #" : ", lsl #") + std::to_string(amount);
  return pair(hw1, hw2, text);
}

Instruction bitfieldExtract(bool isUnsigned, unsigned d, unsigned n, unsigned lsb, unsigned width, Slot s) {
  return pair(0xF340 | isUnsigned << 7 | n, (lsb >> 2) << 12 | d << 8 | (lsb & 3) << 6 | (width - 1),
              plain(isUnsigned ? "ubfx" : "sbfx", s) + " " + reg(d) + ", " + reg(n) + ", #" + std::to_string(lsb) +
                  ", #" + std::to_string(width));
}

Instruction bitfieldInsert(unsigned d, unsigned n, unsigned lsb, unsigned width, Slot s) {
  const unsigned hw1 = 0xF360 | n;
  const unsigned hw2 = (lsb >> 2) << 12 | d << 8 | (lsb & 3) << 6 | (lsb + width - 1);
  const std::string field = "#" + std::to_string(lsb) + ", #" + std::to_string(width);
  if (n == 15) return pair(hw1, hw2, plain("bfc", s) + " " + reg(d) + ", " + field);
  return pair(hw1, hw2, plain("bfi", s) + " " + reg(d) + ", " + reg(n) + ", " + field);
}

Instruction shiftedRegister(unsigned op, bool setFlags, unsigned d, unsigned n, unsigned m, ShiftType type,
                            unsigned imm5, Slot s) {
  const unsigned hw1 = 0xEA00 | op << 5 | setFlags << 4 | n;
  const unsigned hw2 = (imm5 >> 2) << 12 | d << 8 | (imm5 & 3) << 6 | type << 4 | m;
  const std::string shifted = reg(m) + shiftText(type, imm5);
  if (d == 15 && setFlags) {
    const char* name = op == 0 ? "tst" : op == 4 ? "teq" : op == 8 ? "cmn" : "cmp";
    return pair(hw1, hw2, wide(name, false, s) + " " + reg(n) + ", " + shifted);
  }
  if (n == 15 && op == 2) {
    // MOV (register) and the shifts by an immediate are ORR with no first operand.
    static const char* names[] = {"lsl", "lsr", "asr", "ror"};
    if (type == LSL && imm5 == 0) return pair(hw1, hw2, wide("mov", setFlags, s) + " " + reg(d) + ", " + reg(m));
    if (type == ROR && imm5 == 0) return pair(hw1, hw2, wide("rrx", setFlags, s) + " " + reg(d) + ", " + reg(m));
    return pair(hw1, hw2, wide(names[type], setFlags, s) + " " + reg(d) + ", " + reg(m) + ", #" +
                              std::to_string(imm5 == 0 ? 32 : imm5));
  }
  if (n == 15 && op == 3) return pair(hw1, hw2, wide("mvn", setFlags, s) + " " + reg(d) + ", " + shifted);
  return pair(hw1, hw2, wide(kDataProcessing32[op], setFlags, s) + " " + reg(d) + ", " + reg(n) + ", " + shifted);
}

Instruction shiftByRegister(ShiftType type, bool setFlags, unsigned d, unsigned n, unsigned m, Slot s) {
  static const char* names[] = {"lsl", "lsr", "asr", "ror"};
  return pair(0xFA00 | type << 5 | setFlags << 4 | n, 0xF000 | d << 8 | m,
              wide(names[type], setFlags, s) + " " + reg(d) + ", " + reg(n) + ", " + reg(m));
}

Instruction extend(unsigned op, unsigned d, unsigned m, unsigned rotation, Slot s) {
  static const char* names[] = {"sxth", "uxth", "?", "?", "sxtb", "uxtb"};
  std::string text = wide(names[op], false, s) + " " + reg(d) + ", " + reg(m);
  if (rotation) text += ", ror #" + std::to_string(rotation * 8);
  return pair(0xFA0F | op << 4, 0xF080 | d << 8 | rotation << 4 | m, text);
}

Instruction miscellaneous(unsigned op, unsigned d, unsigned m, Slot s) {
  static const char* names[] = {"rev", "rev16", "rbit", "revsh", "clz"};
  const unsigned hw1 = (op == 4 ? 0xFAB0 : 0xFA90) | m;
  const unsigned hw2 = 0xF080 | d << 8 | (op == 4 ? 0 : op) << 4 | m;
  const bool hasNarrow = op == 0 || op == 1 || op == 3;
  return pair(hw1, hw2, (hasNarrow ? wide(names[op], false, s) : plain(names[op], s)) + " " + reg(d) + ", " + reg(m));
}

Instruction multiply(unsigned d, unsigned n, unsigned m, Slot s) {
  return pair(0xFB00 | n, 0xF000 | d << 8 | m, wide("mul", false, s) + " " + reg(d) + ", " + reg(n) + ", " + reg(m));
}

Instruction multiplyAccumulate(bool subtract, unsigned d, unsigned n, unsigned m, unsigned a, Slot s) {
  return pair(0xFB00 | n, a << 12 | d << 8 | subtract << 4 | m,
              plain(subtract ? "mls" : "mla", s) + " " + reg(d) + ", " + reg(n) + ", " + reg(m) + ", " + reg(a));
}

Instruction longMultiply(unsigned op, unsigned lo, unsigned hi, unsigned n, unsigned m, Slot s) {
  static const char* names[] = {"smull", "?", "umull", "?", "smlal", "?", "umlal"};
  return pair(0xFB80 | op << 4 | n, lo << 12 | hi << 8 | m,
              plain(names[op], s) + " " + reg(lo) + ", " + reg(hi) + ", " + reg(n) + ", " + reg(m));
}

Instruction divide(bool isUnsigned, unsigned d, unsigned n, unsigned m, Slot s) {
  return pair(0xFB90 | isUnsigned << 5 | n, 0xF0F0 | d << 8 | m,
              plain(isUnsigned ? "udiv" : "sdiv", s) + " " + reg(d) + ", " + reg(n) + ", " + reg(m));
}

namespace {
unsigned singleItem(Access a) {
  // 1111 100 S x size L Rn: S sign extends, size 0 byte, 1 halfword, 2 word.
  const unsigned size = a.size == 1 ? 0 : a.size == 2 ? 1 : 2;
  return 0xF800 | a.signExtend << 8 | size << 5 | a.load << 4;
}
std::string name(Access a) {
  std::string n = a.load ? "ldr" : "str";
  if (a.signExtend) n += "s";
  if (a.size == 1) n += "b";
  if (a.size == 2) n += "h";
  return n;
}
}  // namespace

Instruction loadStoreImmediate12(Access a, unsigned t, unsigned n, unsigned imm12, Slot s) {
  return pair(singleItem(a) | 1u << 7 | n, t << 12 | imm12,
              wide(name(a).c_str(), false, s) + " " + reg(t) + ", [" + reg(n) + ", " + imm(imm12) + "]");
}

Instruction loadStoreImmediate8(Access a, unsigned t, unsigned n, unsigned imm8, bool index, bool add,
                                bool writeback, Slot s) {
  const unsigned hw2 = t << 12 | 1u << 11 | index << 10 | add << 9 | writeback << 8 | imm8;
  const std::string rt = " " + reg(t) + ", [" + reg(n);
  if (index && add && !writeback)
    return pair(singleItem(a) | n, hw2, plain((name(a) + "t").c_str(), s) + rt + ", " + imm(imm8) + "]");
  std::string operand;
  if (!index) operand = "], " + signedImm(add, imm8);
  else operand = ", " + signedImm(add, imm8) + "]" + (writeback ? "!" : "");
  return pair(singleItem(a) | n, hw2, plain(name(a).c_str(), s) + rt + operand);
}

Instruction loadStoreRegister(Access a, unsigned t, unsigned n, unsigned m, unsigned shift, Slot s) {
  std::string text = wide(name(a).c_str(), false, s) + " " + reg(t) + ", [" + reg(n) + ", " + reg(m);
  if (shift) text += ", lsl #" + std::to_string(shift);
  return pair(singleItem(a) | n, t << 12 | shift << 4 | m, text + "]");
}

Instruction loadLiteral(Access a, unsigned t, bool add, unsigned imm12, Slot s) {
  return pair(singleItem(a) | add << 7 | 0xF, t << 12 | imm12,
              wide(name(a).c_str(), false, s) + " " + reg(t) + ", [pc, " + signedImm(add, imm12) + "]");
}

Instruction preload(bool instruction, unsigned n, unsigned imm12, Slot s) {
  return pair((instruction ? 0xF990 : 0xF890) | n, 0xF000 | imm12,
              plain(instruction ? "pli" : "pld", s) + " [" + reg(n) + ", " + imm(imm12) + "]");
}

Instruction loadStoreDual(bool load, unsigned t, unsigned t2, unsigned n, unsigned imm8, bool index, bool add,
                          bool writeback, Slot s) {
  std::string text = plain(load ? "ldrd" : "strd", s) + " " + reg(t) + ", " + reg(t2) + ", [" + reg(n);
  if (!index) text += "], " + signedImm(add, imm8 * 4);
  else text += ", " + signedImm(add, imm8 * 4) + "]" + (writeback ? "!" : "");
  return pair(0xE840 | index << 8 | add << 7 | writeback << 5 | load << 4 | n, t << 12 | t2 << 8 | imm8, text);
}

Instruction loadStoreMultiple(bool load, bool decrementBefore, unsigned n, bool writeback, std::uint32_t mask,
                              Slot s) {
  const unsigned hw1 = (decrementBefore ? 0xE900 : 0xE880) | writeback << 5 | load << 4 | n;
  std::string text;
  if (n == 13 && writeback && decrementBefore && !load) text = wide("push", false, s) + " " + registerList(mask);
  else if (n == 13 && writeback && !decrementBefore && load) text = wide("pop", false, s) + " " + registerList(mask);
  else
    text = wide(load ? (decrementBefore ? "ldmdb" : "ldmia") : (decrementBefore ? "stmdb" : "stmia"), false, s) +
           " " + reg(n) + (writeback ? "!, " : ", ") + registerList(mask);
  return pair(hw1, mask, text);
}

Instruction loadExclusive(unsigned size, unsigned t, unsigned n, unsigned imm8, Slot s) {
  if (size == 4)
    return pair(0xE850 | n, t << 12 | 0xF00 | imm8,
                plain("ldrex", s) + " " + reg(t) + ", [" + reg(n) + ", " + imm(imm8 * 4) + "]");
  return pair(0xE8D0 | n, t << 12 | (size == 1 ? 0xF4F : 0xF5F),
              plain(size == 1 ? "ldrexb" : "ldrexh", s) + " " + reg(t) + ", [" + reg(n) + "]");
}

Instruction storeExclusive(unsigned size, unsigned d, unsigned t, unsigned n, unsigned imm8, Slot s) {
  if (size == 4)
    return pair(0xE840 | n, t << 12 | d << 8 | imm8,
                plain("strex", s) + " " + reg(d) + ", " + reg(t) + ", [" + reg(n) + ", " + imm(imm8 * 4) + "]");
  return pair(0xE8C0 | n, t << 12 | (size == 1 ? 0xF40 : 0xF50) | d,
              plain(size == 1 ? "strexb" : "strexh", s) + " " + reg(d) + ", " + reg(t) + ", [" + reg(n) + "]");
}

Instruction clearExclusive(Slot s) { return pair(0xF3BF, 0x8F2F, plain("clrex", s)); }

Instruction tableBranch(bool halfword, unsigned n, unsigned m, Slot s) {
  return pair(0xE8D0 | n, 0xF000 | halfword << 4 | m,
              plain(halfword ? "tbh" : "tbb", s) + " [" + reg(n) + ", " + reg(m) + (halfword ? ", lsl #1]" : "]"));
}

namespace {
const char* specialRegister(unsigned sysm) {
  switch (sysm) {
    case 0: return "apsr";
    case 1: return "iapsr";
    case 2: return "eapsr";
    case 3: return "xpsr";
    case 5: return "ipsr";
    case 6: return "epsr";
    case 7: return "iepsr";
    case 8: return "msp";
    case 9: return "psp";
    case 16: return "primask";
    case 17: return "basepri";
    case 18: return "basepri_max";
    case 19: return "faultmask";
    case 20: return "control";
    default: return "?";
  }
}
}  // namespace

Instruction moveFromSpecial(unsigned d, unsigned sysm, Slot s) {
  return pair(0xF3EF, 0x8000 | d << 8 | sysm, plain("mrs", s) + " " + reg(d) + ", " + specialRegister(sysm));
}

Instruction moveToSpecial(unsigned sysm, unsigned n, Slot s) {
  // mask '10' writes the flags NZCVQ of the APSR forms; the other registers take it too (B5.2.3).
  const std::string target = sysm <= 3 ? std::string(specialRegister(sysm)) + "_nzcvq" : specialRegister(sysm);
  return pair(0xF380 | n, 0x8800 | sysm, plain("msr", s) + " " + target + ", " + reg(n));
}

Instruction hint(unsigned op, Slot s) {
  static const char* names[] = {"nop", "yield", "wfe", "wfi", "sev"};
  return pair(0xF3AF, 0x8000 | op, wide(names[op], false, s));
}

Instruction barrier(unsigned op, Slot s) {
  static const char* names[] = {"?", "?", "?", "?", "dsb", "dmb", "isb"};
  return pair(0xF3BF, 0x8F0F | op << 4, plain(names[op], s) + " sy");
}

Instruction permanentlyUndefined(unsigned imm16) {
  return pair(0xF7F0 | imm16 >> 12, 0xA000 | (imm16 & 0xFFF), "udf.w " + imm(imm16));
}

Instruction coprocessorDataProcessing(unsigned coprocessor) {
  return pair(0xEE00, coprocessor << 8, "cdp p" + std::to_string(coprocessor) + ", 0, cr0, cr0, cr0, 0");
}

namespace {
// B T4 / BL: S:I1:I2:imm10:imm11:'0' with J1 = NOT(I1) XOR S, J2 = NOT(I2) XOR S.
std::pair<unsigned, unsigned> longOffset(std::int32_t offset) {
  if (offset < -(1 << 24) || offset >= (1 << 24) || (offset & 1)) throw std::out_of_range("B.W offset");
  const auto o = static_cast<std::uint32_t>(offset);
  const unsigned sign = (o >> 24) & 1, i1 = (o >> 23) & 1, i2 = (o >> 22) & 1;
  const unsigned j1 = (i1 ^ 1) ^ sign, j2 = (i2 ^ 1) ^ sign;
  return {sign << 10 | ((o >> 12) & 0x3FF), j1 << 13 | j2 << 11 | ((o >> 1) & 0x7FF)};
}
}  // namespace

Instruction branchConditional(unsigned c, std::int32_t offset, std::uint32_t target) {
  // B T3: S:J2:J1:imm6:imm11:'0'.
  if (offset < -(1 << 20) || offset >= (1 << 20) || (offset & 1)) throw std::out_of_range("B<c>.W offset");
  const auto o = static_cast<std::uint32_t>(offset);
  const unsigned hw1 = 0xF000 | ((o >> 20) & 1) << 10 | c << 6 | ((o >> 12) & 0x3F);
  const unsigned hw2 = 0x8000 | ((o >> 18) & 1) << 13 | ((o >> 19) & 1) << 11 | ((o >> 1) & 0x7FF);
  return pair(hw1, hw2, std::string("b") + conditionName(c) + ".w " + address(target));
}

Instruction branch(std::int32_t offset, std::uint32_t target, Slot s) {
  const auto [hi, lo] = longOffset(offset);
  return pair(0xF000 | hi, 0x9000 | lo, plain("b", s) + ".w " + address(target));
}

Instruction branchWithLink(std::int32_t offset, std::uint32_t target, Slot s) {
  const auto [hi, lo] = longOffset(offset);
  return pair(0xF000 | hi, 0xD000 | lo, plain("bl", s) + " " + address(target));
}

}  // namespace thumb32

}  // namespace varnock::sim::lockstep
