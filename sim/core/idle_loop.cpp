#include "core/idle_loop.h"

#include <algorithm>
#include <cstring>

#include "core/cpu/decoder.h"

namespace varnock::sim {

namespace thumb {

// The decoder's own white list (a trait of each encoding in sim/core/cpu/decoder.cpp), so the
// core's blocks and this check can never disagree.
bool onlyReads(std::uint16_t first, std::uint16_t second) { return cpu::onlyReads(first, second); }

}  // namespace thumb

void IdleLoopSkip::setEnabled(bool enabled) {
  enabled_ = enabled;
  forgetProof();
  restart();
}

void IdleLoopSkip::restart() {
  watching_ = false;
  failures_ = 0;
  // The proven loop's head is told of at once, or after as many as it took to settle the last time.
  cooldown_ = proof_.held ? proof_.settling : 0;
  proof_.waited = 0;
}

void IdleLoopSkip::startAt(const Block& block, std::uint64_t cycles) {
  watching_ = true;
  head_ = block.address;
  headSize_ = block.size;
  headCycles_ = cycles;
  blocks_[0] = block;
  blockCount_ = 1;
  atHead_ = cpu_.executionState();
  flashAtHead_ = cpu_.flashState();
  unpromised_ = written_ = false;
  promisedUntil_ = kNever;
  loads_.clear();
}

IdleLoopSkip::Skip IdleLoopSkip::beforeBlock(const Block& block, bool onlyReads, Ticks now, std::uint64_t cycles,
                                             Ticks period, Ticks limit) {
  if (!enabled_) return {};
  if (!onlyReads) {
    // Out of any loop this board could skip. Met while watching, the loop that came round writes
    // on its way: a check failed, and it is looked at less often, as one whose state changes.
    if (watching_) failed();
    watching_ = false;
    return {};
  }
  if (!watching_) {
    if (proof_.held && block.address == proof_.head && block.size == proof_.headSize) {
      bool reentered = false;
      const Skip skip = reenter(now, period, limit, reentered);
      if (reentered) return skip;
    }
    // A loop head that came round (the core tells of no other block meanwhile): watched from here.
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
    watching_ = false;  // longer than any loop looked at
    return {};
  }
  blocks_[blockCount_++] = block;
  return {};
}

IdleLoopSkip::Skip IdleLoopSkip::headReached(const Block& block, Ticks now, std::uint64_t cycles, Ticks period,
                                             Ticks limit) {
  Skip skip;
  // One iteration, blocks_[0 .. blockCount_), has run since the last visit.
  const std::uint64_t cyclesPerIteration = cycles - headCycles_;
  if (unpromised_ || written_ || !cpu_.inExecutionState(atHead_) || cpu_.flashState() != flashAtHead_) {
    failed();
  } else {
    // A fixed point: from here the last iteration repeats until a promise runs out or an event
    // is due. Whole iterations that end before then are skipped.
    std::uint64_t instructions = 0;
    for (std::size_t i = 0; i < blockCount_; ++i) instructions += blocks_[i].instructions;
    keepProof(atHead_, cyclesPerIteration, instructions);
    skip = skipUntil(std::min(limit, promisedUntil_), now, period, head_, cyclesPerIteration, instructions,
                     std::span<const Block>(blocks_.data(), blockCount_));
    if (skip.iterations) return skip;
  }
  // The next iteration starts here, unless the loop cools down.
  if (cooldown_ == 0) startAt(block, cycles);
  return skip;
}

IdleLoopSkip::Skip IdleLoopSkip::skipUntil(Ticks end, Ticks now, Ticks period, std::uint32_t head,
                                           std::uint64_t cyclesPerIteration, std::uint64_t instructions,
                                           std::span<const Block> blocks) {
  Skip skip;
  const Ticks length = cyclesPerIteration * period;
  if (end > now && length > 0) skip.iterations = (end - now - 1) / length;
  if (skip.iterations == 0) return skip;
  skip.instructionsPerIteration = instructions;
  skip.cyclesPerIteration = cyclesPerIteration;
  skip.blocks = blocks;
  ++skips_;
  instructionsSkipped_ += skip.iterations * instructions;
  failures_ = 0;
  // What is left of the loop runs into the change (or the event) within an iteration: only loop
  // heads are told of again, and the next one passes. The loop is watched from its head at once
  // when it comes again. (The span stays valid until the next notice.)
  watching_ = false;
  skippedHead_ = head;
  cooldown_ = 1;
  return skip;
}

void IdleLoopSkip::keepProof(const ArmCore::ExecutionState& state, std::uint64_t cyclesPerIteration,
                             std::uint64_t instructions) {
  const unsigned settling = proof_.head == head_ ? proof_.settling : 0;
  proof_.held = false;
  // A promise holds for the moment it was given, and a load that was not logged cannot be checked.
  if (unpromised_ || promisedUntil_ != kNever || !loads_.complete()) return;
  std::size_t ranges = 0, bytes = 0;
  const auto keep = [&](std::uint32_t address, std::uint32_t size) {
    const std::uint8_t* memory = cpu_.readableMemory(address, size);
    if (!memory || ranges == kMaxProofRanges || size > kMaxProofBytes - bytes) return false;
    proof_.ranges[ranges++] = {memory, size};
    std::memcpy(proof_.bytes.data() + bytes, memory, size);
    bytes += size;
    return true;
  };
  for (std::size_t i = 0; i < blockCount_; ++i)
    if (!keep(blocks_[i].address, blocks_[i].size)) return;
  for (unsigned i = 0; i < loads_.count; ++i)
    if (!keep(loads_.loads[i].address, loads_.loads[i].size)) return;
  proof_.rangeCount = ranges;
  proof_.head = head_;
  proof_.headSize = headSize_;
  proof_.state = state;
  proof_.flash = flashAtHead_;
  proof_.cyclesPerIteration = cyclesPerIteration;
  proof_.instructionsPerIteration = instructions;
  std::copy(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(blockCount_), proof_.blocks.begin());
  proof_.blockCount = blockCount_;
  proof_.settling = settling;
  proof_.waited = 0;
  proof_.held = true;
}

bool IdleLoopSkip::proofBytesUnchanged() const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < proof_.rangeCount; ++i) {
    const Range& r = proof_.ranges[i];
    if (std::memcmp(r.memory, proof_.bytes.data() + at, r.size) != 0) return false;
    at += r.size;
  }
  return true;
}

IdleLoopSkip::Skip IdleLoopSkip::reenter(Ticks now, Ticks period, Ticks limit, bool& reentered) {
  reentered = true;
  skippedHead_ = proof_.head;
  cooldown_ = 0;
  if (cpu_.flashState() != proof_.flash) {
    // Not yet the proven flash state (the fetches after an exception return): the next head is
    // told, and next time one more passes first.
    if (proof_.waited++ < kMaxSettling) {
      proof_.settling = std::min(proof_.settling + 1, kMaxSettling);
      return {};
    }
  } else if (proofBytesUnchanged() && cpu_.inExecutionState(proof_.state)) {
    // The proven iteration exactly: skipped up to the event (none to skip when it is within one).
    const Skip skip = skipUntil(limit, now, period, proof_.head, proof_.cyclesPerIteration,
                                proof_.instructionsPerIteration, std::span<const Block>(proof_.blocks.data(), proof_.blockCount));
    if (skip.iterations) ++reentries_;
    return skip;
  }
  // Another loop now, or one that no longer settles: watched again from here.
  proof_.held = false;
  reentered = false;
  return {};
}

void IdleLoopSkip::failed() {
  failures_ = std::min(failures_ + 1, 9u);
  cooldown_ = std::min((1u << (failures_ - 1)) - 1, kMaxCooldown);
  if (cooldown_ > 0) watching_ = false;
}

void IdleLoopSkip::registerRead(std::uint32_t, std::uint32_t, Ticks stableUntil) {
  if (!watching_) return;
  if (stableUntil == 0) unpromised_ = true;
  promisedUntil_ = std::min(promisedUntil_, stableUntil);
}

void IdleLoopSkip::registerWritten() {
  if (watching_) written_ = true;
}

}  // namespace varnock::sim
