// The measurement over scripted and simulated counters, and the report line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "figure.h"
#include "report.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// A window is 36 KiB: tests keep theirs on the heap.
std::unique_ptr<Window> NewWindow() {
  auto w = std::make_unique<Window>();
  w->mark_count = 0;
  return w;
}

// Plays back counter readings from a script; after its last reading the
// counter moves on by `step` every reading (a step of 0: a counter that has
// stopped). A stamp follows the counter, four time-stamp ticks to a counter
// tick from the last reading, and one more for each stamp taken, so that a
// jump of the script is a pause, not a leap; `readings_at` keeps how many
// counter readings preceded each stamp, and StampIndex finds a stamp in it.
struct ScriptedClocks {
  int64_t frequency = kMs;
  std::vector<int64_t> counts = {0, 1001};
  int64_t step = 0;

  uint64_t counter_readings = 0;
  int64_t last_count = 0;
  std::vector<uint64_t> readings_at;
  std::vector<int64_t> stamps;

  int64_t QueryPerformanceFrequency() const { return frequency; }
  int64_t QueryPerformanceCounter() {
    const uint64_t i = counter_readings++;
    last_count =
        i < counts.size()
            ? counts[i]
            : WrappingAdd(counts.back(), step * static_cast<int64_t>(i - counts.size() + 1));
    return last_count;
  }
  int64_t ReadTimeStampCounter() {
    readings_at.push_back(counter_readings);
    stamps.push_back(WrappingAdd(static_cast<int64_t>(static_cast<uint64_t>(last_count) * 4),
                                 static_cast<int64_t>(stamps.size())));
    return stamps.back();
  }
  uint64_t ReadingsBefore(int64_t stamp) const {
    return readings_at[static_cast<size_t>(std::find(stamps.begin(), stamps.end(), stamp) -
                                           stamps.begin())];
  }
  static bool TimeStampCountersInStep() { return true; }
  static int Processor() { return 0; }
};

// A model of a machine: true time advances by the cost of each call; the
// counter shows true time in nanoseconds (at `frequency`), floored to a
// multiple of `step_ns` as Linux's jiffies clocksource does, with the faults
// set; the time-stamp counter runs at 2445.406 MHz from `tsc_offset`, and
// `skew` ticks ahead on processor 1. Each hold keeps the process off its
// processor before the first counter reading (or stamp) at or after its
// moment; at the first reading from each of `moves_ns` on it moves to the
// other processor.
struct SimulatedClocks {
  struct Hold {
    int64_t at_ns, for_ns;
  };
  int64_t frequency = kSecond;
  int64_t step_ns = 1;
  int64_t read_ns = 100;
  int64_t stamp_ns = 100;
  std::vector<Hold> held = {};
  std::vector<Hold> stamp_held = {};
  // Faults of the counter, from true time on:
  int64_t leap_at_ns = -1, leap_ns = 0;     // moves by leap_ns for good (back if negative)
  int64_t back_every_ns = 0, back_ns = 0;   // steps back by back_ns every back_every_ns
  int64_t jitter_ns = 0;                    // each reading off by up to this
  int64_t crawl_at_ns = -1, crawl_ppm = 0;  // from then on at crawl_ppm millionths of its rate
  uint64_t hold_at_reading = 0;             // held before this counter reading (the 1st is 1)
  int64_t hold_ns = 0;
  int64_t lost_at_ns = -1;               // coarse: the first edge from then on is lost
  int64_t late_at_ns = -1, late_ns = 0;  // coarse: the first edge from then on comes late
  // and of the time-stamp counter:
  int64_t tsc_offset = 7'000'000'000'000;
  int64_t tsc_restart_ns = -1;  // starts again from 0
  int64_t tsc_halved_ns = -1;   // runs at half its rate from then on
  int64_t skew = 0;
  std::vector<int64_t> moves_ns = {};
  bool in_step = true;  // what the system says of the processors' counters

  int64_t now_ns = 1'234'567;
  int processor = 0;
  size_t next_hold = 0, next_stamp_hold = 0;
  uint64_t readings = 0;
  uint64_t counter_readings = 0;

  int64_t QueryPerformanceFrequency() const { return frequency; }
  int64_t QueryPerformanceCounter() {
    if (++counter_readings == hold_at_reading) now_ns += hold_ns;
    Pass(read_ns, held, next_hold);
    // The process moves at a counter reading, never between a stamp and the
    // readings beside it.
    const auto moved =
        std::count_if(moves_ns.begin(), moves_ns.end(), [&](int64_t at) { return now_ns >= at; });
    processor = static_cast<int>(moved % 2);
    return Counter() * (frequency / kMs) / (kSecond / kMs);
  }
  int64_t ReadTimeStampCounter() {
    Pass(stamp_ns, stamp_held, next_stamp_hold);
    const bool restarted = tsc_restart_ns >= 0 && now_ns >= tsc_restart_ns;
    int64_t since = restarted ? now_ns - tsc_restart_ns : now_ns;
    if (tsc_halved_ns >= 0 && since > tsc_halved_ns) since -= (since - tsc_halved_ns) / 2;
    return (restarted ? 0 : tsc_offset) + since * 2'445'406 / 1'000'000 + Processor() * skew;
  }
  bool TimeStampCountersInStep() const { return in_step; }
  int Processor() const { return processor; }

  void Pass(int64_t cost, const std::vector<Hold>& holds, size_t& next) {
    now_ns += cost;
    if (next < holds.size() && now_ns >= holds[next].at_ns) now_ns += holds[next++].for_ns;
  }
  // The first edge at or after `t`.
  int64_t EdgeFrom(int64_t t) const { return (t + step_ns - 1) / step_ns * step_ns; }
  int64_t Counter() {
    int64_t t = now_ns;
    if (crawl_at_ns >= 0 && t > crawl_at_ns) {
      t = crawl_at_ns + (t - crawl_at_ns) / 1'000'000 * crawl_ppm +
          (t - crawl_at_ns) % 1'000'000 * crawl_ppm / 1'000'000;
    }
    int64_t c = t - t % step_ns;
    if (lost_at_ns >= 0 && t >= EdgeFrom(lost_at_ns)) c -= step_ns;
    if (late_at_ns >= 0 && t >= EdgeFrom(late_at_ns) && t < EdgeFrom(late_at_ns) + late_ns) {
      c = EdgeFrom(late_at_ns) - step_ns;
    }
    if (leap_at_ns >= 0 && t >= leap_at_ns) c += leap_ns;
    if (back_every_ns > 0) c -= t / back_every_ns * back_ns;
    if (jitter_ns > 0)
      c += static_cast<int64_t>(++readings * 7'919 % static_cast<uint64_t>(jitter_ns));
    return c;
  }
};

// A process that gets a third of its processor: held off it for 1.5 ms in
// every 2.3 ms through the window and after it.
std::vector<SimulatedClocks::Hold> Crowded() {
  std::vector<SimulatedClocks::Hold> holds;
  for (int64_t at = 2 * kMs; at < 1'100 * kMs; at += 2'300 * kUs)
    holds.push_back({at, 1'500 * kUs});
  return holds;
}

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

// The figure as plain signed decimal of its low 32 bits.
TEST(PrintReport, WritesTheLowThirtyTwoBitsSigned) {
  const struct {
    int64_t figure;
    const char* line;
  } cases[] = {
      {0, "Your CPU runs at 0 MHz \r\n"},
      {2445, "Your CPU runs at 2445 MHz \r\n"},
      {-1, "Your CPU runs at -1 MHz \r\n"},
      {-2445, "Your CPU runs at -2445 MHz \r\n"},
      {4'294'967'301, "Your CPU runs at 5 MHz \r\n"},
      {2'147'483'648, "Your CPU runs at -2147483648 MHz \r\n"},
      {kMax / 1'000'000, "Your CPU runs at 2077252342 MHz \r\n"},
      {kMin, "Your CPU runs at 0 MHz \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.figure);
    EXPECT_EQ(ReportLine(c.figure), c.line);
  }
}

// Puts a narrow mark halfway along the line between the window's ends, as
// an undisturbed wait leaves at each sixteenth: without one, nothing could
// tell a pause across the whole window from a leap.
void MarkHalfway(Window& w) {
  if (WrappingSubtract(w.end.stamp, w.start.stamp) < 2) return;  // no room between
  const int64_t count =
      WrappingAdd(w.start.count, WrappingSubtract(w.end.count, w.start.count) / 2);
  if (w.coarse) {
    const int64_t edge = WrappingAdd(
        w.start.before_stamp, WrappingSubtract(w.end.before_stamp, w.start.before_stamp) / 2);
    w.marks[w.mark_count++] = {edge, count, edge + 100, count, edge + 100};
  } else {
    const int64_t stamp =
        WrappingAdd(w.start.stamp, WrappingSubtract(w.end.stamp, w.start.stamp) / 2);
    w.marks[w.mark_count++] = {stamp, count, stamp, count + 1, stamp};
  }
}

// A fine window whose ends sit right beside their readings: 1 GHz counter,
// start count 5000, the wait `overshoot` ticks past its deadline.
std::unique_ptr<Window> FineWindow(int64_t first_stamp, int64_t tick_difference,
                                   int64_t overshoot = 20, int64_t start_width = 40,
                                   int64_t end_width = 30) {
  auto w = NewWindow();
  w->counter_frequency = kSecond;
  w->coarse = false;
  w->narrowest_width = 30;
  const int64_t last = 5'000 + kSecond + overshoot;
  const int64_t second_stamp = WrappingAdd(first_stamp, tick_difference);
  w->start = {first_stamp, 5'000, first_stamp, 5'000 + start_width, first_stamp};
  w->end = {first_stamp, last, second_stamp, last + end_width, second_stamp};
  MarkHalfway(*w);
  return w;
}

// The tick difference divided by 1,000,000, truncated; none where the
// time-stamp counter did not advance.
TEST(MegahertzFigure, TruncatesThePositiveTickDifference) {
  constexpr Outcome kBack = Outcome::kTimeStampCounterWentBack;
  const struct {
    int64_t first_stamp, tick_difference;
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      {0, 1, Outcome::kMeasured, 0},
      {0, 999'999, Outcome::kMeasured, 0},
      {0, 1'000'000, Outcome::kMeasured, 1},
      {0, 2'444'999'999, Outcome::kMeasured, 2444},
      {0, 2'445'000'000, Outcome::kMeasured, 2445},
      // The counter's unsigned 64 bits wrapping through zero, and the signed
      // value wrapping through its maximum.
      {-1, 3'000'000, Outcome::kMeasured, 3},
      {kMax - 499'999, 1'000'000, Outcome::kMeasured, 1},
      {0, kMax, Outcome::kMeasured, 9'223'372'036'854},
      // Stamps that stood still or went back: another processor's counter,
      // or one that restarted.
      {0, 0, kBack, 0},
      {5, -1, kBack, 0},
      {2'445'999'999, -2'445'999'999, kBack, 0},
      {0, kMin, kBack, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_stamp << " + " << c.tick_difference);
    const Measurement m = MegahertzFigure(*FineWindow(c.first_stamp, c.tick_difference));
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
  }
}

// How far the wait overshot its deadline, and how far each stamp may sit from
// its reading, decide which figure a window gives. Expected figures worked
// out by hand (integer arithmetic in Python), for a 1996.249 MHz counter.
TEST(MegahertzFigure, DependsOnHowTheWindowWent) {
  const struct {
    const char* name;
    int64_t frequency;
    int64_t start_width, overshoot, end_width;
    int64_t tick_difference;
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      // Within the tolerance (1 us) the tick difference stands as it is.
      {"1 us over at 10^9", kSecond, 40, 1'000, 30, 2'000'001'999, Outcome::kMeasured, 2000},
      {"1 us and 1 ns over", kSecond, 40, 1'001, 30, 2'000'001'999, Outcome::kMeasured, 1999},
      {"1 us over at 10^7", 10'000'000, 1, 10, 1, 2'000'000'019, Outcome::kMeasured, 2000},
      {"1 us and 100 ns over", 10'000'000, 1, 11, 1, 2'000'000'019, Outcome::kMeasured, 1999},
      // Late ends: the ticks of a longer window, scaled to one second.
      {"1 ms late", kSecond, 40, 1'000'000, 30, 1'998'245'249, Outcome::kMeasured, 1996},
      {"90 ms late", kSecond, 40, 90'000'000, 30, 2'175'911'410, Outcome::kMeasured, 1996},
      {"2 s late", kSecond, 40, 2'000'000'000, 30, 5'988'747'000, Outcome::kMeasured, 1996},
      {"2 s late at 10^7", 10'000'000, 1, 20'000'000, 1, 5'988'747'000, Outcome::kMeasured, 1996},
      // The stamps' gaps together may come to 100 us, no more.
      {"stamps 100 us from their readings", kSecond, 60'000, 20, 40'000, 1'996'249'000,
       Outcome::kMeasured, 1996},
      {"late reading after the first stamp", kSecond, 100'001, 20, 0, 1'996'249'000,
       Outcome::kDisturbed, 0},
      {"late reading after the second stamp", kSecond, 0, 20, 100'001, 1'996'249'000,
       Outcome::kDisturbed, 0},
      {"both a little late", kSecond, 60'000, 20, 40'001, 1'996'249'000, Outcome::kDisturbed, 0},
      {"late end and late reading", 10'000'000, 1'001, 20'000'000, 0, 5'988'747'000,
       Outcome::kDisturbed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int64_t start : {int64_t{0}, int64_t{-7'000'000'000}, kMax - c.frequency / 2}) {
      SCOPED_TRACE(testing::Message() << "start count " << start);
      const int64_t last = WrappingAdd(start, WrappingAdd(c.frequency, c.overshoot));
      const int64_t first_stamp = kMax - 1'000'000'000;  // the tick difference wraps, too
      auto w = NewWindow();
      w->counter_frequency = c.frequency;
      w->coarse = false;
      w->narrowest_width = 0;
      const int64_t second_stamp = WrappingAdd(first_stamp, c.tick_difference);
      w->start = {first_stamp, start, first_stamp, WrappingAdd(start, c.start_width), first_stamp};
      w->end = {first_stamp, last, second_stamp, WrappingAdd(last, c.end_width), second_stamp};
      MarkHalfway(*w);
      const Measurement m = MegahertzFigure(*w);
      EXPECT_EQ(m.outcome, c.outcome);
      EXPECT_EQ(m.megahertz_figure, c.figure);
    }
  }
}

// On a coarse counter an end's readings are equal, and its moment is known to
// within the edge's bracket in time-stamp ticks: judged at the rate the window
// measured, both together within 100 us. A 1 GHz counter and a 1996.249 MHz
// time-stamp counter; the bounds worked out in Python (floor(bracket * 10^9 /
// 1'996'249'000) counter ticks, 100'000 at most).
TEST(MegahertzFigure, JudgesACoarseCountersEdgesInTimeStampTicks) {
  const struct {
    const char* name;
    int64_t start_bracket, end_bracket;  // each edge's stamp minus the one before it
    int64_t overshoot;                   // last count - deadline
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      {"narrow edges", 120, 130, 0, Outcome::kMeasured, 1996},
      {"the start 100 us wide", 199'626, 0, 0, Outcome::kMeasured, 1996},
      {"the start a tick wider", 199'627, 0, 0, Outcome::kDisturbed, 0},
      {"both together 100 us", 50, 199'576, 0, Outcome::kMeasured, 1996},
      {"both together a tick more", 50, 199'577, 0, Outcome::kDisturbed, 0},
      // The window ends on the edge past the deadline, 4 ms late.
      {"ended at a later edge", 120, 130, 4'000'000, Outcome::kMeasured, 1996},
      // A stamp below the one before it.
      {"a bracket below zero", 120, -1, 0, Outcome::kDisturbed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int64_t kStart = 4'000'000;
    constexpr int64_t kEdge = 9'000'000'000;  // the start's edge, in time-stamp ticks
    const int64_t last = kStart + kSecond + c.overshoot;
    const int64_t end_edge = kEdge + 1'996'249 * (kSecond + c.overshoot) / 1'000'000;
    auto w = NewWindow();
    w->counter_frequency = kSecond;
    w->coarse = true;
    w->narrowest_width = UINT64_MAX;
    w->start = {kEdge, kStart, kEdge + c.start_bracket, kStart, kEdge + c.start_bracket};
    w->end = {end_edge, last, end_edge + c.end_bracket, last, end_edge + c.end_bracket};
    MarkHalfway(*w);
    const Measurement m = MegahertzFigure(*w);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
  }
}

// The scaled figure is exact for every input a late end can give. Expected
// figures worked out with Python's unbounded integers.
TEST(ScaledFigure, IsExactAtTheExtremes) {
  constexpr uint64_t kMaxWindow = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t ticks;
    int64_t frequency;
    uint64_t window_ticks;
    int64_t figure;
  } cases[] = {
      {kMax, 1, 2, 4'611'686'018'427},
      {kMax, 1, kMaxWindow, 0},
      {kMax, 10'000'000, 10'000'011, 9'223'361'891'156},
      {kMax, 1'000'000'000, 1'000'001'001, 9'223'362'804'268},
      {uint64_t{1} << 63, 1'000'000'000, 3'000'000'000, 3'074'457'345'618},
      {kMax, int64_t{1} << 62, (uint64_t{1} << 62) + 1, 9'223'372'036'854},
      {kMax, int64_t{1} << 62, (uint64_t{3} << 62), 3'074'457'345'618},
      {kMax, kMax - 1, static_cast<uint64_t>(kMax), 9'223'372'036'854},
      // A window a little shorter than one second, as a coarse counter's
      // may be, and truncation.
      {1'996'249'000, 1'000'000'000, 999'000'000, 1998},
      {999'999, 1'000'000'000, 1'000'000'002, 0},
      {3'992'498'000, 1'000'000'000, 2'000'000'000, 1996},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.ticks << " * " << c.frequency << " / (" << c.window_ticks << " * 10^6)");
    EXPECT_EQ(ScaledFigure(c.ticks, c.frequency, c.window_ticks), c.figure);
  }
}

// Counter scripts begin with the reading before the start count: on a fine
// counter the start count is the next one. Past the scripts the counter moves
// on by one every reading. The first stamp follows the start count, the
// second the reading that ended the wait, each straight away.
TEST(TakeWindow, WaitEndsOnTheFirstReadingAboveTheDeadline) {
  const struct {
    const char* name;
    int64_t frequency;
    std::vector<int64_t> counts;
    int64_t last_count;
    uint64_t last_reading;  // how many readings up to it
  } cases[] = {
      {"reading equal to the deadline",
       kMs,
       {4999, 5000, 5001, 1'004'999, 1'005'000, 1'005'000, 1'005'001},
       1'005'001,
       7},
      {"counter jumping past the deadline", kMs, {4999, 5000, 5001, 9'000'000}, 9'000'000, 4},
      {"counter near zero, negative",
       kMs,
       {-500'001, -500'000, -499'999, 0, 500'000, 500'001},
       500'001,
       6},
      // The deadline wraps past INT64_MAX, and the counter after it.
      {"deadline wrapping past INT64_MAX",
       kMs,
       {kMax - 11, kMax - 10, kMax - 9},
       kMin + 999'990,
       1'000'003},
      // More passes in all than the limit of still readings, every one advancing.
      {"slow counter",
       3 * static_cast<int64_t>(kStillReadingsLimit),
       {0},
       3 * static_cast<int64_t>(kStillReadingsLimit) + 2,
       3 * kStillReadingsLimit + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    clocks.step = 1;
    auto w = NewWindow();
    ASSERT_EQ(TakeWindow(clocks, *w), Outcome::kMeasured);
    const int64_t start_count = c.counts.size() > 1 ? c.counts[1] : c.counts[0] + 1;
    EXPECT_EQ(w->start.count, start_count);
    EXPECT_EQ(w->end.count, c.last_count);
    EXPECT_EQ(clocks.ReadingsBefore(w->start.stamp), 2u);
    EXPECT_EQ(clocks.ReadingsBefore(w->end.stamp), c.last_reading);
  }
}

TEST(MeasureMegahertz, FailsWithoutAFigureOnAScriptedCounter) {
  const struct {
    const char* name;
    int64_t frequency;
    std::vector<int64_t> counts;
    int64_t step;
    Outcome outcome;
  } cases[] = {
      // No usable frequency: the call failed, or a nonsense one.
      {"zero frequency", 0, {0, 1}, 1, Outcome::kNoFrequency},
      {"negative frequency", -1000, {0, 1}, 1, Outcome::kNoFrequency},
      {"minimum frequency", kMin, {0, 1}, 1, Outcome::kNoFrequency},
      // A tick longer than a microsecond cannot time a second to 1 ppm.
      {"1 Hz", 1, {0, 1}, 1, Outcome::kCounterTooCoarse},
      {"a hertz short of 1 MHz", kMs - 1, {0, 1}, 1, Outcome::kCounterTooCoarse},
      // A counter that stands still ends the run after the limit of still
      // passes, counted from its last change.
      {"counter stopped from the start", kMs, {5000}, 0, Outcome::kCounterStopped},
      {"counter stopping in the wait",
       kMs,
       {4999, 5000, 5001, 5300, 5300, 5600},
       0,
       Outcome::kCounterStopped},
      {"counter stopping at the deadline",
       kMs,
       {4999, 5000, 5001, 1'005'000},
       0,
       Outcome::kCounterStopped},
      // Readings below the one before: at the start, in the wait, at the end.
      {"a reading below the start", kMs, {4999, 5000, 4000, 6001}, 1, Outcome::kCounterWentBack},
      {"a reading below in the wait",
       kMs,
       {4999, 5000, 5001, 5400, 5399},
       1,
       Outcome::kCounterWentBack},
      {"a check below the end",
       kMs,
       {4999, 5000, 5001, 1'005'001, 1'005'000},
       1,
       Outcome::kCounterWentBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    clocks.step = c.step;
    EXPECT_EQ(MeasureMegahertz(clocks).outcome, c.outcome);
    if (c.outcome == Outcome::kCounterStopped) {
      EXPECT_LE(clocks.counter_readings, 2 * kStillReadingsLimit + 10);
    }
  }
}

// Whole runs on the simulated machine, whose time-stamp counter runs at
// 2445.406 MHz: every run that behaves prints 2445, and every fault ends
// without a figure, soon.
TEST(MeasureMegahertz, GivesTheRightFigureOrNone) {
  using Hold = SimulatedClocks::Hold;
  constexpr Outcome kRight = Outcome::kMeasured;
  constexpr Outcome kBack = Outcome::kCounterWentBack;
  constexpr Outcome kDisagree = Outcome::kCountersDisagree;
  constexpr Outcome kHeldOff = Outcome::kHeldOff;
  // The moment of the start's first pass: its stamp is the first held.
  constexpr int64_t kStartPass = 1'234'900;
  const struct {
    const char* name;
    SimulatedClocks clocks;
    Outcome outcome;
  } cases[] = {
      {"undisturbed", {}, kRight},
      {"a 10 MHz counter read every 20 ns", {.frequency = 10'000'000, .read_ns = 20}, kRight},
      {"a counter read in 1 us", {.read_ns = 1'000}, kRight},
      {"paused in the wait", {.held = {{500 * kMs, 2 * kSecond}}}, kRight},
      {"paused across the deadline", {.held = {{1'001 * kMs, 2 * kSecond}}}, kRight},
      {"paused before a mark's stamp", {.stamp_held = {{130 * kMs, 300 * kMs}}}, kRight},
      // Stamps held off their readings, as under an emulator that translates
      // code on its first pass: the end is taken again.
      {"the first stamp held 2 us", {.stamp_held = {{kStartPass, 2 * kUs}}}, kRight},
      {"the second stamp held 300 us", {.stamp_held = {{1'001 * kMs, 300 * kUs}}}, kRight},
      {"the first stamp held 2 us at every take",
       {.stamp_held = std::vector<Hold>(kTakesPerEnd, {kStartPass, 2 * kUs})},
       kRight},
      {"the first stamp held 200 us at every take",
       {.stamp_held = std::vector<Hold>(kTakesPerEnd, {kStartPass, 200 * kUs})},
       Outcome::kDisturbed},
      // A counter that moves in steps of 1, 4 and 10 ms, as jiffies do.
      {"coarse 1 ms", {.step_ns = kMs}, kRight},
      {"coarse 4 ms", {.step_ns = 4 * kMs}, kRight},
      {"coarse 10 ms", {.step_ns = 10 * kMs}, kRight},
      {"coarse, paused in the wait",
       {.step_ns = 4 * kMs, .held = {{500 * kMs, 2 * kSecond}}},
       kRight},
      {"crowded", {.held = Crowded()}, kRight},
      {"coarse 10 ms, crowded", {.step_ns = 10 * kMs, .held = Crowded()}, kRight},
      {"coarse 4 ms, crowded", {.step_ns = 4 * kMs, .held = Crowded()}, kRight},
      {"coarse, held at the start's edge",
       {.step_ns = 4 * kMs, .held = {{4 * kMs, 300 * kUs}}},
       kRight},
      {"coarse 10 ms, held 9 ms between the start's edge and its reading",
       {.step_ns = 10 * kMs, .held = {{10 * kMs, 9 * kMs}}},
       kRight},
      {"coarse, held at the end's edge",
       {.step_ns = 4 * kMs, .held = {{1'008 * kMs, 300 * kUs}}},
       kRight},
      // Edges that come late, each followed by a short step.
      {"coarse, the first edge 800 us late",
       {.step_ns = 4 * kMs, .late_at_ns = 2 * kMs, .late_ns = 800 * kUs},
       kRight},
      {"coarse, an edge 800 us late inside",
       {.step_ns = 4 * kMs, .late_at_ns = 500 * kMs, .late_ns = 800 * kUs},
       kRight},
      {"coarse, the end's edge 800 us late",
       {.step_ns = 4 * kMs, .late_at_ns = 1'005 * kMs, .late_ns = 800 * kUs},
       kRight},
      // A tick lost for good: every later edge a step late.
      {"coarse, a tick lost inside", {.step_ns = 4 * kMs, .lost_at_ns = 500 * kMs}, kDisagree},
      {"coarse, a tick lost after the start",
       {.step_ns = 4 * kMs, .lost_at_ns = 9 * kMs},
       kDisagree},
      {"coarse 1 ms, a tick lost inside", {.step_ns = kMs, .lost_at_ns = 300 * kMs}, kDisagree},
      {"coarse, a tick lost after the end",
       {.step_ns = 4 * kMs, .lost_at_ns = 1'006 * kMs},
       kRight},
      // Leaps of the counter alone, and steps back.
      {"a leap 0.3 s ahead at 0.5 s", {.leap_at_ns = 500 * kMs, .leap_ns = 300 * kMs}, kDisagree},
      {"a leap 2 s ahead at 0.5 s", {.leap_at_ns = 500 * kMs, .leap_ns = 2 * kSecond}, kDisagree},
      {"a leap 50 ms ahead at 0.2 s", {.leap_at_ns = 200 * kMs, .leap_ns = 50 * kMs}, kDisagree},
      {"a leap 200 us ahead at 0.5 s", {.leap_at_ns = 500 * kMs, .leap_ns = 200 * kUs}, kDisagree},
      {"a leap 200 us ahead at 0.95 s", {.leap_at_ns = 950 * kMs, .leap_ns = 200 * kUs}, kDisagree},
      {"coarse, a leap 1 ms ahead",
       {.step_ns = 4 * kMs, .leap_at_ns = 500 * kMs, .leap_ns = kMs},
       kDisagree},
      {"a step 0.3 s back at 0.5 s", {.leap_at_ns = 500 * kMs, .leap_ns = -300 * kMs}, kBack},
      {"a step 10 us back", {.leap_at_ns = 500 * kMs, .leap_ns = -10 * kUs}, kBack},
      {"readings off by up to 1 ms", {.jitter_ns = kMs}, kBack},
      {"1 s back every 0.9 s, never a second on",
       {.back_every_ns = 900 * kMs, .back_ns = kSecond},
       kBack},
      {"a counter that takes 50 us to read", {.read_ns = 50 * kUs}, Outcome::kCounterSlow},
      // Leaps past the deadline before the first sixteenth, which leave no
      // mark inside the window to tell them from a pause, and such a pause.
      {"a leap 1.73 s ahead 50 us in",
       {.leap_at_ns = kStartPass + 50 * kUs, .leap_ns = 1'730 * kMs},
       kHeldOff},
      {"a leap 1.73 s ahead 30 ms in",
       {.leap_at_ns = kStartPass + 30 * kMs, .leap_ns = 1'730 * kMs},
       kHeldOff},
      {"a leap 0.99 s ahead 30 ms in",
       {.leap_at_ns = kStartPass + 30 * kMs, .leap_ns = 990 * kMs},
       kHeldOff},
      // A leap to just short of the deadline: its mark sits next to the end.
      {"a leap to 3 us short of the deadline 30 ms in",
       {.leap_at_ns = kStartPass + 30 * kMs, .leap_ns = 970 * kMs - 3 * kUs},
       kHeldOff},
      {"paused 2 s from 10 ms in", {.held = {{kStartPass + 10 * kMs, 2 * kSecond}}}, kHeldOff},
      {"paused 2 s from 0.1 s in", {.held = {{kStartPass + 100 * kMs, 2 * kSecond}}}, kRight},
      // Held or leapt during the start's takes on a counter slow to read: the
      // wait goes on from the last take.
      {"3 us readings, held 200 ms before the 6th",
       {.read_ns = 3 * kUs, .hold_at_reading = 6, .hold_ns = 200 * kMs},
       kRight},
      {"3 us readings, held 200 ms before the 8th",
       {.read_ns = 3 * kUs, .hold_at_reading = 8, .hold_ns = 200 * kMs},
       kRight},
      {"1.1 us readings, a 0.4 s leap 6 us in",
       {.read_ns = 1'100, .leap_at_ns = kStartPass + 6 * kUs, .leap_ns = 400 * kMs},
       kDisagree},
      // A counter that moved as it should, then crawls or stops: refused
      // about a second after it fell behind, however slow its readings.
      {"crawling at 20 millionths from 0.3 s",
       {.crawl_at_ns = 300 * kMs, .crawl_ppm = 20},
       kDisagree},
      {"crawling at a tenth from 0.3 s",
       {.crawl_at_ns = 300 * kMs, .crawl_ppm = 100'000},
       kDisagree},
      {"crawling at a tenth from 0.3 s, 50 us readings",
       {.read_ns = 50 * kUs, .crawl_at_ns = 300 * kMs, .crawl_ppm = 100'000},
       kDisagree},
      {"stopping at 0.3 s, 8.6 us readings",
       {.read_ns = 8'600, .crawl_at_ns = 300 * kMs, .crawl_ppm = 0},
       Outcome::kCounterStopped},
      {"stopping at 0.99 s", {.crawl_at_ns = 990 * kMs, .crawl_ppm = 0}, Outcome::kCounterStopped},
      {"stopping 2 us short of the deadline",
       {.crawl_at_ns = kStartPass + kSecond - 2 * kUs, .crawl_ppm = 0},
       Outcome::kCounterStopped},
      {"coarse, stopping at 0.3 s",
       {.step_ns = 4 * kMs, .crawl_at_ns = 300 * kMs, .crawl_ppm = 0},
       Outcome::kCounterStopped},
      // The time-stamp counter restarting from 0 inside the window.
      {"the time-stamp counter restarting",
       {.tsc_restart_ns = 500 * kMs},
       Outcome::kTimeStampCounterWentBack},
      {"the time-stamp counter restarting, coarse",
       {.step_ns = 4 * kMs, .tsc_restart_ns = 500 * kMs},
       Outcome::kTimeStampCounterWentBack},
      {"the time-stamp counter halving its rate", {.tsc_halved_ns = 500 * kMs}, kDisagree},
      // Processors whose counters lie 10^9 ticks apart, where the system
      // says so, and counters in step where it vouches for them.
      {"skewed processors, pinned", {.skew = kSecond, .in_step = false}, kRight},
      {"skewed processors, moved inside the window",
       {.skew = kSecond, .moves_ns = {500 * kMs}, .in_step = false},
       Outcome::kProcessorsApart},
      {"skewed processors, moved and back inside the window",
       {.skew = kSecond, .moves_ns = {300 * kMs, 600 * kMs}, .in_step = false},
       kDisagree},
      // Back at the third take of the end (each 300 ns).
      {"skewed processors, moved at the end and back at once",
       {.skew = kSecond, .moves_ns = {1'001 * kMs, 1'001'235'800}, .in_step = false},
       kRight},
      {"processors in step, moved every 100 ms",
       {.moves_ns = {100 * kMs, 200 * kMs, 300 * kMs, 400 * kMs, 500 * kMs, 600 * kMs, 700 * kMs,
                     800 * kMs, 900 * kMs, 1'000 * kMs}},
       kRight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClocks clocks = c.clocks;
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.outcome == kRight ? 2445 : 0);
    // Within 3 s of processor time, and any holds.
    int64_t held_ns = clocks.hold_ns;
    for (const auto& h : clocks.held) held_ns += h.for_ns;
    EXPECT_LT(clocks.now_ns - held_ns, 3 * kSecond) << "a run that took too long";
  }
}

// A coarse counter's start is its first edge and its end the first edge
// past the deadline, and the window holds every edge between.
TEST(TakeWindow, MarksEveryEdgeOfACoarseCounter) {
  SimulatedClocks clocks{.step_ns = 4 * kMs};
  auto w = NewWindow();
  ASSERT_EQ(TakeWindow(clocks, *w), Outcome::kMeasured);
  EXPECT_TRUE(w->coarse);
  EXPECT_EQ(w->start.count, 4 * kMs);
  EXPECT_EQ(w->end.count, 1'008 * kMs);
  ASSERT_EQ(w->mark_count, 251);  // the edges from 8 ms to 1.004 s, and the end
  for (int i = 0; i < w->mark_count; ++i) EXPECT_EQ(w->marks[i].count, (8 + 4 * i) * kMs);
}

}  // namespace
