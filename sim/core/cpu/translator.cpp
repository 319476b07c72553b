#include "core/cpu/translator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/cpu/cycle_costs.h"
#include "core/cpu/decoder.h"
#include "core/cpu/engine.h"
#include "core/cpu/execute.h"

#if defined(__x86_64__) && defined(__linux__)
#define XBYAK_NO_EXCEPTION
#include <xbyak/xbyak.h>
#define VARNOCK_TRANSLATION 1
#endif

namespace varnock::sim::cpu {

#if VARNOCK_TRANSLATION
namespace {

using exec::Addressing;
using exec::AluOp;
using exec::bytesOf;
using exec::Extend;
using exec::isLogical;
using exec::Operand;
using exec::SetFlags;
using exec::Width;
using exec::writesBack;
using exec::writesResult;
using namespace Xbyak::util;

// What a body instruction does, known from its handler.
struct Form {
  enum class Kind : std::uint8_t { Alu, Extend, Multiply, MultiplyAccumulate, Load, Store, LoadMultiple,
                                   StoreMultiple, IfThen, BranchExchange, TableBranch, ConditionalBranch, Branch,
                                   BranchWithLink, CompareAndBranch } kind;
  AluOp op = AluOp::And;
  bool setFlags = false;
  Operand operand = Operand::Immediate;
  Extend extend = Extend::UnsignedByte;
  Width width = Width::Word;
  Addressing addressing = Addressing::Offset;
  unsigned cond = 0xE;   // a B<c>'s condition
  bool nonZero = false;  // CBNZ (CBZ when clear)
  bool decrementBefore = false;  // LDMDB, STMDB (PUSH); MLS for a multiply-accumulate; TBH
  bool link = false;             // BLX (register): LR takes the return address
};

const std::unordered_map<Execute, Form>& knownForms() {
  static const std::unordered_map<Execute, Form> forms = [] {
    std::unordered_map<Execute, Form> all;
    std::vector<Execute> shared;  // one handler for two forms (a linker may fold identical code): neither
    const auto add = [&](Handler h, Form f) {
      for (Execute x : {h.narrow, h.wide})
        if (x && !all.emplace(x, f).second) shared.push_back(x);
    };
    for (unsigned op = 0; op <= static_cast<unsigned>(AluOp::Cmn); ++op)
      for (SetFlags f : {SetFlags::Never, SetFlags::Always})
        for (Operand o : {Operand::Immediate, Operand::Register, Operand::ShiftedRegister})
          add(exec::alu(static_cast<AluOp>(op), f, o),
              {.kind = Form::Kind::Alu, .op = static_cast<AluOp>(op), .setFlags = f == SetFlags::Always, .operand = o});
    for (Extend x : {Extend::SignedByte, Extend::SignedHalfword, Extend::UnsignedByte, Extend::UnsignedHalfword})
      add(exec::extend(x), {.kind = Form::Kind::Extend, .extend = x});
    for (SetFlags f : {SetFlags::Never, SetFlags::Always})
      add(exec::multiply(f), {.kind = Form::Kind::Multiply, .setFlags = f == SetFlags::Always});
    for (bool subtract : {false, true})
      add(exec::multiplyAccumulate(subtract), {.kind = Form::Kind::MultiplyAccumulate, .decrementBefore = subtract});
    for (bool db : {false, true}) {
      add(exec::loadMultiple(db), {.kind = Form::Kind::LoadMultiple, .decrementBefore = db});
      add(exec::storeMultiple(db), {.kind = Form::Kind::StoreMultiple, .decrementBefore = db});
    }
    for (Width w : {Width::Byte, Width::SignedByte, Width::Halfword, Width::SignedHalfword, Width::Word})
      add(exec::load(w, Addressing::Literal), {.kind = Form::Kind::Load, .width = w, .addressing = Addressing::Literal});
    for (Width w : {Width::Byte, Width::SignedByte, Width::Halfword, Width::SignedHalfword, Width::Word})
      for (Addressing a : {Addressing::Offset, Addressing::PreIndexed, Addressing::PostIndexed, Addressing::Register}) {
        add(exec::load(w, a), {.kind = Form::Kind::Load, .width = w, .addressing = a});
        if (w == Width::Byte || w == Width::Halfword || w == Width::Word)
          add(exec::store(w, a), {.kind = Form::Kind::Store, .width = w, .addressing = a});
      }
    add(exec::ifThen(), {.kind = Form::Kind::IfThen});
    for (unsigned cond = 0; cond < 0xE; ++cond)
      add(exec::branchConditional(cond), {.kind = Form::Kind::ConditionalBranch, .cond = cond});
    add(exec::branch(), {.kind = Form::Kind::Branch});
    add(exec::branchExchange(), {.kind = Form::Kind::BranchExchange});
    add(exec::branchLinkExchange(), {.kind = Form::Kind::BranchExchange, .link = true});
    for (bool halfwords : {false, true})
      add(exec::tableBranch(halfwords), {.kind = Form::Kind::TableBranch, .decrementBefore = halfwords});
    add(exec::branchWithLink(), {.kind = Form::Kind::BranchWithLink});
    for (bool nonZero : {false, true})
      add(exec::compareAndBranch(nonZero), {.kind = Form::Kind::CompareAndBranch, .nonZero = nonZero});
    for (Execute x : shared) all.erase(x);
    return all;
  }();
  return forms;
}

constexpr bool readsFirstOperand(AluOp op) { return op != AluOp::Mov && op != AluOp::Mvn; }
constexpr bool isMemory(const Form& f) {
  return f.kind == Form::Kind::Load || f.kind == Form::Kind::Store || f.kind == Form::Kind::LoadMultiple ||
         f.kind == Form::Kind::StoreMultiple;
}
constexpr bool isSingleMemory(const Form& f) { return f.kind == Form::Kind::Load || f.kind == Form::Kind::Store; }
constexpr bool isMultiple(const Form& f) { return f.kind == Form::Kind::LoadMultiple || f.kind == Form::Kind::StoreMultiple; }
constexpr bool isBranch(const Form& f) { return f.kind >= Form::Kind::ConditionalBranch; }
// BX, TBB, TBH and LDM/POP with the PC: a branch to where a register, a table or the stack says
// (BXWritePC, BranchWritePC, LoadWritePC).
bool isIndirectBranch(const Form& f, const Decoded& d) {
  return f.kind == Form::Kind::BranchExchange || f.kind == Form::Kind::TableBranch ||
         (f.kind == Form::Kind::LoadMultiple && (d.imm & 0x8000u));
}

// The flags as sets (N and Z are kept as one value, Engine::nz, so they go together).
namespace flag {
inline constexpr unsigned kNz = 1, kC = 2, kV = 4, kAll = 7;
}
// The flags ConditionPassed reads for `cond` (A7.3.1).
constexpr unsigned flagsRead(unsigned cond) {
  switch (cond >> 1) {
    case 0: case 2: return flag::kNz;         // EQ NE, MI PL
    case 1: return flag::kC;                  // CS CC
    case 3: return flag::kV;                  // VS VC
    case 4: return flag::kC | flag::kNz;      // HI LS
    case 5: return flag::kNz | flag::kV;      // GE LT
    case 6: return flag::kNz | flag::kV;      // GT LE
    default: return 0;
  }
}

// One instruction of the body: its semantics (decoded afresh: the slot's handler may be a fused
// one), its slot, and what it costs in the loop.
struct BodyInstruction {
  Decoding semantics;
  const Decoded* slot;
  Form form;
  Clock cost;               // the clock's advance over it, its neighbour's rules included
  bool leavesMark;          // it leaves the next instruction a mark (Engine::pipelineLoaded):
  unsigned mark;            // a load's Rt, or kResultOf + the register a next address needs
  unsigned cond = 0xE;      // inside an IT block, the condition it executes under (A7.3.3)
  unsigned deadFlags = 0;   // flags it sets that no one reads before they are set again (flag::)
  std::uint32_t offset = 0; // its offset in its code region
  Clock skippedCost = 0;    // inside an IT block: its cost when its condition fails (the run loop's)
  unsigned addressWait = 0; // a block's last LDM/POP or TBB/TBH: 1 when its address waits for the
                            // result of the instruction before it (cycle_costs.h), else 0
  std::uint8_t itState = 0; // inside an IT block: ITSTATE as it starts (A7.3.3)
  bool newLine = false;     // in flash with wait states, it enters `line` (trait::kNewFlashLine),
  std::uint32_t line = 0;   // which it asks the flash interface for before it starts
  // What its neighbour before it adds to its cost (in the clock: pipelined after a load, -1; its
  // address waiting for a result, +1), which holds only when it starts right after that
  // neighbour: a wait for its line puts it off, and its cost is then its own.
  std::int32_t neighbour = 0;
};

// The flags an instruction of the body sets, and those it reads (a load or store reads them all:
// the code may leave for its handler there, and a stop after it shows the flags).
unsigned flagsWritten(const BodyInstruction& in) {
  const Decoded& d = in.semantics;
  const Form& f = in.form;
  if (f.kind == Form::Kind::Multiply) return f.setFlags ? flag::kNz : 0u;
  if (f.kind != Form::Kind::Alu || !f.setFlags) return 0;
  if (!isLogical(f.op)) return flag::kAll;
  const bool shifterCarry = (f.operand == Operand::ShiftedRegister && d.shiftAmount != 0) ||
                            (f.operand == Operand::Immediate && (d.flags & immediate_carry::kSet));
  return flag::kNz | (shifterCarry ? flag::kC : 0u);
}
unsigned flagsReadBy(const BodyInstruction& in) {
  const Form& f = in.form;
  unsigned read = in.cond != 0xE ? flagsRead(in.cond) : 0u;
  if (isMemory(f)) read = flag::kAll;
  if (f.kind == Form::Kind::Alu && (f.op == AluOp::Adc || f.op == AluOp::Sbc)) read |= flag::kC;
  return read;
}

// Whether `in` may wait for the flash interface (its new line, or a load that may read flash):
// after it the budget is tested again, and the handlers may go on from there.
bool waitsForFlash(const BodyInstruction& in, bool flashTimed) {
  return flashTimed && (in.newLine || in.form.kind == Form::Kind::Load);
}

// ITSTATE after an instruction of its IT block (A7.3.3 ITAdvance); 0 once the block is over.
constexpr std::uint8_t advancedIt(std::uint8_t it) {
  return (it & 7u) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
}

// Whether the translator can run `in` as the handlers would. No register field it uses may name
// the PC; SP is read like any register, but a write to it (kept word aligned by setReg) is the
// handlers' alone.
bool translatable(const BodyInstruction& in) {
  const Decoded& d = in.semantics;
  const Form& f = in.form;
  const auto written = [](unsigned r) { return r != 13 && r != 15; };
  switch (f.kind) {
    case Form::Kind::Alu: {
      if ((readsFirstOperand(f.op) && d.n == 15) || (f.operand != Operand::Immediate && d.m == 15)) return false;
      if (writesResult(f.op) && !written(d.d)) return false;
      if (f.operand == Operand::ShiftedRegister) {
        const auto type = static_cast<ShiftType>(d.shiftType);
        if (type == ShiftType::Rrx || d.shiftAmount > 32) return false;
        if (type != ShiftType::Lsl && d.shiftAmount == 0) return false;
        if ((type == ShiftType::Lsl || type == ShiftType::Ror) && d.shiftAmount == 32) return false;
      }
      return true;
    }
    case Form::Kind::Extend:
      return d.m != 15 && written(d.d);
    case Form::Kind::IfThen:
    case Form::Kind::ConditionalBranch: case Form::Kind::Branch: case Form::Kind::BranchWithLink:
      return true;
    case Form::Kind::CompareAndBranch:
      return d.n != 15;
    case Form::Kind::Multiply:
      return d.n != 15 && d.m != 15 && written(d.d);
    case Form::Kind::MultiplyAccumulate:
      return d.n != 15 && d.m != 15 && d.a != 15 && written(d.d);
    case Form::Kind::LoadMultiple: case Form::Kind::StoreMultiple: {
      // Not SP in the list, nor the PC in a store's, nor the base with writeback (UNPREDICTABLE, or
      // the handlers' order of writes to follow).
      const bool wback = d.flags & address_mode::kWriteback;
      const std::uint32_t never = f.kind == Form::Kind::StoreMultiple ? 0xA000u : 0x2000u;
      return d.n != 15 && (d.imm & never) == 0 && (d.imm & 0x7FFFu) != 0 && !(wback && ((d.imm >> d.n) & 1u));
    }
    case Form::Kind::BranchExchange:
      return d.m != 15;
    case Form::Kind::TableBranch:
      return d.m != 15;
    case Form::Kind::Load: case Form::Kind::Store: {
      if (f.addressing == Addressing::Literal) return written(d.d);
      const bool wback = writesBack(f.addressing);
      if (d.n == 15 || (wback && !written(d.n))) return false;
      if (f.addressing == Addressing::Register && d.m == 15) return false;
      return f.kind == Form::Kind::Load ? written(d.d) : d.d != 15;
    }
  }
  return false;
}

// The offsets of the engine's fields the code reads and writes (x86-64 code addresses them from
// the engine's own address, in rdi).
struct EngineLayout {
  std::int32_t r, nz, c, v, pipelineOpenAt, pipelineLoaded, sram, sramLimit, sramStoreLimit, flash, flashLimit,
      awaitingLoopHead, fetchBase, lastLoopHead, namedLoopHead, loopHeadsToPass, loopHeadReached, itState, fetchSize,
      fetchCode, fetchBlocks, unalignedTrap, chainLimit, iciState, resumingPause;
  FlashTiming::Fields flashTiming;  // (from the engine, as the others)
};

// The memories' places and sizes (for the refill of a branch whose target is known only at run
// time, Engine::refillCost), and the flash interface's timing: whether it has wait states, the
// cycles of a line's read and whether the prefetch buffer is on (fixed while the code is in place:
// a change forgets every block).
struct CodeMemories {
  const std::uint8_t* flash;
  std::uint32_t flashSize;
  const std::uint8_t* sram;
  std::uint32_t sramSize;
  bool flashTimed;
  std::int32_t readCycles;
  bool prefetch;
  // The slots and the translator's marks of block starts named (Translator::noted).
  const Decoded* flashSlots;
  std::uint32_t flashSlotCount;
  const std::uint8_t* flashNoted;
  const Decoded* sramSlots;
  const std::uint8_t* sramNoted;
};

// The block's direct branch at its end, when it has one.
struct Terminal {
  BodyInstruction branch;         // (inside an IT block, an indirect one may be the last)
  bool indirect;                  // BX, or LDM/POP with the PC: the rest is for direct branches
  const Decoded* target;          // its slot
  const std::uint32_t* targetFacts;  // the observer's block facts of the target (Engine::blockAt's cache)
  std::uint32_t targetOffset;     // the target's offset in its code region
  std::uint32_t branchOffset;     // the branch's own
  bool backward;                  // the target is before the instruction after the branch
  bool inFlash;                   // the block is in flash (so is its direct branch's target)
  bool neverTold = false;         // a backward branch whose target is never a loop head to tell of
};


// rdi: the engine, rsi: the head's slot, rdx: the budget (the handlers' arguments); r11: SRAM.
// The code is written where it will run (`at`, `room` bytes free there).
class BlockCode : public Xbyak::CodeGenerator {
 public:
  // `flashWaitStates`: what a load from flash adds (Engine::flashWaitStates, fixed while the code
  // is in place: a change of the flash timing forgets every block). `next`: the slot after the
  // body when the block has no branch of its own.
  BlockCode(std::uint8_t* at, std::size_t room, const EngineLayout& layout, const CodeMemories& memories,
            const std::vector<BodyInstruction>& body, const Terminal* terminal, const Decoded* head,
            const Decoded* next, Execute headHandler)
      : Xbyak::CodeGenerator(room, at), l_(layout), m_(memories), body_(body), terminal_(terminal), head_(head),
        next_(next), headHandler_(headHandler) {
    setDefaultJmpNEAR(true);
    for (unsigned i = 0; i < 16; ++i) registers_.push_back(dword[rdi + l_.r + static_cast<std::int32_t>(4 * i)]);
  }

  // The bytes written, 0 when they did not fit.
  std::size_t generate() {
    // The budget must last to the start of the last instruction.
    Clock body = 0, enough = 0;
    for (std::size_t k = 0; k < body_.size(); ++k) {
      const Clock cost = body_[k].cost;
      // (A multiple load or store that ends the block is paid for whole: an interrupt that falls
      // due inside one is the handler's to take.)
      if (terminal_ || k + 1 < body_.size() || isMultiple(body_[k].form)) enough += cost;
      body += body_[k].cost;
    }
    if (terminal_ && terminal_->indirect && isMultiple(terminal_->branch.form)) {
      // (POP with the PC is paid for whole, with the longest refill: an interrupt that falls due
      // inside it is the handler's to take.)
      enough += advanceOver(terminal_->branch.slot->cycles + terminal_->branch.semantics.a + 2 +
                            terminal_->branch.addressWait);
    }
    // A multiple load or store that starts a new line in flash with wait states must end within
    // the budget after that line's wait, which is known only when asked: the budget is tested
    // before, against the longest wait a line can take (the read under way, one queued behind it,
    // its own, LATENCY + 1 cycles each, and the neighbour's cycle it takes back), else its handler
    // takes it, and pauses it at the limit as the handlers do.
    const Clock lineMargin = m_.flashTimed ? clockAt(4 * static_cast<std::uint64_t>(m_.readCycles) + 8) : 0;
    if (enough + lineMargin > kMostClock || body > kMostClock) return 0;
    enough_ = static_cast<std::int32_t>(enough);
    enoughBeforeLine_ = static_cast<std::int32_t>(enough + lineMargin);
    Xbyak::Label fallback, top;
    handOver_.resize(body_.size() + 1);
    handOverUsed_.assign(body_.size() + 1, false);
    // (A mark the handlers left for the first instruction: the handlers' to pay.)
    const bool firstIsMemory = !body_.empty() ? isMemory(body_[0].form)
                                              : terminal_ && (isMultiple(terminal_->branch.form) ||
                                                              terminal_->branch.form.kind == Form::Kind::TableBranch);
    if (firstIsMemory) {
      cmp(rdx, qword[rdi + l_.pipelineOpenAt]);
      je(fallback);
    }
    // A multiple load or store that goes on from where an interrupt stopped it (EPSR.ICI) or
    // that a run's end stopped part-way is its handler's to finish (Engine, interruptible
    // instructions).
    const bool firstIsMultiple = !body_.empty() ? isMultiple(body_[0].form)
                                                : terminal_ && isMultiple(terminal_->branch.form);
    if (firstIsMultiple) {
      cmp(byte[rdi + l_.iciState], 0);
      jne(fallback);
      cmp(byte[rdi + l_.resumingPause], 0);
      jne(fallback);
    }
    cmp(rdx, enough_);
    jle(fallback);
    if (std::any_of(body_.begin(), body_.end(), [](const BodyInstruction& in) { return isMemory(in.form); }) ||
        (terminal_ && (isMemory(terminal_->branch.form) || terminal_->branch.form.kind == Form::Kind::TableBranch)))
      mov(r11, qword[rdi + l_.sram]);
    const bool loops = terminal_ && !terminal_->indirect && terminal_->target == head_;
    if (loops) holdRegisters();
    L(top);
    // The last instruction that must start within the budget: the branch, or the body's last.
    const std::size_t lastStart = terminal_ ? body_.size() : body_.size() - 1;
    Clock before = 0;  // the cost of the body's instructions before this one
    for (std::size_t k = 0; k < body_.size(); before += body_[k].cost, ++k) {
      const BodyInstruction& in = body_[k];
      // Where a load or store leaves for its handler, it leaves before it asks for its new line:
      // the handler asks for it.
      if (in.newLine && isMemory(in.form)) instruction(in, handOver(k), before, /*testOnly=*/true);
      if (in.newLine && isMultiple(in.form) && m_.flashTimed) {
        cmp(rdx, enoughBeforeLine_);
        jle(handOver(k));
      }
      if (in.newLine) fetchLine(in.line, true, before, in.neighbour);
      if (in.cond == 0xE) {
        instruction(in, handOver(k), before);
      } else {
        // Inside an IT block, an instruction whose condition fails costs what it would have (the
        // translator takes only those), and does nothing.
        Xbyak::Label skipped, done;
        condition(in.cond, skipped);
        instruction(in, handOver(k), before);
        if (in.cost == in.skippedCost) {
          L(skipped);
        } else {
          jmp(done);
          L(skipped);
          add(rdx, static_cast<std::int32_t>(in.cost - in.skippedCost));  // (the body's cost counts it as executed)
          L(done);
        }
      }
      // A wait for the flash: the budget must still last to the last instruction's start, or the
      // handlers go on from the next instruction.
      if (waitsForFlash(in, m_.flashTimed) && k + 1 <= lastStart) {
        cmp(rdx, enough_);
        jle(handOver(k + 1));
      }
    }

    Xbyak::Label endChain;
    if (!terminal_) {
      sub(rdx, static_cast<std::int32_t>(body));
      leavePipeline(body_.size());
      dispatch(next_, endChain);
    } else if (terminal_->indirect) {
      indirectBranch(body, endChain);
    } else {
      const BodyInstruction& b = terminal_->branch;
      const Clock taken = body + b.cost, notTaken = body + advanceOver(b.slot->cycles);  // (the slot's: its flash line)
      if (b.newLine) fetchLine(b.line, true, body, 0);
      Xbyak::Label branchNotTaken;
      switch (b.form.kind) {
        case Form::Kind::ConditionalBranch: condition(b.form.cond, branchNotTaken); break;
        case Form::Kind::CompareAndBranch:
          cmp(reg(b.semantics.n), 0);
          if (b.form.nonZero) je(branchNotTaken);
          else jne(branchNotTaken);
          break;
        case Form::Kind::BranchWithLink:
          // LR: the next instruction, in Thumb state, at the address the code runs from.
          mov(eax, dword[rdi + l_.fetchBase]);
          add(eax, terminal_->branchOffset + b.semantics.length + 1);
          mov(reg(14), eax);
          break;
        default: break;
      }
      sub(rdx, static_cast<std::int32_t>(taken));
      // (The target's line, from the cycle the branch ends: its handler's way.)
      if (m_.flashTimed && terminal_->inFlash) fetchLine(FlashTiming::lineOf(terminal_->targetOffset), false, 0, 0);
      if (terminal_->backward && !terminal_->neverTold) loopHead(endChain);
      if (terminal_->target == head_) {
        // A loop: on to the next pass while the budget lasts for it.
        cmp(rdx, enough_);
        jg(top);
        releaseRegisters();
        mov(rsi, reinterpret_cast<std::uint64_t>(head_));
        test(rdx, rdx);
        jle(endChain);
        jumpTo(headHandler_);
      } else {
        dispatch(terminal_->target, endChain);
      }
      if (b.form.kind == Form::Kind::ConditionalBranch || b.form.kind == Form::Kind::CompareAndBranch) {
        L(branchNotTaken);
        sub(rdx, static_cast<std::int32_t>(notTaken));
        releaseRegisters();
        dispatch(b.slot + b.semantics.length / 2, endChain);
      }
    }
    for (std::size_t k = 0; k < outOfLine_.size(); ++k) outOfLine_[k]();  // (a path may add paths)

    // Before instruction k (or after the body), the handlers take over with what the ones before it left.
    before = 0;
    for (std::size_t k = 0; k <= body_.size(); ++k) {
      if (k > 0) before += body_[k - 1].cost;
      if (!handOverUsed_[k]) continue;
      L(handOver_[k]);
      releaseRegisters();
      if (k == 0) {
        mov(rsi, reinterpret_cast<std::uint64_t>(head_));
        jmp(fallback);
        continue;
      }
      if (before != 0) sub(rdx, static_cast<std::int32_t>(before));
      leavePipeline(k);
      const bool atBranch = k == body_.size();
      const Decoded* slot = !atBranch ? body_[k].slot : terminal_ ? terminal_->branch.slot : next_;
      const BodyInstruction* at = !atBranch ? &body_[k] : terminal_ ? &terminal_->branch : nullptr;
      mov(rsi, reinterpret_cast<std::uint64_t>(slot));
      if (!at || at->cond == 0xE) {
        test(rdx, rdx);
        jle(endChain);
        jmp(qword[rsi]);
      } else {
        // Inside an IT block: the run loop takes it from here, as it runs IT blocks.
        mov(byte[rdi + l_.itState], at->itState);
        jmp(endChain);
      }
    }
    L(endChain);
    jumpTo(&Translator::endChainAt);
    L(fallback);
    jumpTo(headHandler_);
    if (Xbyak::GetError() != 0) {
      Xbyak::ClearError();
      return 0;
    }
    return getSize();
  }

 private:
  using Reg32 = Xbyak::Reg32;
  using Address = Xbyak::Address;
  static constexpr Clock kMostClock = 0x7FFF'0000;  // an imm32

  // Where the handlers take over before body instruction k (k = the body's size: its branch, or
  // what follows it).
  Xbyak::Label& handOver(std::size_t k) {
    handOverUsed_[k] = true;
    return handOver_[k];
  }
  std::int32_t enough_ = 0;  // what the budget must exceed for the block to run to its last instruction
  std::int32_t enoughBeforeLine_ = 0;  // the same, before the wait for a multiple's new line
  std::deque<Xbyak::Label> handOver_;
  std::vector<bool> handOverUsed_;

  // R[i]: a host register while a loop holds it there, else the engine's.
  const Xbyak::Operand& reg(unsigned i) const {
    if (cached_[i]) return *cached_[i];
    return registers_[i];
  }
  // A jump to a handler, wherever the host put it.
  void jumpTo(Execute handler) {
    mov(rax, reinterpret_cast<std::uint64_t>(handler));
    jmp(rax);
  }
  // On to `slot` as a handler goes on (Engine::continueWith): unless the budget is spent, through
  // the slot, so that a translated block there runs its code.
  void dispatch(const Decoded* slot, Xbyak::Label& endChain) {
    mov(rsi, reinterpret_cast<std::uint64_t>(slot));
    test(rdx, rdx);
    jle(endChain);
    jmp(qword[rsi]);
  }
  // The instruction after body instruction k - 1 starts now: if that one leaves it a mark (a load
  // it may pipeline after, a result its address needs), the handlers are told so.
  void leavePipeline(std::size_t k) {
    if (k == 0 || !body_[k - 1].leavesMark) return;
    mov(qword[rdi + l_.pipelineOpenAt], rdx);
    mov(dword[rdi + l_.pipelineLoaded], body_[k - 1].mark);
  }

  // BX Rm, or LDM/POP with the PC (BXWritePC, LoadWritePC): from the stack's fast path, to a
  // Thumb target that is no exception return; anything else is the handler's, from the start of
  // the instruction (inside an IT block, the run loop's). `body`: the body's cost. In flash with
  // wait states it asks for its own new line once it is sure to run here, reads a table entry
  // from flash as a load does, and waits for its target's line as the handlers' branch does.
  void indirectBranch(Clock body, Xbyak::Label& endChain) {
    const BodyInstruction& b = terminal_->branch;
    const Decoded& d = b.semantics;
    const bool popsPc = isMultiple(b.form), table = b.form.kind == Form::Kind::TableBranch;
    Xbyak::Label skipped, handlers;
    // Its new line, the registers in `kept` kept.
    const auto ownLine = [&](std::initializer_list<const Xbyak::Reg64*> kept) {
      if (!b.newLine) return;
      if (popsPc && m_.flashTimed) {
        cmp(rdx, enoughBeforeLine_);  // (as a multiple in the body: generate())
        jle(handlers);
      }
      for (const Xbyak::Reg64* r : kept) push(*r);
      fetchLine(b.line, true, body, b.neighbour);
      for (auto r = std::rbegin(kept); r != std::rend(kept); ++r) pop(**r);
    };
    if (b.cond != 0xE) condition(b.cond, skipped);
    if (table) {
      // TBB, TBH: the entry at R[n] + R[m] (halfwords: + 2 R[m]) from SRAM or flash as a load's
      // fast path has it (r9 + r8); the target is the PC plus twice the entry.
      const bool halfwords = b.form.decrementBefore;
      if (d.n == 15) {
        mov(eax, dword[rdi + l_.fetchBase]);
        add(eax, b.offset + 4);
      } else {
        mov(eax, reg(d.n));
      }
      mov(ecx, reg(d.m));
      if (halfwords) {
        add(ecx, ecx);
        add(eax, ecx);
        test(al, 1);  // an unaligned entry is the handler's (its extra transfer, UNALIGN_TRP)
        jnz(handlers);
      } else {
        add(eax, ecx);
      }
      const unsigned size = halfwords ? 2 : 1;
      Xbyak::Label inFlash, atFlashOffset, located;
      lea(r8d, ptr[rax - static_cast<std::int32_t>(ArmCore::kSramBase)]);
      cmp(r8d, dword[rdi + l_.sramLimit + static_cast<std::int32_t>(4 * size)]);
      jae(inFlash);
      mov(r9, r11);
      jmp(located);
      L(inFlash);
      const Address flashLimit = dword[rdi + l_.flashLimit + static_cast<std::int32_t>(4 * size)];
      lea(r8d, ptr[rax - static_cast<std::int32_t>(ArmCore::kFlashBase)]);
      cmp(r8d, flashLimit);
      jb(atFlashOffset);
      mov(r8d, eax);
      cmp(r8d, flashLimit);
      jae(handlers);
      L(atFlashOffset);
      mov(r9, qword[rdi + l_.flash]);
      L(located);
      ownLine({&r8, &r9});
      if (m_.flashTimed) {
        Xbyak::Label fromSram;
        cmp(r9, r11);
        je(fromSram);
        push(r9);
        instructionStart(rcx, b, body);
        flashRead();
        pop(r9);
        L(fromSram);
      }
      if (halfwords) movzx(ecx, word[r9 + r8]);
      else movzx(ecx, byte[r9 + r8]);
      mov(eax, dword[rdi + l_.fetchBase]);
      lea(eax, ptr[rax + rcx * 2 + static_cast<std::int32_t>(b.offset + 4)]);
    } else if (popsPc) {
      const std::uint32_t bytes = 4 * d.a;
      mov(eax, reg(d.n));
      if (b.form.decrementBefore) sub(eax, bytes);
      test(al, 3);
      jne(handlers);
      lea(r8d, ptr[rax - static_cast<std::int32_t>(ArmCore::kSramBase)]);
      mov(ecx, dword[rdi + l_.sramLimit + 16]);
      cmp(r8d, ecx);
      jae(handlers);
      sub(ecx, r8d);
      cmp(ecx, bytes - 4);
      jbe(handlers);
      mov(r10d, eax);                               // the start, for the writeback
      mov(eax, dword[r11 + r8 + (bytes - 4)]);      // the PC's word, the last
    } else {
      mov(eax, reg(d.m));
    }
    if (!table) {
      // EPSR.T from bit 0, and EXC_RETURN in Handler mode: the handler's.
      test(al, 1);
      jz(handlers);
      mov(ecx, eax);
      shr(ecx, 28);
      cmp(ecx, 0xF);
      je(handlers);
      ownLine({&rax, &r8, &r10});
    }
    if (b.form.link) {
      // BLX: LR is the next instruction's address, with the Thumb bit (BLXWritePC, A2.3.1), once
      // the branch is sure to be this code's.
      mov(ecx, dword[rdi + l_.fetchBase]);
      add(ecx, b.offset + d.length + 1);
      mov(reg(14), ecx);
    }
    if (popsPc) {
      std::int32_t at = 0;
      for (std::uint32_t rest = d.imm & 0x7FFFu; rest != 0; rest &= rest - 1, at += 4) {
        mov(r9d, dword[r11 + r8 + at]);
        mov(reg(static_cast<unsigned>(std::countr_zero(rest))), r9d);
      }
      if (d.flags & address_mode::kWriteback) {
        if (!b.form.decrementBefore) add(r10d, 4 * d.a);
        mov(reg(d.n), r10d);
      }
    }
    and_(eax, ~1u);
    sub(rdx, static_cast<std::int32_t>(body + advanceOver(b.slot->cycles + (popsPc ? d.a : 0u) + b.addressWait)));
    refill();
    shl(rcx, kClockCountBits);
    sub(rdx, rcx);
    if (m_.flashTimed) {
      // The target's line when it is in flash, from the cycle the branch ends (Engine::branchTo).
      push(rdi);
      push(rax);
      sub(rsp, 8);  // (the call's stack aligned to 16, as on entry less the return address)
      mov(esi, eax);
      mov(rax, reinterpret_cast<std::uint64_t>(&Translator::fetchBranchTarget));
      call(rax);
      add(rsp, 8);
      mov(rdx, rax);
      pop(rax);
      pop(rdi);
    }
    dispatchComputed(b.offset + d.length, endChain);
    if (b.cond != 0xE) {
      // Its condition failed: on past it, the IT block over.
      L(skipped);
      if (b.newLine) fetchLine(b.line, true, body, 0);
      sub(rdx, static_cast<std::int32_t>(body + b.skippedCost));
      dispatch(b.slot + d.length / 2, endChain);
    }
    L(handlers);
    sub(rdx, static_cast<std::int32_t>(body));
    leavePipeline(body_.size());
    mov(rsi, reinterpret_cast<std::uint64_t>(b.slot));
    if (b.slot == head_) {
      jumpTo(headHandler_);  // (its slot runs this code)
    } else if (b.cond == 0xE) {
      jmp(qword[rsi]);
    } else {
      mov(byte[rdi + l_.itState], b.itState);
      jmp(endChain);
    }
  }

  // ecx: P of a branch to eax (Engine::refillCost): 2 for a 32-bit instruction at a halfword that
  // is not word aligned, else 1. (The flash has no wait state where this code runs.)
  void refill() {
    Xbyak::Label inFlash, inSram, atFlashOffset, done;
    mov(ecx, 1);
    lea(r9d, ptr[rax - static_cast<std::int32_t>(ArmCore::kFlashBase)]);
    cmp(r9d, m_.flashSize - 1);
    jb(atFlashOffset);
    mov(r9d, eax);
    cmp(r9d, m_.flashSize - 1);
    jb(atFlashOffset);
    lea(r9d, ptr[rax - static_cast<std::int32_t>(ArmCore::kSramBase)]);
    cmp(r9d, m_.sramSize - 1);
    jb(inSram);
    jmp(done);
    const auto wideAt = [&](const std::uint8_t* memory, Xbyak::Label& notWide) {
      test(al, 2);
      jz(notWide);
      mov(r10, reinterpret_cast<std::uint64_t>(memory));
      movzx(r10d, word[r10 + r9]);
      cmp(r10d, 0xE800);  // thumb::startsWideInstruction
      jb(notWide);
      mov(ecx, 2);
    };
    L(atFlashOffset);
    wideAt(m_.flash, done);
    jmp(done);
    L(inSram);
    wideAt(m_.sram, done);
    L(done);
  }

  // On to the target in eax as Engine::continueAt goes on from a branch whose next instruction is
  // at `nextOffset` in the region: out of the region, the chain ends there; a target before that
  // instruction is a loop head (as in loopHead); then through the target's slot.
  void dispatchComputed(std::uint32_t nextOffset, Xbyak::Label& endChain) {
    Xbyak::Label outOfRegion, forward, told;
    mov(ecx, dword[rdi + l_.fetchBase]);
    mov(r8d, eax);
    sub(r8d, ecx);
    add(ecx, nextOffset);  // the instruction after the branch
    cmp(r8d, dword[rdi + l_.fetchSize]);
    jae(outOfRegion);
    mov(r9d, r8d);
    mov(rsi, qword[rdi + l_.fetchCode]);
    shl(r8, 4);  // 32 bytes of slot per halfword
    add(rsi, r8);
    cmp(eax, ecx);
    jae(forward);
    cmp(byte[rdi + l_.awaitingLoopHead], 0);
    je(forward);
    mov(rcx, qword[rdi + l_.fetchBlocks]);
    mov(eax, dword[rcx + r9 * 2]);  // (a word of facts per slot, a slot per halfword)
    test(eax, eax);
    Xbyak::Label unknown;
    jz(unknown);
    knownNeverTold(forward);
    L(unknown);
    mov(eax, dword[rdi + l_.fetchBase]);
    add(eax, r9d);  // (the target again)
    countLoopHead(forward, told);
    L(told);
    mov(byte[rdi + l_.loopHeadReached], 1);
    jmp(endChain);
    L(forward);
    // A target not named a block start yet is named now (Translator::noteBlock), as the
    // handlers' branch names it.
    Xbyak::Label noted, inSram, known;
    mov(rcx, rsi);
    mov(r9, reinterpret_cast<std::uint64_t>(m_.flashSlots));
    sub(rcx, r9);
    shr(rcx, 5);
    cmp(rcx, m_.flashSlotCount);
    jae(inSram);
    mov(r9, reinterpret_cast<std::uint64_t>(m_.flashNoted));
    jmp(known);
    L(inSram);
    mov(rcx, rsi);
    mov(r9, reinterpret_cast<std::uint64_t>(m_.sramSlots));
    sub(rcx, r9);
    shr(rcx, 5);
    mov(r9, reinterpret_cast<std::uint64_t>(m_.sramNoted));
    L(known);
    cmp(byte[r9 + rcx], 0);
    jne(noted);
    push(rdi);
    push(rsi);
    push(rdx);
    push(r11);
    sub(rsp, 8);  // (the call's stack aligned to 16, as on entry less the return address)
    mov(rax, reinterpret_cast<std::uint64_t>(&Translator::noteFromCode));
    call(rax);
    add(rsp, 8);
    pop(r11);
    pop(rdx);
    pop(rsi);
    pop(rdi);
    L(noted);
    test(rdx, rdx);
    jle(endChain);
    jmp(qword[rsi]);
    L(outOfRegion);
    cmp(eax, ecx);
    setb(cl);
    and_(cl, byte[rdi + l_.awaitingLoopHead]);
    mov(byte[rdi + l_.loopHeadReached], cl);
    mov(esi, eax);
    mov(rax, reinterpret_cast<std::uint64_t>(&Translator::endChainAtAddress));
    jmp(rax);
  }

  // To `never` when the facts in eax, known, say the block is never a loop head to tell of
  // (Engine::blockKnownToWrite).
  void knownNeverTold(Xbyak::Label& never) {
    test(eax, Engine::kOnlyReadsFact);
    jz(never);
    test(eax, Engine::kChangesItself);
    jnz(never);
  }

  // A loop head at eax that is not known never to be told of, counted as Engine::tellsLoopHead
  // counts it: on to `told` when it came round and the heads to pass have passed, else to
  // `notTold`.
  void countLoopHead(Xbyak::Label& notTold, Xbyak::Label& told) {
    Xbyak::Label cameRound;
    cmp(eax, dword[rdi + l_.lastLoopHead]);
    je(cameRound);
    cmp(eax, dword[rdi + l_.namedLoopHead]);
    je(cameRound);
    mov(dword[rdi + l_.lastLoopHead], eax);
    jmp(notTold);
    L(cameRound);
    mov(dword[rdi + l_.lastLoopHead], eax);
    cmp(dword[rdi + l_.loopHeadsToPass], 0);
    je(told);
    sub(dword[rdi + l_.loopHeadsToPass], 1);
    jmp(notTold);
  }

  // The target of the branch back, as Engine::tellsLoopHead sees it (here, so that a loop that the
  // observer lets pass costs no call): a head known to write is never told of; one that came round
  // is, once the heads to pass have passed, and the chain then ends before it.
  void loopHead(Xbyak::Label& endChain) {
    Xbyak::Label notTold, unknown, told;
    cmp(byte[rdi + l_.awaitingLoopHead], 0);
    je(notTold);
    mov(rax, reinterpret_cast<std::uint64_t>(terminal_->targetFacts));
    mov(eax, dword[rax]);
    test(eax, eax);
    jz(unknown);
    knownNeverTold(notTold);
    L(unknown);
    mov(eax, dword[rdi + l_.fetchBase]);
    add(eax, terminal_->targetOffset);
    countLoopHead(notTold, told);
    L(told);
    mov(byte[rdi + l_.loopHeadReached], 1);
    releaseRegisters();
    mov(rsi, reinterpret_cast<std::uint64_t>(terminal_->target));
    jmp(endChain);
    L(notTold);
  }

  // `before`: the cost of the body before it. testOnly: a load or store's tests alone, which leave
  // at `exit` where its handler would take it, and nothing else.
  void instruction(const BodyInstruction& in, Xbyak::Label& exit, Clock before, bool testOnly = false) {
    switch (in.form.kind) {
      case Form::Kind::Alu: return alu(in);
      case Form::Kind::Extend: return extend(in);
      case Form::Kind::Load: case Form::Kind::Store: return memory(in, exit, before, testOnly);
      case Form::Kind::LoadMultiple: case Form::Kind::StoreMultiple: return multiple(in, exit, testOnly);
      case Form::Kind::Multiply: case Form::Kind::MultiplyAccumulate: return multiply(in);
      default: return;  // IT: its conditions are the instructions' own (above)
    }
  }

  // The second operand into ecx (not for an immediate); a logical operation that sets the
  // flags takes C from the shifter (A7.4.2: the last bit shifted out, as x86's CF). The result is
  // worked out in its guest register's home where the operation reads that register first (or
  // reads nothing else), else in eax, then moved there.
  void alu(const BodyInstruction& in) {
    const Decoded& d = in.semantics;
    const Form& f = in.form;
    const bool immediate = f.operand == Operand::Immediate;
    const bool logical = isLogical(f.op);
    const unsigned stored = f.setFlags ? ~in.deadFlags : 0u;
    const bool shifterCarry = logical && (stored & flag::kC);
    // Where the result is worked out: the home of Rd when the operation reads no other register
    // first, else eax (RSB: r8d).
    const bool writes = writesResult(f.op);
    const bool inPlace = writes && f.op != AluOp::Rsb && (!readsFirstOperand(f.op) || d.n == d.d);
    const Xbyak::Operand& result = inPlace ? reg(d.d) : static_cast<const Xbyak::Operand&>(eax);
    // An unshifted register operand is taken from its home where one side is a host register.
    const bool inverts = f.op == AluOp::Bic || f.op == AluOp::Orn || f.op == AluOp::Rsb;
    const bool direct = f.operand == Operand::Register && !inverts && (reg(d.m).isREG() || result.isREG());
    const Xbyak::Operand& operand = direct ? reg(d.m) : static_cast<const Xbyak::Operand&>(ecx);
    if (!immediate && !direct) {
      mov(ecx, reg(d.m));
      if (f.operand == Operand::ShiftedRegister && d.shiftAmount == 32) {
        // LSR and ASR #32 (DecodeImmShift's 0), beyond x86's shift counts: C is bit 31.
        if (shifterCarry) {
          bt(ecx, 31);
          onCarry([&](const auto& c) { setb(c); });
        }
        if (static_cast<ShiftType>(d.shiftType) == ShiftType::Lsr) mov(ecx, 0);
        else sar(ecx, 31);
      } else if (f.operand == Operand::ShiftedRegister && d.shiftAmount != 0) {
        switch (static_cast<ShiftType>(d.shiftType)) {
          case ShiftType::Lsl: shl(ecx, d.shiftAmount); break;
          case ShiftType::Lsr: shr(ecx, d.shiftAmount); break;
          case ShiftType::Asr: sar(ecx, d.shiftAmount); break;
          default: ror(ecx, d.shiftAmount); break;
        }
        if (shifterCarry) onCarry([&](const auto& c) { setb(c); });
      }
    }
    // The operation on the result and the second operand (inverted for BIC and ORN).
    const auto second = [&](auto op, bool inverted) {
      if (immediate) {
        op(result, static_cast<std::uint32_t>(inverted ? ~d.imm : d.imm));
      } else {
        if (inverted) not_(ecx);
        op(result, operand);
      }
    };
    const auto andOp = [this](const Xbyak::Operand& r, const auto& x) { and_(r, x); };
    const auto orOp = [this](const Xbyak::Operand& r, const auto& x) { or_(r, x); };
    const auto xorOp = [this](const Xbyak::Operand& r, const auto& x) { xor_(r, x); };
    const auto addOp = [this](const Xbyak::Operand& r, const auto& x) { add(r, x); };
    const auto adcOp = [this](const Xbyak::Operand& r, const auto& x) { adc(r, x); };
    const auto subOp = [this](const Xbyak::Operand& r, const auto& x) { sub(r, x); };
    const auto sbbOp = [this](const Xbyak::Operand& r, const auto& x) { sbb(r, x); };
    if (readsFirstOperand(f.op) && !inPlace) mov(eax, reg(d.n));
    bool arithmeticFlags = false;
    bool carryIsNotBorrow = false;  // C is NOT borrow: x86's CF inverted
    switch (f.op) {
      case AluOp::And: case AluOp::Tst: second(andOp, false); break;
      case AluOp::Bic: second(andOp, true); break;
      case AluOp::Orr: second(orOp, false); break;
      case AluOp::Orn: second(orOp, true); break;
      case AluOp::Eor: case AluOp::Teq: second(xorOp, false); break;
      case AluOp::Mov:
        if (immediate) mov(result, d.imm);
        else if (!direct || &operand != &result) mov(result, operand);
        break;
      case AluOp::Mvn:
        if (immediate) {
          mov(result, ~d.imm);
        } else {
          if (!direct || &operand != &result) mov(result, operand);
          not_(result);
        }
        break;
      case AluOp::Add: case AluOp::Cmn:
        second(addOp, false);
        arithmeticFlags = true;
        break;
      case AluOp::Adc:
        if (cHeld_) {
          bt(*cHeld_, 0);  // CF = C
        } else {
          movzx(r8d, byte[rdi + l_.c]);
          bt(r8d, 0);
        }
        second(adcOp, false);
        arithmeticFlags = true;
        break;
      case AluOp::Sub: case AluOp::Cmp:
        second(subOp, false);
        arithmeticFlags = carryIsNotBorrow = true;
        break;
      case AluOp::Sbc:
        onCarry([&](const auto& c) { cmp(c, 1); });  // CF = NOT C: the borrow in
        second(sbbOp, false);
        arithmeticFlags = carryIsNotBorrow = true;
        break;
      case AluOp::Rsb:
        if (immediate) mov(r8d, d.imm);
        else mov(r8d, ecx);
        sub(r8d, eax);
        arithmeticFlags = carryIsNotBorrow = true;
        break;
    }
    if (arithmeticFlags && (stored & flag::kC)) {
      if (carryIsNotBorrow) onCarry([&](const auto& c) { setae(c); });
      else onCarry([&](const auto& c) { setb(c); });
    }
    if (arithmeticFlags && (stored & flag::kV)) onOverflow([&](const auto& v) { seto(v); });
    if (!arithmeticFlags && immediate && (d.flags & immediate_carry::kSet) && (stored & flag::kC)) {
      const int value = (d.flags & immediate_carry::kValue) ? 1 : 0;
      onCarry([&](const auto& c) { mov(c, value); });
    }
    if (f.op == AluOp::Rsb) mov(eax, r8d);
    if (stored & flag::kNz) setNz(result);
    if (writes && !inPlace) mov(reg(d.d), eax);
  }

  void extend(const BodyInstruction& in) {
    const Decoded& d = in.semantics;
    mov(eax, reg(d.m));
    if (d.shiftAmount != 0) ror(eax, d.shiftAmount);
    switch (in.form.extend) {
      case Extend::SignedByte: movsx(eax, al); break;
      case Extend::SignedHalfword: movsx(eax, ax); break;
      case Extend::UnsignedByte: movzx(eax, al); break;
      case Extend::UnsignedHalfword: movzx(eax, ax); break;
    }
    mov(reg(d.d), eax);
  }

  // The address in eax (r10d: the writeback of a post-indexed one); the fast path's tests as the
  // handlers make them (Engine::sramLoad, Engine::hostStore, Engine::flashLoad), leaving at `exit`
  // when they fail. A load from flash with wait states asks the flash interface, from the cycle
  // the instruction starts at (`before` into the body).
  void memory(const BodyInstruction& in, Xbyak::Label& exit, Clock before, bool testOnly) {
    const Decoded& d = in.semantics;
    const Form& f = in.form;
    const unsigned size = bytesOf(f.width);
    if (f.addressing == Addressing::Literal) {
      // Align(PC, 4) + imm, the PC at the address the code runs from.
      mov(eax, dword[rdi + l_.fetchBase]);
      add(eax, static_cast<std::uint32_t>(((in.offset + 4) & ~3u) + d.imm));
    } else {
      mov(eax, reg(d.n));
    }
    switch (f.addressing) {
      case Addressing::Offset: case Addressing::PreIndexed:
        if (d.imm != 0) add(eax, d.imm);
        break;
      case Addressing::PostIndexed:
        lea(r10d, ptr[rax + static_cast<std::int32_t>(d.imm)]);
        break;
      case Addressing::Register:
        mov(ecx, reg(d.m));
        if (d.shiftAmount != 0) shl(ecx, d.shiftAmount);
        add(eax, ecx);
        break;
      case Addressing::Literal: break;
    }
    if (size > 1) {
      // Unaligned (A3.2.1): the handler's, which traps it under UNALIGN_TRP or splits it into the
      // bus transfers that each cost a cycle (cycle_costs.h); the block's cost is fixed.
      test(al, static_cast<std::uint8_t>(size - 1));
      jnz(exit);
    }
    lea(r8d, ptr[rax - static_cast<std::int32_t>(ArmCore::kSramBase)]);
    const std::int32_t limits = f.kind == Form::Kind::Load ? l_.sramLimit : l_.sramStoreLimit;
    cmp(r8d, dword[rdi + limits + static_cast<std::int32_t>(4 * size)]);
    if (f.kind == Form::Kind::Load) {
      // Not in SRAM: flash at either of its addresses (Engine::flashLoad).
      Xbyak::Label& notInSram = labels_.emplace_back();
      Xbyak::Label& loaded = labels_.emplace_back();
      jae(notInSram);
      if (!testOnly) loadInto(f.width, r11 + r8);
      L(loaded);
      outOfLine_.push_back([this, &notInSram, &loaded, &exit, &in, f, size, before, testOnly] {
        Xbyak::Label& atOffset = labels_.emplace_back();
        const Address flashLimit = dword[rdi + l_.flashLimit + static_cast<std::int32_t>(4 * size)];
        L(notInSram);
        lea(r8d, ptr[rax - static_cast<std::int32_t>(ArmCore::kFlashBase)]);
        cmp(r8d, flashLimit);
        jb(atOffset);
        mov(r8d, eax);
        cmp(r8d, flashLimit);
        jae(exit);
        L(atOffset);
        if (!testOnly) {
          if (m_.flashTimed) {
            instructionStart(rcx, in, before);
            flashRead();
          }
          mov(rcx, qword[rdi + l_.flash]);
          loadInto(f.width, rcx + r8);
        }
        jmp(loaded);
      });
      if (testOnly) return;
      writeBack(f.addressing, d.n);
      mov(reg(d.d), r9d);
    } else {
      jae(exit);
      if (testOnly) return;
      mov(r9d, reg(d.d));
      switch (size) {
        case 1: mov(byte[r11 + r8], r9b); break;
        case 2: mov(word[r11 + r8], r9w); break;
        default: mov(dword[r11 + r8], r9d); break;
      }
      writeBack(f.addressing, d.n);
    }
  }
  // MUL, MLA, MLS: the low word of the product (A7.7.84); MULS sets N and Z only.
  void multiply(const BodyInstruction& in) {
    const Decoded& d = in.semantics;
    mov(eax, reg(d.n));
    imul(eax, reg(d.m));
    if (in.form.kind == Form::Kind::MultiplyAccumulate) {
      mov(ecx, reg(d.a));
      if (in.form.decrementBefore) {
        sub(ecx, eax);
        mov(eax, ecx);
      } else {
        add(eax, ecx);
      }
    }
    if (in.form.setFlags && !(in.deadFlags & flag::kNz)) setNz(eax);
    mov(reg(d.d), eax);
  }

  // LDM, STM, PUSH, POP on the handlers' fast path only (Engine::sramRange, sramStoreRange): word
  // aligned, every word in SRAM (below any decoded code for a store); else its handler's.
  void multiple(const BodyInstruction& in, Xbyak::Label& exit, bool testOnly) {
    const Decoded& d = in.semantics;
    const bool load = in.form.kind == Form::Kind::LoadMultiple;
    const std::uint32_t bytes = 4 * d.a;
    mov(eax, reg(d.n));
    if (in.form.decrementBefore) sub(eax, bytes);
    test(al, 3);
    jne(exit);
    lea(r8d, ptr[rax - static_cast<std::int32_t>(ArmCore::kSramBase)]);
    mov(ecx, dword[rdi + (load ? l_.sramLimit : l_.sramStoreLimit) + 16]);
    cmp(r8d, ecx);
    jae(exit);
    sub(ecx, r8d);
    cmp(ecx, bytes - 4);
    jbe(exit);
    if (testOnly) return;
    std::int32_t at = 0;
    for (std::uint32_t rest = d.imm; rest != 0; rest &= rest - 1, at += 4) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
      if (load) {
        mov(r9d, dword[r11 + r8 + at]);
        mov(reg(i), r9d);
      } else {
        mov(r9d, reg(i));
        mov(dword[r11 + r8 + at], r9d);
      }
    }
    if (d.flags & address_mode::kWriteback) {
      if (!in.form.decrementBefore) add(eax, bytes);
      mov(reg(d.n), eax);
    }
  }

  // ---- the flash interface's steps (FlashTiming::fetch, FlashTiming::read) on the engine's model,
  // for lines known here. Each takes its wait from the budget.

  // `r`: the cycle count at the start of the instruction `before` into the body (or pass).
  void cycleInto(const Xbyak::Reg64& r, Clock before) {
    mov(r, qword[rdi + l_.chainLimit]);
    sub(r, rdx);
    if (before != 0) add(r, static_cast<std::int32_t>(before));
    shr(r, kClockCountBits);
  }
  // `r`: the cycle at which instruction `in`, `before` into the body, starts: after the wait for its
  // new line, when the flash interface has it (the budget then holds what that wait took back).
  void instructionStart(const Xbyak::Reg64& r, const BodyInstruction& in, Clock before) {
    if (in.newLine) mov(r, qword[rdi + l_.flashTiming.entered]);
    else cycleInto(r, before);
  }
  // FlashTiming::fetch(line, at, sequential) for the instruction `before` into the body that starts
  // in or reaches into `line` (rax, rcx, r8 to r10); a wait takes back what its neighbour before it
  // added to its cost (BodyInstruction::neighbour).
  void fetchLine(std::uint32_t line, bool sequential, Clock before, std::int32_t neighbour) {
    const FlashTiming::Fields& f = l_.flashTiming;
    const unsigned block = line & 1u, other = block ^ 1u;
    const std::int32_t t = m_.readCycles;
    constexpr std::int32_t kToStart = static_cast<std::int32_t>(FlashTiming::kDeliveredToStart);
    cycleInto(rax, before);
    if (!sequential) {
      mov(r9, static_cast<std::uint64_t>(FlashTiming::kLongAgo));
      mov(qword[rdi + f.entered], r9);
    }
    Xbyak::Label& missing = labels_.emplace_back();
    Xbyak::Label& held = labels_.emplace_back();
    cmp(dword[rdi + f.blockLine[block]], line);
    jne(missing);
    L(held);
    mov(rcx, qword[rdi + f.blockReady[block]]);  // ready
    mov(r8, rcx);                                  // start: when the line is there, or later
    cmp(r8, rax);
    cmovl(r8, rax);
    if (m_.prefetch) {
      // The next line into the other block, unless it is there: from the later of the data phase
      // of this line and the FIFO's reach (the line entered before less one), once the flash is free.
      Xbyak::Label& next = labels_.emplace_back();
      cmp(dword[rdi + f.blockLine[other]], line + 1);
      je(next);
      lea(r9, ptr[rcx - kToStart]);
      mov(r10, qword[rdi + f.entered]);
      sub(r10, 1);
      cmp(r9, r10);
      cmovl(r9, r10);
      add(r9, 1);
      cmp(r9, qword[rdi + f.flashFree]);
      cmovl(r9, qword[rdi + f.flashFree]);
      lea(r10, ptr[r9 + t]);
      mov(qword[rdi + f.flashFree], r10);
      mov(dword[rdi + f.blockLine[other]], line + 1);
      lea(r10, ptr[r9 + t - 1 + kToStart]);
      mov(qword[rdi + f.blockReady[other]], r10);
      L(next);
    }
    mov(qword[rdi + f.entered], r8);
    sub(r8, rax);
    if (neighbour != 0) {
      Xbyak::Label& onTime = labels_.emplace_back();
      jz(onTime);
      add(rdx, neighbour);
      L(onTime);
    }
    shl(r8, kClockCountBits);
    sub(rdx, r8);
    outOfLine_.push_back([this, &missing, &held, line, block, other, t] {
      const FlashTiming::Fields& f = l_.flashTiming;
      // Read on demand: its data phase two cycles before the instruction would start with no
      // wait state, or when the flash is free.
      L(missing);
      lea(rcx, ptr[rax - kToStart]);
      cmp(rcx, qword[rdi + f.flashFree]);
      cmovl(rcx, qword[rdi + f.flashFree]);
      lea(r8, ptr[rcx + t]);
      mov(qword[rdi + f.flashFree], r8);
      mov(dword[rdi + f.blockLine[block]], line);
      lea(r8, ptr[rcx + t - 1 + kToStart]);
      mov(qword[rdi + f.blockReady[block]], r8);
      if (!m_.prefetch) {
        // (Only the line just read is held.)
        mov(dword[rdi + f.blockLine[other]], FlashTiming::kNoLine);
        mov(r8, static_cast<std::uint64_t>(FlashTiming::kLongAgo));
        mov(qword[rdi + f.blockReady[other]], r8);
      }
      jmp(held);
    });
  }
  // FlashTiming::read for a data read whose address phase is at the cycle in rcx (rcx, r9).
  void flashRead() {
    const FlashTiming::Fields& f = l_.flashTiming;
    lea(r9, ptr[rcx + 1]);  // its data phase: the cycle after, or when the flash is free
    cmp(r9, qword[rdi + f.flashFree]);
    cmovl(r9, qword[rdi + f.flashFree]);
    add(r9, m_.readCycles);
    mov(qword[rdi + f.flashFree], r9);
    sub(r9, rcx);  // the data at the read's end: its wait past the one cycle the access takes
    sub(r9, 2);
    shl(r9, kClockCountBits);
    sub(rdx, r9);
  }

  void loadInto(Width w, const Xbyak::RegExp& at) {
    switch (w) {
      case Width::Byte: movzx(r9d, byte[at]); break;
      case Width::SignedByte: movsx(r9d, byte[at]); break;
      case Width::Halfword: movzx(r9d, word[at]); break;
      case Width::SignedHalfword: movsx(r9d, word[at]); break;
      case Width::Word: mov(r9d, dword[at]); break;
    }
  }
  void writeBack(Addressing a, unsigned n) {
    if (a == Addressing::PreIndexed) mov(reg(n), eax);
    if (a == Addressing::PostIndexed) mov(reg(n), r10d);
  }

  // Jumps to `notTaken` unless ConditionPassed (A7.3.1) on the flags where they are: Z is the low
  // word of NZ being 0, N its sign.
  void condition(unsigned cond, Xbyak::Label& notTaken) {
    // Z, N and the test of C or V: the host's ZF, SF, and ZF clear for a set flag.
    const auto testZ = [&] {
      if (nzHeld_) test(nzHeld_->cvt32(), nzHeld_->cvt32());
      else cmp(dword[rdi + l_.nz], 0);
    };
    const auto testN = [&] {
      if (nzHeld_) test(*nzHeld_, *nzHeld_);
      else cmp(qword[rdi + l_.nz], 0);
    };
    const auto testFlag = [&](const Xbyak::Reg32* held, std::int32_t offset) {
      if (held) test(held->cvt8(), held->cvt8());
      else cmp(byte[rdi + offset], 0);
    };
    // N == V: the sign of NZ against V.
    const auto nVersusV = [&] {
      if (nzHeld_) {
        mov(rax, *nzHeld_);
        shr(rax, 63);
      } else {
        mov(eax, dword[rdi + l_.nz + 4]);
        shr(eax, 31);
      }
      if (vHeld_) cmp(al, vHeld_->cvt8());
      else cmp(al, byte[rdi + l_.v]);
    };
    Xbyak::Label taken;
    switch (cond) {
      case 0: testZ(); jne(notTaken); break;   // EQ
      case 1: testZ(); je(notTaken); break;    // NE
      case 2: testFlag(cHeld_, l_.c); je(notTaken); break;   // CS
      case 3: testFlag(cHeld_, l_.c); jne(notTaken); break;  // CC
      case 4: testN(); jns(notTaken); break;   // MI
      case 5: testN(); js(notTaken); break;    // PL
      case 6: testFlag(vHeld_, l_.v); je(notTaken); break;   // VS
      case 7: testFlag(vHeld_, l_.v); jne(notTaken); break;  // VC
      case 8:                                  // HI: C and not Z
        testFlag(cHeld_, l_.c);
        je(notTaken);
        testZ();
        je(notTaken);
        break;
      case 9:  // LS: not C or Z
        testFlag(cHeld_, l_.c);
        je(taken);
        testZ();
        jne(notTaken);
        break;
      case 10: nVersusV(); jne(notTaken); break;  // GE
      case 11: nVersusV(); je(notTaken); break;   // LT
      case 12:                                    // GT: not Z and N == V
        testZ();
        je(notTaken);
        nVersusV();
        jne(notTaken);
        break;
      case 13:  // LE: Z or N != V
        testZ();
        je(taken);
        nVersusV();
        je(notTaken);
        break;
      default: break;
    }
    L(taken);
  }

  // ---- the flags where they are: a loop may hold them in host registers (NZ as the engine keeps
  // it, C and V as 0 or 1 in the low byte); elsewhere, and outside the loop, the engine's.
  const Xbyak::Reg64* nzHeld_ = nullptr;
  const Xbyak::Reg32* cHeld_ = nullptr;
  const Xbyak::Reg32* vHeld_ = nullptr;
  // N and Z from the 32-bit result in `result` (a host register or a guest register's home).
  void setNz(const Xbyak::Operand& result) {
    if (nzHeld_) {
      movsxd(*nzHeld_, result);
    } else {
      movsxd(r8, result);
      mov(qword[rdi + l_.nz], r8);
    }
  }
  // `emit` on the byte of C or V, where it is (a SETcc, a MOV, a CMP).
  template <typename Emit>
  void onCarry(Emit emit) {
    if (cHeld_) emit(cHeld_->cvt8());
    else emit(byte[rdi + l_.c]);
  }
  template <typename Emit>
  void onOverflow(Emit emit) {
    if (vHeld_) emit(vHeld_->cvt8());
    else emit(byte[rdi + l_.v]);
  }

  // The guest registers a loop keeps in host registers from its first pass to its way out (rsi
  // and the callee-saved ones, saved on the stack meanwhile).
  std::vector<Xbyak::Address> registers_;
  std::array<const Xbyak::Reg32*, 16> cached_{};
  std::vector<const Xbyak::Reg64*> saved_;
  // Holds the guest registers and the flags the body uses most in host registers (a loop only):
  // each instruction that names a register counts once for it, each that reads or sets a flag
  // once for it.
  void holdRegisters() {
    // (The generator's own registers: this object's, so not kept past it.)
    const Xbyak::Reg32* const kHosts[] = {&esi, &ebx, &ebp, &r12d, &r13d, &r14d, &r15d};
    const Xbyak::Reg64* const kWide[] = {&rsi, &rbx, &rbp, &r12, &r13, &r14, &r15};
    constexpr unsigned kNz = 16, kC = 17, kV = 18;  // after r0-r15
    std::array<unsigned, 19> uses{};
    const auto count = [&](const BodyInstruction& in) {
      for (std::uint32_t rest = registersOf(in) & 0x7FFFu; rest != 0; rest &= rest - 1) ++uses[std::countr_zero(rest)];
      const unsigned flags = flagsUsedBy(in);
      if (flags & flag::kNz) ++uses[kNz];
      if (flags & flag::kC) ++uses[kC];
      if (flags & flag::kV) ++uses[kV];
    };
    for (const BodyInstruction& in : body_) count(in);
    count(terminal_->branch);
    std::array<unsigned, 19> order{};
    for (unsigned k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return uses[a] > uses[b]; });
    std::size_t next = 0;
    for (const unsigned k : order) {
      if (uses[k] == 0 || next == std::size(kHosts)) break;
      if (next > 0) saved_.push_back(kWide[next]);
      if (k < 16) cached_[k] = kHosts[next];
      else if (k == kNz) nzHeld_ = kWide[next];
      else if (k == kC) cHeld_ = kHosts[next];
      else vHeld_ = kHosts[next];
      ++next;
    }
    for (const Xbyak::Reg64* r : saved_) push(*r);
    for (unsigned i = 0; i < 16; ++i)
      if (cached_[i]) mov(*cached_[i], registers_[i]);
    if (nzHeld_) mov(*nzHeld_, qword[rdi + l_.nz]);
    if (cHeld_) movzx(*cHeld_, byte[rdi + l_.c]);
    if (vHeld_) movzx(*vHeld_, byte[rdi + l_.v]);
  }
  // Back to the engine's registers and flags, before any way out of a loop that holds them.
  void releaseRegisters() {
    for (unsigned i = 0; i < 16; ++i)
      if (cached_[i]) mov(registers_[i], *cached_[i]);
    if (nzHeld_) mov(qword[rdi + l_.nz], *nzHeld_);
    if (cHeld_) mov(byte[rdi + l_.c], cHeld_->cvt8());
    if (vHeld_) mov(byte[rdi + l_.v], vHeld_->cvt8());
    for (auto r = saved_.rbegin(); r != saved_.rend(); ++r) pop(**r);
  }
  // The flags an instruction reads itself (its condition, ADC and SBC, a conditional branch's) or
  // sets for a later one.
  static unsigned flagsUsedBy(const BodyInstruction& in) {
    unsigned used = (flagsWritten(in) & ~in.deadFlags) | (in.cond != 0xE ? flagsRead(in.cond) : 0u);
    if (in.form.kind == Form::Kind::Alu && (in.form.op == AluOp::Adc || in.form.op == AluOp::Sbc)) used |= flag::kC;
    if (in.form.kind == Form::Kind::ConditionalBranch) used |= flagsRead(in.form.cond);
    return used;
  }
  // The guest registers an instruction names.
  static std::uint32_t registersOf(const BodyInstruction& in) {
    const Decoded& d = in.semantics;
    const Form& f = in.form;
    const auto bit = [](unsigned r) { return 1u << r; };
    switch (f.kind) {
      case Form::Kind::Alu:
        return (writesResult(f.op) ? bit(d.d) : 0u) | (readsFirstOperand(f.op) ? bit(d.n) : 0u) |
               (f.operand != Operand::Immediate ? bit(d.m) : 0u);
      case Form::Kind::Extend: return bit(d.d) | bit(d.m);
      case Form::Kind::Multiply: return bit(d.d) | bit(d.n) | bit(d.m);
      case Form::Kind::MultiplyAccumulate: return bit(d.d) | bit(d.n) | bit(d.m) | bit(d.a);
      case Form::Kind::Load: case Form::Kind::Store:
        return bit(d.d) | (f.addressing != Addressing::Literal ? bit(d.n) : 0u) |
               (f.addressing == Addressing::Register ? bit(d.m) : 0u);
      case Form::Kind::LoadMultiple: case Form::Kind::StoreMultiple: return bit(d.n) | d.imm;
      case Form::Kind::CompareAndBranch: return bit(d.n);
      case Form::Kind::BranchWithLink: return bit(14);
      case Form::Kind::BranchExchange: return bit(d.m) | (f.link ? bit(14) : 0u);
      default: return 0;
    }
  }
  const EngineLayout& l_;
  const CodeMemories& m_;
  const std::vector<BodyInstruction>& body_;
  const Terminal* terminal_;
  const Decoded* head_;
  const Decoded* next_;
  Execute headHandler_;
  // The paths the block seldom takes (a load from flash), placed after it; their labels.
  std::vector<std::function<void()>> outOfLine_;
  std::deque<Xbyak::Label> labels_;
};

constexpr std::size_t kMostInstructions = 64;

}  // namespace
#endif

Translator::Translator(Engine& engine)
    : engine_(engine),
      flashSlots_(engine.flashCode_.data()),
      sramSlots_(engine.sramCode_.data()),
      flashNoted_(engine.flashCode_.size(), 0),
      sramNoted_(engine.sramCode_.size(), 0),
      own_(flashNoted_.size() + sramNoted_.size(), nullptr),
      entries_(own_.size(), 0) {}

Translator::~Translator() = default;

void Translator::resume(Engine& e, const Decoded& d, Budget left) { e.continueWith<false>(d, left); }
void Translator::endChainAt(Engine& e, const Decoded& d, Budget left) { e.endChainAt(d, left); }
void Translator::endChainAtAddress(Engine& e, std::uint32_t pc, Budget left) { e.endChainAt(pc, left); }
void Translator::noteFromCode(Engine& e, const Decoded* slot) { e.noteBlock(slot); }
Budget Translator::fetchBranchTarget(Engine& e, std::uint32_t target, Budget left) {
  return left - static_cast<Budget>(clockAt(e.flashFetchWait(target, e.cycleAt(left), false)));
}

void Translator::startCounting(Decoded* slot) {
  // (A breakpoint's trap stays the slot's handler, which the breakpoint's removal puts back; the
  // block is not translated under it, named or counted.)
  if (slot->execute == &Engine::breakpointTrap) return;
  const std::size_t k = indexOf(slot);
  entries_[k] = 0;
  // (An instruction not decoded yet: its placeholder, and the slot's decoding puts the count in
  // front of what it decodes, Engine::decodeInto.)
  own_[k] = slot->execute;
  slot->execute = &countEntry;
}

void Translator::stopCounting(Decoded* slot) {
  const std::size_t k = indexOf(slot);
  if (!own_[k]) return;
  if (slot->execute == &countEntry) slot->execute = own_[k];
  own_[k] = nullptr;
}

void Translator::countEntry(Engine& e, const Decoded& d, Budget left) {
  Translator& t = e.translator_;
  const std::size_t k = t.indexOf(&d);
  const Execute own = t.own_[k];
  if (++t.entries_[k] >= t.entriesBeforeTranslation_) [[unlikely]] {
    t.stopCounting(const_cast<Decoded*>(&d));
    t.candidates_.push_back(const_cast<Decoded*>(&d));
  }
  own(e, d, left);
}

bool Translator::available() {
#if VARNOCK_TRANSLATION
  return true;
#else
  return false;
#endif
}

void Translator::translatePending() {
  // (Translating decodes the blocks, which names no further ones: Engine::translating_.)
  engine_.translating_ = true;
  while (!candidates_.empty()) {
    Decoded* const head = candidates_.back();
    candidates_.pop_back();
    translate(head);
  }
  engine_.translating_ = false;
}

void Translator::forget(const Decoded* first, const Decoded* last) {
  std::erase_if(blocks_, [&](const Block& b) {
    if (b.head >= last || b.end <= first) return false;
    if (b.head->execute == b.code) b.head->execute = b.handler;
    noted(b.head) = 0;
    return true;
  });
  for (const Decoded* s = first; s < last; ++s) {
    stopCounting(const_cast<Decoded*>(s));
    noted(s) = 0;
  }
}

bool Translator::runsCodeAt(const Decoded* slot) const {
  if (!const_cast<Translator*>(this)->noted(slot)) return false;
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.head == slot && slot->execute == b.code; });
}

std::size_t Translator::blocks() const {
  return static_cast<std::size_t>(
      std::count_if(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.head->execute == b.code; }));
}

std::size_t Translator::loops() const {
  return static_cast<std::size_t>(std::count_if(
      blocks_.begin(), blocks_.end(), [](const Block& b) { return b.loops && b.head->execute == b.code; }));
}

std::vector<std::span<const std::uint8_t>> Translator::code() const {
  std::vector<std::span<const std::uint8_t>> all;
  for (const Block& b : blocks_)
    if (b.head->execute == b.code) all.emplace_back(reinterpret_cast<const std::uint8_t*>(b.code), b.bytes);
  return all;
}

void Translator::forgetAll() {
  for (const Block& b : blocks_)
    if (b.head->execute == b.code) b.head->execute = b.handler;
  blocks_.clear();
  candidates_.clear();
  for (std::size_t k = 0; k < own_.size(); ++k)
    if (own_[k]) stopCounting(k < flashNoted_.size() ? const_cast<Decoded*>(flashSlots_ + k)
                                                     : const_cast<Decoded*>(sramSlots_ + (k - flashNoted_.size())));
  std::fill(flashNoted_.begin(), flashNoted_.end(), 0);
  std::fill(sramNoted_.begin(), sramNoted_.end(), 0);
}

#if VARNOCK_TRANSLATION

template <typename Generate>
Execute Translator::place(Generate generate, std::size_t& bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint8_t* at = code_.beginWriting();
    if (!at) return nullptr;
    const std::size_t written = generate(at, code_.room());
    code_.finishWriting(written);
    bytes = written;
    if (written != 0) return reinterpret_cast<Execute>(at);
    // (With this much room, not a lack of it: the block stays the handlers'.)
    if (code_.room() >= kRoomForAnyBlock) return nullptr;
    // Full: every block goes back to its handler and the space is used again (between chains,
    // so no code of it is running).
    const std::vector<Decoded*> waiting = std::move(candidates_);
    forgetAll();
    code_.clear();
    for (Decoded* c : waiting) {  // (hot already: not counted again)
      noted(c) = 1;
      candidates_.push_back(c);
    }
  }
  return nullptr;
}

void Translator::translate(Decoded* head) {
  Engine& e = engine_;
  // (A slot of an IT block that runs in the chain decides its condition itself.)
  if (!e.translation_ || head->execute == &Engine::breakpointTrap || Engine::conditionalKind(head->execute)) return;
  if (std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.head == head && head->execute == b.code; }))
    return;
  std::erase_if(blocks_, [&](const Block& b) { return b.head == head; });  // one whose code is no longer in place
  // The region and where its bytes are.
  const bool inFlash = head >= e.flashCode_.data() && head < e.flashCode_.data() + e.flashCode_.size();
  std::vector<Decoded>& code = inFlash ? e.flashCode_ : e.sramCode_;
  const std::uint8_t* memory = inFlash ? e.flash_ : e.sram_;
  const std::uint32_t base = inFlash ? ArmCore::kFlashBase : ArmCore::kSramBase;
  const std::size_t regionSlots = code.size() - 1;  // (the last is the region's end)
  const auto index = [&](const Decoded* s) { return static_cast<std::size_t>(s - code.data()); };
  if (index(head) >= regionSlots) return;

  // The body: each instruction decoded at its slot, none a breakpoint's trap, up to a direct
  // branch or the first instruction the code cannot run.
  std::vector<BodyInstruction> body;
  std::optional<Terminal> terminal;
  bool previousMarks = false;  // the body's last instruction leaves the next one a mark
  unsigned previousMark = 16;
  std::uint8_t itState = 0;  // ITSTATE before the next instruction
  std::uint8_t itAtEnd = 0;  // ITSTATE where the body ends (before the instruction it stops at)
  std::size_t lastIfThen = 0;  // the body index of the last IT instruction
  std::size_t k = index(head);
  for (; k < regionSlots && body.size() < kMostInstructions;) {
    Decoded& slot = code[k];
    if (slot.length == 0 && !e.decodeInto(slot, base + static_cast<std::uint32_t>(2 * k))) break;
    if (slot.execute == &Engine::breakpointTrap || k + slot.length / 2 > regionSlots) break;
    const std::uint16_t first = static_cast<std::uint16_t>(memory[2 * k] | memory[2 * k + 1] << 8);
    const std::uint16_t second =
        slot.length == 4 ? static_cast<std::uint16_t>(memory[2 * k + 2] | memory[2 * k + 3] << 8) : std::uint16_t{0};
    BodyInstruction in{decode(first, second), &slot, {}, slot.step, false, 16};
    in.offset = static_cast<std::uint32_t>(2 * k);
    if (inFlash && e.flashTiming.timed() && (slot.traits & trait::kNewFlashLine)) {
      in.newLine = true;
      in.line = FlashTiming::lineOf(in.offset + slot.length - 1);
    }
    const bool inItBlock = (itState & 0xFu) != 0;
    // (Inside an IT block the 16-bit data processing forms do not set the flags: their handler there.)
    const auto form = knownForms().find(inItBlock ? static_cast<const Decoding&>(in.semantics).inItBlock
                                                  : in.semantics.execute);
    if (form == knownForms().end()) break;
    in.form = form->second;
    if (!translatable(in)) break;
    if (isBranch(in.form)) {
      if (inItBlock || !(slot.traits & trait::kTargetInRegion)) break;
      const Decoded* target = &targetSlot(slot);
      const std::size_t t = index(target);
      if (t >= regionSlots) break;
      terminal = Terminal{in,
                          false,
                          target,
                          inFlash ? &e.flashBlocks_[t] : &e.sramBlocks_[t],
                          static_cast<std::uint32_t>(2 * t),
                          static_cast<std::uint32_t>(2 * k),
                          t < k + slot.length / 2,
                          inFlash};
      // A loop head that is never told of (a block known to write or to change itself): the code
      // need not look, so long as its facts cannot change while the code is in place (the block
      // they cover lies within this one, whose change forgets it).
      if (terminal->backward && t >= index(head)) {
        const std::uint32_t facts = e.blockAt(base + static_cast<std::uint32_t>(2 * t));
        const std::size_t factsEnd = t + ((facts >> 8) & 0xFFu);
        terminal->neverTold = Engine::blockKnownToWrite(facts) && factsEnd <= k + slot.length / 2;
      }
      k += slot.length / 2;
      break;
    }
    // After a load or store inside an IT block, no single one: whether it pipelines would depend
    // on the condition.
    if (!body.empty() && body.back().cond != 0xE && isMemory(body.back().form) && isSingleMemory(in.form)) break;
    if (inItBlock) {
      // Its cost when its condition fails is the run loop's (the code adds back the difference).
      // A load or store there must not follow one that lets it pipeline: its cost is then fixed.
      in.skippedCost = advanceOver(cost::kConditionFailed);  // (its new line asked for before the condition)
      in.cond = itState >> 4;
      in.itState = itState;
      if (in.form.kind == Form::Kind::IfThen || in.cond >= 0xE || (isMemory(in.form) && previousMarks)) break;
      itState = advancedIt(itState);
    } else if (in.form.kind == Form::Kind::IfThen) {
      itState = static_cast<std::uint8_t>(in.semantics.imm);
      lastIfThen = body.size();
    }
    if (isIndirectBranch(in.form, in.semantics)) {
      // Taken by the block itself; inside an IT block only as its last instruction.
      if (in.cond != 0xE && itState != 0) break;
      if (isMultiple(in.form) || in.form.kind == Form::Kind::TableBranch) {
        // (Inside an IT block the wait would depend on the condition.)
        if (in.cond != 0xE && previousMarks) break;
        const unsigned offset = in.form.kind == Form::Kind::TableBranch ? in.semantics.m : 16;
        in.addressWait = previousMarks && previousMark >= Engine::kResultOf &&
                                 Engine::usesRegister(previousMark - Engine::kResultOf, in.semantics.n, offset)
                             ? 1
                             : 0;
        in.neighbour = static_cast<std::int32_t>(clockAt(in.addressWait));
      }
      terminal = Terminal{in, true, nullptr, nullptr, 0, static_cast<std::uint32_t>(2 * k), false, inFlash};
      k += slot.length / 2;
      break;
    }
    // The neighbour rules of loads and stores (cycle_costs.h), as the handlers work them out.
    const Decoded& d = in.semantics;
    if (isMultiple(in.form)) {
      // 1 + N (no wait from SRAM), and 1 more when its base waits for the result before it.
      const bool waits = previousMarks && previousMark >= Engine::kResultOf &&
                         Engine::usesRegister(previousMark - Engine::kResultOf, d.n, 16);
      if (waits && in.cond != 0xE) break;
      in.cost = advanceOver(slot.cycles + d.a);
      if (waits) in.neighbour = static_cast<std::int32_t>(clockAt(1));
    }
    if (isSingleMemory(in.form)) {
      const Addressing a = in.form.addressing;
      const bool load = in.form.kind == Form::Kind::Load;
      const unsigned offset = a == Addressing::Register ? d.m : 16;
      if (previousMarks && previousMark >= Engine::kResultOf &&
          Engine::usesRegister(previousMark - Engine::kResultOf, d.n, offset))
        in.neighbour = static_cast<std::int32_t>(clockAt(1));  // its address waits for the result before it
      else if (previousMarks && previousMark < Engine::kResultOf &&
               (load ? exec::loadPipelines(a) : exec::storePipelines(a)) &&
               !Engine::usesRegister(previousMark, d.n, offset))
        in.neighbour = -static_cast<std::int32_t>(clockAt(1));  // it pipelines after the load before it
      if (load && exec::loadPipelines(a)) {
        in.leavesMark = true;
        in.mark = d.d;
      }
    }
    in.cost += static_cast<Clock>(static_cast<Budget>(in.neighbour));
    // A data processing result that the address of the instruction after it in memory needs: its
    // handler marks it (Engine::recordResult), and so does the code where the block ends after it.
    // (Asked of the code, not of the slot's handler: a block's head has the block's code there.)
    if (e.feedsNextAddress(in.semantics, base + in.offset)) {
      // (Inside an IT block the mark would depend on the condition.)
      if (in.cond != 0xE) break;
      in.leavesMark = true;
      in.mark = Engine::kResultOf + d.d;
    }
    previousMarks = in.leavesMark;
    previousMark = in.mark;
    k += slot.length / 2;
    body.push_back(in);
    itAtEnd = itState;
  }
  // A load or store inside an IT block that would let the handler after the block pipeline: as if
  // the block ended inside the IT block.
  if (!terminal && !body.empty() && body.back().cond != 0xE && body.back().leavesMark) itAtEnd = 1;
  if (!terminal && (itAtEnd & 0xFu) != 0) {
    // The body ends inside an IT block: it ends before the block's IT, which the handlers run.
    body.resize(lastIfThen);
    terminal.reset();
    k = index(body.empty() ? head : body.back().slot + body.back().semantics.length / 2);
  } else if (!terminal && k < regionSlots && code[k].length != 0) {
    // The instruction the body stopped at is the handlers'; the one after it starts a block (its
    // return point, for a call).
    noteBlock(&code[k] + code[k].length / 2);
  }
  // Where the block goes on starts a block: decoded here, its branch named none.
  if (terminal && !terminal->indirect) {
    noteBlock(terminal->target);
    if (terminal->branch.form.kind != Form::Kind::Branch) noteBlock(&code[k]);  // not taken; a call's return
  }
  if (body.empty() && !terminal) return;

  // Which flags are read before they are set again: at the end of the block, all of them.
  unsigned live = flag::kAll;
  for (std::size_t i = body.size(); i-- > 0;) {
    // (After a wait for the flash the handlers may go on: they see every flag.)
    if (waitsForFlash(body[i], e.flashTiming.timed())) live = flag::kAll;
    const unsigned written = flagsWritten(body[i]);
    body[i].deadFlags = written & ~live;
    if (body[i].cond == 0xE) live &= ~written;  // (a conditional one may not set them)
    live |= flagsReadBy(body[i]);
  }

  const auto offset = [&e](const void* field) {
    return static_cast<std::int32_t>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&e));
  };
  const EngineLayout layout{
      .r = offset(&e.r[0]),
      .nz = offset(&e.nz),
      .c = offset(&e.c),
      .v = offset(&e.v),
      .pipelineOpenAt = offset(&e.pipelineOpenAt),
      .pipelineLoaded = offset(&e.pipelineLoaded),
      .sram = offset(&e.sram_),
      .sramLimit = offset(&e.sramLimit_[0]),
      .sramStoreLimit = offset(&e.sramStoreLimit_[0]),
      .flash = offset(&e.flash_),
      .flashLimit = offset(&e.flashLimit_[0]),
      .awaitingLoopHead = offset(&e.awaitingLoopHead_),
      .fetchBase = offset(&e.fetchBase_),
      .lastLoopHead = offset(&e.lastLoopHead_),
      .namedLoopHead = offset(&e.namedLoopHead),
      .loopHeadsToPass = offset(&e.loopHeadsToPass),
      .loopHeadReached = offset(&e.loopHeadReached_),
      .itState = offset(&e.itState),
      .fetchSize = offset(&e.fetchSize_),
      .fetchCode = offset(&e.fetchCode_),
      .fetchBlocks = offset(&e.fetchBlocks_),
      .unalignedTrap = offset(&e.unalignedTrap),
      .chainLimit = offset(&e.chainLimit),
      .iciState = offset(&e.iciState),
      .resumingPause = offset(&e.resumingPause_),
      .flashTiming = [&] {
        FlashTiming::Fields f = FlashTiming::fields();
        const std::int32_t model = offset(&e.flashTiming);
        for (unsigned b = 0; b < 2; ++b) {
          f.blockLine[b] += model;
          f.blockReady[b] += model;
        }
        f.flashFree += model;
        f.entered += model;
        return f;
      }(),
  };
  const CodeMemories memories{e.flash_,          e.flashSize_,
                              e.sram_,           e.sramSize_,
                              e.flashTiming.timed(),
                              static_cast<std::int32_t>(e.flashTiming.readCycles()),
                              e.flashTiming.prefetch(),
                              flashSlots_,       static_cast<std::uint32_t>(flashNoted_.size()),
                              flashNoted_.data(), sramSlots_,
                              sramNoted_.data()};

  const Decoded* next = &code[k];
  const Terminal* branch = terminal ? &*terminal : nullptr;
  std::size_t bytes = 0;
  const Execute placed = place(
      [&](std::uint8_t* at, std::size_t room) {
        BlockCode generator(at, room, layout, memories, body, branch, head, next, head->execute);
        return generator.generate();
      },
      bytes);
  if (!placed) return;
  blocks_.push_back({head, next, head->execute, placed, bytes, terminal && terminal->target == head});
  head->execute = placed;
}

#else

void Translator::translate(Decoded*) {}

#endif

}  // namespace varnock::sim::cpu
