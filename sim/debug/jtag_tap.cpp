#include "debug/jtag_tap.h"

namespace varnock::sim::debug {

TapState nextTapState(TapState s, bool tms) {
  using S = TapState;
  switch (s) {
    case S::TestLogicReset: return tms ? S::TestLogicReset : S::RunTestIdle;
    case S::RunTestIdle: return tms ? S::SelectDrScan : S::RunTestIdle;
    case S::SelectDrScan: return tms ? S::SelectIrScan : S::CaptureDr;
    case S::CaptureDr: return tms ? S::Exit1Dr : S::ShiftDr;
    case S::ShiftDr: return tms ? S::Exit1Dr : S::ShiftDr;
    case S::Exit1Dr: return tms ? S::UpdateDr : S::PauseDr;
    case S::PauseDr: return tms ? S::Exit2Dr : S::PauseDr;
    case S::Exit2Dr: return tms ? S::UpdateDr : S::ShiftDr;
    case S::UpdateDr: return tms ? S::SelectDrScan : S::RunTestIdle;
    case S::SelectIrScan: return tms ? S::TestLogicReset : S::CaptureIr;
    case S::CaptureIr: return tms ? S::Exit1Ir : S::ShiftIr;
    case S::ShiftIr: return tms ? S::Exit1Ir : S::ShiftIr;
    case S::Exit1Ir: return tms ? S::UpdateIr : S::PauseIr;
    case S::PauseIr: return tms ? S::Exit2Ir : S::PauseIr;
    case S::Exit2Ir: return tms ? S::UpdateIr : S::ShiftIr;
    case S::UpdateIr: return tms ? S::SelectDrScan : S::RunTestIdle;
  }
  return S::TestLogicReset;
}

JtagChain::JtagChain(std::vector<JtagTap*> taps) : taps_(std::move(taps)), registers_(taps_.size()) { reset(); }

void JtagChain::reset() {
  state_ = TapState::TestLogicReset;
  for (JtagTap* tap : taps_) tap->resetTap();
}

void JtagChain::clock(bool tms, bool tdi) {
  // The action of the present state happens at this edge; then the controller moves on.
  switch (state_) {
    case TapState::CaptureDr: capture(false); break;
    case TapState::CaptureIr: capture(true); break;
    case TapState::ShiftDr:
    case TapState::ShiftIr: shift(tdi); break;
    case TapState::UpdateDr: update(false); break;
    case TapState::UpdateIr: update(true); break;
    default: break;
  }
  state_ = nextTapState(state_, tms);
  if (state_ == TapState::TestLogicReset) reset();
}

bool JtagChain::tdo() const {
  if ((state_ != TapState::ShiftDr && state_ != TapState::ShiftIr) || registers_.empty()) return false;
  return registers_.front().bits & 1u;
}

void JtagChain::capture(bool ir) {
  for (std::size_t i = 0; i < taps_.size(); ++i) {
    JtagTap& tap = *taps_[i];
    registers_[i].length = ir ? tap.irLength() : tap.drLength();
    registers_[i].bits = ir ? tap.irCapture() : tap.captureDr();
  }
}

void JtagChain::shift(bool tdi) {
  // From the TDI end towards TDO: each register takes the bit the one before it lets go.
  bool in = tdi;
  for (std::size_t i = taps_.size(); i-- > 0;) {
    Register& r = registers_[i];
    const bool out = r.bits & 1u;
    r.bits = (r.bits >> 1) | (std::uint64_t{in} << (r.length - 1));
    in = out;
  }
}

void JtagChain::update(bool ir) {
  for (std::size_t i = 0; i < taps_.size(); ++i) {
    const Register& r = registers_[i];
    const std::uint64_t mask = r.length >= 64 ? ~0ull : (1ull << r.length) - 1;
    if (ir) taps_[i]->setInstruction(r.bits & mask);
    else taps_[i]->updateDr(r.bits & mask);
  }
}

}  // namespace varnock::sim::debug
