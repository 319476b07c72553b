#pragma once

// How a stop of the core and one of the reference engine are described and matched: the events
// that end a stream (a fault, an exception the instruction asks for) and whether both engines
// made the same one.

#include <string>

#include "core/cpu/arm_core.h"
#include "reference_engine.h"

namespace varnock::sim::lockstep {

const char* describe(ArmCore::FaultKind kind);  // "UNDEFINSTR", "PRECISERR"...
// Instructions that stop a run of the core: a fault, or an exception the instruction asks for.
bool stops(const ArmCore::StopInfo& info);
std::string describe(const ArmCore::StopInfo& info);
std::string describe(const ReferenceEngine::StepResult& result);
// Whether a stop of the core and one of the reference engine are the same event.
bool sameStop(const ArmCore::StopInfo& core, const ReferenceEngine::StepResult& reference);

}  // namespace varnock::sim::lockstep
