#pragma once

// Blocks of guest code as host code, after QEMU's TCG split: a front end that reads the decoded
// slots (each instruction's semantics decoded afresh from its bytes, its cost from its slot), a
// back end that writes x86-64 code with xbyak into code memory that is never writable and
// executable at once (code_memory.h).
//
// A block starts at a slot the decoder or the run loop names (the target of a direct branch, the
// instruction after one that ends a block, where a chain starts) and runs straight on through
// data processing, extends, multiplies, single and multiple loads and stores (PUSH and POP
// among them, but not of the PC), literal loads and IT blocks of data processing, up to a
// direct branch (B, B<c>, BL, CBZ, CBNZ to its own code region), a return or call (BX, BLX, POP or LDM of the PC,
// to a Thumb address; inside an IT block as its last instruction) or a table branch (TBB, TBH),
// which it takes itself, or up to
// the first instruction it does not know, whose handler then runs it (and the slot after that one
// is named a block start in turn). Blocks chain: the code ends by dispatching the next slot as a
// handler does, through the slot, so that a translated target runs its own code next. A block
// whose branch goes back to its own start is a loop that stays in its code, pass after pass, with
// the guest registers it uses in host registers from its first pass to its way out. Elsewhere the
// guest registers stay in the engine; flags that the block sets again before anything reads them
// are not stored.
//
// It is exact in the same way as the handlers:
// - a block runs only when the chain's budget lasts to the start of its last instruction, so that
//   every one of its instructions runs as the handlers would run it; otherwise, and when a
//   pipeline is open at a block that starts with a load or store, the head's own handler runs. The
//   dispatch at the end ends the chain where the handlers would;
// - in flash with wait states the code asks the flash interface (flash_timing.h) where the
//   handlers ask it, taking its steps itself on the engine's model: before each instruction that
//   enters a new line, at each load from flash, and for the target of each branch it takes (a
//   line known when the code is generated, or, for a return or a table branch, worked out then);
//   a wait for a line takes back what the instruction's neighbour before it added to its cost,
//   as with the handlers. After each wait the budget is tested again: where it no longer lasts to
//   the last instruction, the handlers go on from the next one;
// - each instruction costs its slot's cycles, with the pipelining of neighbouring loads and stores
//   worked out once (it is fixed within a block) and the open pipeline left for the next one;
// - a load or store that the handlers' fast path would not take (a peripheral, unaligned, a
//   watched address, a store to SRAM that holds decoded code) leaves the code before it: that
//   instruction's handler runs it, with the budget and the open pipeline as the handlers leave them;
// - inside an IT block each instruction tests its condition in the code; only those whose skipped
//   cost is their own are taken, so a block's cost does not depend on the conditions;
// - while the observer waits for loop heads (the idle-loop fast-forward), a branch back tells of
//   its target as the handlers' branch would (Engine::tellsLoopHead, worked out in the code);
//   where the observer's chains are too short for a block (every instruction or every block told
//   of), the budget test sends them to the handlers.
// The head's slot runs the code in place of its handler; a change to any slot of the block (code
// forgotten, a breakpoint's trap) puts the handler back. On other hosts nothing is translated.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cpu/code_memory.h"
#include "core/cpu/decoded.h"

namespace varnock::sim::cpu {

class Engine;

class Translator {
 public:
  explicit Translator(Engine& engine);
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Whether this host runs translated code at all.
  static bool available();

  // `slot` (of flash or SRAM) starts a block. It is translated once it has proven hot: after
  // `entriesBeforeTranslation()` entries into it, counted by a handler put in front of its own
  // (countEntry), when the run loop is next between chains (decoding may be inside a handler).
  // Most code runs a few times only (start-up, a call made once), and generating a block costs
  // as much as running it through the handlers a few dozen times. With 0 entries a block is
  // translated as soon as it is named. Named again, nothing happens until it is forgotten.
  void noteBlock(const Decoded* slot) {
    std::uint8_t& known = noted(slot);
    if (known) [[likely]]
      return;
    known = 1;
    if (entriesBeforeTranslation_ == 0) candidates_.push_back(const_cast<Decoded*>(slot));
    else startCounting(const_cast<Decoded*>(slot));
  }
  bool pending() const { return !candidates_.empty(); }
  static constexpr unsigned kEntriesBeforeTranslation = 24;
  unsigned entriesBeforeTranslation() const { return entriesBeforeTranslation_; }
  // (Blocks already named keep counting to the old number.)
  void setEntriesBeforeTranslation(unsigned entries) { entriesBeforeTranslation_ = entries; }

  // The handler put in front of a named block's own while its entries are counted: on the last
  // one it puts the own handler back and names the block for translation.
  static void countEntry(Engine& e, const Decoded& d, Budget left);
  // The handler of `slot` as decoding left it: its own, behind the count of entries.
  Execute ownHandler(const Decoded& slot) const {
    return slot.execute == &countEntry ? own_[indexOf(&slot)] : slot.execute;
  }
  // Where `slot`'s own handler is kept, to be changed there (decoding may name a block start, and
  // so put a count in front of a slot, while the slot's handler is being chosen: an IT's block).
  Execute& ownHandlerOf(Decoded& slot) { return slot.execute == &countEntry ? own_[indexOf(&slot)] : slot.execute; }
  // `slot` was decoded (again): a count of entries in front of its handler stays in front of it.
  void decoded(Decoded& slot) {
    const std::size_t k = indexOf(&slot);
    if (!own_[k] || slot.execute == &countEntry) return;
    own_[k] = slot.execute;
    slot.execute = &countEntry;
  }
  // Translates the blocks named since the last call (between chains only).
  void translatePending();

  // Slots [first, last) of one region are about to change: the blocks that hold any of them go
  // back to their handlers.
  void forget(const Decoded* first, const Decoded* last);
  void forgetAll();

  // Where the generated code goes on: the dispatch to `d` as a handler's (unless the budget is
  // spent); the end of the chain before `d`.
  static void resume(Engine& e, const Decoded& d, Budget left);
  static void endChainAt(Engine& e, const Decoded& d, Budget left);
  static void endChainAtAddress(Engine& e, std::uint32_t pc, Budget left);
  // A target that translated code reached at run time, named a block start.
  static void noteFromCode(Engine& e, const Decoded* slot);
  // The budget `left` after a branch to `target` less the wait for its line when it is in flash
  // with wait states (Engine::flashFetchWait).
  static Budget fetchBranchTarget(Engine& e, std::uint32_t target, Budget left);

  // Whether `slot` runs a block's code in place of its handler, or counts its entries there.
  bool runsCodeAt(const Decoded* slot) const;
  bool holdsHandlerOf(const Decoded* slot) const { return slot->execute == &countEntry || runsCodeAt(slot); }

  // The blocks whose code is in place, those of them that loop back to their own start, and the
  // code (for tests that disassemble it).
  std::size_t blocks() const;
  std::size_t loops() const;
  std::vector<std::span<const std::uint8_t>> code() const;
  const CodeMemory& codeMemory() const { return code_; }

 private:
  struct Block {
    Decoded* head;
    const Decoded* end;  // the slot after its last instruction
    Execute handler;     // the head's own
    Execute code;
    std::size_t bytes;   // the code's size
    bool loops;          // its branch goes back to its head
  };
  static constexpr std::size_t kCodeBytes = 8 << 20;
  static constexpr std::size_t kRoomForAnyBlock = 256 << 10;  // far more than the longest block's code

  void translate(Decoded* head);
  // The code `generate(at, room)` writes at `at` (returning its size, 0 when it did not fit),
  // placed in code memory; nullptr when there is none.
  template <typename Generate>
  Execute place(Generate generate, std::size_t& bytes);
  std::uint8_t& noted(const Decoded* slot) {
    const auto inFlash = static_cast<std::size_t>(slot - flashSlots_);
    return inFlash < flashNoted_.size() ? flashNoted_[inFlash] : sramNoted_[static_cast<std::size_t>(slot - sramSlots_)];
  }
  // One index for the slots of both regions: flash's, then SRAM's.
  std::size_t indexOf(const Decoded* slot) const {
    const auto inFlash = static_cast<std::size_t>(slot - flashSlots_);
    return inFlash < flashNoted_.size() ? inFlash : flashNoted_.size() + static_cast<std::size_t>(slot - sramSlots_);
  }
  void startCounting(Decoded* slot);
  // A count in front of `slot` goes: its own handler is put back.
  void stopCounting(Decoded* slot);

  Engine& engine_;
  std::vector<Decoded*> candidates_;
  std::vector<Block> blocks_;
  // Per slot of flash and SRAM (from their first slots): named as a block start since it was
  // last forgotten.
  const Decoded* flashSlots_;
  const Decoded* sramSlots_;
  std::vector<std::uint8_t> flashNoted_, sramNoted_;
  // Per slot (indexOf) while its entries are counted: its own handler (else nullptr), and the
  // entries so far.
  std::vector<Execute> own_;
  std::vector<std::uint16_t> entries_;
  unsigned entriesBeforeTranslation_ = kEntriesBeforeTranslation;
  CodeMemory code_{kCodeBytes};
};

}  // namespace varnock::sim::cpu
