// The board's exception paths timed from inside the firmware, as one checks a chip, by the probes
// of programs/exception_timing.S (SysTick's VAL and DWT_CYCCNT). The figures they must show come
// from the Cortex-M3 TRM ("Interrupt latency": 12 cycles from the pend to the handler's first
// instruction, 12 for a return, 6 for a tail-chain; divides abandoned, LDM and STM continued),
// never from the board's own tables: where a figure depends on what an instruction costs, the
// probe measures that cost itself and the test checks the relation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/board.h"

namespace varnock::sim {
namespace {

constexpr std::uint64_t kEntry = 12, kReturn = 12, kTailChain = 6;  // TRM, "Interrupt latency"
constexpr std::uint32_t kIciOrIt = 0x0600'FC00, kIpsr = 0x1FF;

class ExceptionTiming : public ::testing::Test {
 protected:
  std::uint32_t variable(const char* name, unsigned offset = 0) { return board.read32(board.addressOf(name) + offset); }
  void call(const std::string& probe, std::uint32_t r0) {
    const std::uint32_t args[] = {r0};
    const CallResult r = board.call(probe, args, milliseconds(10));
    ASSERT_TRUE(r.returned()) << probe << "(" << r0 << "): " << describe(r.reason) << ", " << board.where().describe();
  }
  // SysTick pends when its counter reaches 0 and loads RELOAD at the next clock (ARMv7-M B3.3):
  // VAL read k cycles after the pend is RELOAD - (k - 1).
  std::uint64_t cyclesSincePend(std::uint32_t reload) { return reload - variable("sampled_value") + 1; }

  Board board{VARNOCK_EXCEPTION_TIMING_ELF};
};

// A probe's run of one instruction with SysTick's pend moved over every cycle of one instruction:
// the latency at each, and whether some interrupted instruction was stacked with ICI set.
struct Sweep {
  std::vector<std::uint64_t> latencies;
  std::uint32_t instructionCycles = 0;
  bool stackedWithIci = false;
};

struct RunOf {
  const char* probe;
  unsigned instructionsTimed;  // in the 8 the probe times (push_pop: pairs)
};

class InterruptLatency : public ExceptionTiming, public ::testing::WithParamInterface<RunOf> {
 protected:
  Sweep sweep() {
    const RunOf& run = GetParam();
    constexpr std::uint32_t kFirstReload = 20;  // the pend lands well inside the run
    Sweep s;
    call(run.probe, kFirstReload);
    s.instructionCycles = variable("instruction_cycles") / (8 * run.instructionsTimed);
    for (std::uint32_t reload = kFirstReload; reload < kFirstReload + s.instructionCycles + 1; ++reload) {
      call(run.probe, reload);
      s.latencies.push_back(cyclesSincePend(reload));
      s.stackedWithIci = s.stackedWithIci || (variable("sampled_xpsr") & kIciOrIt) != 0;
    }
    return s;
  }
};

void PrintTo(const RunOf& r, std::ostream* os) { *os << r.probe; }

TEST_P(InterruptLatency, IsTheEntrysTwelveCyclesWhereverThePendFallsInAnInterruptibleInstruction) {
  const Sweep s = sweep();
  EXPECT_EQ(*std::min_element(s.latencies.begin(), s.latencies.end()), kEntry);
  EXPECT_EQ(*std::max_element(s.latencies.begin(), s.latencies.end()), kEntry)
      << "an instruction of " << s.instructionCycles << " cycles made the interrupt wait";
}

INSTANTIATE_TEST_SUITE_P(Instructions, InterruptLatency,
                         ::testing::Values(RunOf{"time_adds", 1}, RunOf{"time_ldm", 1}, RunOf{"time_push_pop", 2},
                                           RunOf{"time_udiv", 1}),
                         [](const auto& info) { return std::string(info.param.probe); });

TEST_F(ExceptionTiming, AMultipleLoadOrStoreInterruptedIsStackedWithIciNamingTheRegisterToContinueFrom) {
  for (const char* probe : {"time_ldm", "time_push_pop"}) {
    bool seen = false;
    for (std::uint32_t reload = 20; reload < 40 && !seen; ++reload) {
      call(probe, reload);
      const std::uint32_t xpsr = variable("sampled_xpsr");
      if ((xpsr & kIciOrIt) == 0) continue;
      seen = true;
      EXPECT_EQ(xpsr & 0x0600'0C00u, 0u) << probe << ": ICI, not IT (bits 26:25 and 11:10 clear)";
      EXPECT_GE((xpsr >> 12) & 0xFu, 3u) << probe << ": a register past the first of r2-r10";
    }
    EXPECT_TRUE(seen) << probe;
  }
}

TEST_F(ExceptionTiming, ALongMultiplyIsNotInterruptedAndTheLatencyGrowsByWhatIsLeftOfIt) {
  // The TRM abandons divides and continues multiples; a long multiply completes first, so a pend
  // in its first cycle waits for the rest of it.
  call("time_umlal", 20);
  const std::uint32_t cycles = variable("instruction_cycles") / 8;
  ASSERT_GT(cycles, 1u);
  std::vector<std::uint64_t> latencies;
  for (std::uint32_t reload = 20; reload < 20 + cycles; ++reload) {
    call("time_umlal", reload);
    latencies.push_back(cyclesSincePend(reload));
  }
  EXPECT_EQ(*std::min_element(latencies.begin(), latencies.end()), kEntry);
  EXPECT_EQ(*std::max_element(latencies.begin(), latencies.end()), kEntry + cycles - 1);
}

TEST_F(ExceptionTiming, AnInterruptMadeDueByAnInstructionIsTakenRightAfterIt) {
  // Each probe reads CYCCNT, executes the instruction that makes IRQ 0 due (a pend, an enable,
  // CPSIE, BASEPRI lowered) and reads CYCCNT at the next instruction, or, when the interrupt is
  // taken, IRQ 0's handler reads it at its first: the entry's 12 cycles later.
  for (const char* probe : {"pend_then_time", "enable_then_time", "unmask_then_time", "lower_basepri_then_time"}) {
    call(probe, 0);
    const std::uint32_t notTaken = variable("after_cycles") - variable("before_cycles");
    call(probe, 1);
    const std::uint32_t taken = variable("handler_cycles") - variable("before_cycles");
    EXPECT_EQ(taken, notTaken + kEntry) << probe;
  }
}

TEST_F(ExceptionTiming, AReturnTakesTwelveCyclesAndATailChainSix) {
  // IRQ 0 reads CYCCNT just before its BX LR; the instruction returned to reads it again, or IRQ
  // 1, pending at the same priority, reads it at its first instruction after the tail-chain. The
  // readings differ by the return's 12 less the tail-chain's 6 (the LDR and BX are the same).
  call("return_then_time", 0);
  const std::uint32_t returned = variable("after_cycles") - variable("before_cycles");
  call("return_then_time", 1);
  const std::uint32_t chained = variable("handler_cycles") - variable("before_cycles");
  EXPECT_EQ(returned - chained, kReturn - kTailChain);
}

TEST_F(ExceptionTiming, AnExceptionArrivingLateInAnEntryIsTakenOnceItsVectorIsFetched) {
  // PendSV (priority 0xF0) is pended by a store, its entry starting right after it at cycle E;
  // SysTick (priority 0) pends at E + k for the RELOAD values swept. For k in 0..11 SysTick is
  // taken on PendSV's frame (the thread's: IPSR 0 stacked) and PendSV tail-chains after it; its
  // handler starts with the entry's 12 cycles from E, or its own vector fetch, 6 cycles (a
  // tail-chain's figure) from E + k, whichever is later: latencies 12, 11, ... 7 for k = 0..5,
  // then 6 for k = 6..11. From k = 12 PendSV's handler has begun and SysTick pre-empts it with an
  // entry of its own: 12 cycles, PendSV's IPSR stacked.
  struct Point {
    std::uint64_t latency;
    unsigned stackedIpsr;
    std::uint32_t order;
  };
  std::vector<Point> points;
  for (std::uint32_t reload = 15; reload < 45; ++reload) {
    call("late_arrival", reload);
    points.push_back({cyclesSincePend(reload), variable("sampled_xpsr") & kIpsr, variable("order")});
  }
  const auto lowest = std::min_element(points.begin(), points.end(),
                                       [](const Point& a, const Point& b) { return a.latency < b.latency; });
  ASSERT_EQ(lowest->latency, kTailChain) << "the late arrival's vector fetch";
  const auto firstLate = lowest - 6;  // k = 0
  ASSERT_GE(firstLate - points.begin(), 0);
  for (int k = 0; k < 12; ++k) {
    const Point& p = firstLate[k];
    EXPECT_EQ(p.latency, std::max<std::uint64_t>(kEntry - k, kTailChain)) << "k = " << k;
    EXPECT_EQ(p.stackedIpsr, 0u) << "k = " << k << ": on PendSV's frame";
    EXPECT_EQ(p.order, 0x0E0Fu) << "k = " << k << ": SysTick, then PendSV";
  }
  ASSERT_LT(firstLate + 12, points.end());
  EXPECT_EQ(firstLate[12].latency, kEntry);
  EXPECT_EQ(firstLate[12].stackedIpsr, exception::kPendSv) << "PendSV pre-empted at its first instruction";
}

}  // namespace
}  // namespace varnock::sim
