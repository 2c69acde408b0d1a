// Judging a window: the figure its readings give, or why they give none. A
// pure function of the Window that TakeWindow fills (take.h): a ladder of
// judgements, each named for the Outcome it refuses with.
#pragma once

#include <stdint.h>

#include "arithmetic.h"
#include "window.h"

struct Measurement {
  Outcome outcome;
  int64_t megahertz_figure;  // set when outcome is kMeasured
};

// Two brackets of a window and the rate between them.
struct Line {
  Bracket start, end;
  bool coarse;
  uint64_t handler_counter_ticks;  // 200 us: see UncertainCounterTicks
  int64_t tick_difference;         // time-stamp ticks from the start's moment to the end's
  uint64_t counter_ticks;          // from the start's count to the end's
};

inline Line Through(const Window& w, const CounterTicks& ticks, const Bracket& start,
                    const Bracket& end) {
  return {start,
          end,
          w.coarse,
          static_cast<uint64_t>(ticks.handler_delay),
          WrappingSubtract(MomentStamp(end, w.coarse), MomentStamp(start, w.coarse)),
          static_cast<uint64_t>(end.count) - static_cast<uint64_t>(start.count)};
}

// How long after its stamp a coarse bracket's last reading came, in counter
// ticks at the line's rate: 0 where it did not come after it, or the line
// has no rate.
inline uint64_t CounterTicksAfterStamp(const Bracket& b, const Line& line) {
  const int64_t gap = WrappingSubtract(b.after_stamp, b.stamp);
  if (gap <= 0 || line.tick_difference <= 0) return 0;
  return MultiplyDivide(static_cast<uint64_t>(gap), line.counter_ticks,
                        static_cast<uint64_t>(line.tick_difference));
}

// How far the moment a bracket stands for may sit from the counter value it
// gives, in counter ticks. On a fine counter the distance of its two readings
// (the wait refuses a reading below the one before it). On a coarse one its
// bracket in time-stamp ticks, at the line's rate: up to the stamp after the
// last reading of the old value where the reading of the new one came within
// 200 us of it (a timer interrupt's handler, which the edge begins), the
// whole bracket where it came later (the process was held off its processor,
// and the edge may lie anywhere in that time). A stamp below the one before
// it, or a line without a rate, is wide.
[[gnu::noinline]] inline uint64_t UncertainCounterTicks(const Bracket& b, const Line& line) {
  if (!line.coarse) return CounterTicksAcross(b);
  const int64_t bracket = WrappingSubtract(b.stamp, b.before_stamp);
  const int64_t gap = WrappingSubtract(b.after_stamp, b.stamp);
  if (line.tick_difference <= 0 || bracket < 0 || gap < 0 ||
      bracket >= line.tick_difference - gap) {
    return UINT64_MAX;
  }
  // Each below counter_ticks, as each is below the tick difference.
  const auto stamp_ticks = static_cast<uint64_t>(line.tick_difference);
  const uint64_t before =
      MultiplyDivide(static_cast<uint64_t>(bracket), line.counter_ticks, stamp_ticks);
  const uint64_t after = CounterTicksAfterStamp(b, line);
  return after <= line.handler_counter_ticks ? before : before + after;
}

// Whether a bracket is narrow enough to judge the line by: its moment known
// within 50 us of its count.
inline bool Narrow(const Bracket& b, const Line& line, const CounterTicks& ticks) {
  return UncertainCounterTicks(b, line) <= static_cast<uint64_t>(ticks.narrow_width);
}

// How much later than the line says a bracket came, in counter ticks: the
// count the line gives at its moment less its own. Negative where the counter
// ran ahead of the line.
struct Lateness {
  bool known;  // false where its moment lies two windows or more from the start's
  int64_t counter_ticks;
};

// For a line with a rate (tick_difference > 0).
[[gnu::noinline]] inline Lateness LatenessOf(const Bracket& b, const Line& line) {
  const int64_t since =
      WrappingSubtract(MomentStamp(b, line.coarse), MomentStamp(line.start, line.coarse));
  const uint64_t distance =
      since < 0 ? 0 - static_cast<uint64_t>(since) : static_cast<uint64_t>(since);
  if (distance / 2 >= static_cast<uint64_t>(line.tick_difference)) return {false, 0};
  const int64_t predicted =
      SignedMultiplyDivide(since, line.counter_ticks, static_cast<uint64_t>(line.tick_difference));
  return {true, WrappingSubtract(predicted, WrappingSubtract(b.count, line.start.count))};
}

// Calls `visit` with every bracket of the window: the ends and the marks.
template <class Visit>
void ForEachBracket(const Window& w, Visit visit) {
  visit(w.start);
  for (int i = 0; i < w.mark_count; ++i) visit(w.marks[i]);
  visit(w.end);
}

// How far after its moment a coarse edge's reading came, in counter ticks:
// a handler's time at most.
inline int64_t HandlerTicks(const Bracket& b, const Line& line) {
  const uint64_t ticks_after = CounterTicksAfterStamp(b, line);
  return static_cast<int64_t>(
      ticks_after < line.handler_counter_ticks ? ticks_after : line.handler_counter_ticks);
}

// The value `rank` places from the least of `count` values (rank below
// count), sorted in place by insertion: a thousand values at most, a few
// times a run.
inline int64_t RankedValue(int64_t* values, int count, int rank) {
  for (int i = 1; i < count; ++i) {
    const int64_t value = values[i];
    int j = i;
    for (; j > 0 && values[j - 1] > value; --j) values[j] = values[j - 1];
    values[j] = value;
  }
  return values[rank];
}

// The timer's handler, which runs at every edge and delays the reading that
// shows it: the least time the narrow edges the wait found took to show
// after their stamps beyond their brackets, but for the quickest sixteenth
// of them. Beyond its bracket: the bracket holds a reading of the old value,
// and the reading of the new one may take its value as late as its end, so
// a reading's own time is no delay of it. A move of the counter at no edge
// of its timer (a leap) shows at once, and must not pass for a handler so
// short that every other edge may lie a handler's length after its moment.
// (An end's take stamps after the reading that shows its edge: its bracket
// holds the handler.)
inline int64_t LeastHandlerTicks(const Window& w, const Line& line, const CounterTicks& ticks) {
  int64_t handlers[kMaxMarks];
  int count = 0;
  for (int i = 0; i < w.mark_count; ++i) {
    const Bracket& b = w.marks[i];
    if (b.after_stamp == b.stamp || !Narrow(b, line, ticks)) continue;
    // Narrow: within 50 us.
    const int64_t beyond =
        HandlerTicks(b, line) - static_cast<int64_t>(UncertainCounterTicks(b, line));
    handlers[count++] = beyond > 0 ? beyond : 0;
  }
  return count == 0 ? 0 : RankedValue(handlers, count, count / kMarkIntervals);
}

// How far after its moment a coarse edge may lie, in counter ticks: its
// bracket, and what its reading took past the least (`least`): a process
// held off its processor from before the edge looks like a handler, but
// only a handler's length of it is one.
inline int64_t OpenAfter(const Bracket& b, const Line& line, int64_t least) {
  const int64_t handler = HandlerTicks(b, line);
  return static_cast<int64_t>(UncertainCounterTicks(b, line)) +
         (handler > least ? handler - least : 0);
}

// On a coarse counter an edge may come late, its timer interrupt held off,
// but never early. The window's ends are the earliest edges against the
// line, among the narrow ones of its first sixteenth and of its last
// sixteenth or after it; twice, the second time against the line the first
// choice gives.
inline Line EarliestEdges(const Window& w, const CounterTicks& ticks, Line line) {
  for (int round = 0; round < 2 && line.tick_difference > 0; ++round) {
    // A wide end gives way to a narrow edge of its part of the window, but
    // not to one later than the end's own edge may lie (OpenAfter, and the
    // prompt edges' margin): that edge came late, as the wide end shows.
    const int64_t least = LeastHandlerTicks(w, line, ticks);
    const auto latest = [&](const Bracket& end) {
      if (Narrow(end, line, ticks)) return int64_t{0};
      if (UncertainCounterTicks(end, line) > static_cast<uint64_t>(ticks.second)) return INT64_MAX;
      return OpenAfter(end, line, least) + ticks.prompt_margin;
    };
    Bracket start = line.start;
    Bracket end = line.end;
    int64_t start_lateness = latest(start);
    int64_t end_lateness = latest(end);
    ForEachBracket(w, [&](const Bracket& b) {
      if (!Narrow(b, line, ticks)) return;
      const Lateness lateness = LatenessOf(b, line);
      if (!lateness.known) return;
      const int64_t offset = WrappingSubtract(b.count, w.start.count);
      if (offset <= ticks.sixteenth && lateness.counter_ticks < start_lateness) {
        start = b;
        start_lateness = lateness.counter_ticks;
      }
      if (offset >= ticks.second - ticks.sixteenth && lateness.counter_ticks <= end_lateness) {
        end = b;
        end_lateness = lateness.counter_ticks;
      }
    });
    line = Through(w, ticks, start, end);
  }
  return line;
}

// The line the figure is measured along: through the window's ends, or on a
// coarse counter its earliest edges.
inline Line WindowLine(const Window& w, const CounterTicks& ticks) {
  const Line line = Through(w, ticks, w.start, w.end);
  return w.coarse && line.tick_difference > 0 ? EarliestEdges(w, ticks, line) : line;
}

// A fine counter that takes more than 50 us to read cannot bracket a stamp
// narrowly enough, however often it is taken again: each end is the
// narrowest of its takes.
inline bool CounterSlow(const Window& w, const CounterTicks& ticks) {
  const uint64_t start = CounterTicksAcross(w.start);
  const uint64_t end = CounterTicksAcross(w.end);
  return !w.coarse && (start < end ? start : end) > static_cast<uint64_t>(ticks.narrow_width);
}

// The end's stamp is not above the start's: another processor's counter, or
// one that restarted.
inline bool TimeStampCounterWentBack(const Line& line) {
  return line.tick_difference <= 0;
}

// A stamp is only known to sit next to the moment its end stands for when its
// bracket is narrow: both ends together within 100 us.
inline bool Disturbed(const Line& line, const CounterTicks& ticks) {
  const auto bound = static_cast<uint64_t>(ticks.ends_width);
  const uint64_t start = UncertainCounterTicks(line.start, line);
  return start > bound || UncertainCounterTicks(line.end, line) > bound - start;
}

// How many of its steps a coarse counter's edge may come late.
constexpr int64_t kLateEdgeSteps = 2;
// Readings before the start are judged up to so many windows before it.
constexpr uint64_t kMaxEarlyWindows = 64;

// Calls `judge` with each narrow mark and its lateness against the line, up
// to the first judgement that says they disagree; true where one did, or
// where a mark lies far outside the ends (a leap of a counter). On a coarse
// counter the line may end on an edge before the window's end, where the
// process was held across the deadline: the edges after it are no part of it.
template <class Judge>
bool AnyMarkOffLine(const Window& w, const Line& line, const CounterTicks& ticks, Judge judge) {
  for (int i = 0; i < w.mark_count; ++i) {
    const Bracket& mark = w.marks[i];
    if (!Narrow(mark, line, ticks)) continue;
    const Lateness lateness = LatenessOf(mark, line);
    if (!lateness.known) {
      if (line.coarse && WrappingSubtract(mark.count, line.end.count) > 0) continue;
      return true;
    }
    if (judge(mark, lateness.counter_ticks)) return true;
  }
  return false;
}

// How early against the line a fine counter's mark may lie for what the
// ends' brackets leave open: the line may pass below the counter by up to
// each end's width, the start's weighing on the marks near it and the end's
// on those near the end (rounded up).
inline int64_t EndsWidthAt(const Bracket& mark, const Line& line) {
  const auto span = static_cast<uint64_t>(line.tick_difference);
  const int64_t since = WrappingSubtract(mark.stamp, line.start.stamp);
  const uint64_t to_mark = since < 0                             ? 0
                           : static_cast<uint64_t>(since) > span ? span
                                                                 : static_cast<uint64_t>(since);
  // Both ends are within 100 us (Disturbed).
  return static_cast<int64_t>(MultiplyDivide(CounterTicksAcross(line.start), span - to_mark, span) +
                              MultiplyDivide(CounterTicksAcross(line.end), to_mark, span) + 1);
}

// On a fine counter a mark's moment lies inside its own bracket and the
// ends' inside theirs, so a mark on the line is at most its own bracket late
// and at most what the ends' brackets leave open early (EndsWidthAt), give
// or take a step of the counter and 2 us; and all lie within 100 us of each
// other across the line.
inline bool FineMarksOffLine(const Window& w, const Line& line, const CounterTicks& ticks) {
  const int64_t bound = ticks.mark_stray;
  const int64_t margin = (w.step_ticks > 1 ? w.step_ticks : 1) + ticks.unbracketed;
  int64_t earliest = 0;  // the ends lie on the line
  int64_t latest = 0;
  return AnyMarkOffLine(w, line, ticks, [&](const Bracket& mark, int64_t lateness) {
    earliest = lateness < earliest ? lateness : earliest;
    latest = lateness > latest ? lateness : latest;
    // Narrow: within 50 us.
    const int64_t own_bound = static_cast<int64_t>(UncertainCounterTicks(mark, line)) + margin;
    return lateness > own_bound || lateness < -(EndsWidthAt(mark, line) + margin) ||
           lateness < -bound || latest - earliest > bound;
  });
}

// How far a coarse counter's narrow edges stray from one to the next
// against the line, beyond what their brackets explain: the median
// difference in lateness between neighbours, less the wider bracket of the
// two (an edge may lie anywhere in its bracket; a clock floored to its step
// and slow to read strays by that alone). An emulated timer's edges come
// late by amounts that wander from edge to edge, tens of microseconds; a
// change of the counter's rate bends the line the edges draw, and moves
// neighbours alike.
inline int64_t EdgeScatter(const Window& w, const Line& line, const CounterTicks& ticks) {
  int64_t differences[kMaxMarks];
  int count = 0;
  bool seen = false;
  int64_t last = 0;
  int64_t last_width = 0;
  for (int i = 0; i < w.mark_count; ++i) {
    if (!Narrow(w.marks[i], line, ticks)) continue;
    const Lateness lateness = LatenessOf(w.marks[i], line);
    if (!lateness.known) continue;
    // Narrow: within 50 us.
    const auto width = static_cast<int64_t>(UncertainCounterTicks(w.marks[i], line));
    if (seen) {
      const int64_t difference = lateness.counter_ticks - last;
      const int64_t explained = width > last_width ? width : last_width;
      const int64_t stray = (difference < 0 ? -difference : difference) - explained;
      differences[count++] = stray > 0 ? stray : 0;
    }
    seen = true;
    last = lateness.counter_ticks;
    last_width = width;
  }
  return count == 0 ? 0 : RankedValue(differences, count, count / 2);
}

// What the ends' edges lying after their moments (by up to `start_open`
// and `end_open`) leave open at a mark, weighed by its distance from each
// end: the line may pass above the counter there by the start's part times
// the share of the line after the mark, and the end's times the share before
// it; outside the line one part turns round, below it.
struct EndsOpen {
  int64_t late, early;
};

inline EndsOpen EndsOpenAt(const Bracket& mark, const Line& line, int64_t start_open,
                           int64_t end_open) {
  const uint64_t span = line.counter_ticks;
  if (span == 0) return {0, 0};
  const int64_t since = WrappingSubtract(mark.count, line.start.count);
  uint64_t distance = since < 0 ? 0 - static_cast<uint64_t>(since) : static_cast<uint64_t>(since);
  distance = distance / 64 > span ? 64 * span : distance;  // a leap: judged by far less
  const auto part = [&](int64_t open, uint64_t weight) {
    return static_cast<int64_t>(MultiplyDivide(static_cast<uint64_t>(open), weight, span));
  };
  if (since < 0) return {part(start_open, span + distance), part(end_open, distance)};
  if (distance <= span) return {part(start_open, span - distance) + part(end_open, distance), 0};
  return {part(end_open, distance), part(start_open, distance - span)};
}

// How many times its edges' scatter the most prompt edges of a coarse
// window may stray from its line (doc/measurement.md has the emulated
// timers this is set by).
constexpr int64_t kScattersAllowed = 6;

// On a coarse counter an edge may come late, its timer interrupt held off,
// but never early; and most edges come promptly, so the prompt ones lie on
// the line the figure is measured along (the earliest edges near each end).
// Each bound is what the window's own edges leave open: an edge lies after
// its moment by up to its bracket and its reading's time past the least
// handler (OpenAfter), and the ends' so, weighed by the distance from each
// (EndsOpenAt); beside those, the prompt bound, 10 us and kScattersAllowed
// times the edges' scatter, 100 us at most. No edge lies earlier than that;
// an edge later than it is late, and no late edge lies more than
// kLateEdgeSteps steps later, no run of late edges spans a sixteenth of
// the window, and every sixteenth with narrow edges holds one not late. A
// change of the counter's rate bends the line the prompt edges draw, a
// tick it lost leaves every later edge late by its step, and a leap between
// an edge and the end leaves it far behind.
inline bool CoarseEdgesOffLine(const Window& w, const Line& line, const CounterTicks& ticks) {
  const int64_t least = LeastHandlerTicks(w, line, ticks);
  const int64_t start_open = OpenAfter(line.start, line, least);
  const int64_t end_open = OpenAfter(line.end, line, least);
  const int64_t scattered = ticks.prompt_margin + kScattersAllowed * EdgeScatter(w, line, ticks);
  const int64_t prompt = scattered < ticks.mark_stray ? scattered : ticks.mark_stray;
  int64_t late_from = -1;  // where the run of late edges began, past the start
  bool judged[kMarkIntervals + 1] = {};
  bool near[kMarkIntervals + 1] = {};
  const bool off = AnyMarkOffLine(w, line, ticks, [&](const Bracket& mark, int64_t lateness) {
    const EndsOpen ends = EndsOpenAt(mark, line, start_open, end_open);
    if (lateness < -(prompt + OpenAfter(mark, line, least) + ends.early)) return true;
    const int64_t late = prompt + ends.late;
    if (lateness > late + kLateEdgeSteps * w.step_ticks) return true;
    const int64_t offset = WrappingSubtract(mark.count, w.start.count);
    if (lateness <= late) {
      late_from = -1;
    } else if (late_from < 0) {
      late_from = offset;
    } else if (offset - late_from >= ticks.sixteenth) {
      return true;
    }
    const int64_t sixteenth = SixteenthOf(mark.count, w, ticks);
    judged[sixteenth] = true;
    near[sixteenth] = near[sixteenth] || lateness <= late;
    return false;
  });
  if (off) return true;
  for (int i = 0; i <= kMarkIntervals; ++i) {
    if (judged[i] && !near[i]) return true;
  }
  return false;
}

// How far the line may pass above the counter (`above`) or below it at a
// stamp `before` time-stamp ticks ahead of the start's moment, for what the
// ends' brackets leave open. On a fine counter the line passes each end's
// count at its stamp, where the counter stood up to its bracket above; on a
// coarse one it passes an edge's count at the stamp before it, where the
// counter stood up to its uncertainty below, or above where the edge came
// late (100 us). Before the start the start's part grows with the distance,
// and the end's turns round.
struct LineSpread {
  uint64_t above, below;
};

inline LineSpread SpreadBefore(uint64_t before, const Line& line, const CounterTicks& ticks) {
  const auto span = static_cast<uint64_t>(line.tick_difference);
  const auto end_late = static_cast<uint64_t>(line.coarse ? ticks.mark_stray : 0);
  const auto at = [&](const Bracket& b) -> LineSpread {
    return line.coarse ? LineSpread{UncertainCounterTicks(b, line), end_late}
                       : LineSpread{0, CounterTicksAcross(b)};
  };
  const LineSpread start = at(line.start);
  const LineSpread end = at(line.end);
  const auto part = [&](uint64_t width, uint64_t weight) {
    return width == UINT64_MAX ? UINT64_MAX : MultiplyDivide(width, weight, span);
  };
  const auto sum = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  return {sum(part(start.above, span + before), part(end.below, before)),
          sum(part(start.below, span + before), part(end.above, before))};
}

// The readings taken before the start lie on the line, judged by the stamp
// beside each: a reading taken after its stamp shows at least what the
// counter showed at the stamp, less a stale step; one taken before its stamp
// at most that. Where the process was held before the start, the counter
// showed at the stamps what the line says only where it kept its rate
// through the hold: a hold moves both counters alike.
inline bool EarlyReadingsOffLine(const Window& w, const Line& line, const CounterTicks& ticks) {
  const int64_t start = MomentStamp(line.start, line.coarse);
  const auto span = static_cast<uint64_t>(line.tick_difference);
  const auto step = static_cast<uint64_t>(w.step_ticks > 1 ? w.step_ticks : 1);
  const uint64_t margin = step + static_cast<uint64_t>(ticks.unbracketed);
  const uint64_t stale = line.coarse ? kStaleSteps * step : step;
  for (int i = 0; i < w.early_count; ++i) {
    const EarlyReading& r = w.early[i];
    const int64_t since = WrappingSubtract(r.stamp, start);
    // After the start's moment the time-stamp counter went back or stood
    // still, and says nothing here; so far before it, nothing is judged.
    const uint64_t before = 0 - static_cast<uint64_t>(since);
    if (since >= 0 || before / kMaxEarlyWindows > span) continue;
    const int64_t predicted =
        WrappingAdd(line.start.count, SignedMultiplyDivide(since, line.counter_ticks, span));
    const int64_t shown_over = WrappingSubtract(r.count, predicted);
    const LineSpread spread = SpreadBefore(before, line, ticks);
    const uint64_t over = shown_over > 0 ? static_cast<uint64_t>(shown_over) : 0;
    const uint64_t under = shown_over < 0 ? 0 - static_cast<uint64_t>(shown_over) : 0;
    if (r.read_first && over > spread.below && over - spread.below > margin) return true;
    if (!r.read_first && under > spread.above && under - spread.above > stale + margin) return true;
  }
  return false;
}

// Whether the marks stray from the line between the ends, judged by those
// whose brackets are narrow, or the readings before the start from it: a
// pause moves both counters alike and leaves them on it, a leap of either
// counter does not, nor does a change of either counter's rate. A window
// `held_off` (HeldOff) is judged as such, not by its early readings: a leap
// past the deadline just after the start makes a line so steep that the
// readings just before it lie off it too.
inline bool CountersDisagree(const Window& w, const Line& line, const CounterTicks& ticks,
                             bool held_off) {
  return (line.coarse ? CoarseEdgesOffLine(w, line, ticks) : FineMarksOffLine(w, line, ticks)) ||
         (!held_off && EarlyReadingsOffLine(w, line, ticks));
}

// Whether the narrow marks could miss a leap of the counter: a leap inside a
// stretch between two neighbouring narrow brackets moves the marks on either
// side of it off the line by the leap times the share of the window outside
// that stretch. A pause there moves both counters and shows nothing. Where
// one stretch spans nearly the whole window (the process was held off its
// processor for most of it, or the counter leapt near the deadline), a leap
// of a whole second could hide in it: at least 1/kFineShareOutside of the
// window must lie outside every stretch, which keeps a hidden leap below 64
// times 100 us. A coarse counter's edges may lie hundreds of microseconds
// late (an emulated timer's edges run up to half a millisecond late, rising
// over several edges): there 1/kCoarseShareOutside, which keeps it below 16
// times 400 us. Marks are taken in time order; those outside the ends are
// not between them.
constexpr uint64_t kFineShareOutside = 64;
constexpr uint64_t kCoarseShareOutside = 16;
inline bool HeldOff(const Window& w, const Line& line, const CounterTicks& ticks) {
  const auto stamp_ticks = static_cast<uint64_t>(line.tick_difference);
  const uint64_t outside = line.coarse ? kCoarseShareOutside : kFineShareOutside;
  const uint64_t widest = stamp_ticks - stamp_ticks / outside;
  const int64_t start = MomentStamp(line.start, line.coarse);
  uint64_t last = 0;  // stamp ticks since the start, of the last narrow bracket
  for (int i = 0; i < w.mark_count; ++i) {
    const Bracket& mark = w.marks[i];
    if (!Narrow(mark, line, ticks)) continue;
    const int64_t since = WrappingSubtract(MomentStamp(mark, line.coarse), start);
    if (since <= 0 || static_cast<uint64_t>(since) >= stamp_ticks) continue;
    if (static_cast<uint64_t>(since) < last) continue;
    if (static_cast<uint64_t>(since) - last > widest) return true;
    last = static_cast<uint64_t>(since);
  }
  return stamp_ticks - last > widest;
}

// One end of a fine window read within 10 us and the other no faster than
// 50 us in all its takes: the counter changed how it is read inside the
// window. A new gVisor sandbox serves its clock's readings itself, slowly,
// until it has set a clock of its own against the host's; that clock then
// runs up to 100 ppm off for its first second, and the window mixes the two.
inline bool CounterReadChanged(const Line& line, const CounterTicks& ticks) {
  if (line.coarse) return false;
  const uint64_t start = CounterTicksAcross(line.start);
  const uint64_t end = CounterTicksAcross(line.end);
  const auto fast = static_cast<uint64_t>(ticks.fast_read);
  const auto slow = static_cast<uint64_t>(ticks.narrow_width);
  return (start <= fast && end > slow) || (end <= fast && start > slow);
}

// The figure along the line. When the wait passed its deadline promptly (by
// a microsecond at most), the window was one second and the tick difference
// is divided by 1,000,000 as it stands. When the process was off its
// processor across the deadline, or a coarse counter's window ended on
// another edge, the window was as long as the counter says, and the ticks
// are scaled to one second of it.
inline int64_t Figure(const Line& line, const CounterTicks& ticks) {
  const auto stamp_ticks = static_cast<uint64_t>(line.tick_difference);
  const auto one_second = static_cast<uint64_t>(ticks.second);
  if (line.counter_ticks >= one_second &&
      line.counter_ticks - one_second <= static_cast<uint64_t>(ticks.deadline_slack)) {
    return static_cast<int64_t>(stamp_ticks / kTicksPerMegahertz);
  }
  return ScaledFigure(stamp_ticks, ticks.second, line.counter_ticks);
}

// The figure a window's readings give, or the first reason they give none.
// The judgements need a counter of kMinimumFrequency or more, as TakeWindow
// does. Kept apart from its caller, the wait: GCC otherwise lays out the
// wait's registers by what it learns of this function's body, and a change
// to a judgement could put an instruction between a reading and its stamp
// (CPUMHZ_NOIPA, window.h).
CPUMHZ_NOIPA inline Measurement MegahertzFigure(const Window& w) {
  if (const Verdict frequency = JudgeFrequency(w.counter_frequency); frequency.done) {
    return {frequency.outcome, 0};
  }
  const CounterTicks ticks = TicksAt(w.counter_frequency);
  if (CounterSlow(w, ticks)) return {Outcome::kCounterSlow, 0};
  const Line line = WindowLine(w, ticks);
  if (TimeStampCounterWentBack(line)) return {Outcome::kTimeStampCounterBackOrStill, 0};
  if (Disturbed(line, ticks)) return {Outcome::kDisturbed, 0};
  if (CounterReadChanged(line, ticks)) return {Outcome::kCounterReadChanged, 0};
  const bool held_off = HeldOff(w, line, ticks);
  if (CountersDisagree(w, line, ticks, held_off)) return {Outcome::kCountersDisagree, 0};
  if (held_off) return {Outcome::kHeldOff, 0};
  const int64_t figure = Figure(line, ticks);
  // Under a tick a microsecond the time-stamp counter stood still: none runs
  // that slowly.
  if (figure == 0) return {Outcome::kTimeStampCounterBackOrStill, 0};
  return {Outcome::kMeasured, figure};
}
