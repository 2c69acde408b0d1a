// Taking the window over scripted and simulated machines: where it starts
// and ends, and whole measurements that give the right figure or refuse.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "machines.h"
#include "measure.h"

namespace {

using namespace machines;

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
      // The reading after the mark at 0 keeps its bracket narrow: a wide one
      // is taken again, and its takes would pass the deadline.
      {"counter near zero, negative",
       kMs,
       {-500'001, -500'000, -499'999, 0, 1, 500'001},
       500'001,
       6},
      // The deadline wraps past INT64_MAX, and the counter after it.
      {"deadline wrapping past INT64_MAX",
       kMs,
       {kMax - 11, kMax - 10, kMax - 9},
       kMin + 999'990,
       1'000'003},
      // More passes in all than the limit of still passes, every one advancing.
      {"slow counter",
       3 * static_cast<int64_t>(kStillPassesLimit),
       {0},
       3 * static_cast<int64_t>(kStillPassesLimit) + 2,
       3 * kStillPassesLimit + 3},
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
      {"1 Hz", 1, {0, 1}, 1, Outcome::kFrequencyTooLow},
      {"a hertz short of 1 MHz", kMs - 1, {0, 1}, 1, Outcome::kFrequencyTooLow},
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
      // A mark at the first sixteenth (67,500) read 10 ticks wide, taken
      // again below its check reading.
      {"a retake of a mark below the reading before it",
       kMs,
       {4999, 5000, 5001, 67'500, 67'510, 67'509},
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
      EXPECT_LE(clocks.counter_readings, 2 * kStillPassesLimit + 10);
    }
  }
}

// Whole runs on the simulated machine, whose time-stamp counter runs at
// 2445.406 MHz: every run that behaves prints 2445, and every fault ends
// without a figure, soon.
TEST(MeasureMegahertz, GivesTheRightFigureOrNone) {
  constexpr Outcome kRight = Outcome::kMeasured;
  constexpr Outcome kBack = Outcome::kCounterWentBack;
  constexpr Outcome kDisagree = Outcome::kCountersDisagree;
  constexpr Outcome kHeldOff = Outcome::kHeldOff;
  // The moment of the start's first pass: its stamp is the first held.
  constexpr int64_t kStartPass = 1'234'900;
  const struct {
    const char* name;
    Machine clocks;
    Outcome outcome;
  } cases[] = {
      {"undisturbed", {}, kRight},
      {"a 10 MHz counter read every 20 ns", {.frequency = 10'000'000, .read_ns = 20}, kRight},
      {"a counter read in 1 us", {.read_ns = 1'000}, kRight},
      {"paused in the wait", {.holds = {{500 * kMs, 2 * kSecond}}}, kRight},
      {"paused across the deadline", {.holds = {{1'001 * kMs, 2 * kSecond}}}, kRight},
      {"paused before a mark's stamp", {.stamp_holds = {{130 * kMs, 300 * kMs}}}, kRight},
      // Stamps held off their readings, as under an emulator that translates
      // code on its first pass: the end is taken again.
      {"the first stamp held 2 us", {.stamp_holds = {{kStartPass, 2 * kUs}}}, kRight},
      {"the second stamp held 300 us", {.stamp_holds = {{1'001 * kMs, 300 * kUs}}}, kRight},
      {"the first stamp held 2 us at every take",
       {.stamp_holds = OneAfterAnother(kStartPass, 2 * kUs, kTakesPerRetry)},
       kRight},
      {"the first stamp held 200 us at every take",
       {.stamp_holds = OneAfterAnother(kStartPass, 200 * kUs, kTakesPerRetry)},
       Outcome::kDisturbed},
      // A counter that moves in steps of 1, 4 and 10 ms, as jiffies do.
      {"coarse 1 ms", {.step_ticks = kMs}, kRight},
      {"coarse 4 ms", {.step_ticks = 4 * kMs}, kRight},
      {"coarse 10 ms", {.step_ticks = 10 * kMs}, kRight},
      {"coarse, paused in the wait",
       {.step_ticks = 4 * kMs, .holds = {{500 * kMs, 2 * kSecond}}},
       kRight},
      {"crowded", {.holds = Crowded(2 * kMs)}, kRight},
      {"coarse 10 ms, crowded", {.step_ticks = 10 * kMs, .holds = Crowded(2 * kMs)}, kRight},
      {"coarse 4 ms, crowded", {.step_ticks = 4 * kMs, .holds = Crowded(2 * kMs)}, kRight},
      {"coarse, held at the start's edge",
       {.step_ticks = 4 * kMs, .holds = {{4 * kMs, 300 * kUs}}},
       kRight},
      {"coarse 10 ms, held 9 ms between the start's edge and its reading",
       {.step_ticks = 10 * kMs, .holds = {{10 * kMs, 9 * kMs}}},
       kRight},
      {"coarse, held at the end's edge",
       {.step_ticks = 4 * kMs, .holds = {{1'008 * kMs, 300 * kUs}}},
       kRight},
      // Edges that come late, each followed by a short step.
      {"coarse, the first edge 800 us late",
       {.step_ticks = 4 * kMs, .late_at = 2 * kMs, .late_ns = 800 * kUs},
       kRight},
      {"coarse, an edge 800 us late inside",
       {.step_ticks = 4 * kMs, .late_at = 500 * kMs, .late_ns = 800 * kUs},
       kRight},
      {"coarse, the end's edge 800 us late",
       {.step_ticks = 4 * kMs, .late_at = 1'005 * kMs, .late_ns = 800 * kUs},
       kRight},
      // A tick lost for good: every later edge a step late.
      {"coarse, a tick lost inside", {.step_ticks = 4 * kMs, .lost_at = 500 * kMs}, kDisagree},
      {"coarse, a tick lost after the start",
       {.step_ticks = 4 * kMs, .lost_at = 9 * kMs},
       kDisagree},
      {"coarse 1 ms, a tick lost inside", {.step_ticks = kMs, .lost_at = 300 * kMs}, kDisagree},
      {"coarse, a tick lost after the end",
       {.step_ticks = 4 * kMs, .lost_at = 1'006 * kMs},
       kRight},
      // Leaps of the counter alone, and steps back.
      {"a leap 0.3 s ahead at 0.5 s", {.leap_at = 500 * kMs, .leap_ticks = 300 * kMs}, kDisagree},
      {"a leap 2 s ahead at 0.5 s", {.leap_at = 500 * kMs, .leap_ticks = 2 * kSecond}, kDisagree},
      {"a leap 50 ms ahead at 0.2 s", {.leap_at = 200 * kMs, .leap_ticks = 50 * kMs}, kDisagree},
      {"a leap 200 us ahead at 0.5 s", {.leap_at = 500 * kMs, .leap_ticks = 200 * kUs}, kDisagree},
      {"a leap 200 us ahead at 0.95 s", {.leap_at = 950 * kMs, .leap_ticks = 200 * kUs}, kDisagree},
      {"coarse, a leap 1 ms ahead",
       {.step_ticks = 4 * kMs, .leap_at = 500 * kMs, .leap_ticks = kMs},
       kDisagree},
      {"a step 0.3 s back at 0.5 s", {.leap_at = 500 * kMs, .leap_ticks = -300 * kMs}, kBack},
      {"a step 10 us back", {.leap_at = 500 * kMs, .leap_ticks = -10 * kUs}, kBack},
      {"readings off by up to 1 ms", {.jitter_ticks = kMs}, kBack},
      {"1 s back every 0.9 s, never a second on",
       {.back_every = 900 * kMs, .back_ticks = kSecond},
       kBack},
      {"a counter that takes 50 us to read", {.read_ns = 50 * kUs}, Outcome::kCounterSlow},
      // Leaps past the deadline before the first sixteenth, which leave no
      // mark inside the window to tell them from a pause, and such a pause.
      {"a leap 1.73 s ahead 50 us in",
       {.leap_at = kStartPass + 50 * kUs, .leap_ticks = 1'730 * kMs},
       kHeldOff},
      {"a leap 1.73 s ahead 30 ms in",
       {.leap_at = kStartPass + 30 * kMs, .leap_ticks = 1'730 * kMs},
       kHeldOff},
      {"a leap 0.99 s ahead 30 ms in",
       {.leap_at = kStartPass + 30 * kMs, .leap_ticks = 990 * kMs},
       kHeldOff},
      // A leap to just short of the deadline: its mark sits next to the end,
      // 3 us short of it in counter ticks and 97 us early against the line.
      {"a leap to 3 us short of the deadline 30 ms in",
       {.leap_at = kStartPass + 30 * kMs, .leap_ticks = 970 * kMs - 3 * kUs},
       kDisagree},
      {"paused 2 s from 10 ms in", {.holds = {{kStartPass + 10 * kMs, 2 * kSecond}}}, kHeldOff},
      {"paused 2 s from 0.1 s in", {.holds = {{kStartPass + 100 * kMs, 2 * kSecond}}}, kRight},
      // Held or leapt during the start's takes on a counter slow to read: the
      // wait goes on from the last take.
      {"3 us readings, held 200 ms before the 6th",
       {.read_ns = 3 * kUs, .hold_at_reading = 6, .hold_ns = 200 * kMs},
       kRight},
      {"3 us readings, held 200 ms before the 8th",
       {.read_ns = 3 * kUs, .hold_at_reading = 8, .hold_ns = 200 * kMs},
       kRight},
      {"1.1 us readings, a 0.4 s leap 6 us in",
       {.read_ns = 1'100, .leap_at = kStartPass + 6 * kUs, .leap_ticks = 400 * kMs},
       kDisagree},
      // Held 1.3 s before the start's first take, the counter's rate changing
      // during the hold: the first reading, taken after a stamp before the
      // hold, lies behind the window's line.
      {"held 1.3 s at the start's take", {.hold_at_reading = 2, .hold_ns = 1'300 * kMs}, kRight},
      {"held 1.3 s at the start's take, the counter at 45 % from 0.8 s",
       {.hold_at_reading = 2, .hold_ns = 1'300 * kMs, .crawl_at = 800 * kMs, .crawl_ppm = 450'000},
       kDisagree},
      {"held 1.3 s at the start's take, the counter at 99.9 % from 0.8 s",
       {.hold_at_reading = 2, .hold_ns = 1'300 * kMs, .crawl_at = 800 * kMs, .crawl_ppm = 999'000},
       kDisagree},
      {"coarse, held 1.3 s at the start's take, the counter at 90 % from 0.8 s",
       {.step_ticks = 4 * kMs,
        .hold_at_reading = 2,
        .hold_ns = 1'300 * kMs,
        .crawl_at = 800 * kMs,
        .crawl_ppm = 900'000},
       kDisagree},
      // A counter that moved as it should, then crawls or stops: refused
      // about a second after it fell behind, however slow its readings.
      {"crawling at 20 millionths from 0.3 s", {.crawl_at = 300 * kMs, .crawl_ppm = 20}, kDisagree},
      {"crawling at a tenth from 0.3 s", {.crawl_at = 300 * kMs, .crawl_ppm = 100'000}, kDisagree},
      {"crawling at a tenth from 0.3 s, 50 us readings",
       {.read_ns = 50 * kUs, .crawl_at = 300 * kMs, .crawl_ppm = 100'000},
       kDisagree},
      {"stopping at 0.3 s, 8.6 us readings",
       {.read_ns = 8'600, .crawl_at = 300 * kMs, .crawl_ppm = 0},
       Outcome::kCounterStopped},
      {"stopping at 0.99 s", {.crawl_at = 990 * kMs, .crawl_ppm = 0}, Outcome::kCounterStopped},
      {"stopping 2 us short of the deadline",
       {.crawl_at = kStartPass + kSecond - 2 * kUs, .crawl_ppm = 0},
       Outcome::kCounterStopped},
      {"coarse, stopping at 0.3 s",
       {.step_ticks = 4 * kMs, .crawl_at = 300 * kMs, .crawl_ppm = 0},
       Outcome::kCounterStopped},
      // The time-stamp counter restarting from 0 inside the window.
      {"the time-stamp counter restarting",
       {.tsc_restart_at = 500 * kMs},
       Outcome::kTimeStampCounterBackOrStill},
      {"the time-stamp counter restarting, coarse",
       {.step_ticks = 4 * kMs, .tsc_restart_at = 500 * kMs},
       Outcome::kTimeStampCounterBackOrStill},
      {"the time-stamp counter halving its rate",
       {.tsc_change_at = 500 * kMs, .tsc_changed_hz = 1'222'703'000},
       kDisagree},
      // Processors whose counters lie 10^9 ticks apart, where the system
      // says so, and counters in step where it vouches for them.
      {"skewed processors, pinned", {.skew = kSecond, .in_step = false}, kRight},
      {"skewed processors, moved inside the window",
       {.skew = kSecond, .moves = {500 * kMs}, .in_step = false},
       Outcome::kProcessorsApart},
      {"skewed processors, moved and back inside the window",
       {.skew = kSecond, .moves = {300 * kMs, 600 * kMs}, .in_step = false},
       kDisagree},
      // Another processor's counter behind the start's by more than a
      // second: the stamps read there are not judged against the start's.
      {"skewed processors 3e9 ticks behind, moved inside the window",
       {.skew = -3'000'000'000, .moves = {550 * kMs}, .in_step = false},
       Outcome::kProcessorsApart},
      {"skewed processors 1e10 ticks behind, moved inside the window",
       {.skew = -10'000'000'000, .moves = {550 * kMs}, .in_step = false},
       Outcome::kProcessorsApart},
      {"skewed processors 1e10 ticks ahead, moved inside the window",
       {.skew = 10'000'000'000, .moves = {550 * kMs}, .in_step = false},
       Outcome::kProcessorsApart},
      {"skewed processors 3e9 ticks behind, moved at the end",
       {.skew = -3'000'000'000, .moves = {1'001 * kMs}, .in_step = false},
       Outcome::kProcessorsApart},
      // Moved between the start's takes, the narrowest of them read before
      // the move: the start is taken again on the processor it moved to.
      {"skewed processors, moved between the start's takes",
       {.stamp_holds = OneAfterAnother(kStartPass, 2 * kUs, kTakesPerRetry),
        .skew = kSecond,
        .moves = {kStartPass + 5 * kUs},
        .in_step = false},
       kRight},
      // Moved while held 1 ms between the first reading and the start's, to
      // a processor whose counter lies 100 us behind: the first reading's
      // stamp says nothing of the line.
      {"skewed processors, moved while held before the start",
       {.hold_at_reading = 2,
        .hold_ns = kMs,
        .skew = -244'540,
        .moves = {1'500'000},
        .in_step = false},
       kRight},
      // Back at the third take of the end (each 300 ns).
      {"skewed processors, moved at the end and back at once",
       {.skew = kSecond, .moves = {1'001 * kMs, 1'001'235'800}, .in_step = false},
       kRight},
      {"processors in step, moved every 100 ms",
       {.moves = {100 * kMs, 200 * kMs, 300 * kMs, 400 * kMs, 500 * kMs, 600 * kMs, 700 * kMs,
                  800 * kMs, 900 * kMs, 1'000 * kMs}},
       kRight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine clocks = c.clocks;
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.outcome == kRight ? 2445 : 0);
    // Within 3 s of processor time, and any holds.
    EXPECT_LT(clocks.now_ns - clocks.start_ns - clocks.held_ns, 3 * kSecond)
        << "a run that took too long";
  }
}

// A coarse counter whose rate changes by 0.05 % inside the window: its
// prompt edges bend away from the line by tens of microseconds, far less
// than an edge may come late, but more than they stray from one another.
TEST(MeasureMegahertz, RefusesACoarseCounterWhoseRateChangesInside) {
  for (const int64_t step_ns : {kMs, 4 * kMs, 10 * kMs}) {
    for (const int64_t ppm : {999'500, 1'000'500}) {
      for (const int64_t at_ns : {100 * kMs, 300 * kMs}) {
        SCOPED_TRACE(testing::Message()
                     << step_ns << " ns steps, " << ppm << " ppm from " << at_ns);
        Machine clocks{.step_ticks = step_ns, .crawl_at = at_ns, .crawl_ppm = ppm};
        EXPECT_EQ(MeasureMegahertz(clocks).outcome, Outcome::kCountersDisagree);
      }
    }
  }
}

// Tick-driven counters read as real ones are: each edge after a timer
// handler, a reading's value taken partway through its cost, the rate
// changing by 0.03-0.1 % once inside the window. Their prompt edges bend
// by tens of microseconds, less than a fixed allowance for late edges would
// let pass; each window is refused, or measured at its own TSC's rate.
TEST(MeasureMegahertz, RefusesOrMeasuresATickDrivenCounterWhoseRateChanges) {
  std::vector<Machine::Hold> held_every_1_69_ms;  // 0.34 ms of each, up to 70 ms
  for (int64_t at = 0; at < 70 * kMs; at += 1'690 * kUs)
    held_every_1_69_ms.push_back({at, 340 * kUs});
  const struct {
    const char* name;
    Machine clocks;
  } cases[] = {
      {"10 MHz, 20 ms steps, 89 us handlers, x0.99897 from 232 ms",
       {.frequency = 10'000'000,
        .step_ticks = 200'000,
        .tsc_hz = 4'427'667'000,
        .read_ns = 5'210,
        .stamp_ns = 1'150,
        .holds = held_every_1_69_ms,
        .rate_at = 232 * kMs,
        .rate_ppm = -1'030,
        .handler_ns = 89'300,
        .value_at_permille = 880}},
      {"ACPI PM timer, 172.8 us steps, 19.8 us reads, x1.000487 from 381 ms",
       {.frequency = 3'579'545,
        .step_ticks = 619,
        .tsc_hz = 9'781'000'000,
        .read_ns = 19'800,
        .stamp_ns = 90,
        .rate_at = 381 * kMs,
        .rate_ppm = 487,
        .value_at_permille = 150}},
      {"HPET, 1 ms steps, 21 us handlers, 9.8 us reads, x0.999682 from 210 ms",
       {.frequency = 14'318'180,
        .step_ticks = 14'318,
        .tsc_hz = 4'032'000'000,
        .read_ns = 9'840,
        .stamp_ns = 160,
        .rate_at = 210 * kMs,
        .rate_ppm = -318,
        .handler_ns = 21'400,
        .value_at_permille = 800}},
      {"1 GHz, 10 ms steps, 95 us handlers, x1.001117 from 759 ms",
       {.step_ticks = 10 * kMs,
        .tsc_hz = 6'547'999'000,
        .read_ns = 690,
        .stamp_ns = 10,
        .rate_at = 759 * kMs,
        .rate_ppm = 1'117,
        .handler_ns = 94'800,
        .value_at_permille = 350}},
      {"HPET, 1 ms steps, 132 us handlers, x1.001118 from 161 ms",
       {.frequency = 14'318'180,
        .step_ticks = 14'318,
        .tsc_hz = 2'292'130'000,
        .read_ns = 70,
        .stamp_ns = 20,
        .rate_at = 161 * kMs,
        .rate_ppm = 1'118,
        .handler_ns = 131'800,
        .value_at_permille = 590}},
      {"10 MHz, 10 ms steps, 59 us handlers, 6.9 us reads, x1.000503 from 612 ms",
       {.frequency = 10'000'000,
        .step_ticks = 100'000,
        .tsc_hz = 6'003'000'000,
        .read_ns = 6'890,
        .stamp_ns = 1'070,
        .rate_at = 612 * kMs,
        .rate_ppm = 503,
        .handler_ns = 59'000,
        .value_at_permille = 280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine clocks = c.clocks;
    const Measurement m = MeasureMegahertz(clocks);
    if (m.outcome == Outcome::kMeasured) {
      EXPECT_EQ(m.megahertz_figure, clocks.tsc_hz / 1'000'000);
    }
  }
}

// A counter that crawls from its first reading on cannot be told from one
// beside a faster time-stamp counter until it lags what the fastest could
// count: it is refused no more than a second after a counter that stood
// still from its first reading, at every rate of the time-stamp counter.
TEST(MeasureMegahertz, ACounterCrawlingFromTheStartEndsAsSoonAsAStoppedOne) {
  for (const int64_t tsc_khz : {60'000, 300'000, 2'600'000, 10'000'000}) {
    SCOPED_TRACE(tsc_khz);
    const int64_t tsc_hz = tsc_khz * 1'000;
    Machine stopped{.tsc_hz = tsc_hz, .crawl_at = 0, .crawl_ppm = 0};
    EXPECT_EQ(MeasureMegahertz(stopped).outcome, Outcome::kCounterStopped);
    for (const int64_t read_ns : {100, 2'000}) {
      SCOPED_TRACE(read_ns);
      Machine crawling{.tsc_hz = tsc_hz, .read_ns = read_ns, .crawl_at = 0, .crawl_ppm = 1'000};
      EXPECT_EQ(MeasureMegahertz(crawling).outcome, Outcome::kCountersDisagree);
      EXPECT_LT(crawling.now_ns, stopped.now_ns + kSecond);
    }
  }
}

// A counter that crawls from a moment inside the window, after its rate is
// known, falls a second behind by 2 s at most and is refused soon after,
// however long a reading takes: a slow reading moves the counter on by a
// tick or more, so the wait looks at it within so many readings.
TEST(MeasureMegahertz, ACounterCrawlingInsideTheWindowEndsWithinThreeAndAHalfSeconds) {
  for (const int64_t read_ns : {100, 2'000, 9'800, 20'000}) {
    for (const int64_t ppm : {100, 134, 1'000, 10'000}) {
      for (const int64_t at_ns : {177 * kMs, 500 * kMs}) {
        SCOPED_TRACE(testing::Message()
                     << read_ns << " ns readings, " << ppm << " ppm from " << at_ns);
        Machine clocks{.read_ns = read_ns, .crawl_at = at_ns, .crawl_ppm = ppm};
        EXPECT_EQ(MeasureMegahertz(clocks).outcome, Outcome::kCountersDisagree);
        EXPECT_LT(clocks.now_ns - clocks.start_ns, 3'500 * kMs);
      }
    }
  }
}

// A counter that crawls from inside the window's first sixteenth, before
// the window's rate is known, reads as a working one beside a faster TSC
// until it lags the fastest; once the wait's looks have grown, each look
// where it fell behind halves the next, or a slow reading's crawl beside a
// slow TSC is looked at only every few seconds.
TEST(MeasureMegahertz, ACounterCrawlingBeforeItsRateIsKnownIsLookedAtSoonerAsItFallsBehind) {
  Machine clocks{
      .tsc_hz = 300'000'000, .read_ns = 20'000, .crawl_at = 40 * kMs, .crawl_ppm = 10'000};
  EXPECT_EQ(MeasureMegahertz(clocks).outcome, Outcome::kCountersDisagree);
  EXPECT_LT(clocks.now_ns - clocks.start_ns, 5 * kSecond);  // 2.4 s; 66 s, looks never halved
}

// A counter that begins to crawl while the process is held across the
// window's first sixteenth: the first stamp past the sixteenth spans the
// hold, and the rate it bounds lies far above the fastest TSC's. The fastest
// TSC's bound holds instead, or the counter would have to fall four times as
// far behind.
TEST(MeasureMegahertz, ACounterCrawlingInAHoldAcrossTheFirstSixteenthIsJudgedAtTheFastestTscs) {
  Machine clocks{.read_ns = 1'000,
                 .holds = {{3 * kMs, 1'900 * kMs}},
                 .crawl_at = 100 * kMs,
                 .crawl_ppm = 10'000};
  EXPECT_EQ(MeasureMegahertz(clocks).outcome, Outcome::kCountersDisagree);
  // Of processor time: 2.8 s; at the bound the hold set, 19 s.
  EXPECT_LT(clocks.now_ns - clocks.start_ns - clocks.held_ns, 3'500 * kMs);
}

// A coarse counter's start is its first edge and its end the first edge
// past the deadline, and the window holds every edge between.
TEST(TakeWindow, MarksEveryEdgeOfACoarseCounter) {
  Machine clocks{.step_ticks = 4 * kMs};
  auto w = NewWindow();
  ASSERT_EQ(TakeWindow(clocks, *w), Outcome::kMeasured);
  EXPECT_TRUE(w->coarse);
  EXPECT_EQ(w->start.count, 4 * kMs);
  EXPECT_EQ(w->end.count, 1'008 * kMs);
  ASSERT_EQ(w->mark_count, 251);  // the edges from 8 ms to 1.004 s, and the end
  for (int i = 0; i < w->mark_count; ++i) EXPECT_EQ(w->marks[i].count, (8 + 4 * i) * kMs);
}

// A coarse counter that leaps by a little between its edges, before the
// first: by 250 ns where the value had stood a hundred times as long as such
// a step lasts; by 65 us 20 us after the first reading, where the value may
// have stood for any time before it. The start takes neither for a fine
// counter's step, and begins at the edge.
TEST(TakeWindow, TakesNoSmallLeapBetweenEdgesForAFineCountersStep) {
  const struct { int64_t at_ns, ticks; } leaps[] = {{1'334'567, 250}, {1'254'567, 65 * kUs}};
  for (const auto& leap : leaps) {
    SCOPED_TRACE(leap.ticks);
    Machine clocks{.step_ticks = 4 * kMs, .leap_at = leap.at_ns, .leap_ticks = leap.ticks};
    auto w = NewWindow();
    ASSERT_EQ(TakeWindow(clocks, *w), Outcome::kMeasured);
    EXPECT_TRUE(w->coarse);
    EXPECT_EQ(w->start.count, 4 * kMs + leap.ticks);
  }
}

// A coarse counter with more edges than the room (200 us steps: 5,000 a
// second) keeps one of each 1,024th of the window, the earliest against the
// stamps: not the edge that came 150 us late.
TEST(TakeWindow, KeepsTheEarliestEdgeOfEveryPartWhereEdgesOutnumberTheRoom) {
  Machine clocks{.step_ticks = 200 * kUs, .late_at = 500 * kMs, .late_ns = 150 * kUs};
  auto w = NewWindow();
  ASSERT_EQ(TakeWindow(clocks, *w), Outcome::kMeasured);
  std::vector<int> edges(kEdgeParts);
  for (int i = 0; i < w->mark_count; ++i) {
    const int64_t part = (w->marks[i].count - w->start.count) / (kSecond / kEdgeParts);
    if (part < kEdgeParts) ++edges[static_cast<size_t>(part)];
    EXPECT_NE(w->marks[i].count, 500 * kMs) << "the late edge";
  }
  for (int64_t part = 0; part < kEdgeParts; ++part) {
    EXPECT_EQ(edges[static_cast<size_t>(part)], 1) << "part " << part;
  }
  EXPECT_EQ(MegahertzFigure(*w).megahertz_figure, 2445);
}

}  // namespace
