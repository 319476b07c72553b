#pragma once

// The board running a firmware image with the reference engine stepped alongside its core: before
// every instruction of the core, the reference executes the one the core has just executed, from
// the same state, and the two are compared.
//
// Peripherals exist only on the board. A tap in front of the board's bus records every access the
// core makes; the reference engine's accesses are answered from that record, in order, so that its
// loads read what the core read, and each of its stores is checked against the core's.
//
// Exception entry and return are the board's, not the engines': when the board enters or leaves
// an exception between two instructions, the instruction before is checked against what the
// board made of it (the frame it stacked; for a return, that the reference returns too), then
// the core's registers and SRAM are copied to the reference and the run goes on from there.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/board.h"
#include "core/cpu/arm_core.h"
#include "reference_engine.h"

namespace varnock::sim::lockstep {

struct BusAccess {
  std::uint32_t address;
  unsigned size;
  std::uint32_t value;
  bool write;
  SystemBus::Access result;
};
std::string describe(const BusAccess& a);
std::string describeStep(const ReferenceEngine::StepResult& step);

// In front of the board's bus: passes every access of the core on and records it.
class RecordingTap final : public SystemBus {
 public:
  explicit RecordingTap(SystemBus& board) : board_(board) {}
  Access read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t address, unsigned size, std::uint32_t value) override;
  std::deque<BusAccess>& record() { return record_; }

 private:
  SystemBus& board_;
  std::deque<BusAccess> record_;
};

// The reference engine's bus: each of its accesses must be the core's next recorded one.
class ReplayBus final : public SystemBus {
 public:
  explicit ReplayBus(std::deque<BusAccess>& record) : record_(record) {}
  Access read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t address, unsigned size, std::uint32_t value) override;
  // The first access that differed from the core's, since the last clear.
  std::optional<std::string> mismatch;

 private:
  std::deque<BusAccess>& record_;
};

class BoardLockstep final : public CoreObserver {
 public:
  // How the reference follows: told of every instruction (an observer on the core, which then runs
  // one instruction at a time), or only where the board's runs stop (runInSlices: the core runs
  // as in a default run, nothing observing).
  enum class Following { EveryInstruction, AtRunStops };

  // Puts the tap in front of the board's bus (and with EveryInstruction the observer on the core),
  // and loads the reference with the board's flash.
  explicit BoardLockstep(Board& board, Following following = Following::EveryInstruction);
  ~BoardLockstep();
  BoardLockstep(const BoardLockstep&) = delete;
  BoardLockstep& operator=(const BoardLockstep&) = delete;

  // AtRunStops: runs the board until `goal` holds or `limit` passes, in runs of random length
  // (seeded by `seed`) that also end at every exception entry and return; after each run the
  // reference is stepped to the board's instruction count and compared (when the board stopped
  // inside an IT block the reference, which runs a block whole, waits for the next stop), and at
  // an entry or a return checked as the observer does, then resynchronised.
  RunResult runInSlices(const std::function<bool()>& goal, Ticks limit, std::uint32_t seed);

  // The first disagreement, described; the run is asked to halt when it is found.
  const std::optional<std::string>& failure() const { return failure_; }
  std::uint64_t instructionsCompared() const { return compared_; }
  std::uint64_t resynchronisations() const { return resyncs_; }
  std::uint64_t busAccessesReplayed() const { return replayed_; }
  // Exception entries whose stacked frame was checked, returns the reference made too.
  std::uint64_t entriesChecked() const { return entriesChecked_; }
  std::uint64_t returnsChecked() const { return returnsChecked_; }

  void beforeInstruction(std::uint32_t pc) override;
  BlockReply beforeBlock(std::uint32_t, std::uint32_t, std::uint32_t, bool) override { return BlockReply::Continue; }

 private:
  void resynchronise(std::uint32_t pc);
  // The reference stepped until it has executed `count` instructions (since the last
  // resynchronisation): false if it stopped on the way (failure_ says why).
  bool catchUp(std::uint64_t count);
  void compare();         // steps the reference once, then compareState()
  void compareState();
  void checkEntry(bool stepFirst);
  void checkReturn();
  void fail(const std::string& what, const std::vector<std::string>& details);
  std::string describeInstruction(std::uint32_t address) const;

  Board& board_;
  ArmCore& core_;
  SystemBus& boardBus_;
  ReferenceEngine reference_;
  RecordingTap tap_;
  ReplayBus replay_;
  bool started_ = false;
  std::size_t exceptionEvents_ = 0;
  std::uint32_t stepStart_ = 0;  // the first instruction the reference has yet to execute
  std::uint64_t referenceCount_ = 0;  // AtRunStops: the board's instruction count the reference has reached
  std::uint64_t fullSramInterval_;    // compares between two of every SRAM byte
  std::uint64_t compared_ = 0, resyncs_ = 0, replayed_ = 0, entriesChecked_ = 0, returnsChecked_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace varnock::sim::lockstep
