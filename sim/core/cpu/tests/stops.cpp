#include "stops.h"

#include "engine_state.h"

namespace varnock::sim::lockstep {
namespace {
using Outcome = ReferenceEngine::StepResult::Outcome;
using Stop = ArmCore::Stop;
using FaultKind = ArmCore::FaultKind;
}  // namespace

const char* describe(FaultKind k) {
  switch (k) {
    case FaultKind::UndefinedInstruction: return "UNDEFINSTR";
    case FaultKind::InvalidState: return "INVSTATE";
    case FaultKind::InvalidPcLoad: return "INVPC";
    case FaultKind::NoCoprocessor: return "NOCP";
    case FaultKind::Unaligned: return "UNALIGNED";
    case FaultKind::DivideByZero: return "DIVBYZERO";
    case FaultKind::PreciseDataBusError: return "PRECISERR";
    case FaultKind::ImpreciseDataBusError: return "IMPRECISERR";
    case FaultKind::InstructionBusError: return "IBUSERR";
    case FaultKind::InstructionAccessViolation: return "IACCVIOL";
  }
  return "?";
}

bool stops(const ArmCore::StopInfo& info) {
  return info.reason == Stop::Fault || info.reason == Stop::SupervisorCall ||
         info.reason == Stop::BreakpointInstruction || info.reason == Stop::ExceptionReturn;
}

std::string describe(const ArmCore::StopInfo& info) {
  switch (info.reason) {
    case Stop::Fault: {
      std::string text = std::string("fault ") + describe(info.fault.kind);
      if (info.fault.address) text += " at " + hex32(*info.fault.address);
      return text;
    }
    case Stop::SupervisorCall: return "SVC " + std::to_string(info.value);
    case Stop::BreakpointInstruction: return "BKPT " + std::to_string(info.value);
    case Stop::ExceptionReturn: return "exception return to " + hex32(info.value);
    default: return "executed";
  }
}

std::string describe(const ReferenceEngine::StepResult& r) {
  switch (r.outcome) {
    case Outcome::Executed: return "executed";
    case Outcome::Exception: return "exception " + std::to_string(r.interrupt);
    case Outcome::Error: return std::string("error: ") + uc_strerror(r.error);
  }
  return "?";
}

bool sameStop(const ArmCore::StopInfo& core, const ReferenceEngine::StepResult& ref) {
  const bool invalid = (ref.outcome == Outcome::Error && ref.error == UC_ERR_INSN_INVALID) ||
                       (ref.outcome == Outcome::Exception && ref.interrupt == ReferenceEngine::kUndefinedInstruction);
  const bool memory = ref.outcome == Outcome::Error &&
                      (ref.error == UC_ERR_READ_UNMAPPED || ref.error == UC_ERR_WRITE_UNMAPPED ||
                       ref.error == UC_ERR_FETCH_UNMAPPED || ref.error == UC_ERR_FETCH_PROT);
  auto exception = [&](std::uint32_t n) { return ref.outcome == Outcome::Exception && ref.interrupt == n; };
  switch (core.reason) {
    case Stop::SupervisorCall: return exception(ReferenceEngine::kSupervisorCall);
    case Stop::BreakpointInstruction: return exception(ReferenceEngine::kBreakpoint);
    case Stop::ExceptionReturn: return exception(ReferenceEngine::kExceptionExit);
    case Stop::Fault:
      switch (core.fault.kind) {
        case FaultKind::UndefinedInstruction:
        case FaultKind::InvalidState: return invalid;
        case FaultKind::NoCoprocessor: return exception(ReferenceEngine::kNoCoprocessor);
        case FaultKind::Unaligned: return exception(ReferenceEngine::kDataAbort);
        case FaultKind::PreciseDataBusError:
        case FaultKind::ImpreciseDataBusError:
        case FaultKind::InstructionBusError:
        case FaultKind::InstructionAccessViolation: return memory;
        default: return false;
      }
    default: return false;
  }
}

}  // namespace varnock::sim::lockstep
