// IT blocks inside the handlers' chain (Armv7-M A7.3.3): the IT's block decided per slot when the
// IT is decoded, so that its instructions run in the chain instead of one at a time through the
// run loop. See Engine::conditionalSlot.

#include <array>
#include <unordered_map>
#include <utility>

#include "core/cpu/cycle_costs.h"
#include "core/cpu/engine.h"
#include "core/cpu/execute.h"

namespace varnock::sim::cpu {

template <unsigned Cond, unsigned Length, Engine::InItBlock Kind>
void Engine::conditionalSlot(Engine& e, const Decoded& d, Budget left) {
  const std::uint8_t it = e.itState;
  if (it == 0) [[unlikely]]
    return e.outsideItBlock(d, left, Kind == InItBlock::MarksResult);
  if ((it >> 4) != Cond || ((d.traits & trait::kLastInItBlock) && (it & 0xFu) != 0x8u)) [[unlikely]]
    return e.endChainAt(d, left);
  // (As the run loop: the new line first, whether or not the condition passes.)
  Budget start = left;
  if (d.traits & trait::kNewFlashLine) start -= static_cast<Budget>(clockAt(e.newLineWait(d, e.instructionAddress(d), e.cycleAt(left))));
  if (!e.conditionPassed<Cond>()) {
    e.advanceIt();
    return e.continueWith<false>(followingSlot<Length>(d), start - static_cast<Budget>(advanceOver(cost::kConditionFailed)));
  }
  if constexpr (Kind == InItBlock::MayStop) {
    if (e.runInItBlock(d, start)) e.continueWith<false>(followingSlot<Length>(d), e.chainEndBudget());
  } else {
    if constexpr (Kind == InItBlock::MarksResult) e.markResult(d, start);
    // It can neither stop nor branch, nor does it read ITSTATE: advanced before it runs.
    e.advanceIt();
    e.fetchInItBlock_[&d - e.fetchCode_](e, d, start);
  }
}

void Engine::outsideItBlock(const Decoded& d, Budget left, bool marksResult) {
  Budget start = left;
  if (d.traits & trait::kNewFlashLine) start -= static_cast<Budget>(clockAt(newLineWait(d, instructionAddress(d), cycleAt(left))));
  if (marksResult) markResult(d, start);
  ownHandler(d)(*this, d, start);
}

bool Engine::runInItBlock(const Decoded& d, Budget start) {
  // Its handler runs in a chain of its own that ends after it, as the run loop runs it: the same
  // clock from a limit moved so that the budget is spent by its end (a handler's way on tests no
  // stop where it cannot raise one), the open pipeline carried over and back.
  const Clock limit = chainLimit;
  const Budget shift = start - 1;
  chainLimit = limit - static_cast<Clock>(shift);
  if (pipelineOpenAt != kNoPipeline) pipelineOpenAt -= shift;
  fetchInItBlock_[&d - fetchCode_](*this, d, 1);
  chainLimit = limit;
  if (pipelineOpenAt != kNoPipeline) pipelineOpenAt += shift;
  instructionStart += shift;
  if (!pendingNotExecuted_) advanceIt();
  return !stopPending && !core_.stopRequested_ && !(d.traits & trait::kEndsBlock);
}

namespace {

using Kind = Engine::InItBlock;
constexpr unsigned kConditions = 15;  // EQ ... AL (AL only alone, in IT AL)
constexpr unsigned kKinds = 3;

template <unsigned Length, unsigned... Conds>
constexpr std::array<Execute, kConditions * kKinds> handlersOfLength(std::integer_sequence<unsigned, Conds...>) {
  return {&Engine::conditionalSlot<Conds, Length, Kind::NeverStops>...,
          &Engine::conditionalSlot<Conds, Length, Kind::MarksResult>...,
          &Engine::conditionalSlot<Conds, Length, Kind::MayStop>...};
}
constexpr auto kNarrow = handlersOfLength<2>(std::make_integer_sequence<unsigned, kConditions>{});
constexpr auto kWide = handlersOfLength<4>(std::make_integer_sequence<unsigned, kConditions>{});

}  // namespace

Execute Engine::conditionalHandler(unsigned cond, unsigned length, InItBlock kind) {
  return (length == 2 ? kNarrow : kWide)[static_cast<unsigned>(kind) * kConditions + cond];
}

std::optional<Engine::InItBlock> Engine::conditionalKind(Execute handler) {
  static const std::unordered_map<Execute, InItBlock> kinds = [] {
    std::unordered_map<Execute, InItBlock> all;
    for (const auto* table : {&kNarrow, &kWide})
      for (std::size_t k = 0; k < table->size(); ++k) all.emplace((*table)[k], static_cast<InItBlock>(k / kConditions));
    return all;
  }();
  const auto found = kinds.find(handler);
  if (found == kinds.end()) return std::nullopt;
  return found->second;
}

void Engine::chainItBlock(Decoded& itSlot, std::uint32_t address) {
  const bool inSram = address - ArmCore::kSramBase < sramSize_;
  std::vector<Decoded>& code = inSram ? sramCode_ : flashCode_;
  std::vector<Execute>& own = inSram ? sramOwnHandlers_ : flashOwnHandlers_;
  const std::vector<Execute>& inside = inSram ? sramInItBlock_ : flashInItBlock_;
  const std::size_t regionSlots = code.size() - 1;
  const auto itIndex = static_cast<std::size_t>(&itSlot - code.data());

  // Each instruction of the block: its slot, its condition, its own handler and its kind.
  struct Member {
    std::size_t k;
    unsigned cond;
    Execute own;
    InItBlock kind;
  };
  std::array<Member, 4> members{};
  unsigned count = 0;
  std::uint8_t it = static_cast<std::uint8_t>(itSlot.imm);
  std::size_t k = itIndex + 1;
  for (std::uint32_t at = address + 2; it != 0; ++count) {
    if (k >= regionSlots) return;
    Decoded& s = code[k];
    if (s.length == 0 && !decodeInto(s, at)) return;
    const bool last = (it & 7u) == 0;
    if ((s.traits & (trait::kNotInItBlock | trait::kDirectBranch)) || ((s.traits & trait::kLastInItBlock) && !last) ||
        (it >> 4) >= kConditions || !inside[k] || s.execute == &breakpointTrap || translator_.holdsHandlerOf(&s))
      return;
    // The handler decoding chose, and what runs before it (the new line's wait, the result's mark).
    Execute x = s.execute;
    bool marks = false;
    if (const auto kind = conditionalKind(x)) {  // (chained before, by this IT or another)
      marks = *kind == InItBlock::MarksResult;
      x = own[k];
    } else if (x == kEnterFlashLine.of(s.length)) {
      x = own[k];
    } else if (x == kEnterFlashLineRecording.of(s.length) || x == kRecordResult.of(s.length)) {
      x = own[k];
      marks = true;
    }
    const bool neverStops = exec::runsWithoutStopping(inside[k]);
    if (marks && !neverStops) return;
    members[count] = {k, static_cast<unsigned>(it >> 4), x,
                      marks ? InItBlock::MarksResult : neverStops ? InItBlock::NeverStops : InItBlock::MayStop};
    it = (it & 7u) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
    at += s.length;
    k += s.length / 2;
  }
  for (unsigned i = 0; i < count; ++i) {
    const Member& m = members[i];
    own[m.k] = m.own;
    translator_.ownHandlerOf(code[m.k]) = conditionalHandler(m.cond, code[m.k].length, m.kind);
  }
  const Execute inChain = exec::ifThenInChain().narrow;
  Execute& itHandler = translator_.ownHandlerOf(itSlot);
  if (itHandler == kEnterFlashLine.narrow) own[itIndex] = inChain;
  else itHandler = inChain;
}

}  // namespace varnock::sim::cpu
