#pragma once

// The few x86-64 instructions the loop translator emits (loop_translator.cpp), encoded as the
// Intel SDM vol. 2 gives them: REX prefix, opcode, ModRM, SIB, displacement, immediate. Register
// operands are 32-bit unless a name says 64; memory operands are [base + disp] or [base + index].

#include <cstdint>
#include <cstring>
#include <vector>

namespace varnock::sim::cpu::x86 {

enum Reg : std::uint8_t { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };

struct Mem {
  Reg base;
  std::int32_t disp = 0;
  int index = -1;  // a Reg, or -1: none (scale 1)
};

// Condition codes (tttn, SDM vol. 2 B.1.4.7).
enum Cond : std::uint8_t { O = 0, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G };

// Group-1 operations (the /digit of 81 and the opcode row of the register forms).
enum Alu : std::uint8_t { Add = 0, Or = 1, Adc = 2, Sbb = 3, And = 4, Sub = 5, Xor = 6, Cmp = 7 };
// Group-2 shifts (the /digit of C1).
enum Shift : std::uint8_t { Rol = 0, Ror = 1, Shl = 4, Shr = 5, Sar = 7 };

class Assembler {
 public:
  // A place in the code, bound once; jumps to it may come before or after.
  struct Label {
    int at = -1;
    std::vector<std::size_t> uses;  // rel32 fields to patch
  };

  const std::vector<std::uint8_t>& bytes() const { return code_; }
  std::size_t size() const { return code_.size(); }

  void bind(Label& l) {
    l.at = static_cast<int>(code_.size());
    for (std::size_t use : l.uses) patch(use, l.at);
    l.uses.clear();
  }

  // ---- moves
  void movLoad(Reg dst, Mem m) { op(false, {0x8B}, dst, m); }        // mov r32, [m]
  void movStore(Mem m, Reg src) { op(false, {0x89}, src, m); }       // mov [m], r32
  void movLoad64(Reg dst, Mem m) { op(true, {0x8B}, dst, m); }       // mov r64, [m]
  void movStore64(Mem m, Reg src) { op(true, {0x89}, src, m); }      // mov [m], r64
  void movStore16(Mem m, Reg src) { byte(0x66); op(false, {0x89}, src, m); }
  void movStore8(Mem m, Reg src) { op(false, {0x88}, src, m, true); }
  void movzx8(Reg dst, Mem m) { op(false, {0x0F, 0xB6}, dst, m); }
  void movzx16(Reg dst, Mem m) { op(false, {0x0F, 0xB7}, dst, m); }
  void movsx8(Reg dst, Mem m) { op(false, {0x0F, 0xBE}, dst, m); }
  void movsx16(Reg dst, Mem m) { op(false, {0x0F, 0xBF}, dst, m); }
  void movzx8(Reg dst, Reg src) { opReg(false, {0x0F, 0xB6}, dst, src, true); }
  void movzx16(Reg dst, Reg src) { opReg(false, {0x0F, 0xB7}, dst, src); }
  void movsx8(Reg dst, Reg src) { opReg(false, {0x0F, 0xBE}, dst, src, true); }
  void movsx16(Reg dst, Reg src) { opReg(false, {0x0F, 0xBF}, dst, src); }
  void movsxd(Reg dst64, Reg src) { opReg(true, {0x63}, dst64, src); }
  void mov(Reg dst, Reg src) { opReg(false, {0x8B}, dst, src); }
  void movImm(Reg dst, std::uint32_t imm) {
    rex(false, 0, 0, dst);
    byte(static_cast<std::uint8_t>(0xB8 + (dst & 7)));
    imm32(imm);
  }
  void movImm64(Reg dst, std::uint64_t imm) {
    rex(true, 0, 0, dst);
    byte(static_cast<std::uint8_t>(0xB8 + (dst & 7)));
    for (int k = 0; k < 8; ++k) byte(static_cast<std::uint8_t>(imm >> (8 * k)));
  }
  void movStoreImm8(Mem m, std::uint8_t imm) {
    op(false, {0xC6}, Reg{0}, m);
    byte(imm);
  }
  void lea(Reg dst, Mem m) { op(false, {0x8D}, dst, m); }      // 32-bit result
  void lea64(Reg dst, Mem m) { op(true, {0x8D}, dst, m); }

  // ---- arithmetic
  void alu(Alu a, Reg dst, Reg src) { opReg(false, {static_cast<std::uint8_t>(a * 8 + 3)}, dst, src); }
  void alu(Alu a, Reg dst, std::uint32_t imm) { aluImm(false, a, dst, imm); }
  void alu64(Alu a, Reg dst, std::int32_t imm) { aluImm(true, a, dst, static_cast<std::uint32_t>(imm)); }
  void alu(Alu a, Reg dst, Mem m) { op(false, {static_cast<std::uint8_t>(a * 8 + 3)}, dst, m); }
  void alu64(Alu a, Reg dst, Mem m) { op(true, {static_cast<std::uint8_t>(a * 8 + 3)}, dst, m); }
  void cmpImm8(Mem m, std::uint8_t imm) {
    op(false, {0x80}, Reg{Cmp}, m);
    byte(imm);
  }
  void cmpImm32(Mem m, std::uint32_t imm) {  // cmp dword [m], imm
    op(false, {0x81}, Reg{Cmp}, m);
    imm32(imm);
  }
  void cmpImm64(Mem m, std::int32_t imm) {  // cmp qword [m], imm
    op(true, {0x81}, Reg{Cmp}, m);
    imm32(static_cast<std::uint32_t>(imm));
  }
  void shift(Shift s, Reg dst, std::uint8_t amount) {
    opReg(false, {0xC1}, Reg{s}, dst);
    byte(amount);
  }
  void notReg(Reg dst) { opReg(false, {0xF7}, Reg{2}, dst); }
  void testImm8(Reg r, std::uint8_t imm) {  // test r8 (al, cl, dl or bl), imm
    opReg(false, {0xF6}, Reg{0}, r, true);
    byte(imm);
  }
  void bt(Reg r, std::uint8_t bit) {
    opReg(false, {0x0F, 0xBA}, Reg{4}, r);
    byte(bit);
  }
  void setcc(Cond c, Mem m) { op(false, {0x0F, static_cast<std::uint8_t>(0x90 + c)}, Reg{0}, m); }

  // ---- control
  void jcc(Cond c, Label& l) {
    byte(0x0F);
    byte(static_cast<std::uint8_t>(0x80 + c));
    rel32(l);
  }
  void jmp(Label& l) {
    byte(0xE9);
    rel32(l);
  }
  void jmp(Reg r) { opReg(false, {0xFF}, Reg{4}, r); }
  void jmp(Mem m) { op(false, {0xFF}, Reg{4}, m); }

 private:
  void byte(std::uint8_t b) { code_.push_back(b); }
  void imm32(std::uint32_t v) {
    for (int k = 0; k < 4; ++k) byte(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  void patch(std::size_t use, int target) {
    const std::int32_t rel = target - static_cast<std::int32_t>(use + 4);
    std::memcpy(&code_[use], &rel, 4);
  }
  void rel32(Label& l) {
    const std::size_t use = code_.size();
    imm32(0);
    if (l.at >= 0) patch(use, l.at);
    else l.uses.push_back(use);
  }
  // REX.W R X B. `byteReg`: a byte register named in ModRM.reg or (`byteRm`) ModRM.rm; spl, bpl,
  // sil and dil need a REX, without which those numbers are ah, ch, dh and bh.
  void rex(bool w, unsigned reg, unsigned index, unsigned base, bool byteReg = false, bool byteRm = false) {
    const std::uint8_t r = static_cast<std::uint8_t>(0x40 | (w ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) |
                                                     ((base & 8) ? 1 : 0));
    const auto needsRex = [](unsigned n) { return n >= 4 && n < 8; };
    if (r != 0x40 || (byteReg && needsRex(reg)) || (byteRm && needsRex(base))) byte(r);
  }
  void opcode(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) byte(b);
  }
  // reg, [mem]
  void op(bool w, std::initializer_list<std::uint8_t> opc, Reg reg, Mem m, bool byteReg = false) {
    const unsigned index = m.index < 0 ? 0 : static_cast<unsigned>(m.index);
    rex(w, reg, index, m.base, byteReg);
    opcode(opc);
    const bool needsSib = m.index >= 0 || (m.base & 7) == 4;
    const std::uint8_t rm = needsSib ? 4 : (m.base & 7);
    std::uint8_t mod = 2;
    if (m.disp == 0 && (m.base & 7) != 5) mod = 0;
    else if (m.disp >= -128 && m.disp <= 127) mod = 1;
    byte(static_cast<std::uint8_t>(mod << 6 | (reg & 7) << 3 | rm));
    if (needsSib) byte(static_cast<std::uint8_t>((m.index < 0 ? 4 : (index & 7)) << 3 | (m.base & 7)));
    if (mod == 1) byte(static_cast<std::uint8_t>(m.disp));
    if (mod == 2) imm32(static_cast<std::uint32_t>(m.disp));
  }
  // reg, rm (both registers)
  void opReg(bool w, std::initializer_list<std::uint8_t> opc, Reg reg, Reg rm, bool byteRm = false) {
    rex(w, reg, 0, rm, false, byteRm);
    opcode(opc);
    byte(static_cast<std::uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
  }
  void aluImm(bool w, Alu a, Reg dst, std::uint32_t imm) {
    const auto s = static_cast<std::int32_t>(imm);
    if (s >= -128 && s <= 127) {
      opReg(w, {0x83}, Reg{a}, dst);
      byte(static_cast<std::uint8_t>(imm));
    } else {
      opReg(w, {0x81}, Reg{a}, dst);
      imm32(imm);
    }
  }

  std::vector<std::uint8_t> code_;
};

}  // namespace varnock::sim::cpu::x86
