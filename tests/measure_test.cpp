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
  return {.counter_frequency = kFrequency,
          .before_start = first_stamp,
          .start_count = 5'000,
          .first_stamp = first_stamp,
          .after_first_stamp = 5'040,
          .before_last = second_stamp,
          .last_count = 5'000 + kFrequency + 20,
          .second_stamp = second_stamp,
          .end_check = 5'000 + kFrequency + 50};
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
      const Window w = {.counter_frequency = c.frequency,
                        .before_start = first_stamp,
                        .start_count = start,
                        .first_stamp = first_stamp,
                        .after_first_stamp = WrappingAdd(start, c.first_gap),
                        .before_last = first_stamp,
                        .last_count = last,
                        .second_stamp = WrappingAdd(first_stamp, c.tick_difference),
                        .end_check = WrappingAdd(last, c.end_gap)};
      const Measurement m = MegahertzFigure(w);
      EXPECT_EQ(m.outcome, c.outcome);
      EXPECT_EQ(m.megahertz_figure, c.figure);
    }
  }
}

// On a coarse counter an end's readings are equal, and its stamp is known to
// within the edge's bracket in time-stamp ticks: judged at the rate the window
// measured, both together within 100 us. A 1 GHz counter and a 1996.249 MHz
// time-stamp counter; the bounds worked out in Python (floor(bracket * 10^9 /
// 1'996'249'000) counter ticks, 100'000 at most).
TEST(MegahertzFigure, JudgesACoarseCountersEdgesInTimeStampTicks) {
  constexpr int64_t kFine = -1;  // this end's readings differ: a fine end, 40 ticks apart
  const struct {
    const char* name;
    int64_t start_bracket, end_bracket;  // second stamp of the edge minus the one before
    int64_t overshoot;                   // last_count - deadline
    int64_t tick_difference;
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      {"narrow edges", 120, 130, 0, 1'996'249'000, Outcome::kMeasured, 1996},
      {"one coarse end, one fine", kFine, 130, 0, 1'996'249'000, Outcome::kMeasured, 1996},
      {"the start 100 us wide", 199'626, 0, 0, 1'996'249'000, Outcome::kMeasured, 1996},
      {"the start a tick wider", 199'627, 0, 0, 1'996'249'000, Outcome::kDisturbed, 0},
      {"both together 100 us", 50, 199'576, 0, 1'996'249'000, Outcome::kMeasured, 1996},
      {"both together a tick more", 50, 199'577, 0, 1'996'249'000, Outcome::kDisturbed, 0},
      {"a fine end's ticks count too", kFine, 199'547, 0, 1'996'249'000, Outcome::kMeasured, 1996},
      {"and a tick more", kFine, 199'548, 0, 1'996'249'000, Outcome::kDisturbed, 0},
      // The window ends at the second edge past the deadline, 8 ms late.
      {"ended at a later edge", 120, 130, 12'000'000, 2'020'203'988, Outcome::kMeasured, 1996},
      // A stamp below the one before it, and a time-stamp counter that did
      // not advance: no rate to judge the brackets by.
      {"a bracket below zero", 120, -1, 0, 1'996'249'000, Outcome::kDisturbed, 0},
      {"no ticks", 120, 130, 0, 0, Outcome::kDisturbed, 0},
      {"negative ticks", 120, 130, 0, -1'996'249'000, Outcome::kDisturbed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int64_t kStart = 4'000'000;
    constexpr int64_t kFirstStamp = 9'000'000'000;
    const int64_t last = kStart + 1'000'000'000 + c.overshoot;
    const Window w = {
        .counter_frequency = 1'000'000'000,
        .before_start = kFirstStamp - (c.start_bracket == kFine ? 0 : c.start_bracket),
        .start_count = kStart,
        .first_stamp = kFirstStamp,
        .after_first_stamp = kStart + (c.start_bracket == kFine ? 40 : 0),
        .before_last = kFirstStamp + c.tick_difference - c.end_bracket,
        .last_count = last,
        .second_stamp = kFirstStamp + c.tick_difference,
        .end_check = last,
    };
    const Measurement m = MegahertzFigure(w);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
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

// Counter scripts begin with the reading before the start count: on a fine
// counter the start count is the next one. Past the scripts the counter moves
// on by one every reading. The stamps are taken before that first reading,
// straight after the start count and straight after the last reading.
TEST(TakeWindow, WaitEndsOnTheFirstReadingAboveTheDeadline) {
  const struct {
    const char* name;
    int64_t frequency;
    std::vector<int64_t> counts;
    uint64_t readings;  // counter readings up to the last, the start count's predecessor included
    int64_t after_first_stamp, last_count;
  } cases[] = {
      {"reading equal to the deadline",
       1000,
       {4999, 5000, 5001, 5999, 6000, 6000, 6001},
       7,
       5001,
       6001},
      {"counter jumping past the deadline",
       1000,
       {4999, 5000, 5001, 9'000'000},
       4,
       5001,
       9'000'000},
      {"a reading below the start", 1000, {4999, 5000, 4000, 6001}, 4, 4000, 6001},
      {"counter near zero, negative", 1000, {-501, -500, -499, 0, 500, 501}, 6, -499, 501},
      // The deadline wraps to a large negative value: the first reading
      // is above it, and the window closes on the next new reading.
      {"deadline wrapping past INT64_MAX",
       1000,
       {kMax - 11, kMax - 10, kMax - 9},
       5,
       kMax - 9,
       kMax - 7},
      // More passes in all than the limit of still readings, every one advancing.
      {"slow counter",
       3 * static_cast<int64_t>(kStillReadingsLimit),
       {0},
       3 * kStillReadingsLimit + 3,
       2,
       3 * static_cast<int64_t>(kStillReadingsLimit) + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    clocks.step = 1;
    clocks.stamps = {999'999'000, 1'000'000'000, 3'445'000'000};
    Window w{};
    ASSERT_EQ(TakeWindow(clocks, w), Outcome::kMeasured);
    const int64_t start_count = c.counts.size() > 1 ? c.counts[1] : c.counts[0] + 1;
    EXPECT_EQ(w.counter_frequency, c.frequency);
    EXPECT_EQ(w.start_count, start_count);
    EXPECT_EQ(w.after_first_stamp, c.after_first_stamp);
    EXPECT_EQ(w.last_count, c.last_count);
    EXPECT_EQ(w.first_stamp, 1'000'000'000);
    EXPECT_EQ(w.second_stamp, 3'445'000'000);
    ASSERT_GE(clocks.stamps_after.size(), 3u);
    EXPECT_EQ(clocks.stamps_after[0], 0u);
    EXPECT_EQ(clocks.stamps_after[1], 2u);
    EXPECT_EQ(clocks.stamps_after.back(), c.readings);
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
       {960, 1000, 1040, 600'000'000, 1'000'001'020},
       30,
       1'996'249'040,
       Outcome::kMeasured,
       1996},
      // Stopped for 2 s in the middle of the wait, as by SIGSTOP and SIGCONT.
      {"paused inside the window",
       {960, 1000, 1040, 600'000'000, 2'600'001'040},
       30,
       5'190'247'479,
       Outcome::kMeasured,
       1996},
      // Stopped between the last reading and the second stamp at every take.
      {"paused at the second stamp",
       {960, 1000, 1040, 1'000'001'020},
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
    clocks.stamps = {-10, 0, c.second_stamp};
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
  }
}

// An end whose bracket is wider than 1 us is taken again, as under an
// emulator that translates code on its first pass. The counter runs at 1 GHz,
// the time-stamp counter at 1996.249 MHz; a retaken end closes the window at
// its new reading, so its ticks are scaled by the window's length (worked out
// in Python: ticks = 1'996'249'000 * window / 10^9 + a few). Each script's
// first reading is the one before the start count, and its first stamp the
// one before that.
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
       {900, 1000, 2'000, 1'000'001'020, 1'000'001'050},
       {0, kFirst, kFirst + 1'996'249'040},
       {0, 2, 4},
       Outcome::kMeasured,
       1996},
      {"end bracket at the bound, kept",
       {900, 1000, 1040, 1'000'001'020, 1'000'002'020},
       {0, kFirst, kFirst + 1'996'249'040},
       {0, 2, 4},
       Outcome::kMeasured,
       1996},
      {"start a tick wider, taken again",
       {900, 1000, 2'001, 60'000, 60'040, 1'000'060'020, 1'000'060'050},
       {0, 7, kFirst, kFirst + 1'996'249'040},
       {0, 2, 4, 6},
       Outcome::kMeasured,
       1996},
      {"start wide once",
       {900, 1000, 201'000, 300'000, 300'040, 1'000'300'020, 1'000'300'050},
       {0, 7, kFirst, kFirst + 1'996'249'040},
       {0, 2, 4, 6},
       Outcome::kMeasured,
       1996},
      // 2002 MHz as it stands, over a window of 1.003 s.
      {"end wide once",
       {900, 1000, 1040, 1'000'001'020, 1'000'201'020, 1'003'001'000, 1'003'001'030},
       {0, kFirst, 7, kFirst + 2'002'237'784},
       {0, 2, 4, 6},
       Outcome::kMeasured,
       1996},
      {"end wide twice",
       {900, 1000, 1040, 1'000'001'020, 1'000'101'020, 1'002'000'000, 1'002'060'000, 1'007'001'000,
        1'007'001'010},
       {0, kFirst, 7, 8, kFirst + 2'010'222'780},
       {0, 2, 4, 6, 8},
       Outcome::kMeasured,
       1996},
      {"both ends wide once",
       {900, 1000, 201'000, 300'000, 300'040, 1'000'300'020, 1'000'400'020, 1'002'300'000,
        1'002'300'030},
       {0, 7, kFirst, 8, kFirst + 2'000'241'509},
       {0, 2, 4, 6, 8},
       Outcome::kMeasured,
       1996},
      // Takes used up: the narrowest one's brackets stand if the figure's
      // own bound on both (100 us) allows them.
      {"start 1.5 to 3 us wide at every take",
       {900, 1000, 3'000, 4'000, 7'000, 8'000, 10'500, 11'000, 12'500, 13'000, 15'200,
        1'000'011'020, 1'000'011'050},
       {0, 7, 8, 9, kFirst, 10, kFirst + 1'996'249'040},
       {0, 2, 4, 6, 8, 10, 12},
       Outcome::kMeasured,
       1996},
      {"start wide at every take",
       {900, 1000, 201'000, 300'000, 500'000, 600'000, 800'000, 900'000, 1'100'000, 1'200'000,
        1'400'000, 1'001'400'020, 1'001'400'050},
       {0, kFirst, 7, 8, 9, 10, kFirst + 1'996'249'040},
       {0, 2, 4, 6, 8, 10, 12},
       Outcome::kDisturbed,
       0},
      {"end wide at every take",
       {900, 1000, 1040, 1'000'001'020, 1'000'201'020, 1'000'300'000, 1'000'500'000, 1'000'600'000,
        1'000'800'000, 1'000'900'000, 1'001'100'000, 1'001'200'000, 1'001'400'000},
       {0, kFirst, 7, 8, 9, 10, kFirst + 1'996'249'040},
       {0, 2, 4, 6, 8, 10, 12},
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

// A model of a machine for coarse counters: true time advances `call_ns` at
// every call; the counter shows true time in nanoseconds floored to a multiple
// of `step_ns`, as Linux's jiffies clocksource does; the time-stamp counter
// runs at 2445.406 MHz. At each moment in `held` the process is held off its
// processor: the first counter reading at or after `at_ns` comes `for_ns`
// late.
struct SimulatedClocks {
  struct Hold {
    int64_t at_ns, for_ns;
  };
  int64_t step_ns = 1;
  int64_t call_ns = 100;
  std::vector<Hold> held;
  int64_t now_ns = 1'234'567;
  size_t next_hold = 0;

  static bool QueryPerformanceFrequency(LARGE_INTEGER* f) {
    f->QuadPart = 1'000'000'000;
    return true;
  }
  bool QueryPerformanceCounter(LARGE_INTEGER* c) {
    now_ns += call_ns;
    if (next_hold < held.size() && now_ns >= held[next_hold].at_ns) {
      now_ns += held[next_hold++].for_ns;
    }
    c->QuadPart = now_ns - now_ns % step_ns;
    return true;
  }
  int64_t ReadTimeStampCounter() {
    now_ns += call_ns;
    return now_ns * 2'445'406 / 1'000'000;
  }
};

// On a coarse counter the window starts and ends on edges of the counter,
// each bracketed by stamps; the figure is the time-stamp counter's rate
// truncated, 2445. (Taking the ends beside any reading, as a fine counter
// allows, gives anything from 2435 on a 4 ms step.) The start is the first
// edge after 1.234567 ms, the end the second past the deadline (the first has
// no stamp before it but the first stamp), each later if held there.
TEST(MeasureMegahertz, TakesACoarseCountersEndsOnItsEdges) {
  using Hold = SimulatedClocks::Hold;
  constexpr int64_t kMs = 1'000'000;
  const struct {
    const char* name;
    int64_t step_ns;
    std::vector<Hold> held;
    Outcome outcome;
    int64_t start_count, last_count;
  } cases[] = {
      {"fine counter", 1, {}, Outcome::kMeasured, 1'234'867, 1'001'234'967},
      {"a step of ten readings", 1'000, {}, Outcome::kMeasured, 1'235'000, 1'001'237'000},
      {"1 ms step", kMs, {}, Outcome::kMeasured, 2 * kMs, 1'004 * kMs},
      {"4 ms step", 4 * kMs, {}, Outcome::kMeasured, 4 * kMs, 1'012 * kMs},
      {"10 ms step", 10 * kMs, {}, Outcome::kMeasured, 10 * kMs, 1'030 * kMs},
      // Held 300 us as the counter moves on: that edge is taken again.
      {"held at the start's edge",
       4 * kMs,
       {{4 * kMs, 300'000}},
       Outcome::kMeasured,
       8 * kMs,
       1'016 * kMs},
      {"held at the end's edge",
       4 * kMs,
       {{1'012 * kMs, 300'000}},
       Outcome::kMeasured,
       4 * kMs,
       1'016 * kMs},
      // Paused for 2 s in the wait: a window of 2.5 s, scaled.
      {"paused in the wait",
       4 * kMs,
       {{500 * kMs, 2'000 * kMs}},
       Outcome::kMeasured,
       4 * kMs,
       2'504 * kMs},
      // Takes used up: the narrowest edge stands if the figure's bound allows it.
      {"held 20 to 45 us at every start edge",
       4 * kMs,
       {{4 * kMs, 30'000},
        {8 * kMs, 20'000},
        {12 * kMs, 40'000},
        {16 * kMs, 35'000},
        {20 * kMs, 45'000}},
       Outcome::kMeasured,
       8 * kMs,
       1'016 * kMs},
      {"held 200 to 400 us at every start edge",
       4 * kMs,
       {{4 * kMs, 300'000},
        {8 * kMs, 400'000},
        {12 * kMs, 250'000},
        {16 * kMs, 350'000},
        {20 * kMs, 200'000}},
       Outcome::kDisturbed,
       20 * kMs,
       1'028 * kMs},
      {"held 300 to 450 us at every end edge",
       4 * kMs,
       {{1'012 * kMs, 300'000},
        {1'016 * kMs, 400'000},
        {1'020 * kMs, 350'000},
        {1'024 * kMs, 450'000}},
       Outcome::kDisturbed,
       4 * kMs,
       1'012 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClocks clocks;
    clocks.step_ns = c.step_ns;
    clocks.held = c.held;
    Window w{};
    ASSERT_EQ(TakeWindow(clocks, w), Outcome::kMeasured);
    EXPECT_EQ(w.start_count, c.start_count);
    EXPECT_EQ(w.last_count, c.last_count);
    const Measurement m = MegahertzFigure(w);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.outcome == Outcome::kMeasured ? 2445 : 0);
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
      // No usable frequency: no reading at all.
      {"frequency call fails", false, 1000, {0, 1001}, Outcome::kNoFrequency, 0},
      {"zero frequency", true, 0, {0, 1}, Outcome::kNoFrequency, 0},
      {"negative frequency", true, -1000, {0, 1}, Outcome::kNoFrequency, 0},
      {"minimum frequency", true, kMin, {0, 1}, Outcome::kNoFrequency, 0},
      // A counter that stands still ends the run after the limit of still
      // passes, counted from its last change: before the start (two readings
      // a pass), in the wait, and after it (two readings a pass again).
      {"counter stopped from the start",
       true,
       1000,
       {5000},
       Outcome::kCounterStopped,
       2 * kStillReadingsLimit + 1},
      {"counter stopping in the wait",
       true,
       1000,
       {4999, 5000, 5001, 5300, 5300, 5600},
       Outcome::kCounterStopped,
       kStillReadingsLimit + 6},
      {"counter stopping at the deadline",
       true,
       1000,
       {4999, 5000, 5001, 6000},
       Outcome::kCounterStopped,
       kStillReadingsLimit + 4},
      {"counter stopping just past the deadline",
       true,
       1000,
       {4999, 5000, 5001, 6001},
       Outcome::kCounterStopped,
       2 * kStillReadingsLimit + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency_ok = c.frequency_ok;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    clocks.stamps = {0, 1, 1'000};  // a wide end after the wait
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(clocks.counter_readings, c.readings);
  }
}

}  // namespace
