// Random instruction streams, one property per encoding class, run on the core and on Unicorn
// side by side: after every instruction the registers, flags, IT state, stack pointers, masks
// and all of SRAM must agree.
//
// rapidcheck draws the streams, the initial registers and flags, the memory contents and where
// the code sits (flash, its alias, SRAM), and shrinks a failing case to a short stream. A failure
// prints the disagreement, the program and the seed to replay it with RC_PARAMS="reproduce=...";
// RC_PARAMS="max_success=100000" runs a longer search.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <sstream>

#include "property_check.h"
#include "instruction_generators.h"
#include "stream_runner.h"

namespace varnock::sim::lockstep {
namespace {

// Enough cases to meet each form of a class with edge values many times, few enough that the
// whole program runs in a few seconds.
constexpr int kCases = 120;

template <typename Property>
void checkProperty(Property&& property) {
  test_support::checkProperty(kCases, std::forward<Property>(property));
}

// Streams of the pieces `pieces` makes for a placement, from random initial states.
template <typename Pieces>
void expectAgreementOn(Pieces pieces) {
  checkProperty([pieces] {
    const Placement where = *generate::placement();
    const Stream stream = *generate::streamOf(pieces(where));
    const InitialState initial = *generate::initialState();
    if (const auto report = runStream(stream, where, initial)) RC_FAIL(*report);
  });
}

rc::Gen<Piece> singles(rc::Gen<Instruction> (*instructions)(Slot)) { return generate::single(instructions(kOutsideIt)); }

TEST(RandomStreams, SixteenBitDataProcessingAgreesWithTheReference) {
  expectAgreementOn([](Placement) { return singles(generate::dataProcessing16); });
}

TEST(RandomStreams, ModifiedImmediatesAndTheirCarryAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return singles(generate::modifiedImmediate); });
}

TEST(RandomStreams, PlainBinaryImmediatesAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return singles(generate::plainImmediate); });
}

TEST(RandomStreams, ShiftedRegisterOperandsAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return singles(generate::shiftedRegister); });
}

TEST(RandomStreams, RegisterControlledShiftsAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return singles(generate::registerShift); });
}

TEST(RandomStreams, ExtendsAndReversalsAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return singles(generate::extendOrReverse); });
}

TEST(RandomStreams, MultipliesAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return singles(generate::multiply); });
}

TEST(RandomStreams, DividesAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::divide(); });
}

TEST(RandomStreams, SingleLoadsAndStoresAgreeWithTheReference) {
  expectAgreementOn([](Placement where) { return generate::loadOrStore(where); });
}

TEST(RandomStreams, DualLoadsAndStoresAgreeWithTheReference) {
  expectAgreementOn([](Placement where) { return generate::loadOrStoreDual(where); });
}

TEST(RandomStreams, MultipleLoadsAndStoresAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::loadOrStoreMultiple(); });
}

TEST(RandomStreams, StackOperationsAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::stack(); });
}

TEST(RandomStreams, ItBlocksAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::itBlock(); });
}

TEST(RandomStreams, BranchesAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::branch(); });
}

TEST(RandomStreams, TableBranchesAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::tableBranch(); });
}

TEST(RandomStreams, SpecialRegisterAccessesAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::specialRegister(); });
}

TEST(RandomStreams, ExclusiveAccessesAgreeWithTheReference) {
  expectAgreementOn([](Placement) { return generate::exclusive(); });
}

TEST(RandomStreams, MixedStreamsAgreeWithTheReference) {
  expectAgreementOn([](Placement where) { return generate::anyPiece(where); });
}

}  // namespace
}  // namespace varnock::sim::lockstep
