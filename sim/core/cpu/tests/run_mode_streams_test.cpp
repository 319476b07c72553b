// Random streams run through ArmCore::run() as the board runs code, compared with Unicorn at every
// stop: runs of random cycle budgets (from one cycle, which stops inside multi-cycle instructions,
// to whole streams), breakpoints, interrupts taken between runs through the board's exception
// model, and faults whose exception state (frame, EXC_RETURN, CFSR, HFSR) must follow from the
// reference's state. Each property runs on every run path (RunPath): nothing observing (chains,
// fused runs, loops as host code), interpreted only, and with the observers the board installs.
//
// A failure prints the disagreement, the runs that led to it, the program and the seed to replay it
// with RC_PARAMS="reproduce=..."; RC_PARAMS="max_success=20000" runs a longer search.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "instruction_generators.h"
#include "property_check.h"
#include "stream_runner.h"
#include "thumb_encoding.h"

namespace varnock::sim::lockstep {
namespace {

namespace gen = rc::gen;

constexpr int kCases = 120;

// Budgets of 1 to 40 cycles, with now and then a whole stream's (or, for loops, mostly of 40 to
// 400, which whole iterations fit, so that a translated loop runs as host code); breakpoints at up
// to two lines; interrupts after up to three of the first twenty runs.
rc::Gen<RunPlan> runPlan(bool longRuns) {
  return gen::exec([longRuns] {
    RunPlan plan;
    const auto budget = gen::weightedOneOf<std::uint32_t>({{longRuns ? 2u : 6u, gen::inRange<std::uint32_t>(1, 13)},
                                                           {3, gen::inRange<std::uint32_t>(13, 41)},
                                                           {longRuns ? 6u : 0u, gen::inRange<std::uint32_t>(41, 401)},
                                                           {1, gen::just(10'000u)}});
    plan.budgets = *gen::resize(24, gen::nonEmpty(gen::container<std::vector<std::uint32_t>>(budget)));
    plan.breakpoints = *gen::resize(2, gen::container<std::vector<unsigned>>(gen::inRange(0u, 16u)));
    plan.interruptAfter = *gen::resize(3, gen::container<std::vector<unsigned>>(gen::inRange(0u, 20u)));
    return plan;
  });
}

rc::Gen<RunPath> runPath() {
  return gen::element(RunPath::Chains, RunPath::Interpreted, RunPath::EveryInstructionObserved,
                      RunPath::BlocksFromLoopHeadsObserved);
}

template <typename Pieces>
void expectAgreementInPieces(Pieces pieces, bool longRuns = false) {
  test_support::checkProperty(kCases, [pieces, longRuns] {
    const Placement where = *generate::placement();
    const Stream stream = *pieces(where);
    const InitialState initial = *generate::initialState();
    const RunPlan plan = *runPlan(longRuns);
    const RunPath path = *runPath();
    if (const auto report = runStreamInPieces(stream, where, initial, plan, path)) RC_FAIL(*report);
  });
}

TEST(RunModeStreams, MixedStreamsAgreeWithTheReferenceAtEveryStopOfARun) {
  expectAgreementInPieces([](Placement where) { return generate::streamOf(generate::anyPiece(where)); });
}

TEST(RunModeStreams, MultipleLoadsStoresAndDividesAgreeWhereverARunEndsInsideThem) {
  // The instructions a run's end (and an interrupt there) stops part-way.
  expectAgreementInPieces([](Placement) {
    return generate::streamOf(gen::oneOf(generate::loadOrStoreMultiple(), generate::stack(), generate::divide(),
                                         generate::single(generate::registerOnly(kOutsideIt))));
  });
}

TEST(RunModeStreams, LoopsOfOneBlockAgreeRunAsHostCodeOrInterpreted) {
  expectAgreementInPieces([](Placement where) {
    return generate::streamOf(gen::weightedOneOf<Piece>(
        {{3, generate::countedLoop()}, {1, generate::anyPiece(where)}}));
  }, true);
}

TEST(RunModeStreams, StreamsThatFaultAgreeOnTheFaultAndItsExceptionState) {
  expectAgreementInPieces([](Placement where) {
    return gen::apply(
        [](Stream stream, Piece fault) {
          stream.push_back(std::move(fault));
          // (Where an interworking branch to an even address lands: the next instruction.)
          stream.push_back(Piece{{thumb16::hint(0, kOutsideIt)}});
          return stream;
        },
        generate::streamOf(generate::anyPiece(where)), generate::faulting());
  });
}

}  // namespace
}  // namespace varnock::sim::lockstep
