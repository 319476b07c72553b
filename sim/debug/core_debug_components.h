#pragma once

#include <vector>

#include "base/peripheral.h"
#include "debug/core_debug.h"
#include "debug/dwt.h"
#include "debug/fpb.h"
#include "debug/rom_table.h"

namespace varnock::sim::debug {

// The Cortex-M3's debug components on the private peripheral bus, wired to the core they debug:
// the debug control block (in the system control space), the DWT, the FPB and the ROM table.
struct CoreDebugComponents {
  CoreDebugComponents(DebuggedCore& core, Violations& violations)
      : control(core, violations), fpb(core, violations), dwt(core, violations, [this] { return control.traceEnabled(); }),
        romTable(violations) {
    control.onTraceEnableChange([this] { dwt.countingChanged(); });
  }
  CoreDebugComponents(const CoreDebugComponents&) = delete;
  CoreDebugComponents& operator=(const CoreDebugComponents&) = delete;

  // The blocks of their own (the control block answers inside the system control space).
  std::vector<MappedBlock> blocks() {
    return {{"DWT", Dwt::kBase, 0x1000, &dwt, nullptr},
            {"FPB", Fpb::kBase, 0x1000, &fpb, nullptr},
            {"ROM table", RomTable::kBase, 0x1000, &romTable, nullptr}};
  }
  // The core stopped a run or step for `result`.
  void stopped(const RunResult& result) {
    if (result.reason == StopReason::Watchpoint) dwt.watchpointHit(result.address);
    control.stopped(result.reason);
  }

  CoreDebug control;
  Fpb fpb;
  Dwt dwt;
  RomTable romTable;
};

}  // namespace varnock::sim::debug
