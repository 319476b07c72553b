/*
 * Drives one simulated GPIO pin with timed levels and checks both what the port shows and what a
 * recorder on the same pin has kept. The tests queue changes on pa0, run the bench's scheduler
 * past them, then compare the port or the history with exact tick values. Stimulus, port and
 * recorder share that scheduler, so a queued change reaches the pin when runUntil moves time on.
 */
#include "models/level_stimulus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "model_fixture.h"
#include "models/pin_history.h"

namespace varnock::sim {
namespace {

using testing::ModelBench;
using Sample = PinHistory::Sample;

class LevelStimulusTest : public ::testing::Test {
 protected:
  // Must stay first: the members below are built from its scheduler and violation list, in this
  // order, and are destroyed in reverse.
  ModelBench bench;
  GpioPort port{"GPIOA", bench.scheduler, bench.violations};  // PA0 a floating input at reset
  LevelStimulus pa0{bench.scheduler, port, 0};
  PinHistory history{bench.scheduler, port, 0};
};

TEST_F(LevelStimulusTest, DrivesTheGivenLevelsAtTheirTimes) {
  pa0.risingEdgeAt(microseconds(10));
  pa0.fallingEdgeAt(microseconds(25));
  pa0.levelAt(microseconds(40), Level::Floating);
  EXPECT_EQ(bench.scheduler.nextEventTime(), microseconds(10)) << "only the next change is scheduled";
  bench.runUntil(microseconds(10) - 1);
  EXPECT_EQ(port.level(0), Level::Floating);
  bench.runUntil(milliseconds(1));
  const std::vector<Sample> expected = {{0, Level::Floating},
                                        {microseconds(10), Level::High},
                                        {microseconds(25), Level::Low},
                                        {microseconds(40), Level::Floating}};
  EXPECT_EQ(history.samples(), expected);
  EXPECT_TRUE(pa0.finished());
}

TEST_F(LevelStimulusTest, FloatingPinReadsTheConfiguredDefault) {
  pa0.setFloatingDefault(true);
  EXPECT_TRUE(port.input(0));
  EXPECT_EQ(port.level(0), Level::Floating) << "still shown as 'z'";
}

TEST_F(LevelStimulusTest, SquareWaveHasItsFrequencyDutyAndPhase) {
  // 1 kHz, 25 % high, first rising edge half a period after its start at 1 ms, until 4 ms.
  pa0.add(SquareWave::fromFrequency(1000, 0.25, 0.5, milliseconds(1), milliseconds(4)));
  bench.runUntil(milliseconds(10));
  // The period is 1000 us, so the first rise is at 1000 + 500 = 1500 us and each fall 250 us after
  // its rise. The next rise, at 4500 us, lies past the stop.
  const std::vector<Ticks> rising = {microseconds(1500), microseconds(2500), microseconds(3500)};
  const std::vector<Ticks> falling = {microseconds(1750), microseconds(2750), microseconds(3750)};
  EXPECT_EQ(history.risingEdges(), rising);
  EXPECT_EQ(history.fallingEdges(), falling);
  // Sample 0 is the floating level at time 0. This step from floating to low is not expected among
  // the falling edges above.
  EXPECT_EQ(history.samples()[1], (Sample{milliseconds(1), Level::Low})) << "starts low mid-cycle";
  EXPECT_EQ(port.level(0), Level::Low) << "keeps its level after the stop";
}

TEST_F(LevelStimulusTest, LoadsAFileOfLevels) {
  const std::string path = ::testing::TempDir() + "pa0_levels.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before loadFile opens it.
  std::ofstream(path) << "100us 1\n200us 0\n";
  pa0.loadFile(path);
  bench.runUntil(milliseconds(1));
  EXPECT_EQ(history.risingEdges(), std::vector<Ticks>{microseconds(100)});
  EXPECT_EQ(history.fallingEdges(), std::vector<Ticks>{microseconds(200)});
  // Besides cleaning up, this makes the path invalid for the second load.
  std::remove(path.c_str());
  EXPECT_THROW(pa0.loadFile(path), std::runtime_error);
}

TEST_F(LevelStimulusTest, RefusesChangesInThePastAndForgetsPendingOnesOnClear) {
  bench.runUntil(milliseconds(1));
  EXPECT_THROW(pa0.risingEdgeAt(microseconds(999)), std::invalid_argument);
  pa0.risingEdgeAt(milliseconds(2));
  pa0.clear();
  // Runs past 2 ms, when the cleared edge would have driven the pin high.
  bench.runUntil(milliseconds(3));
  EXPECT_EQ(port.level(0), Level::Floating);
}

TEST_F(LevelStimulusTest, HistoryAnswersTheLevelAtAnyTime) {
  pa0.risingEdgeAt(microseconds(10));
  pa0.fallingEdgeAt(microseconds(20));
  bench.runUntil(microseconds(30));
  EXPECT_EQ(history.levelAt(microseconds(10) - 1), Level::Floating);
  EXPECT_EQ(history.levelAt(microseconds(10)), Level::High);
  EXPECT_EQ(history.levelAt(microseconds(20)), Level::Low);
}

}  // namespace
}  // namespace varnock::sim
