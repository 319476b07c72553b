// varnock-bench: runs Varnock.elf on the simulated board and prints one table, each figure beside
// the limit it is measured against and their ratio. `make bench` builds and runs it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "compute_speed.h"
#include "dhrystone_run.h"
#include "figure_table.h"
#include "firmware_on_board.h"
#include "footprint.h"
#include "host_instructions.h"
#include "interrupt_cost.h"
#include "qemu_board.h"
#include "serial_rate.h"
#include "simulator_speed.h"
#include "stack_depth.h"
#include "start_up.h"
#include "suite_time.h"
#include "tool_memory.h"
#include "vcd_overhead.h"
#include "workload_classes.h"
#include "workload_speed.h"

namespace vb = varnock::bench;
namespace sim = varnock::sim;

namespace {

struct Options {
  std::string elf = VARNOCK_ELF_PATH;
  std::string floor = VARNOCK_FLOOR_ELF_PATH;
  std::string workloads = VARNOCK_WORKLOADS_DIR;
  std::string buildDir = VARNOCK_BUILD_DIR;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool suite = true;
  bool details = false;
  unsigned stormTrials = 40;
  std::size_t lines = 100;
  double speedSeconds = 1.0;
  unsigned computeTrials = 5;
  double computeBoardSeconds = 2.0;
  unsigned workloadPairs = 5;
  bool callgrind = true;
  unsigned vcdPairs = 5;
};

std::string bytes(std::uint32_t n) { return vb::grouped(n) + " B"; }
double ratio(double measured, double limit) { return measured / limit; }

void addFootprint(vb::FigureTable& table, const Options& o, std::vector<std::string>& details) {
  const ElfFile image(o.elf), floor(o.floor);
  const vb::Footprint fw = vb::footprintOf(image), base = vb::footprintOf(floor);
  const vb::FlagDifference flags = vb::compareCompilerFlags(image, floor);
  std::string line = vb::firstLine(o.floor, sim::milliseconds(10));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const std::string runs = line.empty() ? "WARNING: on the board the floor image sent no line. "
                                        : "On the board it sends \"" + line + "\". ";
  const std::string alike = flags.same() ? "Both images are compiled with the same C++ command line (from their debug information)."
                                         : "WARNING: the floor image's C++ flags differ from the firmware's: the comparison is off.";
  table.section("footprint (Varnock.elf against the floor image, built alike)");
  table.add({"flash: text + rodata + vectors + data image", bytes(fw.flash), bytes(base.flash) + " floor image",
             ratio(fw.flash, base.flash),
             "The floor image (bench/floor) has the device's vector table, the reset sequence, one sprintf of "
             "\"Result: %u\\r\\n\" and a polled write of it to USART1: what newlib-nano and the chip demand of any "
             "image doing this job. " + runs + alike});
  table.add({"RAM: data + bss", bytes(fw.ram) + " (" + vb::grouped(fw.data) + " + " + vb::grouped(fw.bss) + ")",
             bytes(base.ram) + " floor image", ratio(fw.ram, base.ram),
             "The heap and stack reservation holds nothing and is not counted; the stack is its own row."});
  for (const auto& f : flags.onlyInImage) details.push_back("  firmware only: " + f);
  for (const auto& f : flags.onlyInReference) details.push_back("  floor only:    " + f);
  if (o.details) {
    const auto beyond = vb::symbolsBeyond(image, floor);
    std::uint64_t total = 0;
    for (const auto& s : beyond) total += s.size;
    details.push_back("Varnock.elf beyond the floor image: " + vb::grouped(beyond.size()) + " functions and objects, " +
                      vb::grouped(total) + " B of flash and RAM; the largest (bytes):");
    for (std::size_t i = 0; i < beyond.size() && i < 25; ++i)
      details.push_back("  " + vb::grouped(beyond[i].size) + "  " + beyond[i].name + (beyond[i].function() ? "" : " (data)"));
  }
}

void addStack(vb::FigureTable& table, const Options& o) {
  const vb::StackFigures f = vb::measureStackDepth(o.elf, o.stormTrials);
  table.section("stack (main stack, 0x20002400..0x20002800)");
  table.add({"high-water mark, edge storm while reporting", bytes(f.stormDepth), bytes(vb::kStackReserve) + " reserve",
             ratio(f.stormDepth, vb::kStackReserve),
             std::to_string(f.stormTrials) + " trials, each a storm of edges every 2.65 us for 1.5 ms starting at a "
             "different moment of a reporting pass; " + std::to_string(f.stormCaptures) + " capture interrupts, " +
             std::to_string(f.stormNestedInSysTick) + " of them taken inside SysTick."});
  if (f.forced) {
    const auto& d = *f.forced;
    table.add({"high-water mark, worst nesting forced", bytes(d.depth), bytes(vb::kStackReserve) + " reserve",
               ratio(d.depth, vb::kStackReserve),
               "SysTick made pending at the deepest point of the reporting thread (" + d.threadFunction + ", " +
               vb::grouped(d.threadDepth) + " B deep), a capture interrupt taken at SysTick's deepest point: SysTick adds " +
               vb::grouped(d.sysTickDepth) + " B, TIM2 " + vb::grouped(d.tim2Depth) + " B (frames included)."});
  } else {
    table.add({"high-water mark, worst nesting forced", "n/a", bytes(vb::kStackReserve) + " reserve", {}, f.forcedProblem});
  }
}

void addInterruptCost(vb::FigureTable& table, const Options& o, std::vector<std::string>& details) {
  const vb::InterruptCostFigures f = vb::measureInterruptCost(o.elf);
  const unsigned ch1Limit = vb::kExceptionEntryCycles + vb::kChannelOneCallbackAccesses;
  const unsigned ch2Limit = vb::kExceptionEntryCycles + vb::kChannelTwoCallbackAccesses;
  const std::string entry = std::to_string(vb::kExceptionEntryCycles) + " entry + ";
  table.section("capture interrupt (core cycles, Cortex-M3 timing)");
  const auto cyclesOf = [](std::uint64_t cycles, std::uint64_t n) {
    return vb::grouped(cycles) + " cycles (" + vb::grouped(n) + " instr)";
  };
  table.add({"TIM2 entry to return, channel-1 event", cyclesOf(f.channelOne.cycles, f.channelOne.instructions),
             std::to_string(ch1Limit) + " (" + entry + std::to_string(vb::kChannelOneCallbackAccesses) + " ld/st)",
             ratio(f.channelOne.cycles, ch1Limit),
             "The entry is counted (12 cycles, and what the vector and the handler's first line take from flash at two "
             "wait states), the return is not; the code runs from flash at the flash's bandwidth. The limit counts the "
             "M3's entry with zero wait states and the callback's own loads and stores (guard: Instance, Channel; CCR1, "
             "CCR2, count; stores: period, pulseWidth, count)."});
  table.add({"TIM2 entry to return, channel-2 event", cyclesOf(f.channelTwo.cycles, f.channelTwo.instructions),
             std::to_string(ch2Limit) + " (" + entry + std::to_string(vb::kChannelTwoCallbackAccesses) + " ld/st)",
             ratio(f.channelTwo.cycles, ch2Limit),
             "A channel-2 event ends at the callback's guard (two loads)."});
  if (f.flagToCountStore) {
    table.add({"capture flag set to count stored", cyclesOf(f.flagToCountStoreCycles, *f.flagToCountStore),
               std::to_string(ch1Limit) + " (" + entry + std::to_string(vb::kChannelOneCallbackAccesses) + " ld/st)",
               ratio(static_cast<double>(f.flagToCountStoreCycles), ch1Limit),
               "From the edge that sets CC1IF to the store of count (at 0x" + [&] {
                 char a[16];
                 std::snprintf(a, sizeof a, "%08X", f.countStoreAddress);
                 return std::string(a);
               }() + ") executed; " + vb::grouped(f.flagToEntry) + " of them thread instructions before TIM2 is entered."});
  } else {
    table.add({"capture flag set to count stored", "n/a", std::to_string(ch1Limit), {},
               "The store of count was not found in HAL_TIM_IC_CaptureCallback."});
  }
  if (o.details) {
    for (const auto* a : {&f.channelOne, &f.channelTwo}) {
      details.push_back(std::string("TIM2 activation, ") + (a == &f.channelOne ? "channel-1" : "channel-2") +
                        " event, instructions by function:");
      for (const auto& s : a->byFunction) details.push_back("  " + vb::grouped(s.instructions) + "  " + s.function);
    }
  }
}

void addSerialRate(vb::FigureTable& table, const Options& o, std::vector<std::string>& details) {
  const vb::SerialRateFigures f = vb::measureSerialRate(o.elf, o.lines);
  std::string text = f.line;
  if (text.size() >= 2) text.resize(text.size() - 2);
  table.section("report lines (\"" + text + "\", " + std::to_string(f.line.size()) + " bytes" + (f.allAlike ? "" : ", NOT all alike") + ")");
  table.add({"lines per second", vb::fixed(f.linesPerSecond, 1) + " lines/s",
             vb::fixed(f.wireLimit, 1) + " lines/s wire limit", ratio(f.linesPerSecond, f.wireLimit),
             "115200 baud / (" + std::to_string(f.line.size()) + " bytes x 10 bits), over " + std::to_string(f.linesTimed) +
                 " lines back to back."});
  table.add({"idle gap between lines", vb::fixed(f.meanGapBits, 2) + " bit times", "0 bit times", {},
             "From the end of a line's last stop bit to the next start bit, mean over the lines (largest " +
                 vb::fixed(f.largestGapBits, 2) + "); one bit time is " + vb::fixed(f.bitTimeMicroseconds, 2) +
                 " us. Largest gap between two bytes of one line: " + vb::fixed(f.largestByteGapBits, 2) + " bit times."});
  if (o.details) {
    details.push_back("One reporting pass, instructions by function (the core never sleeps: " +
                      vb::grouped(static_cast<std::uint64_t>(f.instructionsPerLine)) + " per line in all):");
    for (const auto& s : f.perLine) details.push_back("  " + vb::grouped(s.instructions) + "  " + s.function);
  }
}

void addStartUp(vb::FigureTable& table, const Options& o) {
  const vb::StartUpFigures f = vb::measureStartUp(o.elf);
  table.section("start-up (simulated time)");
  table.add({"reset to channel-1 capture armed", vb::fixed(sim::toMicroseconds(f.armed), 1) + " us",
             vb::fixed(sim::toMicroseconds(f.oscillators()), 1) + " us HSE start-up + PLL lock",
             ratio(static_cast<double>(f.armed), static_cast<double>(f.oscillators())),
             "The core runs at 72 MHz from " + vb::fixed(sim::toMicroseconds(f.fullSpeed), 1) +
                 " us; armed means CC1E, CC1IE and CEN set. The oscillator times are the board's: HSE " +
                 vb::fixed(sim::toMicroseconds(f.hseStartUp), 0) + " us, PLL " +
                 vb::fixed(sim::toMicroseconds(f.pllLock), 0) + " us."});
}

void addDhrystone(vb::FigureTable& table) {
  table.section("anchor: Dhrystone 2.1 (Linux 6.12's lib/dhry, from Debian's linux-source-6.12), DMIPS/MHz");
  const std::pair<const char*, const char*> images[] = {{"DhrystoneHsi", "HSI 8 MHz, no wait state"},
                                                       {"Dhrystone72", "72 MHz, 2 wait states, prefetch on"}};
  bool first = true;
  for (const auto& [image, clock] : images) {
    const vb::DhrystoneOnBoard run = vb::runDhrystoneOnBoard(vb::dhrystoneImage(image));
    if (!run.passed()) {
      const std::string why = !run.ended ? run.stop
                              : run.failures ? std::to_string(run.failures) + " of its checks failed"
                                             : run.violations.front();
      table.add({clock, "FAILED", "", std::nullopt, std::string(image) + ".elf: " + why});
      continue;
    }
    std::string note = std::string(image) + ".elf: " + vb::grouped(run.runs) + " runs in " + vb::grouped(run.cycles) +
                       " cycles of DWT_CYCCNT between the benchmark's start and stop of its timer, " +
                       vb::fixed(run.cyclesPerRun(), 1) + " a run; its own validation passed.";
    if (first)
      note += " DMIPS: runs per second / 1757. ARM's figure: Cortex-M3 TRM (ARM DDI 0337), \"About the processor\": "
              "\"a Dhrystone benchmark of 1.25 DMIPS/MHz\", given without its compiler or flags. Ours: "
              "arm-none-eabi-gcc -O2 -fno-inline, dhry_1.c and dhry_2.c compiled apart, newlib-nano's strcpy and strcmp.";
    first = false;
    table.add({clock, vb::fixed(run.dmipsPerMhz(), 3) + " DMIPS/MHz", vb::fixed(vb::kPublishedDmipsPerMhz, 2) + " DMIPS/MHz, ARM's",
               ratio(run.dmipsPerMhz(), vb::kPublishedDmipsPerMhz), note});
  }
}

void addSpeed(vb::FigureTable& table, const Options& o) {
  const vb::SimulatorSpeedFigures f = vb::measureSimulatorSpeed(o.elf, o.speedSeconds);
  constexpr double kRealTime = 72e6;
  table.section("simulator speed (this host)");
  for (const auto& [state, s] : {std::pair{"reporting", f.reporting}, std::pair{"waiting", f.waiting}}) {
    table.add({std::string("instructions per host second, ") + state, vb::fixed(s.instructionsPerSecond() / 1e6, 1) + " M/s",
               "72.0 M/s real time", ratio(s.instructionsPerSecond(), kRealTime),
               vb::fixed(s.executedPerSecond() / 1e6, 1) + " M/s executed, " +
                   vb::fixed(s.fastForwardedPerSecond() / 1e6, 1) + " M/s fast-forwarded (loops only an event can end)."});
    // Targets: a reporting board 300 times real time, a waiting one 3000 times.
    const double target = std::string_view(state) == "reporting" ? 300.0 : 3000.0;
    table.add({std::string("real-time factor, ") + state, vb::fixed(s.realTimeFactor(), 2),
               vb::fixed(target, 0) + "x real time", s.realTimeFactor() / target,
               vb::fixed(s.simulatedSeconds, 2) + " s simulated in " + vb::fixed(s.hostSeconds, 2) + " s of host time, " +
                   state + ", the fastest of " + std::to_string(s.windows) + " such windows in a row."});
  }
}

void addCompute(vb::FigureTable& table, const Options& o) {
  const vb::WorkloadClass compute = vb::computeWorkload(o.workloads);
  const vb::ComputeSpeedFigures f =
      vb::measureComputeSpeed(compute.elf, compute.oneRoundElf, o.computeTrials, o.computeBoardSeconds);
  constexpr double kBoardLimit = 250e6;
  constexpr double kQemuOverBoardLimit = 3.0;
  const std::string speedName = "compute workload: instructions per host second", speedLimit = "250.0 M/s";
  const std::string qemuName = "compute workload: board vs QEMU TCG", qemuLimit = "3.00x";
  const auto runs = [](unsigned n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); };
  if (!f.boardProblem.empty()) {
    table.add({speedName, "n/a", speedLimit, {}, f.boardProblem});
    table.add({qemuName, "n/a", qemuLimit, {}, ""});
    return;
  }
  table.add({speedName, vb::fixed(f.boardInstructionsPerSecond() / 1e6, 1) + " M/s", speedLimit,
             ratio(f.boardInstructionsPerSecond(), kBoardLimit),
             "Compute.elf (bench/workloads), every instruction executed (no fast-forward): " + vb::grouped(f.rounds) + " rounds of a sieve over a byte array, an sprintf "
             "and a CRC-32 of its line, no peripheral; " + vb::grouped(f.instructions) + " instructions from reset to "
             "workload_done in " + vb::fixed(f.boardSeconds, 3) + " s, best of " + runs(f.boardRuns) + "."});
  const auto qemuOverBoard = f.qemuOverBoard();
  if (!qemuOverBoard) {
    table.add({qemuName, f.qemuProblem, qemuLimit, {}, ""});
    return;
  }
  table.add({qemuName, vb::fixed(*qemuOverBoard, 2) + "x", qemuLimit, ratio(*qemuOverBoard, kQemuOverBoardLimit),
             "QEMU's speed over the board's. qemu-system-arm -M stm32vldiscovery (semihosting) runs the same ELF to the "
             "same checksum at " + vb::fixed(*f.qemuInstructionsPerSecond() / 1e6, 1) + " M/s: the rounds' " +
             vb::grouped(f.roundsInstructions()) + " instructions (the board's count for Compute.elf less that for "
             "ComputeOneRound.elf) in " + vb::fixed(f.qemuRoundsSeconds(), 3) + " s (" + vb::fixed(f.qemuSeconds, 3) +
             " s from spawn to exit less " + vb::fixed(f.qemuOneRoundSeconds, 3) + " s for one round, which holds QEMU's "
             "start-up), best of " + runs(f.qemuRuns) + " each, taken in turn with the board's."});
}

std::string spreadText(const vb::Spread& s, int decimals, const std::string& unit) {
  return vb::fixed(s.median, decimals) + unit + " (" + vb::fixed(s.min, decimals) + "-" + vb::fixed(s.max, decimals) + ")";
}

void addWorkloadClasses(vb::FigureTable& table, const Options& o) {
  constexpr double kTarget = 1.0;
  table.section("workload classes: the board (default run) against QEMU TCG, time per instruction, median (min-max)");
  const auto qemu = vb::findQemu();
  for (const vb::WorkloadClass& w : vb::workloadClasses(o.workloads)) {
    const std::string name = w.name + " (" + w.image + ".elf)", limit = "1.00x QEMU";
    if (!qemu) {
      table.add({name, "QEMU not installed", limit, {}, ""});
      continue;
    }
    const vb::WorkloadSpeedFigures f = vb::measureWorkloadSpeed(w, *qemu, o.workloadPairs);
    if (!f.problem.empty()) {
      table.add({name, "n/a", limit, {}, f.problem});
      continue;
    }
    const vb::Spread ratio = vb::spreadOf(f.boardOverQemu), board = vb::spreadOf(f.boardSeconds),
                     qemuRounds = vb::spreadOf(f.qemuRoundsSeconds);
    std::string qemuHow;
    for (const auto& argument : w.qemuArguments) qemuHow += (qemuHow.empty() ? " (with " : " ") + argument;
    if (!qemuHow.empty()) qemuHow += ")";
    table.add({name, spreadText(ratio, 2, "x"), limit, ratio.median / kTarget,
               w.description + ", " + vb::grouped(f.rounds) + " rounds: " + vb::grouped(f.instructions) + " instructions" +
                   (f.interrupts ? " and " + vb::grouped(f.interrupts) + " interrupts" : "") + ". Board " +
                   spreadText(board, 3, " s") + " from reset to workload_done (" +
                   vb::fixed(f.instructions / board.median / 1e6, 1) + " M/s); QEMU" + qemuHow + " " +
                   spreadText(qemuRounds, 3, " s") + " for the rounds' " + vb::grouped(f.roundsInstructions()) +
                   " instructions (" + vb::fixed(f.roundsInstructions() / qemuRounds.median / 1e6, 1) + " M/s), its wall "
                   "time for " + w.image + ".elf less that for " + w.image + "OneRound.elf. " +
                   std::to_string(f.boardOverQemu.size()) + " pairs, each the board then QEMU."});
  }
}

void addHostInstructions(vb::FigureTable& table, const Options& o) {
  table.section("host instructions (callgrind: repeatable on a busy host)");
  if (!o.callgrind) {
    table.add({"host instructions", "skipped (--no-callgrind)", "", {}, ""});
    return;
  }
  const vb::HostInstructionFigures f =
      vb::measureHostInstructions(VARNOCK_PROBE_PATH, vb::workloadClasses(o.workloads), o.elf, o.jobs);
  if (!f.problem.empty()) {
    table.add({"host instructions", f.problem, "", {}, ""});
    return;
  }
  for (const vb::ClassHostInstructions& c : f.classes) {
    const std::string name = "per guest instruction, " + c.name;
    if (!c.problem.empty()) {
      table.add({name, "n/a", "", {}, c.problem});
      continue;
    }
    table.add({name, vb::fixed(c.perGuestInstruction, 1), "", {},
               "Over " + vb::grouped(c.guestInstructions) + " guest instructions (a run of more rounds less a run of "
               "one, default mode)" +
                   (c.interrupts ? ", with " + vb::grouped(c.interrupts) + " interrupts: " +
                                       vb::grouped(static_cast<std::uint64_t>(c.perInterrupt)) + " host instructions each, "
                                       "the handler's and the WFI wake's included"
                                 : "") + "."});
  }
  if (f.reportingProblem.empty()) {
    table.add({"per report line, Varnock reporting", vb::grouped(static_cast<std::uint64_t>(f.perReportLine)), "", {},
               "Varnock.elf after its first 50 ms of lines (its code decoded and translated): " + vb::grouped(f.reportLines) + " lines in 200 ms of simulated time, " +
                   vb::grouped(f.reportingGuestInstructions) + " guest instructions (the waits for TXE fast-forwarded), and "
                   "everything the host does for them, the serial wire's frames and their decoding included."});
  } else {
    table.add({"per report line, Varnock reporting", "n/a", "", {}, f.reportingProblem});
  }
  if (!f.waitingProblem.empty()) {
    table.add({"per interrupt, Varnock waiting", "n/a", "1 500", {}, f.waitingProblem});
    return;
  }
  constexpr double kInterruptLimit = 1500, kEdgeLimit = 2500;
  table.add({"per interrupt, Varnock waiting", vb::grouped(static_cast<std::uint64_t>(f.perSysTickInterrupt)), "1 500",
             f.perSysTickInterrupt / kInterruptLimit,
             "Varnock.elf after two rising edges, with nothing to send: " + vb::grouped(f.sysTickInterrupts) +
                 " SysTick interrupts in 200 ms of simulated time and everything between them (the thread's loop "
                 "fast-forwarded, " + vb::grouped(f.waitingGuestInstructions) + " guest instructions in all), per "
                 "interrupt."});
  table.add({"per PA0 edge, with its capture interrupt", vb::grouped(static_cast<std::uint64_t>(f.perEdge)), "2 500",
             f.perEdge / kEdgeLimit,
             "The same wait with a 5 kHz square wave on PA0, less the wait without it, over its " + vb::grouped(f.edges) +
                 " edges; each raises TIM2's capture interrupt, whose handler runs."});
  table.add({"per PA0 edge, its own share", vb::grouped(static_cast<std::uint64_t>(f.perEdgeOwn)), "1 000",
             f.perEdgeOwn / (kEdgeLimit - kInterruptLimit),
             "The stimulus's change of PA0 and all it sets off at once: the pin and its listeners, TIM2's capture, the "
             "NVIC's pending bit (LevelStimulus::apply counted alone, the same two waits). The rest of an edge is the "
             "interrupt it raises and the run's stop and restart around it; with TIM2 disabled in the NVIC (no interrupt "
             "taken, its pending bit left set) an edge costs " + vb::grouped(static_cast<std::uint64_t>(f.perEdgeWithoutInterrupt)) +
             ". The limit is the edge's 2 500 less an interrupt's 1 500."});
}

void addVcdOverhead(vb::FigureTable& table, const Options& o) {
  const vb::VcdOverheadFigures f = vb::measureVcdOverhead(VARNOCK_SIM_PATH, o.elf, o.vcdPairs, o.callgrind);
  constexpr double kLimit = 1.2;
  const std::string name = "--vcd overhead, reporting", limit = "1.20x";
  if (!f.problem.empty()) {
    table.add({name, "n/a", limit, {}, f.problem});
    return;
  }
  const vb::Spread ratio = vb::spreadOf(f.vcdOverPlain);
  const std::string wall = "varnock-sim --pa0 rise@50ms for " + vb::fixed(f.simulatedSeconds, 0) + " s simulated with --vcd FILE (" +
                           vb::fixed(f.vcdBytes / 1e6, 1) + " MB) over the same without it, spawn to exit: " +
                           spreadText(ratio, 2, "x") + ", " + spreadText(vb::spreadOf(f.vcdSeconds), 3, " s") + " against " +
                           spreadText(vb::spreadOf(f.plainSeconds), 3, " s") + ", " + std::to_string(f.vcdOverPlain.size()) +
                           " pairs.";
  if (!f.instructionsProblem.empty()) {
    table.add({name, spreadText(ratio, 2, "x"), limit, ratio.median / kLimit,
               wall + " (Host instructions: " + f.instructionsProblem + ".)"});
    return;
  }
  table.add({name, vb::fixed(f.instructionsRatio(), 2) + "x", limit, f.instructionsRatio() / kLimit,
             "Host instructions (callgrind) of a run of " + vb::fixed(f.instructionsSimulatedSeconds, 0) + " s simulated with --vcd FILE over one without: " +
                 vb::grouped(f.vcdInstructions) + " against " + vb::grouped(f.plainInstructions) + ". Wall clock: " + wall});
}

constexpr double kMemoryShortSeconds = 1, kMemoryLongSeconds = 5;

// Measured before anything else: a spawned child's peak counts what it held before its exec, the
// memory of the process that spawned it, so this process must still be small (a few MiB).
vb::ToolMemoryFigures measureToolMemoryFirst(const Options& o) {
  constexpr double kTargetSeconds = 1000;
  return vb::measureToolMemory(VARNOCK_SIM_PATH, o.elf, kMemoryShortSeconds, kMemoryLongSeconds, kTargetSeconds);
}

void addToolMemory(vb::FigureTable& table, const vb::ToolMemoryFigures& f) {
  constexpr double kLimitMiB = 64, kShort = kMemoryShortSeconds, kLong = kMemoryLongSeconds;
  table.section("varnock-sim (the command-line tool, in a child process)");
  if (!f.problem.empty()) {
    table.add({"peak memory, 1000 s of reporting", "n/a", "64 MiB", {}, f.problem});
    return;
  }
  table.add({"peak memory, 1000 s of reporting", vb::fixed(f.projectedPeakMiB(), 1) + " MiB", vb::fixed(kLimitMiB, 0) + " MiB",
             ratio(f.projectedPeakMiB(), kLimitMiB),
             "varnock-sim --pa0 rise@50ms for " + vb::fixed(kShort, 0) + " s and " + vb::fixed(kLong, 0) +
                 " s simulated: peak resident " + vb::fixed(f.shortPeakMiB, 1) + " and " + vb::fixed(f.longPeakMiB, 1) +
                 " MiB (wait4's getrusage of the child); " +
                 (f.grows() ? "the growth between them, " + vb::fixed(f.growthMiBPerSecond() * 1024, 1) +
                                  " KiB per simulated second, carried on to 1000 s."
                            : "they differ by less than " + vb::fixed(vb::ToolMemoryFigures::kNoiseMiB, 0) +
                                  " MiB: no growth, the longer run's peak stands for 1000 s.")});
}

void addSuite(vb::FigureTable& table, const Options& o) {
  table.section("tests");
  if (!o.suite) {
    table.add({"test suite wall time", "skipped (--no-suite)", "", {}, ""});
    return;
  }
  const vb::SuiteTimeFigures f = vb::measureSuiteTime(o.buildDir, o.jobs);
  const std::string outcome = f.ran ? std::to_string(f.tests) + " tests, " + std::to_string(f.failed) + " failed"
                                    : "ctest gave no summary";
  table.add({"test suite wall time", vb::fixed(f.wallSeconds, 1) + " s", "", {},
             "ctest -j " + std::to_string(o.jobs) + " over " + o.buildDir + ": " + outcome + "; output in " + f.logPath + "."});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Runs Varnock on the simulated board and prints its figures beside their limits."};
  app.add_option("--elf", o.elf, "the firmware image")->check(CLI::ExistingFile);
  app.add_option("--floor", o.floor, "the floor image")->check(CLI::ExistingFile);
  app.add_option("--build-dir", o.buildDir, "the build directory whose tests are timed");
  app.add_option("--jobs", o.jobs, "parallel tests for the suite timing");
  app.add_flag("!--no-suite", o.suite, "do not time the test suite");
  app.add_flag("--details", o.details, "after the table, where the bytes and instructions go");
  app.add_option("--storm-trials", o.stormTrials, "edge storms for the stack high-water mark");
  app.add_option("--lines", o.lines, "report lines timed")->check(CLI::Range(2, 100000));
  app.add_option("--speed-seconds", o.speedSeconds, "host seconds per simulator speed figure");
  app.add_option("--workloads", o.workloads, "the directory of the workload images (Compute.elf, Stores.elf, ...)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--compute-trials", o.computeTrials, "runs of each compute image, the best kept")
      ->check(CLI::Range(1, 100));
  app.add_option("--compute-board-seconds", o.computeBoardSeconds,
                 "host seconds after which the board's compute runs stop repeating");
  app.add_option("--workload-pairs", o.workloadPairs, "interleaved board and QEMU runs of each workload class")
      ->check(CLI::Range(1, 100));
  app.add_flag("!--no-callgrind", o.callgrind, "skip the host-instruction counts (callgrind)");
  app.add_option("--vcd-pairs", o.vcdPairs, "interleaved runs without and with --vcd")->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);

  try {
    const double start = vb::hostSecondsNow();
    const vb::ToolMemoryFigures toolMemory = measureToolMemoryFirst(o);
    vb::FigureTable table;
    std::vector<std::string> details;
    addFootprint(table, o, details);
    addStack(table, o);
    addInterruptCost(table, o, details);
    addSerialRate(table, o, details);
    addStartUp(table, o);
    addDhrystone(table);
    addSpeed(table, o);
    addCompute(table, o);
    addWorkloadClasses(table, o);
    addHostInstructions(table, o);
    addToolMemory(table, toolMemory);
    addVcdOverhead(table, o);
    addSuite(table, o);

    std::cout << "Varnock benchmarks: " << o.elf << "\n"
              << "Figures from the simulated board, whose core counts the Cortex-M3's cycles (sim/core/cpu/cycle_costs.h): "
                 "times and cycles are its measure, instruction counts are given beside them.\n\n";
    table.print(std::cout);
    if (!details.empty()) {
      std::cout << '\n';
      for (const auto& d : details) std::cout << d << '\n';
    }
    std::cout << "\nbenchmark wall time " << vb::fixed(vb::hostSecondsNow() - start, 1) << " s\n";
  } catch (const std::exception& e) {
    std::cerr << "varnock-bench: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
