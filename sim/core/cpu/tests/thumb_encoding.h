#pragma once

// A small Thumb assembler for the random streams: each function encodes one form of the Armv7-M
// ARM's encoding tables (A5.2 16-bit, A5.3 32-bit, the instruction pages of A7.7) from its
// operands, with the instruction's text in unified syntax as arm-none-eabi-as reads it.
//
// The functions encode what they are given: choosing operands the architecture defines (no
// UNPREDICTABLE register combinations) is the generators' job.

#include <cstdint>
#include <string>
#include <vector>

namespace varnock::sim::lockstep {

struct Instruction {
  std::vector<std::uint16_t> halfwords;  // one or two; a table branch also carries its table
  std::string text;
};

// Condition codes (Armv7-M A7.3).
enum Cond : unsigned { EQ, NE, CS, CC, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE, AL };
const char* conditionName(unsigned cond);

// Where an instruction sits: outside an IT block, or inside one under `cond`. Inside a block the
// 16-bit data-processing forms do not set the flags (A7.3.2) and every mnemonic carries the
// condition.
struct Slot {
  bool inItBlock = false;
  unsigned cond = AL;
  bool lastInItBlock = false;
};
inline constexpr Slot kOutsideIt{};

enum ShiftType : unsigned { LSL, LSR, ASR, ROR };  // ROR with amount 0 in an immediate shift is RRX

std::string reg(unsigned r);  // "r0".."r12", "sp", "lr", "pc"
std::string registerList(std::uint32_t mask);  // "{r0, r4, lr}"

// The 32-bit value of a modified immediate i:imm3:imm8 (ThumbExpandImm, A5.3.2), for the text.
std::uint32_t thumbExpandImm(unsigned imm12);

namespace thumb16 {
// Shift (immediate), add, subtract, move and compare (A5.2.1).
Instruction shiftImmediate(ShiftType type, unsigned d, unsigned m, unsigned imm5, Slot s);  // LSL, LSR, ASR
Instruction addSubRegister(bool subtract, unsigned d, unsigned n, unsigned m, Slot s);
Instruction addSubImmediate3(bool subtract, unsigned d, unsigned n, unsigned imm3, Slot s);
Instruction moveImmediate(unsigned d, unsigned imm8, Slot s);
Instruction compareImmediate(unsigned n, unsigned imm8, Slot s);
Instruction addSubImmediate8(bool subtract, unsigned dn, unsigned imm8, Slot s);
// Data processing (A5.2.2): opcode 0 AND ... 15 MVN.
Instruction dataProcessing(unsigned opcode, unsigned dn, unsigned m, Slot s);
// Special data instructions (A5.2.3): any registers.
Instruction addHigh(unsigned dn, unsigned m, Slot s);
Instruction compareHigh(unsigned n, unsigned m, Slot s);
Instruction moveHigh(unsigned d, unsigned m, Slot s);
Instruction branchExchange(bool link, unsigned m, Slot s);
// Loads and stores (A5.2.4). op: 0 STR, 1 STRH, 2 STRB, 3 LDRSB, 4 LDR, 5 LDRH, 6 LDRB, 7 LDRSH.
Instruction loadLiteral(unsigned t, unsigned imm8, Slot s);
Instruction loadStoreRegister(unsigned op, unsigned t, unsigned n, unsigned m, Slot s);
// size 4, 1 or 2: STR/LDR, STRB/LDRB, STRH/LDRH with imm5 scaled by the size.
Instruction loadStoreImmediate(bool load, unsigned size, unsigned t, unsigned n, unsigned imm5, Slot s);
Instruction loadStoreSp(bool load, unsigned t, unsigned imm8, Slot s);
Instruction addressOfPc(unsigned d, unsigned imm8, Slot s);  // ADR: d = Align(PC, 4) + imm8 * 4
Instruction addressOfSp(unsigned d, unsigned imm8, Slot s);  // ADD d, SP, #imm8 * 4
// Miscellaneous (A5.2.5).
Instruction adjustSp(bool subtract, unsigned imm7, Slot s);
Instruction extend(unsigned op, unsigned d, unsigned m, Slot s);  // 0 SXTH, 1 SXTB, 2 UXTH, 3 UXTB
Instruction push(std::uint32_t mask, Slot s);                     // r0-r7 and lr
Instruction pop(std::uint32_t mask, Slot s);                      // r0-r7 and pc
Instruction changeProcessorState(bool disable, bool i, bool f);
Instruction reverse(unsigned op, unsigned d, unsigned m, Slot s);  // 0 REV, 1 REV16, 3 REVSH
Instruction ifThen(unsigned firstCond, const std::string& thenElse);  // thenElse: "", "t", "te", ...
Instruction hint(unsigned op, Slot s);                               // 0 NOP, 1 YIELD, 2 WFE, 3 WFI, 4 SEV
Instruction storeMultiple(unsigned n, std::uint32_t mask, Slot s);   // STMIA n!, low registers
Instruction loadMultiple(unsigned n, std::uint32_t mask, Slot s);    // LDMIA n(!), low registers
Instruction supervisorCall(unsigned imm8);
Instruction breakpoint(unsigned imm8);
Instruction permanentlyUndefined(unsigned imm8);
// Branches; `offset` is from the branch's address + 4.
Instruction branchConditional(unsigned cond, std::int32_t offset, std::uint32_t target);
Instruction branch(std::int32_t offset, std::uint32_t target, Slot s);
Instruction compareAndBranch(bool nonZero, unsigned n, std::uint32_t offset, std::uint32_t target);
}  // namespace thumb16

namespace thumb32 {
// Data processing (modified immediate) (A5.3.1): op 0 AND/TST, 1 BIC, 2 ORR/MOV, 3 ORN/MVN,
// 4 EOR/TEQ, 8 ADD/CMN, 10 ADC, 11 SBC, 13 SUB/CMP, 14 RSB; n 15 makes MOV/MVN, d 15 with S the
// comparisons.
Instruction modifiedImmediate(unsigned op, bool setFlags, unsigned d, unsigned n, unsigned imm12, Slot s);
// Data processing (plain binary immediate) (A5.3.3).
Instruction addWide(bool subtract, unsigned d, unsigned n, unsigned imm12, Slot s);  // ADDW/SUBW (n 15: ADR)
Instruction moveWide(bool top, unsigned d, unsigned imm16, Slot s);                // MOVW/MOVT
// SSAT/USAT: `saturateField` is the encoded sat_imm; shift LSL or ASR with amount 1-31 (0 with LSL).
Instruction saturate(bool isUnsigned, unsigned d, unsigned n, unsigned saturateField, ShiftType shift,
                     unsigned amount, Slot s);
Instruction bitfieldExtract(bool isUnsigned, unsigned d, unsigned n, unsigned lsb, unsigned width, Slot s);
Instruction bitfieldInsert(unsigned d, unsigned n, unsigned lsb, unsigned width, Slot s);  // n 15: BFC
// Data processing (shifted register) (A5.3.11): the ops of modifiedImmediate; imm5 0 with LSR/ASR
// shifts by 32 and with ROR is RRX.
Instruction shiftedRegister(unsigned op, bool setFlags, unsigned d, unsigned n, unsigned m, ShiftType type,
                            unsigned imm5, Slot s);
// Data processing (register) (A5.3.12).
Instruction shiftByRegister(ShiftType type, bool setFlags, unsigned d, unsigned n, unsigned m, Slot s);
Instruction extend(unsigned op, unsigned d, unsigned m, unsigned rotation, Slot s);  // 0 SXTH 1 UXTH 4 SXTB 5 UXTB
Instruction miscellaneous(unsigned op, unsigned d, unsigned m, Slot s);  // 0 REV 1 REV16 2 RBIT 3 REVSH 4 CLZ
// Multiply, multiply accumulate, long multiply and divide (A5.3.13, A5.3.14).
Instruction multiply(unsigned d, unsigned n, unsigned m, Slot s);
Instruction multiplyAccumulate(bool subtract, unsigned d, unsigned n, unsigned m, unsigned a, Slot s);
// op: 0 SMULL, 2 UMULL, 4 SMLAL, 6 UMLAL.
Instruction longMultiply(unsigned op, unsigned lo, unsigned hi, unsigned n, unsigned m, Slot s);
Instruction divide(bool isUnsigned, unsigned d, unsigned n, unsigned m, Slot s);
// Loads and stores of one item (A5.3.7-A5.3.10). size 1, 2, 4; signExtend for LDRSB/LDRSH.
struct Access {
  bool load;
  unsigned size;
  bool signExtend = false;
};
Instruction loadStoreImmediate12(Access a, unsigned t, unsigned n, unsigned imm12, Slot s);
// index (P), add (U), writeback (W): offset (1, 0/1... see encoding), pre-indexed, post-indexed;
// index && add && !writeback is the unprivileged form (LDRT and friends).
Instruction loadStoreImmediate8(Access a, unsigned t, unsigned n, unsigned imm8, bool index, bool add,
                                bool writeback, Slot s);
Instruction loadStoreRegister(Access a, unsigned t, unsigned n, unsigned m, unsigned shift, Slot s);
Instruction loadLiteral(Access a, unsigned t, bool add, unsigned imm12, Slot s);
Instruction preload(bool instruction, unsigned n, unsigned imm12, Slot s);  // PLD / PLI
Instruction loadStoreDual(bool load, unsigned t, unsigned t2, unsigned n, unsigned imm8, bool index, bool add,
                          bool writeback, Slot s);
// LDM/STM (increment after) and LDMDB/STMDB; PUSH.W and POP.W are these with sp.
Instruction loadStoreMultiple(bool load, bool decrementBefore, unsigned n, bool writeback, std::uint32_t mask,
                              Slot s);
Instruction loadExclusive(unsigned size, unsigned t, unsigned n, unsigned imm8, Slot s);
Instruction storeExclusive(unsigned size, unsigned d, unsigned t, unsigned n, unsigned imm8, Slot s);
Instruction clearExclusive(Slot s);
Instruction tableBranch(bool halfword, unsigned n, unsigned m, Slot s);
// Special registers: SYSm as in B5.1.1 (0 APSR ... 20 CONTROL).
Instruction moveFromSpecial(unsigned d, unsigned sysm, Slot s);
Instruction moveToSpecial(unsigned sysm, unsigned n, Slot s);  // APSR as APSR_nzcvq
Instruction hint(unsigned op, Slot s);                          // NOP.W, YIELD.W, WFE.W, WFI.W, SEV.W
Instruction barrier(unsigned op, Slot s);                       // 4 DSB, 5 DMB, 6 ISB (SY)
Instruction permanentlyUndefined(unsigned imm16);
Instruction coprocessorDataProcessing(unsigned coprocessor);  // CDP: no coprocessor on the M3
// Branches; `offset` is from the branch's address + 4.
Instruction branchConditional(unsigned cond, std::int32_t offset, std::uint32_t target);
Instruction branch(std::int32_t offset, std::uint32_t target, Slot s);
Instruction branchWithLink(std::int32_t offset, std::uint32_t target, Slot s);
}  // namespace thumb32

}  // namespace varnock::sim::lockstep
