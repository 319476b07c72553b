#pragma once

// rapidcheck generators of random instruction streams, one per encoding class of the Armv7-M
// ARM (A5.2, A5.3), and of the state the engines start from.
//
// Every generated instruction is one the architecture defines on the Cortex-M3: no UNPREDICTABLE
// register combination, no IMPLEMENTATION DEFINED case, no DSP-extension form. Memory accesses
// are confined to SRAM: a piece with a load or store first points its base register into the
// data window (see stream_runner.h), a piece that uses the stack first sets SP.
//
// Left out, and why (each is also written where it is left out):
// - UNPREDICTABLE forms (SP or PC where the manual forbids them, LDRD with t == t2, writeback
//   with the base in the list or equal to t, ...) and IMPLEMENTATION DEFINED ones (a STREX to
//   another address than its LDREX's, or after a plain store to it): no reference for them.
// - Writes of PC and SP by data processing (MOV pc/sp, ADD pc): a branch to a random address or
//   a random stack; branches are their own class, SP is written only by the stack pieces.
// - YIELD and WFE: Unicorn 2.0.1 stops at them with "invalid instruction".
// - Where Unicorn 2.0.1 deviates from the manual (deviations_test.cpp): unaligned LDRD/STRD/LDM/
//   STM (their bases are aligned here), DSP-extension encodings, MRS of the masks in unprivileged
//   Thread mode (CONTROL.nPRIV is never set here).
// - SVC, BKPT, UDF, coprocessor instructions and faulting accesses: they stop into an exception,
//   which is the board's; fixed cases check that both engines stop alike
//   (regression_streams_test.cpp). Peripherals and exception entry and return are compared on
//   the real firmware (firmware_lockstep_test.cpp).

#include <rapidcheck.h>

#include <ostream>

#include "instruction_stream.h"
#include "stream_runner.h"

namespace varnock::sim::lockstep::generate {

// Register values with the edges drawn often: 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, small
// shift amounts (0-40, 0xFF, 0x100), and uniform values.
rc::Gen<std::uint32_t> registerValue();
rc::Gen<InitialState> initialState();
rc::Gen<Placement> placement();

// Instructions that may sit in an IT block under `slot` (registers and flags only).
rc::Gen<Instruction> dataProcessing16(Slot s);   // shifts, ADD/SUB/MOV/CMP immediate and register, A5.2.2, high registers
rc::Gen<Instruction> modifiedImmediate(Slot s);  // A5.3.1 with every ThumbExpandImm form
rc::Gen<Instruction> plainImmediate(Slot s);     // MOVW/MOVT, ADDW/SUBW/ADR, BFI/BFC/UBFX/SBFX, SSAT/USAT
rc::Gen<Instruction> shiftedRegister(Slot s);    // A5.3.11 with every shift type, RRX, amounts 0/32
rc::Gen<Instruction> registerShift(Slot s);      // LSL/LSR/ASR/ROR by register
rc::Gen<Instruction> extendOrReverse(Slot s);    // SXT*/UXT* with rotation, CLZ, RBIT, REV, REV16, REVSH
rc::Gen<Instruction> multiply(Slot s);           // MUL, MLA, MLS, the long multiplies
rc::Gen<Instruction> registerOnly(Slot s);       // any of the above

// Pieces of one class each.
rc::Gen<Piece> single(rc::Gen<Instruction> instruction);
rc::Gen<Piece> divide();                         // UDIV/SDIV, with divide by zero and INT_MIN / -1
rc::Gen<Piece> loadOrStore(Placement where);     // one item, every addressing mode, literals
rc::Gen<Piece> loadOrStoreDual(Placement where); // LDRD/STRD
rc::Gen<Piece> loadOrStoreMultiple();            // LDM/STM 16- and 32-bit, LDMDB/STMDB
rc::Gen<Piece> stack();                          // PUSH/POP, SP-relative, SP adjustments
rc::Gen<Piece> itBlock();                        // IT and up to four conditional instructions
rc::Gen<Piece> branch();                         // B<c>, B, BL, CBZ/CBNZ, BX/BLX, POP/LDR to PC
rc::Gen<Piece> tableBranch();                    // TBB/TBH
rc::Gen<Piece> specialRegister();                // MRS, MSR, CPS, hints, barriers
rc::Gen<Piece> exclusive();                      // LDREX/STREX pairs, CLREX
rc::Gen<Piece> anyPiece(Placement where);
// A piece that ends a stream with a fault or an exception it asks for: a load from where nothing
// answers (PRECISERR), a store there (IMPRECISERR), UDF (UNDEFINSTR), a coprocessor instruction
// (NOCP), BX to an even address (INVSTATE), SVC, BKPT.
rc::Gen<Piece> faulting();
// A loop of one block that counts down from 1-16: a body of one to six data-processing
// instructions and word loads and stores at a base register in the data window, SUBS, and a
// 16-bit BNE back to the body, the loop the core translates to host code. The counter and the
// base are r10 and r11, which the body leaves alone.
rc::Gen<Piece> countedLoop();

// Pieces of at most kMostInstructions instructions in all (a piece longer than that alone).
inline constexpr unsigned kMostInstructions = 16;
rc::Gen<Stream> streamOf(rc::Gen<Piece> piece);

}  // namespace varnock::sim::lockstep::generate

namespace varnock::sim::lockstep {
// For rapidcheck's report of a counterexample.
std::ostream& operator<<(std::ostream& out, const Piece& piece);
std::ostream& operator<<(std::ostream& out, const InitialState& state);
std::ostream& operator<<(std::ostream& out, Placement placement);
}  // namespace varnock::sim::lockstep
