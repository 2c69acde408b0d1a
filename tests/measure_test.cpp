// The measurement and the report line over scripted counters.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure.h"
#include "report.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Plays back counter readings and stamps from scripts. After the script's last
// reading the counter moves on by `step` every `hold` readings; a step of 0 is
// a counter that has stopped. Stamps past their script repeat its last one.
// Records where the stamps fall.
struct ScriptedClocks {
  bool frequency_ok = true;
  int64_t frequency = 1000;
  std::vector<int64_t> counts = {0, 1001};
  int64_t step = 0;
  uint64_t hold = 1;
  std::vector<int64_t> stamps = {0};

  uint64_t counter_readings = 0;
  std::vector<uint64_t> stamps_after;  // counter readings taken before each stamp

  bool QueryPerformanceFrequency(LARGE_INTEGER* f) {
    f->QuadPart = frequency;
    return frequency_ok;
  }
  bool QueryPerformanceCounter(LARGE_INTEGER* c) {
    const uint64_t i = counter_readings++;
    if (i < counts.size()) {
      c->QuadPart = counts[i];
    } else {
      const auto beyond = static_cast<int64_t>((i - counts.size() + 1) / hold);
      c->QuadPart = WrappingAdd(counts.back(), step * beyond);
    }
    return true;
  }
  int64_t ReadTimeStampCounter() {
    stamps_after.push_back(counter_readings);
    return stamps[std::min(stamps_after.size(), stamps.size()) - 1];
  }
};

std::string ReportLine(int64_t megahertz_figure) {
  FILE* file = std::tmpfile();  // binary mode: the bytes as printf made them
  EXPECT_NE(file, nullptr);
  EXPECT_TRUE(PrintReport(file, megahertz_figure));
  std::rewind(file);
  char bytes[128] = {};
  const size_t n = std::fread(bytes, 1, sizeof bytes, file);
  EXPECT_EQ(std::fclose(file), 0);
  return std::string(bytes, n);
}

// A window whose ends sit right beside their readings and whose wait passed
// the deadline promptly: the figure is the tick difference / 1,000,000.
Window PromptWindow(int64_t first_stamp, int64_t second_stamp) {
  constexpr int64_t kFrequency = 1'000'000'000;
  return {kFrequency,
          5'000,
          first_stamp,
          5'040,
          5'000 + kFrequency + 20,
          second_stamp,
          5'000 + kFrequency + 50};
}

TEST(MegahertzFigure, TruncatesTheTickDifferenceTowardZero) {
  const struct {
    int64_t first_stamp, second_stamp;
    const char* line;
  } cases[] = {
      {0, 0, "Your CPU runs at 0 MHz \r\n"},
      {0, 999'999, "Your CPU runs at 0 MHz \r\n"},
      {0, 1'000'000, "Your CPU runs at 1 MHz \r\n"},
      {0, 2'444'999'999, "Your CPU runs at 2444 MHz \r\n"},
      {0, 2'445'000'000, "Your CPU runs at 2445 MHz \r\n"},
      {7'000'000'000'123, 7'002'445'000'123, "Your CPU runs at 2445 MHz \r\n"},
      // A second stamp below the first, as on another processor's counter.
      {1, 0, "Your CPU runs at 0 MHz \r\n"},
      {999'999, 0, "Your CPU runs at 0 MHz \r\n"},
      {1'000'000, 0, "Your CPU runs at -1 MHz \r\n"},
      {2'445'999'999, 0, "Your CPU runs at -2445 MHz \r\n"},
      // The counter's unsigned 64 bits wrapping through zero, and the signed
      // value wrapping through its maximum.
      {-1, 2'999'999, "Your CPU runs at 3 MHz \r\n"},
      {kMax - 499'999, kMin + 500'000, "Your CPU runs at 1 MHz \r\n"},
      // Figures wider than 32 bits print their low 32 bits, signed.
      {0, 4'294'967'301'000'000, "Your CPU runs at 5 MHz \r\n"},
      {0, 2'147'483'648'000'000, "Your CPU runs at -2147483648 MHz \r\n"},
      {0, kMax, "Your CPU runs at 2077252342 MHz \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_stamp << " to " << c.second_stamp);
    const Measurement m = MegahertzFigure(PromptWindow(c.first_stamp, c.second_stamp));
    ASSERT_EQ(m.outcome, Outcome::kMeasured);
    EXPECT_EQ(ReportLine(m.megahertz_figure), c.line);
  }
}

// How far the wait overshot its deadline, and how far each stamp may sit from
// its reading, decide which figure a window gives. Expected figures worked
// out by hand (integer arithmetic in Python), for a 1996.249 MHz counter.
TEST(MegahertzFigure, DependsOnHowTheWindowWent) {
  const struct {
    const char* name;
    int64_t frequency;
    int64_t first_gap;  // after_first_stamp - start_count
    int64_t overshoot;  // last_count - deadline
    int64_t end_gap;    // end_check - last_count
    int64_t tick_difference;
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      // Within the tolerance (1 us) the tick difference stands as it is.
      {"1 us over at 10^9", 1'000'000'000, 40, 1'000, 30, 2'000'001'999, Outcome::kMeasured, 2000},
      {"1 us and 1 ns over", 1'000'000'000, 40, 1'001, 30, 2'000'001'999, Outcome::kMeasured, 1999},
      {"1 us over at 10^7", 10'000'000, 1, 10, 1, 2'000'000'019, Outcome::kMeasured, 2000},
      {"1 us and 100 ns over", 10'000'000, 1, 11, 1, 2'000'000'019, Outcome::kMeasured, 1999},
      // Late ends: the ticks of a longer window, scaled to one second.
      {"1 ms late", 1'000'000'000, 40, 1'000'000, 30, 1'998'245'249, Outcome::kMeasured, 1996},
      {"90 ms late", 1'000'000'000, 40, 90'000'000, 30, 2'175'911'410, Outcome::kMeasured, 1996},
      {"2 s late", 1'000'000'000, 40, 2'000'000'000, 30, 5'988'747'000, Outcome::kMeasured, 1996},
      {"2 s late at 10^7", 10'000'000, 1, 20'000'000, 1, 5'988'747'000, Outcome::kMeasured, 1996},
      {"late, negative ticks", 1'000'000'000, 40, 2'000'000'000, 30, -5'988'747'000,
       Outcome::kMeasured, -1996},
      // The stamps' gaps together may come to 100 us, no more.
      {"stamps 100 us from their readings", 1'000'000'000, 60'000, 20, 40'000, 1'996'249'000,
       Outcome::kMeasured, 1996},
      {"late reading after the first stamp", 1'000'000'000, 100'001, 20, 0, 1'996'249'000,
       Outcome::kDisturbed, 0},
      {"late reading after the second stamp", 1'000'000'000, 0, 20, 100'001, 1'996'249'000,
       Outcome::kDisturbed, 0},
      {"both a little late", 1'000'000'000, 60'000, 20, 40'001, 1'996'249'000, Outcome::kDisturbed,
       0},
      {"late end and late reading", 10'000'000, 1'001, 20'000'000, 0, 5'988'747'000,
       Outcome::kDisturbed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int64_t start : {int64_t{0}, int64_t{-7'000'000'000}, kMax - c.frequency / 2}) {
      SCOPED_TRACE(testing::Message() << "start count " << start);
      const int64_t last = WrappingAdd(start, WrappingAdd(c.frequency, c.overshoot));
      const int64_t first_stamp = kMax - 1'000'000'000;  // the tick difference wraps, too
      const Window w = {c.frequency,
                        start,
                        first_stamp,
                        WrappingAdd(start, c.first_gap),
                        last,
                        WrappingAdd(first_stamp, c.tick_difference),
                        WrappingAdd(last, c.end_gap)};
      const Measurement m = MegahertzFigure(w);
      EXPECT_EQ(m.outcome, c.outcome);
      EXPECT_EQ(m.megahertz_figure, c.figure);
    }
  }
}

// The scaled figure is exact for every input a late end can give. Expected
// figures worked out with Python's unbounded integers.
TEST(ScaledFigure, IsExactAtTheExtremes) {
  constexpr uint64_t kMaxWindow = std::numeric_limits<uint64_t>::max();
  const struct {
    int64_t tick_difference;
    int64_t frequency;
    uint64_t window_ticks;
    int64_t figure;
  } cases[] = {
      {kMax, 1, 2, 4'611'686'018'427},
      {kMin, 1, 2, -4'611'686'018'427},
      {kMin + 1, 1, 2, -4'611'686'018'427},
      {kMax, 1, kMaxWindow, 0},
      {kMax, 10'000'000, 10'000'011, 9'223'361'891'156},
      {kMin, 10'000'000, 10'000'011, -9'223'361'891'156},
      {kMax, 1'000'000'000, 1'000'001'001, 9'223'362'804'268},
      {kMin, 1'000'000'000, 3'000'000'000, -3'074'457'345'618},
      {kMax, int64_t{1} << 62, (uint64_t{1} << 62) + 1, 9'223'372'036'854},
      {kMin, int64_t{1} << 62, (uint64_t{1} << 62) + 1, -9'223'372'036'854},
      {kMax, int64_t{1} << 62, (uint64_t{3} << 62), 3'074'457'345'618},
      {kMax, kMax - 1, static_cast<uint64_t>(kMax), 9'223'372'036'854},
      {kMin, kMax - 1, kMaxWindow, -4'611'686'018'427},
      // Truncation toward zero, on both sides of it.
      {999'999, 1'000'000'000, 1'000'000'002, 0},
      {-999'999, 1'000'000'000, 1'000'000'002, 0},
      {-1'000'002, 1'000'000'000, 1'000'000'002, -1},
      {3'992'498'000, 1'000'000'000, 2'000'000'000, 1996},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tick_difference << " * " << c.frequency << " / ("
                                    << c.window_ticks << " * 10^6)");
    EXPECT_EQ(ScaledFigure(c.tick_difference, c.frequency, c.window_ticks), c.figure);
  }
}

TEST(TakeWindow, WaitEndsOnTheFirstReadingAboveTheDeadline) {
  constexpr int64_t kLimit = static_cast<int64_t>(kStillReadingsLimit);
  const struct {
    const char* name;
    int64_t frequency;
    std::vector<int64_t> counts;
    int64_t step;
    uint64_t hold;
    uint64_t readings;  // counter readings up to the last, the start count included
    int64_t after_first_stamp, last_count;
  } cases[] = {
      {"reading equal to the deadline",
       1000,
       {5000, 5001, 5999, 6000, 6000, 6001},
       0,
       1,
       6,
       5001,
       6001},
      {"counter jumping past the deadline",
       1000,
       {5000, 5001, 9'000'000},
       0,
       1,
       3,
       5001,
       9'000'000},
      {"a reading below the start", 1000, {5000, 4000, 6001}, 0, 1, 3, 4000, 6001},
      {"counter near zero, negative", 1000, {-500, -499, 0, 500, 501}, 0, 1, 5, -499, 501},
      // The deadline wraps to a large negative value: the first reading
      // is above it and the window closes at once.
      {"deadline wrapping past INT64_MAX",
       1000,
       {kMax - 10, kMax - 9},
       0,
       1,
       2,
       kMax - 9,
       kMax - 9},
      // A counter slower than its readings repeats each value for a while;
      // repeats just short of the limit are a working counter, not a stop.
      {"coarse counter", 10, {0}, 1, kStillReadingsLimit, 11 * kStillReadingsLimit + 1, 0, 11},
      // More passes in all than the limit, every one advancing.
      {"slow counter", 3 * kLimit, {0}, 1, 1, 3 * kStillReadingsLimit + 2, 1, 3 * kLimit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    clocks.step = c.step;
    clocks.hold = c.hold;
    clocks.stamps = {1'000'000'000, 3'445'000'000};
    Window w{};
    ASSERT_EQ(TakeWindow(clocks, w), Outcome::kMeasured);
    EXPECT_EQ(w.counter_frequency, c.frequency);
    EXPECT_EQ(w.start_count, c.counts[0]);
    EXPECT_EQ(w.after_first_stamp, c.after_first_stamp);
    EXPECT_EQ(w.last_count, c.last_count);
    EXPECT_EQ(w.first_stamp, 1'000'000'000);
    EXPECT_EQ(w.second_stamp, 3'445'000'000);
    // The first stamp straight after the start count, the second straight
    // after the reading that ended the wait, and one reading after it.
    EXPECT_EQ(clocks.stamps_after, (std::vector<uint64_t>{1, c.readings}));
    EXPECT_EQ(clocks.counter_readings, c.readings + 1);
  }
}

// Whole runs over a 1 GHz counter and a 1996.249 MHz time-stamp counter.
TEST(MeasureMegahertz, GivesTheFigureOfTheWindowAsItWent) {
  const struct {
    const char* name;
    std::vector<int64_t> counts;
    int64_t step;  // to the end check
    int64_t second_stamp;
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      {"undisturbed",
       {1000, 1040, 600'000'000, 1'000'001'020},
       30,
       1'996'249'040,
       Outcome::kMeasured,
       1996},
      // Stopped for 2 s in the middle of the wait, as by SIGSTOP and SIGCONT.
      {"paused inside the window",
       {1000, 1040, 600'000'000, 2'600'001'040},
       30,
       5'190'247'479,
       Outcome::kMeasured,
       1996},
      // Stopped between the last reading and the second stamp at every take.
      {"paused at the second stamp",
       {1000, 1040, 1'000'001'020},
       2'000'000'000,
       5'988'747'000,
       Outcome::kDisturbed,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency = 1'000'000'000;
    clocks.counts = c.counts;
    clocks.step = c.step;
    clocks.stamps = {0, c.second_stamp};
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
  }
}

// An end whose bracket is wider than 1 us is taken again, as under an
// emulator that translates code on its first pass. The counter runs at 1 GHz,
// the time-stamp counter at 1996.249 MHz; a retaken end closes the window at
// its new reading, so its ticks are scaled by the window's length (worked out
// in Python: ticks = 1'996'249'000 * window / 10^9 + a few).
TEST(MeasureMegahertz, TakesAWideEndAgain) {
  constexpr int64_t kFirst = 5'000'000;
  const struct {
    const char* name;
    std::vector<int64_t> counts;
    std::vector<int64_t> stamps;
    std::vector<uint64_t> stamps_after;
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      {"start bracket at the bound, kept",
       {1000, 2'000, 1'000'001'020, 1'000'001'050},
       {kFirst, kFirst + 1'996'249'040},
       {1, 3},
       Outcome::kMeasured,
       1996},
      {"end bracket at the bound, kept",
       {1000, 1040, 1'000'001'020, 1'000'002'020},
       {kFirst, kFirst + 1'996'249'040},
       {1, 3},
       Outcome::kMeasured,
       1996},
      {"start a tick wider, taken again",
       {1000, 2'001, 60'000, 60'040, 1'000'060'020, 1'000'060'050},
       {7, kFirst, kFirst + 1'996'249'040},
       {1, 3, 5},
       Outcome::kMeasured,
       1996},
      {"start wide once",
       {1000, 201'000, 300'000, 300'040, 1'000'300'020, 1'000'300'050},
       {7, kFirst, kFirst + 1'996'249'040},
       {1, 3, 5},
       Outcome::kMeasured,
       1996},
      // 2002 MHz as it stands, over a window of 1.003 s.
      {"end wide once",
       {1000, 1040, 1'000'001'020, 1'000'201'020, 1'003'001'000, 1'003'001'030},
       {kFirst, 7, kFirst + 2'002'237'784},
       {1, 3, 5},
       Outcome::kMeasured,
       1996},
      {"end wide twice",
       {1000, 1040, 1'000'001'020, 1'000'101'020, 1'002'000'000, 1'002'060'000, 1'007'001'000,
        1'007'001'010},
       {kFirst, 7, 8, kFirst + 2'010'222'780},
       {1, 3, 5, 7},
       Outcome::kMeasured,
       1996},
      {"both ends wide once",
       {1000, 201'000, 300'000, 300'040, 1'000'300'020, 1'000'400'020, 1'002'300'000,
        1'002'300'030},
       {7, kFirst, 8, kFirst + 2'000'241'509},
       {1, 3, 5, 7},
       Outcome::kMeasured,
       1996},
      // Takes used up: the last one's brackets stand if the figure's own
      // bound on both (100 us) allows them.
      {"start 2 us wide at every take",
       {1000, 3'000, 4'000, 6'000, 7'000, 9'000, 1'000'007'020, 1'000'007'050},
       {7, 8, kFirst, kFirst + 1'996'249'040},
       {1, 3, 5, 7},
       Outcome::kMeasured,
       1996},
      {"start wide at every take",
       {1000, 201'000, 300'000, 500'000, 600'000, 800'000, 1'000'600'020, 1'000'600'050},
       {7, 8, kFirst, kFirst + 1'996'249'040},
       {1, 3, 5, 7},
       Outcome::kDisturbed,
       0},
      {"end wide at every take",
       {1000, 1040, 1'000'001'020, 1'000'201'020, 1'000'300'000, 1'000'500'000, 1'000'600'000,
        1'000'800'000},
       {kFirst, 7, 8, kFirst + 1'996'249'040},
       {1, 3, 5, 7},
       Outcome::kDisturbed,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency = 1'000'000'000;
    clocks.counts = c.counts;
    clocks.stamps = c.stamps;
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
    EXPECT_EQ(clocks.stamps_after, c.stamps_after);
    EXPECT_EQ(clocks.counter_readings, c.counts.size());
  }
}

TEST(MeasureMegahertz, FailsWithoutAFigure) {
  const struct {
    const char* name;
    bool frequency_ok;
    int64_t frequency;
    std::vector<int64_t> counts;
    Outcome outcome;
    uint64_t readings;
  } cases[] = {
      // No usable frequency: no wait at all.
      {"frequency call fails", false, 1000, {0, 1001}, Outcome::kNoFrequency, 0},
      {"zero frequency", true, 0, {0, 1}, Outcome::kNoFrequency, 0},
      {"negative frequency", true, -1000, {0, 1}, Outcome::kNoFrequency, 0},
      {"minimum frequency", true, kMin, {0, 1}, Outcome::kNoFrequency, 0},
      // A counter that stands still ends the run after the limit of still
      // readings, counted from its last change.
      {"counter stopped from the start",
       true,
       1000,
       {5000},
       Outcome::kCounterStopped,
       kStillReadingsLimit + 1},
      {"counter stopping after a while",
       true,
       1000,
       {5000, 5000, 5300, 5300, 5600},
       Outcome::kCounterStopped,
       kStillReadingsLimit + 5},
      {"counter stopping at the deadline",
       true,
       1000,
       {5000, 5000, 6000},
       Outcome::kCounterStopped,
       kStillReadingsLimit + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency_ok = c.frequency_ok;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(clocks.counter_readings, c.readings);
    EXPECT_LE(clocks.stamps_after.size(), 1u);  // never a second stamp, never a figure
  }
}

}  // namespace
