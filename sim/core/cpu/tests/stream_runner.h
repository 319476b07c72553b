#pragma once

// Runs a program on the board's core and on the reference engine side by side, instruction by
// instruction, and names the first point where they disagree.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cpu/arm_core.h"
#include "engine_state.h"
#include "instruction_stream.h"
#include "reference_engine.h"

namespace varnock::sim::lockstep {

// Where a program sits: main flash, its alias at 0, or SRAM.
enum class Placement { Flash, FlashAlias, Sram };
std::uint32_t codeAddress(Placement p);
const char* describe(Placement p);

// The SRAM the streams use (10 KiB from 0x20000000):
//   [0x20000100, 0x20001800)  loads and stores: base registers point into [kDataLow, kDataHigh),
//                             offsets reach up to 4 KiB above and 1 KiB below
//   [0x20001800, 0x20002000)  the stack: SP is set to [kStackLow, kStackHigh] before stack use
//   [0x20002000, 0x20002800)  code, when the program runs from SRAM
inline constexpr std::uint32_t kDataLow = 0x2000'0100, kDataHigh = 0x2000'0800;
inline constexpr std::uint32_t kStackLow = 0x2000'1900, kStackHigh = 0x2000'1B00;

// The core's view of everything outside flash and SRAM in a random stream: nothing answers
// there, and any access is a fault of the stream's making that both engines must show.
class AbsentBus final : public SystemBus {
 public:
  Access read(std::uint32_t address, unsigned, std::uint32_t& value) override {
    value = 0;
    accesses.push_back(address);
    return Access::BusError;
  }
  Access write(std::uint32_t address, unsigned, std::uint32_t) override {
    accesses.push_back(address);
    return Access::BusError;
  }
  std::vector<std::uint32_t> accesses;
};

struct InitialState {
  std::array<std::uint32_t, 15> registers{};  // r0-r12, sp, lr
  std::uint32_t flags = 0;                    // N Z C V Q in bits 31:27
  std::uint32_t psp = kStackHigh;
  std::uint32_t memorySeed = 0;  // the contents of flash beyond the program and of SRAM (0: zeros)
};
std::string describe(const InitialState& s);

// How a comparison in run mode drives the core (StreamRunner::runInPieces): the cycle budget of
// each run() in turn (the last one repeats), the instructions with a breakpoint (lines of the
// program's listing), and the runs after which the core takes an interrupt.
struct RunPlan {
  std::vector<std::uint32_t> budgets = {10'000};
  std::vector<unsigned> breakpoints;
  std::vector<unsigned> interruptAfter;
};
std::string describe(const RunPlan& plan);

// The ways the core's run() runs code, for a comparison to take: as the board runs it with nothing
// to tell (chains, fused runs, blocks as host code), the same interpreted only, and
// with the observers the board's profiles and idle-loop fast-forward install.
enum class RunPath { Chains, Interpreted, EveryInstructionObserved, BlocksFromLoopHeadsObserved };
const char* describe(RunPath path);

// The interrupt a run-mode comparison takes: IRQ 0, whose handler (in flash, beyond any program)
// writes r0-r3, r12 and the flags and returns at once.
inline constexpr std::uint32_t kInterruptHandler = ArmCore::kFlashBase + 0x7F00;
// Writes that handler and IRQ 0's vector (in the table at 0) into a copy of flash.
void installInterruptHandler(std::span<std::uint8_t> flash);

class StreamRunner {
 public:
  StreamRunner();

  // Runs `program` from its first instruction until both engines reach its end, comparing the
  // whole state after each step, the core stepped with ArmCore::step(); then runs it once more
  // on a new core with ArmCore::run() and compares the end states. The first disagreement,
  // described with the instructions that led to it; nullopt when they agree throughout.
  std::optional<std::string> run(const Program& program, const InitialState& initial);

  // One engine alone, to the program's end or its first stop, for the cases where they differ:
  // how it stopped ("executed", "fault UNALIGNED", "error: ...") and its registers.
  struct Alone {
    std::string stop;
    std::array<std::uint32_t, kRegCount> registers;
    std::uint32_t operator[](Reg r) const { return registers[static_cast<unsigned>(r)]; }
  };
  // Runs `program` on the core through run() in the pieces `plan` makes, on `path`, with the
  // reference stepped to the core's instruction count after each run and everything compared
  // there (registers, flags, IT state, stack pointers, masks, SRAM); at a stop both must stop the
  // same way, and a fault is taken into the board's exception model and its architectural state
  // (frame, EXC_RETURN, CFSR and HFSR) checked against the reference's state at the fault. An
  // interrupt taken by the plan is the board's exception model's too: the state must be the same
  // after its handler returns. The first disagreement, described; nullopt when none.
  std::optional<std::string> runInPieces(const Program& program, const InitialState& initial, const RunPlan& plan,
                                         RunPath path);

  Alone runCoreAlone(const Program& program, const InitialState& initial);
  Alone runReferenceAlone(const Program& program, const InitialState& initial);

 private:
  void loadCoreMemories(const Program& program, std::uint32_t seed);
  void loadMemories(const Program& program, std::uint32_t seed);  // the core's, then the reference's
  std::unique_ptr<ArmCore> makeCore(const Program& program, const InitialState& initial, SystemBus& bus);
  // Memories loaded, the reference reset, both engines given `initial`; the core made anew.
  std::unique_ptr<ArmCore> prepare(const Program& program, const InitialState& initial, SystemBus& bus);
  // After an agreeing run: the differences between the reference's end state and that of a new
  // core running the whole program with ArmCore::run().
  std::vector<std::string> runThroughRun(const Program& program, const InitialState& initial);

  // The reference reset and given `initial`, its memories loaded (the core's, see loadMemories).
  void prepareReference(const Program& program, const InitialState& initial);

  // A core kept from run to run (a new one costs more than the run) and the code it last ran.
  struct KeptCore {
    std::unique_ptr<ArmCore> core;
    std::pair<std::uint32_t, std::uint32_t> code{0, 0};
  };
  // `kept` made if need be, told that its code changed (the memories are reloaded behind its back,
  // as the board writes them) and given `initial`, the PC at the program's start.
  ArmCore& startKeptCore(KeptCore& kept, const Program& program, const InitialState& initial);

  ReferenceEngine reference_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  AbsentBus runBus_;
  KeptCore runCore_;     // runThroughRun's
  KeptCore piecesCore_;  // runInPieces's
};

// The runner the whole test program shares (it keeps one reference engine, slow to open).
StreamRunner& sharedRunner();
// Lays `stream` out at `placement` and runs it on the shared runner.
std::optional<std::string> runStream(const Stream& stream, Placement placement, const InitialState& initial);
// The same in run mode.
std::optional<std::string> runStreamInPieces(const Stream& stream, Placement placement, const InitialState& initial,
                                             const RunPlan& plan, RunPath path);

}  // namespace varnock::sim::lockstep
