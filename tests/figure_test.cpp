// The figure as a pure function of a window's readings: windows made by hand.
#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "figure.h"
#include "machines.h"

namespace {

using namespace machines;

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
  const int64_t last = 5'000 + kSecond + overshoot;
  const int64_t second_stamp = WrappingAdd(first_stamp, tick_difference);
  w->start = {first_stamp, 5'000, first_stamp, 5'000 + start_width, first_stamp};
  w->end = {first_stamp, last, second_stamp, last + end_width, second_stamp};
  MarkHalfway(*w);
  return w;
}

// The tick difference divided by 1,000,000, truncated; none where the
// time-stamp counter did not advance a megahertz's worth.
TEST(MegahertzFigure, TruncatesThePositiveTickDifference) {
  constexpr Outcome kBack = Outcome::kTimeStampCounterBackOrStill;
  const struct {
    int64_t first_stamp, tick_difference;
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      {0, 1, kBack, 0},
      {0, 999'999, kBack, 0},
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

// A fine mark may lie early by what the ends' brackets leave open where it
// lies: each end's width weighed by the mark's nearness to it, and 2 us and a
// tick more. Here the start's bracket is 40 us wide and the end's 30 ns, on a
// 1 GHz counter and a 2 GHz time-stamp counter; one mark at the kth
// sixteenth, `early` ticks ahead of the line.
TEST(MegahertzFigure, WeighsEachEndsBracketByItsNearness) {
  const struct {
    int64_t sixteenth, early;
    Outcome outcome;
  } cases[] = {
      {1, 30'000, Outcome::kMeasured},  // may lie about 39.5 us early
      {1, 45'000, Outcome::kCountersDisagree}, {8, 20'000, Outcome::kMeasured},  // about 22 us
      {8, 25'000, Outcome::kCountersDisagree}, {15, 3'000, Outcome::kMeasured},  // about 4.5 us
      {15, 6'000, Outcome::kCountersDisagree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sixteenth " << c.sixteenth << ", " << c.early << " early");
    constexpr int64_t kTicks = kSecond + 20;  // the window, with the wait's overshoot
    auto w = FineWindow(0, 2 * kTicks, 20, 40'000, 30);
    const int64_t stamp = c.sixteenth * (2 * kTicks / 16);
    const int64_t count = 5'000 + stamp / 2 + c.early;
    w->marks[w->mark_count++] = {stamp, count, stamp, count + 1, stamp};
    EXPECT_EQ(MegahertzFigure(*w).outcome, c.outcome);
  }
}

// A fine mark may lie behind the line by its own bracket and 2 us for what
// no bracket shows (and a tick), no more; and a mark whose stamp lies far
// outside the window (a time-stamp counter that leapt there and back) says
// the counters disagree, whatever the marks after it show.
TEST(MegahertzFigure, JudgesEachFineMarkByItsBracket) {
  const struct {
    const char* name;
    int64_t late;       // ticks behind the line, at the seventh sixteenth
    int64_t far_stamp;  // a mark before it, stamped this far past the start (0: none)
    Outcome outcome;
  } cases[] = {
      {"1.5 us behind", 1'500, 0, Outcome::kMeasured},
      {"2.5 us behind", 2'500, 0, Outcome::kCountersDisagree},
      {"beside a mark stamped three windows on", 0, 6 * kSecond, Outcome::kCountersDisagree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = FineWindow(0, 2 * kSecond, 0, 1, 1);
    if (c.far_stamp != 0) {
      w->marks[w->mark_count++] = {c.far_stamp, 5'000 + kSecond / 4, c.far_stamp,
                                   5'000 + kSecond / 4 + 1, c.far_stamp};
    }
    const int64_t stamp = 7 * (2 * kSecond / 16);
    const int64_t count = 5'000 + stamp / 2 - c.late;
    w->marks[w->mark_count++] = {stamp, count, stamp, count + 1, stamp};
    EXPECT_EQ(MegahertzFigure(*w).outcome, c.outcome);
  }
}

// A window of a counter that cannot time one (none, or under 1 MHz) is
// refused as TakeWindow refuses it, not judged.
TEST(MegahertzFigure, RefusesACounterUnderOneMegahertz) {
  const struct {
    int64_t frequency;
    Outcome outcome;
  } cases[] = {
      {0, Outcome::kNoFrequency},
      {-1, Outcome::kNoFrequency},
      {15, Outcome::kFrequencyTooLow},
      {kMs - 1, Outcome::kFrequencyTooLow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency);
    auto w = FineWindow(0, 2'000'000'000);
    w->counter_frequency = c.frequency;
    const Measurement m = MegahertzFigure(*w);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, 0);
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
    w->start = {kEdge, kStart, kEdge + c.start_bracket, kStart, kEdge + c.start_bracket};
    w->end = {end_edge, last, end_edge + c.end_bracket, last, end_edge + c.end_bracket};
    MarkHalfway(*w);
    const Measurement m = MegahertzFigure(*w);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
  }
}

// A coarse window whose edges come every 4 ms on a 1 GHz counter beside a
// 2 GHz time-stamp counter, edge i late by late_ns(i) (0 the start, 250 the
// end), its bracket `edge_bracket` stamp ticks wide (the start's
// `start_bracket`), each edge read 50 ns after its stamp.
template <class Late>
std::unique_ptr<Window> CoarseEdges(Late late_ns, int64_t start_bracket = 100,
                                    int64_t edge_bracket = 100) {
  constexpr int64_t kStart = 4'000'000;
  constexpr int64_t kEdge = 9'000'000'000;  // the start's edge, in time-stamp ticks
  const auto edge = [&](int i, int64_t bracket) -> Bracket {
    const int64_t count = kStart + int64_t{i} * 4 * kMs;
    const int64_t before = kEdge + 2 * (count - kStart + late_ns(i));
    return {before, count, before + bracket, count, before + bracket + 100};
  };
  auto w = NewWindow();
  w->counter_frequency = kSecond;
  w->coarse = true;
  w->step_ticks = 4 * kMs;
  w->start = edge(0, start_bracket);
  for (int i = 1; i <= 250; ++i) w->marks[w->mark_count++] = edge(i, edge_bracket);
  w->end = w->marks[w->mark_count - 1];
  return w;
}

// A coarse window's prompt bound is 10 us and six times the median stray
// between neighbouring edges beyond their brackets. Edges late by 0, 0, 20,
// 40 and 40 us in turn stray by 0 us in two of five, 20 or 40 us in the
// others, a median of 20 us, so an edge 60 us early at 0.5 s lies within the
// bound (100 us at most), one 120 us early does not; where every edge comes
// promptly, 20 us early is too far. Edges of a clock floored to its step and
// read in 20 us lie anywhere in their 20 us brackets, which explain their
// stray: an edge 45 us early is too far there too.
TEST(MegahertzFigure, BoundsACoarseWindowsPromptEdgesByTheirMedianStray) {
  enum Edges { kPrompt, kWandering, kSlowReads };
  const struct {
    const char* name;
    Edges edges;
    int64_t early_ns;
    Outcome outcome;
  } cases[] = {
      {"wandering edges, one 60 us early", kWandering, 60 * kUs, Outcome::kMeasured},
      {"wandering edges, one 120 us early", kWandering, 120 * kUs, Outcome::kCountersDisagree},
      {"prompt edges, one 20 us early", kPrompt, 20 * kUs, Outcome::kCountersDisagree},
      {"prompt edges, one 5 us early", kPrompt, 5 * kUs, Outcome::kMeasured},
      {"20 us readings, one 45 us early", kSlowReads, 45 * kUs, Outcome::kCountersDisagree},
      {"20 us readings, one 5 us early", kSlowReads, 5 * kUs, Outcome::kMeasured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t pattern_ns[] = {0, 0, 20 * kUs, 40 * kUs, 40 * kUs};
    const int64_t bracket = c.edges == kSlowReads ? 40'000 : 100;
    const auto w = CoarseEdges(
        [&](int i) -> int64_t {
          const int64_t early = i == 125 ? c.early_ns : 0;
          if (c.edges == kSlowReads) return -early - int64_t{i} * 7'919 % (20 * kUs);
          return (c.edges == kWandering && i < 250 ? pattern_ns[i % 5] : 0) - early;
        },
        bracket, bracket);
    EXPECT_EQ(MegahertzFigure(*w).outcome, c.outcome);
  }
}

// What a coarse window's start leaves open weighs on the edges near it and
// hardly at all near the end: the start's bracket 45 us wide, and the edges
// of two sixteenths 30 us late, near the start (allowed 10 us and 45 us
// times 0.8 or more) or near the end (10 us and 45 us times 0.2 or less).
// And a run of late edges is judged by the window it spans: one from 0.10
// to 0.17 of it leaves a prompt edge in every sixteenth, but spans more
// than one.
TEST(MegahertzFigure, JudgesACoarseWindowsLateEdgesByWhereTheyLie) {
  const struct {
    const char* name;
    int64_t start_bracket;
    double late_from, late_to;  // shares of the window
    Outcome outcome;
  } cases[] = {
      {"late near the start", 90'000, 1.0 / 16, 3.0 / 16, Outcome::kMeasured},
      {"late near the end", 90'000, 13.0 / 16, 15.0 / 16, Outcome::kCountersDisagree},
      {"late from 0.10 to 0.15", 100, 0.10, 0.15, Outcome::kMeasured},
      {"late from 0.10 to 0.17", 100, 0.10, 0.17, Outcome::kCountersDisagree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = CoarseEdges(
        [&](int i) {
          const double share = i / 250.0;
          return share >= c.late_from && share < c.late_to ? 30 * kUs : 0;
        },
        c.start_bracket);
    EXPECT_EQ(MegahertzFigure(*w).outcome, c.outcome);
  }
}

// A wide end gives way to a narrow edge of its part of the window only where
// that edge lies no later than the end's own edge may: a later one came late.
// The start and every edge of the first sixteenth 58 us wide but one, narrow
// and 100 us late; edges that wander by up to 40 us set a prompt bound of
// 100 us. Started on the late edge, the line would run 100 ppm slow (1999).
TEST(MegahertzFigure, StartsACoarseWindowOnNoEdgeLaterThanItsWideStart) {
  const struct {
    const char* name;
    int64_t late_ns;  // the narrow edge's
    Outcome outcome;
    int64_t figure;
  } cases[] = {
      {"the narrow edge on time", 0, Outcome::kMeasured, 2000},
      {"the narrow edge 100 us late", 100 * kUs, Outcome::kMeasured, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kNarrow = 8;  // the first sixteenth's narrow edge
    const int64_t pattern_ns[] = {0, 0, 20 * kUs, 40 * kUs, 40 * kUs};
    auto w = CoarseEdges([&](int i) -> int64_t {
      if (i == kNarrow) return c.late_ns;
      return i == 0 || i == 250 ? 0 : pattern_ns[i % 5];
    });
    const auto widen = [](Bracket& b) {
      b.stamp = b.before_stamp + 116'000;
      b.after_stamp = b.stamp + 100;
    };
    widen(w->start);
    for (int i = 1; i <= 15; ++i) {
      if (i != kNarrow) widen(w->marks[i - 1]);
    }
    const Measurement m = MegahertzFigure(*w);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.megahertz_figure, c.figure);
  }
}

// Every edge of a clock whose timer's handler runs 112 us shows 112 us after
// its stamp, the ends too, and lies within its 50 ns bracket of it; a leap
// of the counter between two edges shows at once and is no handler. Taken
// for one, it would let every edge and both ends lie 112 us after their
// moments, and a 244 us leap halfway, which leaves the edges 122 us off the
// line at most, would pass (1999).
TEST(MegahertzFigure, TakesACoarseCountersHandlerFromItsEdgesNotALeap) {
  const struct {
    const char* name;
    int64_t leap_ticks;
    Outcome outcome;
  } cases[] = {
      {"no leap", 0, Outcome::kMeasured},
      {"a 244 us leap, shown at once", 244'000, Outcome::kCountersDisagree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = CoarseEdges([](int) { return int64_t{0}; });
    w->start.after_stamp = w->start.stamp + 224'000;
    for (int i = 0; i < w->mark_count; ++i) {
      Bracket& b = w->marks[i];
      b.after_stamp = b.stamp + 224'000;
      if (i >= 125) b.count = b.check_count = b.count + c.leap_ticks;
    }
    if (c.leap_ticks != 0) {
      // The leap, 1 ms after edge 125, read at once.
      const Bracket& last = w->marks[124];
      const int64_t at = last.before_stamp + 2'000'000;
      std::copy_backward(w->marks + 125, w->marks + w->mark_count, w->marks + w->mark_count + 1);
      w->marks[125] = {at, last.count + c.leap_ticks, at + 100, last.count + c.leap_ticks,
                       at + 200};
      ++w->mark_count;
    }
    w->end = w->marks[w->mark_count - 1];
    EXPECT_EQ(MegahertzFigure(*w).outcome, c.outcome);
  }
}

// Edges of a clock read in 20 us: each bracket holds a reading of the old
// value, and the reading of the new one, 20 us after the stamp, may take its
// value at its end, so an edge lies up to 40 us after its moment, not 20.
// Edges alternate between 0 and 20 us after their moments, the line's end
// edge 40 us; the window's end, past the line, lies at its moment, 40 us
// late against the line: within what the line's end leaves open. One 40 us
// later still is late beyond it, and alone in its part.
TEST(MegahertzFigure, AllowsAnEdgeItsNewReadingsWholeTime) {
  const struct {
    const char* name;
    int64_t end_late_ns;
    Outcome outcome;
  } cases[] = {
      {"the end at its moment", 0, Outcome::kMeasured},
      {"the end 40 us later still", 40 * kUs, Outcome::kCountersDisagree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = CoarseEdges(
        [&](int i) -> int64_t {
          if (i == 250) return c.end_late_ns;
          if (i == 240) return -40 * kUs;
          return i % 2 == 0 ? 0 : -20 * kUs;
        },
        40'000, 40'000);
    w->start.after_stamp = w->start.stamp + 40'000;
    for (int i = 0; i < w->mark_count; ++i) w->marks[i].after_stamp = w->marks[i].stamp + 40'000;
    w->end = w->marks[w->mark_count - 1];
    EXPECT_EQ(MegahertzFigure(*w).outcome, c.outcome);
  }
}

}  // namespace
