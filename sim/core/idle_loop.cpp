#include "core/idle_loop.h"

#include <algorithm>

#include "core/thumb.h"

namespace varnock::sim {

namespace thumb {
namespace {

// A 16-bit instruction (Armv7-M A5.2).
bool narrowOnlyReads(std::uint16_t h) {
  const unsigned opcode = h >> 10;  // bits 15:10
  const bool load = (h >> 11) & 1u;  // the L bit of the immediate-offset loads and stores
  if (opcode <= 0b001111) return true;   // shift, add, subtract, move, compare (immediate)
  if (opcode == 0b010000) return true;   // data processing (register)
  if (opcode == 0b010001) return true;   // ADD, CMP, MOV of high registers, BX, BLX
  if ((opcode >> 1) == 0b01001) return true;  // LDR (literal)
  if ((opcode >> 2) == 0b0101) return ((h >> 9) & 7u) >= 0b011;  // register offset: LDRSB..LDRSH; not STR/STRH/STRB
  if ((opcode >> 3) == 0b011) return load;    // LDR/STR, LDRB/STRB (immediate)
  if ((opcode >> 2) == 0b1000) return load;   // LDRH/STRH (immediate)
  if ((opcode >> 2) == 0b1001) return load;   // LDR/STR (SP-relative)
  if ((opcode >> 2) == 0b1010) return true;   // ADR, ADD (SP plus immediate)
  if ((opcode >> 2) == 0b1011) {              // miscellaneous (A5.2.5)
    switch ((h >> 8) & 0xFu) {
      case 0b0000: return true;                       // ADD/SUB SP, SP, #imm
      case 0b0001: case 0b0011: case 0b1001: case 0b1011: return true;  // CBZ, CBNZ
      case 0b0010: return true;                       // SXTH, SXTB, UXTH, UXTB
      case 0b1010: return ((h >> 6) & 3u) != 0b10;    // REV, REV16, REVSH
      case 0b1100: case 0b1101: return true;          // POP (a load; may branch)
      case 0b1111: return (h & 0xFu) != 0 || h == 0xBF00;  // IT; of the hints only NOP
      default: return false;                          // PUSH, CPS, BKPT, unallocated
    }
  }
  if ((opcode >> 1) == 0b11000) return false;  // STM
  if ((opcode >> 1) == 0b11001) return true;   // LDM
  if ((opcode >> 2) == 0b1101) return ((h >> 8) & 0xFu) < 0b1110;  // B<c>; not UDF, SVC
  if ((opcode >> 1) == 0b11100) return true;   // B
  return false;
}

// A 32-bit instruction (Armv7-M A5.3).
bool wideOnlyReads(std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned op1 = (hw1 >> 11) & 3u;
  const unsigned op2 = (hw1 >> 4) & 0x7Fu;
  const bool op = hw2 >> 15;
  const bool load = (hw1 >> 4) & 1u;  // the L bit of multiple and dual transfers
  switch (op1) {
    case 0b01:
      if ((op2 & 0b110'0100) == 0b000'0000) {  // load/store multiple: LDM/LDMDB yes, STM/STMDB/PUSH no
        const unsigned mode = (hw1 >> 7) & 3u;
        return load && (mode == 0b01 || mode == 0b10);
      }
      if ((op2 & 0b110'0100) == 0b000'0100) {  // dual, exclusive, table branch (A5.3.6)
        const unsigned a = (hw1 >> 7) & 3u, b = (hw1 >> 4) & 3u;
        if (a == 0b00 && b <= 0b01) return false;  // STREX, LDREX
        if (a == 0b01 && b == 0b00) return false;  // STREXB, STREXH
        if (a == 0b01 && b == 0b01) {
          const unsigned op3 = (hw2 >> 4) & 0xFu;
          return op3 <= 0b0001;  // TBB, TBH; not LDREXB, LDREXH
        }
        return load;  // LDRD, not STRD
      }
      if ((op2 & 0b110'0000) == 0b010'0000) return true;  // data processing (shifted register)
      return false;                                       // coprocessor
    case 0b10: {
      if (!op) return true;  // data processing (modified or plain binary immediate)
      const unsigned kind = (hw2 >> 12) & 0b101u;  // bits 14 and 12
      if (kind == 0b000) return ((hw1 >> 7) & 7u) != 0b111;  // B<c>.W; not MSR, MRS, hints, barriers, UDF
      if (kind == 0b001) return true;                        // B.W
      if (kind == 0b101) return true;                        // BL
      return false;                                          // BLX (immediate): undefined here
    }
    case 0b11: {
      const unsigned rt = hw2 >> 12;
      if ((op2 & 0b111'0001) == 0b000'0000) return false;  // store single data item
      if ((op2 & 0b110'0111) == 0b000'0001 || (op2 & 0b110'0111) == 0b000'0011)
        return rt != 15;  // byte and halfword loads; with Rt = PC preload hints and unallocated
      if ((op2 & 0b110'0111) == 0b000'0101) return true;   // load word
      if ((op2 & 0b111'0000) == 0b010'0000) return true;   // data processing (register)
      if ((op2 & 0b111'1000) == 0b011'0000) return true;   // multiply, multiply-accumulate
      if ((op2 & 0b111'1000) == 0b011'1000) return true;   // long multiply, divide
      return false;                                        // undefined, coprocessor
    }
    default: return false;
  }
}

}  // namespace

bool onlyReads(std::uint16_t first, std::uint16_t second) {
  return startsWideInstruction(first) ? wideOnlyReads(first, second) : narrowOnlyReads(first);
}

}  // namespace thumb

bool blockOnlyReads(const Bus& bus, std::uint32_t address, std::uint32_t size) {
  if (size == 0) return false;
  for (std::uint32_t a = address; a < address + size;) {
    const std::uint8_t* p = bus.memoryAt(a, 2);
    if (!p) return false;
    const auto first = static_cast<std::uint16_t>(p[0] | p[1] << 8);
    std::uint16_t second = 0;
    if (thumb::startsWideInstruction(first)) {
      const std::uint8_t* q = bus.memoryAt(a + 2, 2);
      if (!q) return false;
      second = static_cast<std::uint16_t>(q[0] | q[1] << 8);
    }
    if (!thumb::onlyReads(first, second)) return false;
    a += thumb::instructionBytes(first);
  }
  return true;
}

bool IdleLoopSkip::Reads::operator==(const Reads& other) const {
  return !overflow && !other.overflow && count == other.count &&
         std::equal(list.begin(), list.begin() + count, other.list.begin());
}

void IdleLoopSkip::setEnabled(bool enabled) {
  enabled_ = enabled;
  restart();
}

void IdleLoopSkip::restart() {
  tracking_ = false;
  failures_ = 0;
  cooldown_ = 0;
}

void IdleLoopSkip::startAt(const Block& block, std::uint64_t cycles) {
  tracking_ = true;
  head_ = block.address;
  headSize_ = block.size;
  headCycles_ = cycles;
  blocks_[0] = block;
  blockCount_ = 1;
  snapshotValid_ = false;
  previousValid_ = false;
  reads_ = {};
  unpromised_ = written_ = false;
  promisedUntil_ = kNever;
}

IdleLoopSkip::Skip IdleLoopSkip::beforeBlock(const Block& block, bool onlyReads, Ticks now, std::uint64_t cycles,
                                             Ticks period, Ticks limit) {
  if (!enabled_) return {};
  if (!onlyReads) {
    // Out of any loop this board could skip; a later loop starts with a fresh backoff.
    tracking_ = false;
    failures_ = 0;
    cooldown_ = 0;
    return {};
  }
  if (!tracking_) {
    startAt(block, cycles);
    return {};
  }
  if (block.address == head_ && block.size == headSize_) return headReached(block, now, cycles, period, limit);
  // A block seen earlier in this round closes a loop that does not pass the head: it is the head.
  for (std::size_t i = 1; i < blockCount_; ++i) {
    if (blocks_[i].address == block.address) {
      startAt(block, cycles);
      return {};
    }
  }
  if (blockCount_ == kMaxBlocks) {
    startAt(block, cycles);
    return {};
  }
  blocks_[blockCount_++] = block;
  return {};
}

IdleLoopSkip::Skip IdleLoopSkip::headReached(const Block& block, Ticks now, std::uint64_t cycles, Ticks period,
                                             Ticks limit) {
  Skip skip;
  const std::uint64_t cyclesPerIteration = cycles - headCycles_;
  headCycles_ = cycles;
  // One iteration, blocks_[0 .. blockCount_), has run since the last visit.
  const bool promised = !unpromised_ && !written_ && !reads_.overflow;
  if (snapshotValid_) {
    Registers seen;
    readRegisters(seen);
    if (seen != snapshot_ || !promised) {
      failed(seen);
    } else if (previousValid_ && reads_ == previousReads_) {
      // A fixed point: from here the last iteration repeats until a promise runs out or an event
      // is due. Whole iterations that end before then are skipped.
      std::uint64_t instructions = 0;
      for (std::size_t i = 0; i < blockCount_; ++i) instructions += blocks_[i].instructions;
      const Ticks end = std::min(limit, promisedUntil_);
      const Ticks length = cyclesPerIteration * period;
      if (end > now && length > 0) {
        skip.iterations = (end - now - 1) / length;
        skip.instructionsPerIteration = instructions;
        skip.cyclesPerIteration = cyclesPerIteration;
        skip.blocks = std::span<const Block>(blocks_.data(), blockCount_);
      }
      if (skip.iterations) {
        ++skips_;
        instructionsSkipped_ += skip.iterations * instructions;
        failures_ = 0;
      }
    }
  } else if (cooldown_ > 0) {
    --cooldown_;
  } else {
    readRegisters(snapshot_);
    snapshotValid_ = true;
  }
  // The next iteration starts here. (The skipped ones, if any, left everything as it is.)
  previousReads_ = reads_;
  previousValid_ = true;
  reads_ = {};
  unpromised_ = written_ = false;
  promisedUntil_ = kNever;
  // The skip's span stays valid: the next iteration overwrites blocks_ from the head on only
  // when its blocks come, after the board has charged the skip.
  blocks_[0] = block;
  blockCount_ = 1;
  return skip;
}

void IdleLoopSkip::failed(const Registers& seen) {
  failures_ = std::min(failures_ + 1, 9u);
  cooldown_ = std::min((1u << (failures_ - 1)) - 1, kMaxCooldown);
  if (cooldown_ == 0) {
    snapshot_ = seen;  // the registers of this visit, for the next check
  } else {
    snapshotValid_ = false;
  }
}

void IdleLoopSkip::readRegisters(Registers& out) const {
  static constexpr Reg kCompared[kRegisters] = {
      Reg::R0,  Reg::R1, Reg::R2, Reg::R3,   Reg::R4,      Reg::R5,       Reg::R6,      Reg::R7,
      Reg::R8,  Reg::R9, Reg::R10, Reg::R11, Reg::R12,     Reg::SP,       Reg::LR,      Reg::XPSR,
      Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL};
  const auto all = cpu_.registers();
  for (std::size_t i = 0; i < kRegisters; ++i) out[i] = all[static_cast<unsigned>(kCompared[i])];
}

void IdleLoopSkip::registerRead(std::uint32_t address, std::uint32_t value, Ticks stableUntil) {
  if (!tracking_) return;
  if (stableUntil == 0) unpromised_ = true;
  promisedUntil_ = std::min(promisedUntil_, stableUntil);
  if (reads_.count == kMaxReads) {
    reads_.overflow = true;
    return;
  }
  reads_.list[reads_.count++] = {address, value};
}

void IdleLoopSkip::registerWritten() {
  if (tracking_) written_ = true;
}

}  // namespace varnock::sim
