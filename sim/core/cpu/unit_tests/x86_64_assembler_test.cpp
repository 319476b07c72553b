// The loop translator's x86-64 encodings, each against the bytes the Intel SDM gives for it
// (checked with a disassembler): the REX bits of the high registers, the byte registers that need
// one, the SIB of rsp and of an index, the displacement sizes, and jumps to labels either way.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/cpu/x86_64_assembler.h"

namespace varnock::sim::cpu::x86 {
namespace {

// Table-driven and hand-assembled checks of `Assembler`'s output. Each table row pairs a callback
// that emits one instruction with the complete byte sequence it must produce, and the first test
// runs each row on its own assembler. The second test covers what a single row cannot:
// displacements that depend on where labels are bound, including one filled in after its jump was
// emitted. Nothing generated here is executed; the tests compare bytes only.
struct EncodingCase {
  // Used only as the failure message and never parsed, so it must be kept in step with `emit` by
  // hand.
  const char* instruction;
  // `std::function` lets lambdas of different types share one vector. An empty one would throw
  // when called.
  std::function<void(Assembler&)> emit;
  // The whole output in emission order; immediates and wide displacements are little-endian.
  std::vector<std::uint8_t> bytes;
};

std::vector<EncodingCase> encodingCases() {
  // Rows are chosen to reach different encoder branches. For `mov [r11+r8], r9b`, all three
  // registers are 8 or above, so REX is 0x40+4+2+1 = 0x47; ModRM 0x0c holds reg 1 and rm 4 (SIB
  // follows), and SIB 0x03 holds index 0 and base 3. Offset 0x48 fits a signed byte, but 0xb0
  // (176) exceeds 127 and takes four bytes.
  return {
      {"mov eax, [rdi+0x10]", [](Assembler& a) { a.movLoad(rax, Mem{rdi, 0x10}); }, {0x8b, 0x47, 0x10}},
      {"mov [rdi+0x200], r9d", [](Assembler& a) { a.movStore(Mem{rdi, 0x200}, r9); }, {0x44, 0x89, 0x8f, 0x00, 0x02, 0x00, 0x00}},
      {"mov r11, [rdi+0x108]", [](Assembler& a) { a.movLoad64(r11, Mem{rdi, 0x108}); }, {0x4c, 0x8b, 0x9f, 0x08, 0x01, 0x00, 0x00}},
      {"mov [rdi+0x48], r8", [](Assembler& a) { a.movStore64(Mem{rdi, 0x48}, r8); }, {0x4c, 0x89, 0x47, 0x48}},
      {"mov [r11+r8], r9b", [](Assembler& a) { a.movStore8(Mem{r11, 0, r8}, r9); }, {0x47, 0x88, 0x0c, 0x03}},
      {"mov [r11+r8], r9w", [](Assembler& a) { a.movStore16(Mem{r11, 0, r8}, r9); }, {0x66, 0x47, 0x89, 0x0c, 0x03}},
      {"movsx r9d, word [r11+r8]", [](Assembler& a) { a.movsx16(r9, Mem{r11, 0, r8}); }, {0x47, 0x0f, 0xbf, 0x0c, 0x03}},
      {"movzx r9d, byte [r11+r8]", [](Assembler& a) { a.movzx8(r9, Mem{r11, 0, r8}); }, {0x47, 0x0f, 0xb6, 0x0c, 0x03}},
      {"movzx ecx, byte [rdi+0x52]", [](Assembler& a) { a.movzx8(rcx, Mem{rdi, 0x52}); }, {0x0f, 0xb6, 0x4f, 0x52}},
      {"movzx eax, al", [](Assembler& a) { a.movzx8(rax, rax); }, {0x0f, 0xb6, 0xc0}},
      {"movsx eax, ax", [](Assembler& a) { a.movsx16(rax, rax); }, {0x0f, 0xbf, 0xc0}},
      {"movzx esi, sil (a REX, or it is dh)", [](Assembler& a) { a.movzx8(rsi, rsi); }, {0x40, 0x0f, 0xb6, 0xf6}},
      {"movsxd r8, eax", [](Assembler& a) { a.movsxd(r8, rax); }, {0x4c, 0x63, 0xc0}},
      {"mov eax, ecx", [](Assembler& a) { a.mov(rax, rcx); }, {0x8b, 0xc1}},
      {"mov r8d, 0xfffffff0", [](Assembler& a) { a.movImm(r8, 0xFFFF'FFF0u); }, {0x41, 0xb8, 0xf0, 0xff, 0xff, 0xff}},
      {"movabs rax, 0x1122334455667788", [](Assembler& a) { a.movImm64(rax, 0x1122'3344'5566'7788ull); },
       {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"mov byte [rdi+0x50], 1", [](Assembler& a) { a.movStoreImm8(Mem{rdi, 0x50}, 1); }, {0xc6, 0x47, 0x50, 0x01}},
      {"lea r8d, [rax-0x20000000]", [](Assembler& a) { a.lea(r8, Mem{rax, -0x2000'0000}); }, {0x44, 0x8d, 0x80, 0x00, 0x00, 0x00, 0xe0}},
      {"lea rsi, [rsi+0x40]", [](Assembler& a) { a.lea64(rsi, Mem{rsi, 0x40}); }, {0x48, 0x8d, 0x76, 0x40}},
      {"sub eax, ecx", [](Assembler& a) { a.alu(Sub, rax, rcx); }, {0x2b, 0xc1}},
      {"add eax, 4 (imm8)", [](Assembler& a) { a.alu(Add, rax, 4u); }, {0x83, 0xc0, 0x04}},
      {"and eax, 0x12345678 (imm32)", [](Assembler& a) { a.alu(And, rax, 0x1234'5678u); }, {0x81, 0xe0, 0x78, 0x56, 0x34, 0x12}},
      {"sub r8d, eax", [](Assembler& a) { a.alu(Sub, r8, rax); }, {0x44, 0x2b, 0xc0}},
      {"cmp r8d, [rdi+0x124]", [](Assembler& a) { a.alu(Cmp, r8, Mem{rdi, 0x124}); }, {0x44, 0x3b, 0x87, 0x24, 0x01, 0x00, 0x00}},
      {"sub rdx, 0x1c004", [](Assembler& a) { a.alu64(Sub, rdx, 0x1c004); }, {0x48, 0x81, 0xea, 0x04, 0xc0, 0x01, 0x00}},
      {"cmp rdx, [rdi+0xb0]", [](Assembler& a) { a.alu64(Cmp, rdx, Mem{rdi, 0xb0}); }, {0x48, 0x3b, 0x97, 0xb0, 0x00, 0x00, 0x00}},
      {"cmp byte [rdi+0x281], 0", [](Assembler& a) { a.cmpImm8(Mem{rdi, 0x281}, 0); }, {0x80, 0xbf, 0x81, 0x02, 0x00, 0x00, 0x00}},
      {"cmp dword [rdi+0x48], 0", [](Assembler& a) { a.cmpImm32(Mem{rdi, 0x48}, 0); }, {0x81, 0x7f, 0x48, 0x00, 0x00, 0x00, 0x00}},
      {"cmp qword [rdi+0x48], 0", [](Assembler& a) { a.cmpImm64(Mem{rdi, 0x48}, 0); }, {0x48, 0x81, 0x7f, 0x48, 0x00, 0x00, 0x00, 0x00}},
      {"shr ecx, 31", [](Assembler& a) { a.shift(Shr, rcx, 31); }, {0xc1, 0xe9, 0x1f}},
      {"ror eax, 8", [](Assembler& a) { a.shift(Ror, rax, 8); }, {0xc1, 0xc8, 0x08}},
      {"not ecx", [](Assembler& a) { a.notReg(rcx); }, {0xf7, 0xd1}},
      {"test al, 3", [](Assembler& a) { a.testImm8(rax, 3); }, {0xf6, 0xc0, 0x03}},
      {"bt r8d, 0", [](Assembler& a) { a.bt(r8, 0); }, {0x41, 0x0f, 0xba, 0xe0, 0x00}},
      {"setae byte [rdi+0x50]", [](Assembler& a) { a.setcc(AE, Mem{rdi, 0x50}); }, {0x0f, 0x93, 0x47, 0x50}},
      {"jmp rax", [](Assembler& a) { a.jmp(rax); }, {0xff, 0xe0}},
      {"jmp [rsi]", [](Assembler& a) { a.jmp(Mem{rsi}); }, {0xff, 0x26}},
      {"mov eax, [rsp+8] (a SIB)", [](Assembler& a) { a.movLoad(rax, Mem{rsp, 8}); }, {0x8b, 0x44, 0x24, 0x08}},
      {"mov eax, [r13] (a displacement)", [](Assembler& a) { a.movLoad(rax, Mem{r13, 0}); }, {0x41, 0x8b, 0x45, 0x00}},
  };
}

TEST(X86Assembler, EncodesEachInstructionAsTheManualGivesIt) {
  for (const EncodingCase& c : encodingCases()) {
    // A fresh assembler per row, because `bytes()` returns everything emitted so far and a shared
    // one would carry earlier rows' code.
    Assembler a;
    c.emit(a);
    // `EXPECT_EQ` does not stop the loop, so one run reports each mismatching row.
    EXPECT_EQ(a.bytes(), c.bytes) << c.instruction;
  }
}

TEST(X86Assembler, JumpsReachTheirLabelsBackwardAndForward) {
  Assembler a;
  // Both labels start unbound (`at` is -1). Pending jump fields are recorded in the label itself,
  // not in the assembler.
  Assembler::Label top, out;
  a.bind(top);
  // Emits a zero rel32 at offset 2 and records that offset in `out`.
  a.jcc(NE, out);  // forward: patched when `out` is bound
  a.jmp(top);      // backward: known at once
  // Binds at offset 11, after the 6-byte jne and 5-byte jmp, and must precede the comparison or
  // the jne would still hold zeros.
  a.bind(out);
  // Displacements count from the end of the 4-byte field: the jne gets 11 - (2 + 4) = 5, the jmp 0
  // - (7 + 4) = -11, stored as f5 ff ff ff.
  const std::vector<std::uint8_t> expected = {
      0x0f, 0x85, 0x05, 0x00, 0x00, 0x00,  // jne +5 (over the jmp)
      0xe9, 0xf5, 0xff, 0xff, 0xff,        // jmp -11 (to the start)
  };
  EXPECT_EQ(a.bytes(), expected);
}

}  // namespace
}  // namespace varnock::sim::cpu::x86
