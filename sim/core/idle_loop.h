#pragma once

// Fast-forward of loops that only an event can end: a core that polls a status register (or a
// word in RAM) goes round the same few blocks, changing nothing, until an event or the register's
// next change. Once that is proven, the board charges the iterations up to that moment at once
// instead of running them.
//
// The core tells of loop heads (BlockNotices::FromLoopHeads), and of every block after one for as
// long as wantsEveryBlock() holds, so code outside the loops runs at full speed. The core tells of
// a loop head that comes round (twice in a row, or the head of the last loop skipped, named to
// it): the loop is watched from there, the candidate head; a block met again before the head
// comes round closes a loop of its own and becomes the head. A skip happens before the head
// when, over the one iteration since its last visit, all of these hold:
//   - every block of it consists only of instructions that can change nothing but core registers
//     (thumb::onlyReads: data processing, compares, loads other than exclusive ones, branches, IT,
//     NOP; decided once per decoded block and cached with its instruction count);
//   - the core's execution state (r0-r14, xPSR with its flags, IT bits and exception number, the
//     other stack pointer, PRIMASK, BASEPRI, FAULTMASK, CONTROL) is what it was at the last visit,
//     and so is the flash interface's, relative to the time (ArmCore::flashState: what the lines
//     it holds and the reads under way will cost the next iteration);
//   - every register read of it was promised by its model (Peripheral::readStableUntil) to return
//     the same value until a known time; no register was written;
//   - all of it within one stretch of execution: no event fired, no exception was entered or
//     returned, nothing outside the core touched registers or memory (the board starts the
//     tracking again at each stretch).
// Memory reads need no promise: only the core writes RAM between events (there is no DMA), and
// these blocks do not write. From the head's state the next iteration then repeats the last one
// exactly, reads included, for as long as every read comes before its promise runs out and no
// event is due. So the board skips the whole iterations that end before the earliest of those
// moments and the next event, charging their cycles and instructions to the instruction count
// and the range profiles as if they had run, and resumes at the head. The last iterations, the
// ones that reach the change, run for real (without being told of: no further skip can come
// before the change): the first read that sees the change happens at the same time as without
// the skip, and the core stops for the event at the same block boundary. Nothing observable
// differs, except how many times a model is read.
//
// Re-entry. A loop skipped up to an event is mostly entered again right after it: the handler
// returns to it, or the core stopped in it for an event that changed nothing it reads. Its proof
// is kept (the loop skipped last): its head, the execution state and the flash interface's there,
// the cycles and instructions of an iteration, and the bytes the iteration read and the bytes of
// its code, as they were (the core logs the loads of a watched iteration, ArmCore::logLoads). When
// the head comes round with the same execution and flash state and those bytes unchanged, the
// next iteration is the proven one exactly, so it is skipped at once, without watching another
// round. Only a proof that read no register is kept (a promise is for the moment it was given),
// and none while breakpoints or watchpoints are set (the board forgets it, forgetProof). After an
// exception return the flash interface takes a round or so to settle into the loop's state: the
// head comes round with the proven execution state and another flash state; such heads are let
// pass, as many as it took the last time, and the proof is dropped when the state differs.
//
// A block that moves a register by a constant on every pass (an induction such as a count-down's
// SUBS r, #1, with no other write to that register in the block) can never repeat the state it
// left, so the core never tells of it as a loop head (Engine::kChangesItself, found with the
// block's facts, for handlers and translated code alike); loops of such blocks run unobserved.
// A loop whose state differs on each visit otherwise, that reads a register without a
// promise, or that writes on its way round is looked at less and less often (after 1, 2, 4 ...
// 256 loop heads, which the core lets pass untold), so the checks cost little where they fail.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "base/time.h"
#include "core/bus.h"
#include "core/cpu/arm_core.h"

namespace varnock::sim {

namespace thumb {
// True when the Thumb instruction that starts with `first` (`second`: the next halfword, used
// when `first` starts a 32-bit instruction) can change nothing but r0-r12, SP, LR, PC and the
// flags: the white list above (Armv7-M A5.2, A5.3). Stores, PUSH, STM, exclusives, MSR, MRS, CPS,
// SVC, BKPT, hints other than NOP, barriers, coprocessor and undefined encodings are not on it.
bool onlyReads(std::uint16_t first, std::uint16_t second);
}  // namespace thumb


class IdleLoopSkip final : public Bus::AccessListener {
 public:
  struct Block {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t instructions;
  };
  // Iterations to charge before the head block runs (0: run on).
  struct Skip {
    std::uint64_t iterations = 0;
    std::uint64_t instructionsPerIteration = 0;
    std::uint64_t cyclesPerIteration = 0;
    std::span<const Block> blocks;  // one iteration, head first
  };

  explicit IdleLoopSkip(const ArmCore& cpu) : cpu_(cpu) {}

  // On by default; off, every block runs.
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }

  // At the start of every stretch of execution: what was seen before no longer holds (but for
  // the proof of the loop skipped last, which the head's state and the bytes it read decide).
  void restart();
  // Breakpoints, watchpoints, a reset or new core settings (flash timing, traps): no proof holds.
  void forgetProof() { proof_.held = false; }
  // What the core is to log the loads of (ArmCore::logLoads): the iteration watched, if any.
  ArmCore::LoadLog* loadsToLog() { return watching_ ? &loads_ : nullptr; }
  // Before `block` runs at `now`, when the core has counted `cycles`, one cycle per `period`;
  // `onlyReads` says every instruction of it is thumb::onlyReads (the core's block facts); no iteration may be skipped past `limit` (the next event
  // or the run's end). An iteration costs the cycles counted between two visits of the head.
  Skip beforeBlock(const Block& block, bool onlyReads, Ticks now, std::uint64_t cycles, Ticks period, Ticks limit);
  // Whether the blocks after the last one told of matter, or only the next loop head does.
  bool wantsEveryBlock() const { return watching_; }
  // When only loop heads matter, what the core is to wait for (ArmCore::awaitLoopHead): the head
  // to be told of at once, and how many loop heads may pass untold first. Handed over once.
  std::uint32_t headToWatch() const { return skippedHead_; }
  unsigned takeLoopHeadsToPass() { return std::exchange(cooldown_, 0u); }

  std::uint64_t skips() const { return skips_; }
  // Of them, those of a loop entered again and skipped on its proof, without a round watched.
  std::uint64_t reentries() const { return reentries_; }
  std::uint64_t instructionsSkipped() const { return instructionsSkipped_; }

  // Bus::AccessListener
  void registerRead(std::uint32_t address, std::uint32_t value, Ticks stableUntil) override;
  void registerWritten() override;

 private:
  static constexpr std::size_t kMaxBlocks = 8;  // longer loops are not tracked
  static constexpr unsigned kMaxCooldown = 255;

  // The bytes a proof rests on: those its iteration read and those of its code.
  static constexpr std::size_t kMaxProofRanges = ArmCore::LoadLog::kCapacity + kMaxBlocks;
  static constexpr std::size_t kMaxProofBytes = 256;
  // Heads let pass after an exception return, at most, before the flash state is the proof's.
  static constexpr unsigned kMaxSettling = 2;
  struct Range {
    const std::uint8_t* memory;  // the host's (flash and SRAM stay where they are)
    std::uint32_t size;
  };
  struct Proof {
    bool held = false;
    std::uint32_t head = 0, headSize = 0;
    ArmCore::ExecutionState state{};
    cpu::FlashTiming::Relative flash{};
    std::uint64_t cyclesPerIteration = 0, instructionsPerIteration = 0;
    std::array<Block, kMaxBlocks> blocks{};
    std::size_t blockCount = 0;
    std::array<Range, kMaxProofRanges> ranges{};
    std::size_t rangeCount = 0;
    std::array<std::uint8_t, kMaxProofBytes> bytes{};
    unsigned settling = 0;  // heads let pass, the last time, before the flash state was the proof's
    unsigned waited = 0;    // heads told with another flash state since the loop was entered again
  };

  // A new candidate head: the loop, if any, is tracked from here.
  void startAt(const Block& block, std::uint64_t cycles);
  Skip headReached(const Block& block, Ticks now, std::uint64_t cycles, Ticks period, Ticks limit);
  void failed();
  // The whole iterations before `end` from `now`, and the bookkeeping of a skip of them.
  Skip skipUntil(Ticks end, Ticks now, Ticks period, std::uint32_t head, std::uint64_t cyclesPerIteration,
                 std::uint64_t instructions, std::span<const Block> blocks);
  // Keeps the proof of the loop just skipped when it can be checked again later.
  void keepProof(const ArmCore::ExecutionState& state, std::uint64_t cyclesPerIteration, std::uint64_t instructions);
  bool proofBytesUnchanged() const;
  // The proven loop's head comes round: skipped at once, let pass, or back to watching (`reentered`
  // false, the proof dropped).
  Skip reenter(Ticks now, Ticks period, Ticks limit, bool& reentered);

  const ArmCore& cpu_;
  bool enabled_ = true;
  // Told of every block (watching one iteration of a loop), or of loop heads only; the last of
  // those that was told of.
  bool watching_ = false;
  std::uint32_t skippedHead_ = ArmCore::kNoLoopHead;  // the head of the last loop skipped

  // the loop: its head and the blocks since the head's last visit
  std::uint32_t head_ = 0;
  std::uint32_t headSize_ = 0;
  std::uint64_t headCycles_ = 0;  // the core's cycle count at the head's last visit
  std::array<Block, kMaxBlocks> blocks_{};
  std::size_t blockCount_ = 0;

  ArmCore::ExecutionState atHead_{};  // the execution state at the head's last visit
  cpu::FlashTiming::Relative flashAtHead_{};  // and the flash interface's (what fetches will cost)

  // register accesses since the head's last visit
  bool unpromised_ = false;  // a read without a promise
  bool written_ = false;
  Ticks promisedUntil_ = kNever;

  unsigned failures_ = 0;  // checks failed in a row
  unsigned cooldown_ = 0;  // loop heads left before the loop is looked at again

  ArmCore::LoadLog loads_;  // the loads of the iteration watched
  Proof proof_;             // of the loop skipped last

  std::uint64_t skips_ = 0;
  std::uint64_t reentries_ = 0;
  std::uint64_t instructionsSkipped_ = 0;
};

}  // namespace varnock::sim
