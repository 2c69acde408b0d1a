// The window: what taking it (take.h) hands to judging it (figure.h). The
// readings kept (Window, each a Bracket), the durations both sides count in
// (CounterTicks), how a run can end (Outcome) and a judgement along the way
// (Verdict).
//
// Every reading the window keeps is a Bracket: a counter reading, a stamp of
// the time-stamp counter, another counter reading. On a fine counter the
// second reading has moved on, and the stamp lies between the two. A coarse
// counter (Linux's tick-driven jiffies clocksource steps every 1-10 ms) shows
// one value for many readings, so a stamp beside one of them may sit
// anywhere in the step. There a bracket is an edge of the counter, the moment
// it moved to a new value, known to lie after a stamp taken before the last
// reading of the old value.
#pragma once

#include <stdint.h>

#include "arithmetic.h"

// A function kept apart from its callers: GCC otherwise lays out a
// caller's registers by what it learns of the function's body (clang has no
// such analysis to switch off).
#if __has_cpp_attribute(gnu::noipa)
#define CPUMHZ_NOIPA [[gnu::noipa]]
#else
#define CPUMHZ_NOIPA
#endif

enum class Outcome {
  kMeasured,
  kNoFrequency,                  // the frequency call failed or reported 0 or less
  kFrequencyTooLow,              // a frequency below kMinimumFrequency
  kCounterStopped,               // the counter stood still, or fell too far behind the
                                 // time-stamp counter (Watchdog) having shown one value again
  kCounterWentBack,              // a counter reading below the one before it
  kCounterSlow,                  // neither end of a fine counter read within 50 us in all its takes
  kCounterReadChanged,           // one end read within 10 us, the other no faster than 50 us:
                                 // the counter changed how it is read inside the window
  kDisturbed,                    // a stamp may sit far from the moment its end stands for
  kHeldOff,                      // held off the processor for so much of the window that the
                                 // marks cannot tell a leap of the counter from a pause
  kCountersDisagree,             // the marks do not lie on the line between the ends, or the
                                 // counter fell too far behind the time-stamp counter (Watchdog)
  kTimeStampCounterBackOrStill,  // the second stamp not above the first, or the TSC stood still
  kProcessorsApart,              // the end was read on another processor than the start, and the
                                 // system keeps their time-stamp counters apart
};

// A counter reading `count` with a stamp after it (`after_stamp`, and
// `stamp`) and the reading `check_count` after that; `before_stamp` was taken
// before the last reading that showed the value before `count`. At an edge of
// a coarse counter found by the wait, `stamp` is the one taken between that
// last reading of the old value and `count`.
struct Bracket {
  int64_t before_stamp;
  int64_t count;
  int64_t stamp;
  int64_t check_count;
  int64_t after_stamp;
};

// A bracket's width in counter ticks, from its reading to its check: how far
// a fine counter's moment may sit from its stamp.
inline uint64_t CounterTicksAcross(const Bracket& b) {
  return static_cast<uint64_t>(WrappingSubtract(b.check_count, b.count));
}

// A coarse edge's time from its stamp to the one after the reading that
// showed it, in time-stamp ticks; wide where that stamp is below.
inline uint64_t StampTicksAfter(const Bracket& b) {
  return static_cast<uint64_t>(WrappingSubtract(b.after_stamp, b.stamp));
}

// A bracket's width in time-stamp ticks, from the stamp before the old
// value's last reading to its stamp: where a coarse counter's edge may lie. A
// stamp below the one before it is wide.
inline uint64_t StampTicksAcross(const Bracket& b) {
  return static_cast<uint64_t>(WrappingSubtract(b.stamp, b.before_stamp));
}

// The moment a bracket stands for, in time-stamp ticks: on a fine counter
// its stamp, which lies between its two readings; on a coarse one the stamp
// before its edge. A tick-driven counter moves inside its timer interrupt,
// which begins after that stamp and may last long after the edge.
inline int64_t MomentStamp(const Bracket& b, bool coarse) {
  return coarse ? b.before_stamp : b.stamp;
}

// What a judgement along the way says: go on (kContinue), or stop with
// `outcome` (the wait stops with kMeasured past its deadline).
struct Verdict {
  bool done;
  Outcome outcome;
};

constexpr Verdict kContinue{false, Outcome::kMeasured};

constexpr Verdict Stop(Outcome outcome) {
  return {true, outcome};
}

// The slowest counter that can time a second: one tick a microsecond. Every
// duration in CounterTicks is then at least one tick, if not a whole number
// of microseconds (at 3,579,545 Hz a microsecond is 3 ticks, 0.84 us).
constexpr int64_t kMinimumFrequency = 1'000'000;

// Whether a counter at `frequency` can time the window: none at 0 or less,
// too slow below kMinimumFrequency.
constexpr Verdict JudgeFrequency(int64_t frequency) {
  return frequency <= 0                  ? Stop(Outcome::kNoFrequency)
         : frequency < kMinimumFrequency ? Stop(Outcome::kFrequencyTooLow)
                                         : kContinue;
}

// The window's sixteenths, each marked as the counter passes it.
constexpr int kMarkIntervals = 16;
// The wait takes a stamp at least every 256th of the window of counter
// ticks (4 ms of a counter that behaves), so that a counter that crawls
// without repeating a value is still seen falling behind.
constexpr int64_t kCheckIntervals = 256;

// The durations the measurement works with, in ticks of the performance
// counter, computed once from its frequency (kMinimumFrequency or more),
// each truncated to whole ticks.
struct CounterTicks {
  int64_t second;
  // How wide a fine bracket may be before that end, or a mark, is taken
  // again: a stamp anywhere in it moves the figure by at most 1 ppm (1 us).
  int64_t fine_width;
  // How late the wait may notice its deadline for the tick difference to
  // stand as it is, for the same reason (1 us).
  int64_t deadline_slack;
  // Both ends' brackets together, at most (100 us).
  int64_t ends_width;
  // A step after a repeated value that shows a coarse counter (100 us): a
  // 10 MHz counter that repeats a value for a few readings is fine, a
  // tick-driven one steps by a millisecond or more.
  int64_t coarse_step;
  // How far a narrow mark may stray from the line (100 us): fine marks from
  // each other and early; a coarse counter's prompt bound at most.
  int64_t mark_stray;
  // At most this wide, a bracket is narrow enough to judge the line by; a
  // fine counter that never read within it is too slow (50 us).
  int64_t narrow_width;
  // An end read within this while the other never read within narrow_width
  // shows a counter that changed how it is read (10 us).
  int64_t fast_read;
  // How far a fine counter's mark may lie off the line beyond what its own
  // bracket and the ends' allow: for what no bracket shows (RDTSC is not
  // serialised, processors' counters are in step only to a few hundred
  // nanoseconds, a reading is rounded to its tick): 2 us.
  int64_t unbracketed;
  // How long a timer interrupt's handler may delay the reading that shows a
  // coarse counter's new value after its edge (200 us).
  int64_t handler_delay;
  // How far a coarse counter's prompt edges may stray from its line beside
  // their scatter: 10 us, for what neither shows (a stamp's distance from
  // the reading it brackets, the ends' own promptness).
  int64_t prompt_margin;
  // The longest step of a working counter: a 100 Hz jiffies clock's 10 ms.
  int64_t longest_step;
  int64_t sixteenth;       // of the window: between marks
  int64_t check_interval;  // a 256th of the window: between the wait's stamps
};

constexpr CounterTicks TicksAt(int64_t frequency) {
  return {.second = frequency,
          .fine_width = frequency / 1'000'000,
          .deadline_slack = frequency / 1'000'000,
          .ends_width = frequency / 10'000,
          .coarse_step = frequency / 10'000,
          .mark_stray = frequency / 10'000,
          .narrow_width = frequency / 20'000,
          .fast_read = frequency / 100'000,
          .unbracketed = frequency / 500'000,
          .handler_delay = frequency / 5'000,
          .prompt_margin = frequency / 100'000,
          .longest_step = frequency / 100,
          .sixteenth = frequency / kMarkIntervals,
          .check_interval = frequency / kCheckIntervals};
}

// Room for every edge of a 1 ms tick-driven counter over the window and the
// takes after it; the marks at the sixteenths always have room. Where
// shorter steps fill it, the window keeps one edge for each of
// kEdgeParts equal parts of its second (a 64th of a sixteenth, under a
// millisecond): the earliest against the stamps, which a rate change
// bends like any other.
constexpr int kMaxMarks = 1'100 + kMarkIntervals;
constexpr int64_t kEdgeParts = int64_t{64} * kMarkIntervals;

// A reading of the counter from before the start, beside a stamp: read
// just before it (`read_first`) or just after. Where the process was held
// before the start, such a reading tells the counter's rate over the hold.
struct EarlyReading {
  int64_t stamp;
  int64_t count;
  bool read_first;
};

// The first reading and, two each, the start's takes that showed a new
// value (the one that stands among them): one start takes 17 at most (four
// across a hold, four after a value that stood too long, four wide edges,
// five wide takes). A start taken again on one processor adds its own,
// which find the room full.
constexpr int kMaxEarlyReadings = 1 + 2 * 17;

// The readings of one window: what TakeWindow keeps and MegahertzFigure
// judges.
struct Window {
  int64_t counter_frequency;
  bool coarse;  // the counter shows each value for many readings
  // Each end the narrowest of its takes: on a fine counter the least a
  // counter reading was seen to cost.
  Bracket start;
  Bracket end;
  // How far the counter stepped at the start's last take: on a fine counter
  // that had shown its old value for more than one reading (1 where it had
  // not), on a coarse one to the start's edge. A reading stands for any
  // moment up to a step after it.
  int64_t step_ticks;
  int mark_count;
  Bracket marks[kMaxMarks];  // in the order taken
  int early_count;
  EarlyReading early[kMaxEarlyReadings];
  // Once the room for edges is full, the counter ticks of each part that
  // keeps one (0 until then).
  int64_t part_ticks;

  // A window of a counter at `frequency`, with no readings yet.
  void Begin(int64_t frequency) {
    counter_frequency = frequency;
    coarse = false;
    start = end = Bracket{};
    step_ticks = 1;
    mark_count = 0;
    part_ticks = 0;
    early_count = 0;
  }
  void SetStart(const Bracket& taken, bool coarse_counter, int64_t step) {
    start = taken;
    coarse = coarse_counter;
    step_ticks = step;
  }
  void SetEnd(const Bracket& taken) { end = taken; }
  // Records a reading from before the start; those beyond the room are
  // dropped.
  void AddEarly(int64_t stamp, int64_t count, bool read_first) {
    if (early_count < kMaxEarlyReadings) early[early_count++] = {stamp, count, read_first};
  }
  // A take's two readings, before and after its stamp.
  void AddEarly(const Bracket& take) {
    AddEarly(take.stamp, take.count, true);
    AddEarly(take.stamp, take.check_count, false);
  }
  // Where the processors' counters are not known to be in step, the stamps
  // beside the early readings may have been read on another processor.
  void DropEarly() { early_count = 0; }
  // Records a mark; where the room left for the sixteenths is full, one
  // edge for each part (KeepEarliestPerPart). Kept apart from the wait
  // (CPUMHZ_NOIPA), whose fast path keeps its registers.
  CPUMHZ_NOIPA void AddMark(const Bracket& mark, bool sixteenth) {
    const int room = kMaxMarks - (sixteenth ? 0 : kMarkIntervals);
    if (mark_count >= room) KeepEarliestPerPart(mark);
    if (part_ticks > 0 && mark_count > 0 && PartOf(marks[mark_count - 1]) == PartOf(mark)) {
      if (KeptOver(mark, marks[mark_count - 1], mark)) marks[mark_count - 1] = mark;
    } else if (mark_count < room) {
      marks[mark_count++] = mark;
    }
  }
  int64_t PartOf(const Bracket& b) const {
    const int64_t offset = WrappingSubtract(b.count, start.count);
    return offset < 0 ? -1 : offset / part_ticks;
  }
  // Whether edge `a` is kept over `b`, of the same part: narrow where `b`
  // is not, or else earlier against the rate from the start to `latest`.
  // Only a coarse counter fills the room; its edges' moments are the stamps
  // before them.
  bool KeptOver(const Bracket& a, const Bracket& b, const Bracket& latest) const {
    const int64_t stamp_ticks = WrappingSubtract(latest.before_stamp, start.before_stamp);
    const int64_t counter_ticks = WrappingSubtract(latest.count, start.count);
    if (stamp_ticks <= 0 || counter_ticks <= 0) return false;
    const CounterTicks ticks = TicksAt(counter_frequency);
    const auto in_stamps = [&](int64_t counter) {
      return MultiplyDivide(static_cast<uint64_t>(counter), static_cast<uint64_t>(stamp_ticks),
                            static_cast<uint64_t>(counter_ticks));
    };
    const uint64_t narrow = in_stamps(ticks.narrow_width);
    const uint64_t handler = in_stamps(ticks.handler_delay);
    const auto narrow_edge = [&](const Bracket& e) {
      const uint64_t gap = StampTicksAfter(e);
      return StampTicksAcross(e) + (gap > handler ? gap : 0) <= narrow;
    };
    if (narrow_edge(a) != narrow_edge(b)) return narrow_edge(a);
    const int64_t predicted = SignedMultiplyDivide(WrappingSubtract(a.before_stamp, b.before_stamp),
                                                   static_cast<uint64_t>(counter_ticks),
                                                   static_cast<uint64_t>(stamp_ticks));
    return predicted < WrappingSubtract(a.count, b.count);
  }
  // Keeps one edge for each part of the window, `latest` the edge to come:
  // parts of kEdgeParts to the second, twice as long where that leaves no
  // room. On the wait's rare path, once or twice a run.
  [[gnu::noinline]] void KeepEarliestPerPart(const Bracket& latest) {
    part_ticks = part_ticks > 0 ? 2 * part_ticks : counter_frequency / kEdgeParts;
    int kept = 0;
    for (int i = 0; i < mark_count; ++i) {
      if (kept > 0 && PartOf(marks[kept - 1]) == PartOf(marks[i])) {
        if (KeptOver(marks[i], marks[kept - 1], latest)) marks[kept - 1] = marks[i];
      } else {
        marks[kept++] = marks[i];
      }
    }
    mark_count = kept;
  }
};

// Which sixteenth of the window `count` lies in: from 0 (up to a sixteenth
// past the start count, or below it) to kMarkIntervals (the deadline and
// past it).
inline int64_t SixteenthOf(int64_t count, const Window& w, const CounterTicks& ticks) {
  const int64_t sixteenth = WrappingSubtract(count, w.start.count) / ticks.sixteenth;
  return sixteenth < 0 ? 0 : sixteenth > kMarkIntervals ? kMarkIntervals : sixteenth;
}

// Whether a new value `step` ticks above the last, after `still_before`
// readings of that value, is a coarse counter's step: it held its old value
// for a reading or more and then stepped coarse_step or more.
inline bool CoarseStep(uint64_t still_before, int64_t step, const CounterTicks& ticks) {
  return still_before != 0 && step >= ticks.coarse_step;
}

// A reading may show a value up to this many of the counter's steps old: a
// step, and on a tick-driven counter two more where its timer interrupt was
// held off (figure.h allows an edge as late).
constexpr uint64_t kStaleSteps = 3;
