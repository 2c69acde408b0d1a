// Judging a window: the figure its readings give, or why they give none. A
// pure function of the Window that TakeWindow fills (window.h).
#pragma once

#include <stdint.h>

#include "arithmetic.h"
#include "window.h"

struct Measurement {
  Outcome outcome;
  int64_t megahertz_figure;  // set when outcome is kMeasured
};

// Two brackets of a window and the rate between them: the time-stamp ticks
// and the counter ticks from the one to the other.
struct Line {
  Bracket start, end;
  bool coarse;
  uint64_t handler_ticks;  // 200 us of counter ticks: see Width
  int64_t tick_difference;
  uint64_t window_ticks;
};

// The moment a bracket stands for, in time-stamp ticks: on a fine counter
// its stamp, which lies between its two readings; on a coarse one the stamp
// before its edge. A tick-driven counter moves inside its timer interrupt,
// which begins after that stamp and may last long after the edge.
inline int64_t EdgeStamp(const Bracket& b, bool coarse) {
  return coarse ? b.before_stamp : b.stamp;
}

inline Line Through(const Window& w, const Bracket& start, const Bracket& end) {
  return {start,
          end,
          w.coarse,
          static_cast<uint64_t>(w.counter_frequency / 5'000),
          WrappingSubtract(EdgeStamp(end, w.coarse), EdgeStamp(start, w.coarse)),
          static_cast<uint64_t>(end.count) - static_cast<uint64_t>(start.count)};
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
[[gnu::noinline]] inline uint64_t Width(const Bracket& b, const Line& line) {
  if (!line.coarse) return static_cast<uint64_t>(WrappingSubtract(b.check_count, b.count));
  const int64_t bracket = WrappingSubtract(b.stamp, b.before_stamp);
  const int64_t gap = WrappingSubtract(b.after_stamp, b.stamp);
  if (line.tick_difference <= 0 || bracket < 0 || gap < 0 ||
      bracket >= line.tick_difference - gap) {
    return UINT64_MAX;
  }
  // Each below window_ticks, as each is below the tick difference.
  const auto ticks = static_cast<uint64_t>(line.tick_difference);
  const uint64_t before = MultiplyDivide(static_cast<uint64_t>(bracket), line.window_ticks, ticks);
  const uint64_t after = MultiplyDivide(static_cast<uint64_t>(gap), line.window_ticks, ticks);
  return after <= line.handler_ticks ? before : before + after;
}

// How much later than the line says a bracket came, in counter ticks: the
// count the line gives at its moment less its own. Negative where the counter
// ran ahead of the line. False where its stamp lies more than a window's
// ticks outside the line's ends: no sensible count at all. The line has a
// rate (tick_difference > 0).
[[gnu::noinline]] inline bool Lateness(const Bracket& b, const Line& line, int64_t& lateness) {
  const int64_t since =
      WrappingSubtract(EdgeStamp(b, line.coarse), EdgeStamp(line.start, line.coarse));
  const uint64_t distance =
      since < 0 ? 0 - static_cast<uint64_t>(since) : static_cast<uint64_t>(since);
  if (distance / 2 >= static_cast<uint64_t>(line.tick_difference)) return false;
  const int64_t predicted =
      SignedMultiplyDivide(since, line.window_ticks, static_cast<uint64_t>(line.tick_difference));
  lateness = WrappingSubtract(predicted, WrappingSubtract(b.count, line.start.count));
  return true;
}

// Calls `visit` with every bracket of the window: the ends and the marks.
template <class Visit>
void ForEachBracket(const Window& w, Visit visit) {
  visit(w.start);
  for (int i = 0; i < w.mark_count; ++i) visit(w.marks[i]);
  visit(w.end);
}

// On a coarse counter an edge may come late, its timer interrupt held off,
// but never early. The window's ends are the earliest edges against the
// line, among the narrow ones of its first sixteenth and of its last
// sixteenth or after it; twice, the second time against the line the first
// choice gives.
inline Line EarliestEdges(const Window& w, Line line, uint64_t narrow) {
  const int64_t interval = AtLeastOne(w.counter_frequency / kMarkIntervals);
  for (int round = 0; round < 2 && line.tick_difference > 0; ++round) {
    // A wide end gives way to any narrow edge of its part of the window.
    Bracket start = line.start;
    Bracket end = line.end;
    int64_t start_lateness = Width(start, line) > narrow ? INT64_MAX : 0;
    int64_t end_lateness = Width(end, line) > narrow ? INT64_MAX : 0;
    ForEachBracket(w, [&](const Bracket& b) {
      int64_t lateness = 0;
      if (Width(b, line) > narrow || !Lateness(b, line, lateness)) return;
      const int64_t offset = WrappingSubtract(b.count, w.start.count);
      if (offset <= interval && lateness < start_lateness) {
        start = b;
        start_lateness = lateness;
      }
      if (offset >= w.counter_frequency - interval && lateness <= end_lateness) {
        end = b;
        end_lateness = lateness;
      }
    });
    line = Through(w, start, end);
  }
  return line;
}

// Whether the marks agree with the line between the ends, judged by those
// whose brackets are narrow (at most half of `bound`): a pause moves both
// counters alike and leaves them on it, a leap of either counter does not. On
// a fine counter they and the ends lie within `bound` of each other across
// the line. On a coarse one none lies earlier than `bound`, and every
// sixteenth of the window with narrow marks has one within `bound`: late
// edges come and go, but a tick the counter lost leaves every later edge late
// by its step.
inline bool MarksAgree(const Window& w, const Line& line, int64_t bound) {
  const int64_t interval = AtLeastOne(w.counter_frequency / kMarkIntervals);
  int64_t earliest = 0;  // the ends lie on the line
  int64_t latest = 0;
  bool judged[kMarkIntervals + 1] = {};
  bool near[kMarkIntervals + 1] = {};
  for (int i = 0; i < w.mark_count; ++i) {
    const Bracket& mark = w.marks[i];
    if (Width(mark, line) > static_cast<uint64_t>(bound / 2)) continue;
    int64_t lateness = 0;
    if (!Lateness(mark, line, lateness) || lateness < -bound) return false;
    if (lateness < earliest) earliest = lateness;
    if (lateness > latest) latest = lateness;
    if (!line.coarse && latest - earliest > bound) return false;
    int64_t sixteenth = WrappingSubtract(mark.count, w.start.count) / interval;
    sixteenth = sixteenth < 0 ? 0 : sixteenth > kMarkIntervals ? kMarkIntervals : sixteenth;
    judged[sixteenth] = true;
    near[sixteenth] = near[sixteenth] || lateness <= bound;
  }
  for (int i = 0; i <= kMarkIntervals; ++i) {
    if (judged[i] && !near[i]) return false;
  }
  return true;
}

// Whether the narrow marks could show a leap of the counter: a leap inside a
// stretch between two neighbouring narrow brackets moves the marks on either
// side of it off the line by the leap times the share of the window outside
// that stretch. A pause there moves both counters and shows nothing. Where
// one stretch spans nearly the whole window (the process was held off its
// processor for most of it, or the counter leapt near the deadline), a leap
// of a whole second could hide in it: no more than 1/64 of the window may
// lie outside every stretch, which keeps a hidden leap below 64 times the
// bound. Marks are taken in time order; those outside the ends are not
// between them.
inline bool MarksCanTellALeap(const Window& w, const Line& line, uint64_t narrow) {
  const auto ticks = static_cast<uint64_t>(line.tick_difference);
  const uint64_t widest = ticks - ticks / 64;
  const int64_t start = EdgeStamp(line.start, line.coarse);
  uint64_t last = 0;  // stamp ticks since the start, of the last narrow bracket
  for (int i = 0; i < w.mark_count; ++i) {
    const Bracket& mark = w.marks[i];
    if (Width(mark, line) > narrow) continue;
    const int64_t since = WrappingSubtract(EdgeStamp(mark, line.coarse), start);
    if (since <= 0 || static_cast<uint64_t>(since) >= ticks) continue;
    if (static_cast<uint64_t>(since) < last) continue;
    if (static_cast<uint64_t>(since) - last > widest) return false;
    last = static_cast<uint64_t>(since);
  }
  return ticks - last <= widest;
}

// The figure a window's readings give. When the wait passed its deadline
// promptly, the window was one second and the tick difference is divided by
// 1,000,000 as it stands. When the process was off its processor across the
// deadline, or a coarse counter's window ended on another edge, the window
// was as long as the counter says, and the ticks are scaled to one second of
// it. A stamp is only known to sit next to the moment its end stands for when
// its bracket is narrow: both together within 100 us.
inline Measurement MegahertzFigure(const Window& w) {
  const int64_t frequency = w.counter_frequency;
  const int64_t tolerance = MicrosecondTicks(frequency);
  const int64_t bound = AtLeastOne(frequency / 10'000);  // 100 us

  // A counter that takes more than half the bound to read cannot bracket a
  // stamp narrowly enough, however often it is taken again.
  if (!w.coarse && w.narrowest_width > static_cast<uint64_t>(bound / 2)) {
    return {Outcome::kCounterSlow, 0};
  }
  Line line = Through(w, w.start, w.end);
  if (line.tick_difference > 0 && w.coarse) {
    line = EarliestEdges(w, line, static_cast<uint64_t>(bound / 2));
  }
  if (line.tick_difference <= 0) return {Outcome::kTimeStampCounterWentBack, 0};
  const uint64_t start_width = Width(line.start, line);
  const uint64_t end_width = Width(line.end, line);
  if (start_width > static_cast<uint64_t>(bound) ||
      end_width > static_cast<uint64_t>(bound) - start_width) {
    return {Outcome::kDisturbed, 0};
  }
  if (!MarksAgree(w, line, bound)) return {Outcome::kCountersDisagree, 0};
  if (!MarksCanTellALeap(w, line, static_cast<uint64_t>(bound / 2))) return {Outcome::kHeldOff, 0};

  const auto ticks = static_cast<uint64_t>(line.tick_difference);
  const uint64_t one_second = static_cast<uint64_t>(frequency);
  if (line.window_ticks >= one_second &&
      line.window_ticks - one_second <= static_cast<uint64_t>(tolerance)) {
    return {Outcome::kMeasured, static_cast<int64_t>(ticks / kTicksPerMegahertz)};
  }
  return {Outcome::kMeasured, ScaledFigure(ticks, frequency, line.window_ticks)};
}

template <class Clocks>
Measurement MeasureMegahertz(Clocks& clocks) {
  Window window;
  const Outcome outcome = TakeWindow(clocks, window);
  if (outcome != Outcome::kMeasured) return {outcome, 0};
  return MegahertzFigure(window);
}
