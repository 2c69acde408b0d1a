// Taking the window: how cpumhz waits out one second of the performance
// counter and which readings of both counters it keeps. figure.h judges them.
//
// The counters come in through `Clocks`, a type with the calls
// QueryPerformanceFrequency and QueryPerformanceCounter (each returning its
// value; a frequency of 0 or less means none), ReadTimeStampCounter,
// TimeStampCountersInStep (whether stamps read on different processors may be
// compared) and Processor (the one the program runs on now), so that tests
// can script every reading. The program passes SystemClocks (main.cpp), whose
// calls inline to the real ones.
//
// Every reading the window keeps is a Bracket: a counter reading, a stamp of
// the time-stamp counter, another counter reading. On a fine counter the
// second reading has moved on, and the stamp lies between the two. A coarse
// counter (Linux's tick-driven jiffies clocksource steps every 1-10 ms) shows
// one value for many readings, so a stamp beside one of them may sit
// anywhere in the step. There a bracket is an edge of the counter, the moment
// it moved to a new value, known to lie after a stamp taken before the last
// reading of the old value.
//
// The window is taken in three steps over one record of what the counter
// was last seen to show (LastSeen): the start (TakeStart), the wait for the
// deadline (WaitForDeadline) and the end (TakeEnd). Each end is a few passes,
// a reading, a stamp and a reading, of which the narrowest stands. Beside the
// ends the wait keeps marks from inside the window: a bracket each time the
// counter passes another sixteenth of it, and on a coarse counter one at every
// edge. A pause moves both counters alike and leaves the marks on the line
// between the ends; a counter that leaps or loses a tick moves one and not
// the other, and the marks show it. A counter that crawls or stops after
// moving is seen falling behind the time-stamp counter (Overdue).
#pragma once

#include <stdint.h>

#include "arithmetic.h"

enum class Outcome {
  kMeasured,
  kNoFrequency,               // the frequency call failed or reported 0 or less
  kCounterTooCoarse,          // a frequency below kMinimumFrequency
  kCounterStopped,            // the counter stood still before passing the deadline
  kCounterWentBack,           // a counter reading below the one before it
  kCounterSlow,               // no reading came within 50 us of the one before it
  kCounterReadChanged,        // one end read within 10 us, the other no faster than 50 us:
                              // the counter changed how it is read inside the window
  kDisturbed,                 // a stamp may sit far from the moment its end stands for
  kHeldOff,                   // held off the processor for so much of the window that the
                              // marks cannot tell a leap of the counter from a pause
  kCountersDisagree,          // the marks do not lie on the line between the ends, or the
                              // counter fell a second behind the time-stamp counter
  kTimeStampCounterWentBack,  // the second stamp is not above the first
  kProcessorsApart,           // the end was read on another processor than the start, and the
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

// A bracket's width in time-stamp ticks, from the stamp before the old
// value's last reading to its stamp: where a coarse counter's edge may lie. A
// stamp below the one before it is wide.
inline uint64_t StampTicksAcross(const Bracket& b) {
  return static_cast<uint64_t>(WrappingSubtract(b.stamp, b.before_stamp));
}

// The slowest counter that can time a second: one tick a microsecond. Every
// duration in CounterTicks is then a whole number of ticks.
constexpr int64_t kMinimumFrequency = 1'000'000;

// The window's sixteenths, each marked as the counter passes it.
constexpr int kMarkIntervals = 16;
// The wait takes a stamp at least every 256th of the window of counter
// ticks (4 ms of a counter that behaves), so that a counter that crawls
// without repeating a value is still seen falling behind.
constexpr int64_t kCheckIntervals = 256;

// The durations the measurement works with, in ticks of the performance
// counter, computed once from its frequency (kMinimumFrequency or more).
struct CounterTicks {
  int64_t second;
  // How wide a fine bracket may be before that end is taken again, and how
  // late the wait may notice its deadline for the tick difference to stand
  // as it is: a stamp anywhere in it moves the figure by at most 1 ppm.
  int64_t microsecond;
  // Both ends' brackets together; and a step that makes a counter coarse: a
  // 10 MHz counter that repeats a value for a few readings is fine, a
  // tick-driven one steps by a millisecond or more.
  int64_t hundred_microseconds;
  // At most this wide, a mark's bracket is narrow enough to be judged.
  int64_t fifty_microseconds;
  // How far a fine counter's mark may lie off the line beyond what its own
  // bracket and the ends' allow: for what no bracket shows (RDTSC is not
  // serialised, processors' counters are in step only to a few hundred
  // nanoseconds, a reading is rounded to its tick).
  int64_t two_microseconds;
  // How long a timer interrupt's handler may delay the reading that shows a
  // coarse counter's new value after its edge.
  int64_t two_hundred_microseconds;
  int64_t sixteenth;       // of the window: between marks
  int64_t check_interval;  // a 256th of the window: between the wait's stamps
};

constexpr CounterTicks TicksAt(int64_t frequency) {
  return {.second = frequency,
          .microsecond = frequency / 1'000'000,
          .hundred_microseconds = frequency / 10'000,
          .fifty_microseconds = frequency / 20'000,
          .two_microseconds = frequency / 500'000,
          .two_hundred_microseconds = frequency / 5'000,
          .sixteenth = frequency / kMarkIntervals,
          .check_interval = frequency / kCheckIntervals};
}

// Room for every edge of a 1 ms tick-driven counter over the window and the
// takes after it. A counter with shorter steps fills it early; the marks at
// the sixteenths always have room.
constexpr int kMaxMarks = 1'100 + kMarkIntervals;

// The readings of one window.
struct Window {
  int64_t counter_frequency;
  bool coarse;  // the counter shows each value for many readings
  Bracket start;
  Bracket end;
  // On a fine counter the narrowest bracket taken at the ends, in counter
  // ticks: the least a counter reading was seen to cost.
  uint64_t narrowest_counter_ticks;
  // The narrowest pass at the ends, stamp to stamp, in time-stamp ticks: on
  // a coarse counter how wide an edge's bracket may be and stand.
  uint64_t narrowest_pass_stamp_ticks;
  // How far a fine counter that showed a value for more than one reading
  // stepped to the start's value (1 where it did not): a reading stands for
  // any moment up to a step after it.
  int64_t step_ticks;
  int mark_count;
  Bracket marks[kMaxMarks];  // in the order taken
};

// Records a mark; edges beyond the room left for the sixteenths are dropped.
inline void AddMark(Window& w, const Bracket& mark, bool sixteenth) {
  if (w.mark_count < kMaxMarks - (sixteenth ? 0 : kMarkIntervals)) w.marks[w.mark_count++] = mark;
}

// A working counter shows one value only for as long as one of its own
// ticks lasts, 10 ms at most (a 100 Hz jiffies clock), however long the
// process is held: the reading after a hold shows the time it was held. So a
// counter that showed one value across more time-stamp ticks than a quarter
// second of a 10 GHz counter (no processor's TSC runs that fast) has stopped:
// about a second here, whatever its readings cost.
constexpr int64_t kStoodStillStampTicks = 2'500'000'000;
// Passes in a row with the same counter value after which the counter is
// taken to have stopped, whatever the time-stamp counter shows: the last
// resort, should the time-stamp counter stand still too. A working counter
// repeats a value for at most a few hundred thousand fast readings on a
// 10 ms jiffies clock.
constexpr uint64_t kStillPassesLimit = uint64_t{1} << 22;

// What a pass (a reading after the ones before) showed.
enum class Pass { kSameValue, kNewValue, kStopped, kWentBack };

// What the counter was last seen to show, and when: the one state that the
// start's passes, the wait and the end's passes each move forward.
struct LastSeen {
  int64_t reading;  // the latest reading: one below it went back
  // The latest pass's first reading, which the next pass's is new against:
  // where the check reading after it moved on, the next pass ends on that
  // move. The wait, one reading at a time, tells a new value from `reading`.
  int64_t value;
  // Taken before the last reading of the old value: the counter's next move
  // comes after it.
  int64_t before_stamp;
  int64_t stamp;  // the latest stamp: the next pass runs from it
  // Taken after the first reading that showed the value again: from then on
  // the counter has stood still, up to the stamp before the latest reading.
  int64_t still_stamp;
  uint64_t still_passes;  // readings in a row that showed the same value again

  // Takes in a pass (`take`'s count, stamp and check_count), filling in its
  // before_stamp; the narrowest pass, stamp to stamp, is kept in `w`.
  [[gnu::always_inline]] Pass TakePass(Bracket& take, Window& w) {
    if (WrappingSubtract(take.count, reading) < 0 ||
        WrappingSubtract(take.check_count, take.count) < 0) {
      return Pass::kWentBack;
    }
    const int64_t previous_stamp = stamp;  // before this pass's first reading
    const auto pass_ticks = static_cast<uint64_t>(WrappingSubtract(take.stamp, previous_stamp));
    if (pass_ticks < w.narrowest_pass_stamp_ticks) w.narrowest_pass_stamp_ticks = pass_ticks;
    take.before_stamp = before_stamp;
    const bool new_value = take.count != value;
    // Where the counter moved between the two readings, `count` is the last
    // of the old value, and the next pass's reading shows the new one.
    const bool moved_within = take.check_count != take.count;
    before_stamp = moved_within ? previous_stamp : take.stamp;
    value = take.count;
    reading = take.check_count;
    stamp = take.stamp;
    if (!new_value) return SameValueAgain(previous_stamp, take.stamp);
    still_passes = 0;
    return Pass::kNewValue;
  }

  // The wait's reading, `advance` ticks above the latest, with the stamp
  // after it: the same value again, or a move.
  [[gnu::always_inline]] Pass WaitReading(int64_t advance, int64_t new_stamp) {
    if (advance != 0) return Pass::kNewValue;
    before_stamp = stamp;
    stamp = new_stamp;
    return SameValueAgain(before_stamp, new_stamp);
  }
  // One more reading of the same value, between the stamps `before` and
  // `after` it: the counter has stopped where it stood still for
  // kStoodStillStampTicks, or for kStillPassesLimit readings in a row. The
  // span runs from the stamp after the first repeated reading (the reading
  // before it may have had no stamp of its own) to the stamp before this one,
  // both between readings of this value; a hold inside it would have shown a
  // new value. Where the time-stamp counter went back, the span starts again.
  Pass SameValueAgain(int64_t before, int64_t after) {
    if (still_passes == 0 || WrappingSubtract(before, still_stamp) < 0) still_stamp = after;
    const bool stood_too_long = WrappingSubtract(before, still_stamp) > kStoodStillStampTicks;
    return ++still_passes == kStillPassesLimit || stood_too_long ? Pass::kStopped
                                                                 : Pass::kSameValue;
  }
  // After a move the wait goes on from `latest` (the move's reading, or the
  // check reading after it), and its next bracket begins at the move's stamp.
  void WaitGoesOn(int64_t latest, int64_t new_stamp) {
    reading = latest;
    before_stamp = new_stamp;
    stamp = new_stamp;
    still_passes = 0;
  }
  // Whether the counter stood still for over half the time from
  // `start_stamp` to the latest stamp.
  bool StoodStillMostly(int64_t start_stamp) const {
    const auto stood = static_cast<uint64_t>(WrappingSubtract(stamp, still_stamp));
    const auto since = static_cast<uint64_t>(WrappingSubtract(stamp, start_stamp));
    return still_passes != 0 && stood > since / 2;
  }
};

// Whether the counter has fallen more than a second behind the time-stamp
// counter since the start: a counter that crawls, stops or never reaches the
// deadline ends the run about a second after it falls behind, however long
// its readings take. A pause moves both counters and leaves none behind.
//
// The time-stamp counter's rate is bounded from above by the start and the
// first stamp at least a sixteenth of the window later: between the start's
// `start_stamp` and a later stamp lie at least (count - `start_count` - 1)
// counter ticks, where count is the reading before the later stamp. On a
// fine counter those are the start's stamp and the reading after it; on a
// coarse one the stamp before the start's edge and the edge's value, since
// the process may have been held between the edge and the reading that
// showed it. A stamp held off its reading only raises the bound. Each
// judgement takes the stamp before a reading and that reading, so a hold
// between a reading and its stamp is no delay of the counter.
struct Overdue {
  int64_t start_stamp;
  int64_t start_count;
  CounterTicks ticks;
  uint64_t reference_stamp_ticks = 0;     // the later stamp less the start's
  uint64_t reference_counter_ticks = 0;   // 0: no bound yet
  uint64_t due_stamp_ticks = UINT64_MAX;  // since the start's stamp: when to judge next

  static Overdue From(const Window& w, const CounterTicks& ticks) {
    return {.start_stamp = w.coarse ? w.start.before_stamp : w.start.stamp,
            .start_count = w.coarse ? w.start.count : w.start.check_count,
            .ticks = ticks};
  }
  // The most time-stamp ticks `counter_ticks` of the counter can span.
  uint64_t StampTicks(uint64_t counter_ticks) const {
    return MultiplyDivide(counter_ticks, reference_stamp_ticks, reference_counter_ticks);
  }
  // How far past the start's stamp the counter, now at `count`, would stand a
  // second behind.
  uint64_t LimitStampTicks(int64_t count) const {
    const auto counter_ticks = static_cast<uint64_t>(WrappingSubtract(count, start_count));
    return StampTicks(counter_ticks + static_cast<uint64_t>(ticks.second));
  }
  // Takes the rate's bound from `stamp` and the reading before it, once,
  // the first time the counter is a sixteenth past the start. False where
  // that stamp is not above the start's: the time-stamp counter went back,
  // and without a bound a counter that then crawls would never be seen
  // falling behind.
  [[gnu::always_inline]] bool Offer(int64_t stamp, int64_t count_before) {
    if (reference_counter_ticks != 0) return true;
    const int64_t counter_ticks = WrappingSubtract(count_before, start_count) - 1;
    if (counter_ticks < ticks.sixteenth) return true;
    const int64_t stamp_ticks = WrappingSubtract(stamp, start_stamp);
    if (stamp_ticks <= 0) return false;
    Take(stamp_ticks, counter_ticks);
    return true;
  }
  [[gnu::noinline]] void Take(int64_t stamp_ticks, int64_t counter_ticks) {
    reference_stamp_ticks = static_cast<uint64_t>(stamp_ticks);
    reference_counter_ticks = static_cast<uint64_t>(counter_ticks);
    due_stamp_ticks = LimitStampTicks(WrappingAdd(start_count, counter_ticks + 1));
  }
  // Whether `stamp` is late enough to be judged: one comparison.
  [[gnu::always_inline]] bool Due(int64_t stamp) const {
    return static_cast<uint64_t>(WrappingSubtract(stamp, start_stamp)) > due_stamp_ticks;
  }
  // Judges `stamp`, taken before the reading `count_after`: where the counter
  // fell a second behind, it stopped (where `stood_still`) or the counters
  // disagree; a stamp below the start's went back.
  [[gnu::noinline]] Outcome FellBehind(int64_t stamp, int64_t count_after, bool stood_still) {
    const int64_t since = WrappingSubtract(stamp, start_stamp);
    if (since < 0) return Outcome::kTimeStampCounterWentBack;
    due_stamp_ticks = LimitStampTicks(count_after);
    if (static_cast<uint64_t>(since) <= due_stamp_ticks) return Outcome::kMeasured;
    return stood_still ? Outcome::kCounterStopped : Outcome::kCountersDisagree;
  }
};

// Brackets taken at most at each end of the window; when none stands, the
// narrowest is kept. An emulator or an instrumenting tool (qemu's user mode,
// valgrind) translates code the first time it runs, which can hold a stamp
// hundreds of microseconds away from the reading beside it; the second pass
// through the same instructions is fast. On a coarse counter a process held
// off its processor at the edge past the deadline takes a later edge.
constexpr int kTakesPerEnd = 5;

// On a coarse counter, how many times the narrowest pass from one stamp to
// the next (two readings) an edge's bracket may span and stand. An interrupt
// or a preemption inside the bracket makes it far wider.
constexpr uint64_t kPassesPerBracket = 4;

// The takes of one end: the narrowest so far, and how many were wide.
struct Takes {
  Bracket narrowest{};
  int wide = 0;

  // Whether `take`, a new value, ends the takes, leaving the end to keep in
  // `narrowest`: it stands (a fine one within a microsecond, a coarse one
  // within a few of the narrowest passes), or the takes are used up. On a
  // fine counter it also keeps the narrowest take in w.narrowest_counter_ticks,
  // what CounterSlow judges: only takes of a new value on the end's own
  // processor count, as a repeated value's pass spans no tick at all.
  [[gnu::always_inline]] bool Done(const Bracket& take, Window& w, const CounterTicks& ticks) {
    const uint64_t width = Width(take, w.coarse);
    if (!w.coarse && width < w.narrowest_counter_ticks) w.narrowest_counter_ticks = width;
    const bool stands = width <= (w.coarse ? kPassesPerBracket * w.narrowest_pass_stamp_ticks
                                           : static_cast<uint64_t>(ticks.microsecond));
    if (stands || wide == 0 || width < Width(narrowest, w.coarse)) narrowest = take;
    return stands || ++wide == kTakesPerEnd;
  }
  // Counter ticks on a fine counter, time-stamp ticks on a coarse one.
  static uint64_t Width(const Bracket& take, bool coarse) {
    return coarse ? StampTicksAcross(take) : CounterTicksAcross(take);
  }
};

// One pass: a reading, a stamp, a reading. Nothing lies between the first
// reading and the stamp.
template <class Clocks>
[[gnu::always_inline]] inline Bracket ReadPass(Clocks& clocks) {
  const int64_t count = clocks.QueryPerformanceCounter();
  const int64_t stamp = clocks.ReadTimeStampCounter();
  const int64_t check_count = clocks.QueryPerformanceCounter();
  return {.before_stamp = 0,
          .count = count,
          .stamp = stamp,
          .check_count = check_count,
          .after_stamp = stamp};
}

// Whether the first new value shows a coarse counter: it held its old value
// for a pass or more and then stepped far.
inline bool ShowsCoarse(uint64_t still_passes_before, int64_t step, const CounterTicks& ticks) {
  return still_passes_before > 0 && step >= ticks.hundred_microseconds;
}

struct StartTaken {
  Outcome outcome;
  int64_t step;  // how far the counter moved to the start's value
};

// The start, left in w.start: passes from the first reading to a new counter
// value. On a fine counter that is the first pass, taken again while its
// bracket is wide; on a coarse one the first edge, which the marks after it
// offer again.
template <class Clocks>
inline StartTaken TakeStart(Clocks& clocks, Window& w, LastSeen& seen, const CounterTicks& ticks) {
  const int64_t before_any = clocks.ReadTimeStampCounter();
  const int64_t first_count = clocks.QueryPerformanceCounter();
  seen = {first_count, first_count, before_any, before_any, before_any, 0};
  Takes takes;
  int across_holds = 0;
  for (;;) {
    Bracket take = ReadPass(clocks);
    const uint64_t still_before = seen.still_passes;
    const int64_t step = WrappingSubtract(take.count, seen.value);
    switch (seen.TakePass(take, w)) {
      case Pass::kSameValue:
        continue;
      case Pass::kStopped:
        return {Outcome::kCounterStopped, step};
      case Pass::kWentBack:
        return {Outcome::kCounterWentBack, step};
      case Pass::kNewValue:
        break;
    }
    // A step of 100 us or more came across a hold where no repeated value
    // came before it, or its pass was far wider than the narrowest: it says
    // nothing of how the counter steps (a coarse counter's pass can span
    // none of its ticks), nor where the edge lies. Looked at again, a few
    // times.
    const bool across_hold =
        still_before == 0 ||
        StampTicksAcross(take) > kPassesPerBracket * w.narrowest_pass_stamp_ticks;
    if (takes.wide == 0 && across_hold && step >= ticks.hundred_microseconds &&
        ++across_holds < kTakesPerEnd) {
      continue;
    }
    if (takes.wide == 0 && ShowsCoarse(still_before, step, ticks)) {
      w.coarse = true;
      w.start = take;
      w.step_ticks = step;
      return {Outcome::kMeasured, step};
    }
    if (takes.Done(take, w, ticks)) {
      w.start = takes.narrowest;
      w.step_ticks = still_before > 0 ? step : 1;
      return {Outcome::kMeasured, step};
    }
  }
}

// The wait's own state beside the counter's: the deadline, the next
// sixteenth and how far it reads before its next look.
struct Wait {
  int64_t deadline;
  int64_t single_step;            // on a coarse counter its first step and half again
  int64_t next_mark;              // the count of the next sixteenth
  int64_t last_unremarkable = 0;  // the last value the wait may read without a look

  // How far the last unremarkable value lies beyond the latest reading:
  // taken before the next reading, so that only the comparison lies between
  // that reading and its stamp.
  [[gnu::always_inline]] uint64_t Room(int64_t latest) const {
    return static_cast<uint64_t>(WrappingSubtract(last_unremarkable, latest));
  }
  // The one comparison between two readings: whether `current` lies above
  // the latest reading and no later than the last unremarkable value, and
  // needs nothing but to be kept. For a reading equal to the latest, below it
  // or past the look, the unsigned difference is `room` or more.
  [[gnu::always_inline]] bool Unremarkable(int64_t current, uint64_t room) const {
    return static_cast<uint64_t>(WrappingSubtract(last_unremarkable, current)) < room;
  }
  // Looks next at the next sixteenth or a check interval on from `latest`,
  // whichever comes first, or at the next reading where the start's passes
  // went past the sixteenth.
  void LookFrom(int64_t latest, const CounterTicks& ticks) {
    const int64_t to_mark = WrappingSubtract(next_mark, latest);
    const int64_t to_look = to_mark <= 0                     ? 1
                            : to_mark < ticks.check_interval ? to_mark
                                                             : ticks.check_interval;
    last_unremarkable = WrappingAdd(latest, to_look - 1);
  }
  // Past a pause the next sixteenth is the one after the reading, which
  // lies `since_start` ticks after the start.
  void PassedMark(uint64_t since_start, int64_t start_count, const CounterTicks& ticks) {
    const auto marked =
        static_cast<int64_t>(since_start / static_cast<uint64_t>(ticks.sixteenth)) + 1;
    next_mark = marked < kMarkIntervals ? WrappingAdd(start_count, marked * ticks.sixteenth)
                                        : WrappingAdd(deadline, 1);
  }
};

// What a reading off the wait's fast path says: go on, or the wait is done
// (with kMeasured: its reading past the deadline is in w.end).
struct Verdict {
  bool done;
  Outcome outcome;
};

// A fine counter's mark at a sixteenth, taken again at the next readings
// while its bracket is wider than a microsecond, as the ends are: a system
// whose readings are often late (a sandbox that serves them, a crowded
// processor) still leaves narrow marks. Up to kTakesPerEnd passes, of which
// the narrowest stands in `mark`; `last` is the last pass, whose check
// reading the wait goes on from. False where a reading went back.
template <class Clocks>
inline bool RetakeMark(Clocks& clocks, Bracket& mark, Bracket& last, const CounterTicks& ticks) {
  for (int take = 1; take < kTakesPerEnd; ++take) {
    if (CounterTicksAcross(mark) <= static_cast<uint64_t>(ticks.microsecond)) break;
    Bracket again = ReadPass(clocks);
    if (WrappingSubtract(again.count, last.check_count) < 0 ||
        WrappingSubtract(again.check_count, again.count) < 0) {
      return false;
    }
    again.before_stamp = last.stamp;
    last = again;
    if (CounterTicksAcross(again) < CounterTicksAcross(mark)) mark = again;
  }
  return true;
}

// A move of the counter that the wait stamped, `advance` ticks after `still`
// readings of the old value: a mark at the next sixteenth, and on a coarse
// counter at each edge (a step of 100 us or more after a repeated value);
// then the next look.
template <class Clocks>
inline Verdict WaitMoved(Clocks& clocks, Window& w, LastSeen& seen, Wait& wait,
                         const CounterTicks& ticks, Bracket mark, uint64_t still, int64_t advance) {
  const bool sixteenth = WrappingSubtract(mark.count, wait.next_mark) >= 0;
  Bracket last = mark;  // the wait's latest reading and stamp
  if (sixteenth || (still != 0 && advance >= ticks.hundred_microseconds)) {
    mark.check_count = clocks.QueryPerformanceCounter();
    if (WrappingSubtract(mark.check_count, mark.count) < 0) {
      return {true, Outcome::kCounterWentBack};
    }
    last = mark;
    if (!w.coarse && sixteenth && !RetakeMark(clocks, mark, last, ticks)) {
      return {true, Outcome::kCounterWentBack};
    }
    AddMark(w, mark, sixteenth);
    if (sixteenth) {
      wait.PassedMark(static_cast<uint64_t>(WrappingSubtract(mark.count, w.start.count)),
                      w.start.count, ticks);
    }
  }
  // The check reading may have passed the next look already.
  seen.WaitGoesOn(last.check_count, last.after_stamp);
  wait.LookFrom(last.check_count, ticks);
  return {false, Outcome::kMeasured};
}

// A reading off the wait's fast path, `current`, with the stamp after it:
// judged against the counter's last value and the deadline.
template <class Clocks>
[[gnu::always_inline]] inline Verdict WaitStamped(Clocks& clocks, Window& w, LastSeen& seen,
                                                  Wait& wait, Overdue& overdue,
                                                  const CounterTicks& ticks, int64_t current,
                                                  int64_t stamp) {
  const int64_t advance = WrappingSubtract(current, seen.reading);
  if (advance < 0) return {true, Outcome::kCounterWentBack};
  const bool past_deadline = WrappingSubtract(current, wait.deadline) > 0;
  // The stamp before this reading, against the reading.
  if (!past_deadline && overdue.Due(seen.stamp)) {
    const Outcome behind =
        overdue.FellBehind(seen.stamp, current, seen.StoodStillMostly(overdue.start_stamp));
    if (behind != Outcome::kMeasured) return {true, behind};
  }
  if (!overdue.Offer(stamp, current)) return {true, Outcome::kTimeStampCounterWentBack};
  const uint64_t still = seen.still_passes;
  const Pass pass = seen.WaitReading(advance, stamp);
  if (pass == Pass::kStopped) return {true, Outcome::kCounterStopped};
  if (pass == Pass::kSameValue) {
    wait.last_unremarkable = current;  // look at the next reading: a coarse counter's usual case
    return {false, Outcome::kMeasured};
  }
  // Where a coarse counter that repeated its value moved on by one step, the
  // edge lies between the stamps before and after the last reading of the
  // old value, as far as the counter moves when its timer interrupt begins:
  // the interrupt's handler, which may run on for a hundred microseconds,
  // delays the reading that shows the new value, not the edge. After several
  // steps at once (the process was off its processor) the last edge lies
  // anywhere in the bracket.
  const bool edge = w.coarse && still != 0 && advance <= wait.single_step;
  const Bracket mark{seen.before_stamp, current, edge ? seen.stamp : stamp, current, stamp};
  if (!past_deadline) return WaitMoved(clocks, w, seen, wait, ticks, mark, still, advance);
  w.end = mark;
  w.end.check_count = clocks.QueryPerformanceCounter();
  return {true, Outcome::kMeasured};
}

// The wait: reads the counter until a reading passes the deadline and leaves
// that reading's bracket in w.end. Between two readings it makes one
// comparison; anything else (a repeated value, the next sixteenth, the
// deadline, the next check of `overdue`) takes the rare path, which takes
// its stamp first.
template <class Clocks>
inline Outcome WaitForDeadline(Clocks& clocks, Window& w, LastSeen& seen, Overdue& overdue,
                               const CounterTicks& ticks, int64_t start_step) {
  Wait wait{.deadline = WrappingAdd(w.start.count, ticks.second),
            .single_step = start_step + start_step / 2,
            .next_mark = WrappingAdd(w.start.count, ticks.sixteenth)};
  // The wait tells each reading from the latest, the start's check reading:
  // a move after it comes after the latest stamp.
  seen.before_stamp = seen.stamp;
  wait.LookFrom(seen.reading, ticks);
  for (;;) {
    uint64_t room = wait.Room(seen.reading);
    // The empty asm holds `room` in a register before the reading: left to
    // itself the compiler subtracts after it, and on a 32-bit processor
    // spills the 64-bit values around the subtraction too.
    asm volatile("" : "+r"(room));
    const int64_t current = clocks.QueryPerformanceCounter();
    if (wait.Unremarkable(current, room)) [[likely]] {
      seen.reading = current;
      continue;
    }
    const int64_t stamp = clocks.ReadTimeStampCounter();
    const Verdict verdict = WaitStamped(clocks, w, seen, wait, overdue, ticks, current, stamp);
    if (verdict.done) return verdict.outcome;
  }
}

// The end: from the wait's first reading past the deadline (w.end), taken
// again at later new values while its bracket is wide or, where the
// processors' counters are not known to be in step, it was read on another
// processor than the start (-1: any will do). On a coarse counter every take
// is an edge the figure may end on.
template <class Clocks>
inline Outcome TakeEnd(Clocks& clocks, Window& w, LastSeen& seen, Overdue& overdue,
                       const CounterTicks& ticks, int start_processor) {
  // The wait's reading past the deadline is the first take: new against the
  // wait's latest reading, in a pass from the stamp before that.
  seen.value = seen.reading;
  seen.stamp = w.end.before_stamp;
  Takes takes;
  int elsewhere = 0;  // takes read on another processor than the start
  for (Bracket take = w.end;; take = ReadPass(clocks)) {
    // Asked straight after the take's last reading.
    const bool moved = start_processor >= 0 && clocks.Processor() != start_processor;
    const Pass pass = seen.TakePass(take, w);
    if (pass == Pass::kWentBack) return Outcome::kCounterWentBack;
    // Past the deadline a counter a second behind that showed its value
    // again has stopped.
    if (overdue.Due(take.stamp)) {
      const Outcome behind =
          overdue.FellBehind(take.stamp, take.check_count, pass != Pass::kNewValue);
      if (behind != Outcome::kMeasured) return behind;
    }
    if (pass == Pass::kStopped) return Outcome::kCounterStopped;
    if (pass == Pass::kSameValue) continue;
    if (moved) {
      if (++elsewhere == kTakesPerEnd) return Outcome::kProcessorsApart;
      continue;
    }
    if (w.coarse) AddMark(w, take, false);
    if (takes.Done(take, w, ticks)) {
      w.end = takes.narrowest;
      return Outcome::kMeasured;
    }
  }
}

// Fills `w` with the readings of one window of one second of counter time.
// The start count is the first reading that differs from the one before it;
// nothing lies between it and the first stamp, and nothing but the wait's
// last comparison between the reading that passes the deadline and the
// second stamp. An end that does not stand is taken again by the same
// instructions at the next new counter value, up to kTakesPerEnd times;
// MegahertzFigure judges what the window keeps.
template <class Clocks>
Outcome TakeWindow(Clocks& clocks, Window& w) {
  w.counter_frequency = clocks.QueryPerformanceFrequency();
  w.coarse = false;
  w.narrowest_counter_ticks = UINT64_MAX;
  w.narrowest_pass_stamp_ticks = UINT64_MAX;
  w.step_ticks = 1;
  w.mark_count = 0;
  if (w.counter_frequency <= 0) return Outcome::kNoFrequency;
  if (w.counter_frequency < kMinimumFrequency) return Outcome::kCounterTooCoarse;
  const CounterTicks ticks = TicksAt(w.counter_frequency);
  // Where the processors' counters are not known to be in step, both ends
  // must be read on one processor.
  const bool in_step = clocks.TimeStampCountersInStep();
  LastSeen seen{};
  const StartTaken start = TakeStart(clocks, w, seen, ticks);
  if (start.outcome != Outcome::kMeasured) return start.outcome;
  const int start_processor = in_step ? -1 : clocks.Processor();
  Overdue overdue = Overdue::From(w, ticks);
  const Outcome waited = WaitForDeadline(clocks, w, seen, overdue, ticks, start.step);
  if (waited != Outcome::kMeasured) return waited;
  return TakeEnd(clocks, w, seen, overdue, ticks, start_processor);
}
