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
// Beside the two ends the window keeps marks from inside it: a bracket each
// time the counter passes another sixteenth of the window, and on a coarse
// counter one at every edge. A pause moves both counters alike and leaves the
// marks on the line between the ends; a counter that leaps or loses a tick
// moves one and not the other, and the marks show it. A counter that crawls
// or stops after moving is seen falling behind the time-stamp counter
// (Overdue) at stamps the wait takes at least every 256th of the window.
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

// The slowest counter that can time a second: one tick a microsecond. Every
// bound below (1 us, 100 us, 200 us) is then a whole number of ticks.
constexpr int64_t kMinimumFrequency = 1'000'000;

// The window's sixteenths, each marked as the counter passes it.
constexpr int kMarkIntervals = 16;
// The wait takes a stamp at least every 256th of the window of counter
// ticks (4 ms of a counter that behaves), so that a counter that crawls
// without repeating a value is still seen falling behind.
constexpr int64_t kCheckIntervals = 256;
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
  uint64_t narrowest_width;
  int mark_count;
  Bracket marks[kMaxMarks];  // in the order taken
};

// Passes in a row with the same counter value after which the counter is
// taken to have stopped, where it has not yet moved far enough to show its
// rate (see Overdue). A working counter repeats a value only for as long
// as one of its own ticks lasts: at most a few hundred thousand fast readings
// on a 10 ms jiffies clock. This many take well under a second at 20 ns a
// reading and about four seconds at 1 us, the cost of reading the slowest
// hardware timers.
constexpr uint64_t kStillReadingsLimit = uint64_t{1} << 22;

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
  int64_t frequency;
  uint64_t reference_stamp_ticks = 0;    // the later stamp less the start's
  uint64_t reference_counter_ticks = 0;  // 0: no bound yet
  uint64_t next_judgement = UINT64_MAX;  // stamp ticks since the start's

  // The most time-stamp ticks `counter_ticks` of the counter can span.
  uint64_t StampTicks(uint64_t counter_ticks) const {
    return MultiplyDivide(counter_ticks, reference_stamp_ticks, reference_counter_ticks);
  }
  // How far past the start's stamp the counter, now at `count`, would stand a
  // second behind.
  uint64_t Limit(int64_t count) const {
    const auto ticks = static_cast<uint64_t>(WrappingSubtract(count, start_count));
    return StampTicks(ticks + static_cast<uint64_t>(frequency));
  }
  // Takes the rate's bound from `stamp` and the reading before it, once.
  [[gnu::always_inline]] void Offer(int64_t stamp, int64_t count_before) {
    if (reference_counter_ticks != 0) return;
    const int64_t ticks = WrappingSubtract(count_before, start_count) - 1;
    const int64_t stamp_ticks = WrappingSubtract(stamp, start_stamp);
    if (ticks < frequency / kMarkIntervals || stamp_ticks <= 0) return;
    Take(stamp_ticks, ticks);
  }
  [[gnu::noinline]] void Take(int64_t stamp_ticks, int64_t ticks) {
    reference_stamp_ticks = static_cast<uint64_t>(stamp_ticks);
    reference_counter_ticks = static_cast<uint64_t>(ticks);
    next_judgement = Limit(WrappingAdd(start_count, ticks + 1));
  }
  // Judges `stamp`, taken before the reading `count_after`: kCountersDisagree
  // where the counter fell a second behind, kTimeStampCounterWentBack where
  // the stamp lies below the start's. One comparison; the judgement itself
  // only when due.
  [[gnu::always_inline]] Outcome Judge(int64_t stamp, int64_t count_after) {
    if (static_cast<uint64_t>(WrappingSubtract(stamp, start_stamp)) <= next_judgement) [[likely]] {
      return Outcome::kMeasured;
    }
    return JudgeDue(stamp, count_after);
  }
  [[gnu::noinline]] Outcome JudgeDue(int64_t stamp, int64_t count_after) {
    const int64_t since = WrappingSubtract(stamp, start_stamp);
    if (since < 0) return Outcome::kTimeStampCounterWentBack;
    next_judgement = Limit(count_after);
    return static_cast<uint64_t>(since) > next_judgement ? Outcome::kCountersDisagree
                                                         : Outcome::kMeasured;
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

inline int64_t AtLeastOne(int64_t ticks) {
  return ticks > 1 ? ticks : 1;
}

// One microsecond of counter ticks, at least one tick: how wide a fine
// bracket may be before that end is taken again, and how late the wait may
// notice its deadline for the tick difference to stand as it is. A stamp
// anywhere in a 1 us bracket moves the figure by at most 1 ppm.
inline int64_t MicrosecondTicks(int64_t counter_frequency) {
  return AtLeastOne(counter_frequency / 1'000'000);
}

// A step of the counter that makes it coarse: 100 us. A 10 MHz counter that
// repeats a value for a few readings is fine; a tick-driven one steps by a
// millisecond or more.
inline int64_t CoarseStepTicks(int64_t counter_frequency) {
  return AtLeastOne(counter_frequency / 10'000);
}

// The passes (a reading, a stamp, a reading) that take one end of the window:
// each ends on a new counter value, and the narrowest take is kept.
struct Takes {
  enum Pass { kSameValue, kNewValue, kStopped, kWentBack };

  bool coarse;
  int64_t last_old_count;                 // the last reading known to show the value before
  int64_t before_old_stamp;               // a stamp taken before that reading
  int64_t before_pass_stamp;              // the stamp taken before this pass's first reading
  int64_t last_count;                     // the latest reading of all
  uint64_t narrowest_pass = UINT64_MAX;   // time-stamp ticks, stamp to stamp
  uint64_t narrowest_width = UINT64_MAX;  // counter ticks, fine takes
  uint64_t still_passes = 0;
  int64_t step = 0;  // how far the counter moved at the last new value
  int taken = 0;
  Bracket best{};

  // Takes in the pass `count`, `stamp`, `check_count`, leaving its bracket in
  // `take` (whose `after_stamp` the caller sets): whether `count` shows a new
  // value, the counter has stood still for too long, or a reading went below
  // the one before it.
  [[gnu::always_inline]] Pass Next(int64_t count, int64_t stamp, int64_t check_count,
                                   Bracket& take) {
    if (WrappingSubtract(count, last_count) < 0 || WrappingSubtract(check_count, count) < 0) {
      return kWentBack;
    }
    last_count = check_count;
    const auto pass = static_cast<uint64_t>(WrappingSubtract(stamp, before_pass_stamp));
    if (pass < narrowest_pass) narrowest_pass = pass;
    take = {before_old_stamp, count, stamp, check_count, take.after_stamp};
    const bool new_value = count != last_old_count;
    step = WrappingSubtract(count, last_old_count);
    // When the counter moved between the two readings, `count` is the last
    // of the old value, and the next pass's reading shows the new one.
    if (check_count == count) {
      last_old_count = check_count;
      before_old_stamp = stamp;
    } else {
      last_old_count = count;
      before_old_stamp = before_pass_stamp;
    }
    before_pass_stamp = stamp;
    if (new_value) {
      still_passes = 0;
      return kNewValue;
    }
    return ++still_passes == kStillReadingsLimit ? kStopped : kSameValue;
  }

  // The take's width in this counter's terms: counter ticks on a fine
  // counter, time-stamp ticks on a coarse one (a stamp below the one before
  // it is wide).
  uint64_t Width(const Bracket& take) const {
    return static_cast<uint64_t>(coarse ? WrappingSubtract(take.stamp, take.before_stamp)
                                        : WrappingSubtract(take.check_count, take.count));
  }

  // Whether `take`, a new value, ends the takes, leaving the end to keep in
  // `best`: it stands (a fine one within `fine_bound` counter ticks, a coarse
  // one within a few of the narrowest passes), or the takes are used up and
  // the narrowest of them stands.
  [[gnu::always_inline]] bool Done(const Bracket& take, uint64_t fine_bound) {
    const uint64_t width = Width(take);
    if (!coarse && width < narrowest_width) narrowest_width = width;
    const bool stands = width <= (coarse ? kPassesPerBracket * narrowest_pass : fine_bound);
    if (stands || taken == 0 || width < Width(best)) best = take;
    return stands || ++taken == kTakesPerEnd;
  }
};

// The start: passes from the first reading to a new counter value. On a fine
// counter that is the first pass, taken again while its bracket is wide; on
// a coarse one the first edge. Nothing but the deadline's addition lies
// between a take's reading and its stamp. Leaves the deadline of the start
// kept in `deadline`.
template <class Clocks>
inline Outcome TakeStart(Clocks& clocks, Window& w, Takes& takes, int64_t& deadline) {
  const int64_t frequency = w.counter_frequency;
  const int64_t before_any = clocks.ReadTimeStampCounter();
  const int64_t first_count = clocks.QueryPerformanceCounter();
  takes = {.coarse = false,
           .last_old_count = first_count,
           .before_old_stamp = before_any,
           .before_pass_stamp = before_any,
           .last_count = first_count};
  Bracket take{};
  for (;;) {
    const int64_t count = clocks.QueryPerformanceCounter();
    deadline = WrappingAdd(count, frequency);
    // The compiler would otherwise move the addition, used only after the
    // loop, into the window: keep it before the stamp.
    asm volatile("" : "+r"(deadline));
    const int64_t stamp = clocks.ReadTimeStampCounter();
    const int64_t check_count = clocks.QueryPerformanceCounter();
    const uint64_t still_before = takes.still_passes;
    take.after_stamp = stamp;
    switch (takes.Next(count, stamp, check_count, take)) {
      case Takes::kSameValue:
        continue;
      case Takes::kStopped:
        return Outcome::kCounterStopped;
      case Takes::kWentBack:
        return Outcome::kCounterWentBack;
      case Takes::kNewValue:
        break;
    }
    // The first new value tells the kind of counter: a coarse one held its
    // old value for a pass or more and then stepped far. Its start is that
    // first edge: the marks after it offer the later ones.
    if (takes.taken == 0 && still_before > 0 && takes.step >= CoarseStepTicks(frequency)) {
      takes.coarse = true;
      takes.best = take;
      break;
    }
    if (takes.Done(take, static_cast<uint64_t>(MicrosecondTicks(frequency)))) break;
  }
  w.coarse = takes.coarse;
  w.start = takes.best;
  if (w.start.count != take.count) {  // an earlier take was narrower
    deadline = WrappingAdd(w.start.count, frequency);
  }
  return Outcome::kMeasured;
}

// Records a mark; edges beyond the room left for the sixteenths are dropped.
inline void AddMark(Window& w, const Bracket& mark, bool sixteenth) {
  if (w.mark_count < kMaxMarks - (sixteenth ? 0 : kMarkIntervals)) w.marks[w.mark_count++] = mark;
}

// The wait: reads the counter until a reading passes the deadline and leaves
// that reading's bracket in `end`. Between two readings it makes one
// comparison: whether the reading lies past the one before and short of the
// next value worth a look (the next sixteenth, the deadline, the next check
// of `overdue`, or on a counter that repeated its value, any new one).
// Anything else takes the rare path, which takes its stamp first.
template <class Clocks>
inline Outcome Wait(Clocks& clocks, Window& w, Takes& takes, Overdue& overdue, int64_t deadline,
                    Bracket& end) {
  const int64_t frequency = w.counter_frequency;
  const int64_t interval = AtLeastOne(frequency / kMarkIntervals);
  const int64_t check_interval = AtLeastOne(frequency / kCheckIntervals);
  const int64_t coarse_step = CoarseStepTicks(frequency);
  // On a coarse counter its first step, with room for steps of uneven length.
  const int64_t one_step = takes.step + takes.step / 2;
  int64_t next_mark = WrappingAdd(w.start.count, interval);
  // A reading from `least_new` (one above the reading before) up to `look`
  // - 1, `room` values, needs nothing but to be kept. The look is never
  // behind the reading before (the start's takes may have gone past the
  // first sixteenth), and at most a check interval ahead of it.
  int64_t look = 0;
  uint64_t least_new = 0;
  uint64_t room = 0;
  const auto look_from = [&](int64_t previous) {
    const int64_t to_mark = WrappingSubtract(next_mark, previous);
    look = WrappingAdd(previous, to_mark <= 0               ? 1
                                 : to_mark < check_interval ? to_mark
                                                            : check_interval);
    least_new = static_cast<uint64_t>(previous) + 1;
    room = static_cast<uint64_t>(look) - least_new;
  };
  look_from(takes.last_count);
  int64_t latest_stamp = takes.before_pass_stamp;  // the last stamp taken
  int64_t before_previous = latest_stamp;          // a stamp taken before the reading before
  int64_t moved_stamp = latest_stamp;              // the stamp at the last new value seen
  uint64_t still = 0;
  for (;;) {
    const int64_t current = clocks.QueryPerformanceCounter();
    if (static_cast<uint64_t>(current) - least_new < room) [[likely]] {
      least_new = static_cast<uint64_t>(current) + 1;
      room = static_cast<uint64_t>(look) - least_new;
      continue;
    }
    const int64_t stamp = clocks.ReadTimeStampCounter();
    auto previous = static_cast<int64_t>(least_new - 1);
    const int64_t advance = WrappingSubtract(current, previous);
    if (advance < 0) return Outcome::kCounterWentBack;
    // The stamp before this reading, against the reading: past a second
    // behind, the counter crawls, stopped after moving, or never arrives.
    const Outcome behind = WrappingSubtract(current, deadline) <= 0
                               ? overdue.Judge(latest_stamp, current)
                               : Outcome::kMeasured;
    if (behind != Outcome::kMeasured) {
      // Stood still for over half the time since the start: stopped.
      const auto stood = static_cast<uint64_t>(WrappingSubtract(latest_stamp, moved_stamp));
      const auto since = static_cast<uint64_t>(WrappingSubtract(latest_stamp, overdue.start_stamp));
      const bool stopped = behind == Outcome::kCountersDisagree && still != 0 && stood > since / 2;
      return stopped ? Outcome::kCounterStopped : behind;
    }
    overdue.Offer(stamp, current);
    if (advance == 0) {
      // The value before, read again: on a coarse counter the usual case.
      // This stamp lies before the reading that shows the next value.
      if (++still == kStillReadingsLimit) return Outcome::kCounterStopped;
      before_previous = latest_stamp;
      latest_stamp = stamp;
      look = WrappingAdd(current, 1);
      least_new = static_cast<uint64_t>(look);
      room = 0;
      continue;
    }
    moved_stamp = stamp;
    // Where a coarse counter that repeated its value moved on by one step,
    // the edge lies between the stamps before and after the last reading of
    // the old value, as far as the counter moves when its timer interrupt
    // begins: the interrupt's handler, which may run on for a hundred
    // microseconds, delays the reading that shows the new value, not the
    // edge. After several steps at once (the process was off its processor)
    // the last edge lies anywhere in the bracket.
    const bool edge = w.coarse && still != 0 && advance <= one_step;
    const int64_t before = still != 0 ? before_previous : latest_stamp;
    const int64_t edge_stamp = edge ? latest_stamp : stamp;
    if (WrappingSubtract(current, deadline) > 0) {
      // The end's first take: the passes after the wait continue from it.
      takes.last_old_count = previous;
      takes.before_old_stamp = before;
      takes.before_pass_stamp = before;
      takes.last_count = previous;
      takes.still_passes = still;
      end = {before, current, edge_stamp, clocks.QueryPerformanceCounter(), stamp};
      return Outcome::kMeasured;
    }
    previous = current;
    const bool sixteenth = WrappingSubtract(current, next_mark) >= 0;
    if (sixteenth || (still != 0 && advance >= coarse_step)) {
      const int64_t check_count = clocks.QueryPerformanceCounter();
      if (WrappingSubtract(check_count, current) < 0) return Outcome::kCounterWentBack;
      AddMark(w, {before, current, edge_stamp, check_count, stamp}, sixteenth);
      previous = check_count;
      if (sixteenth) {
        // Past a pause the next sixteenth is the one after this reading.
        const auto passed = static_cast<uint64_t>(WrappingSubtract(current, w.start.count));
        const auto marked = static_cast<int64_t>(passed / static_cast<uint64_t>(interval)) + 1;
        next_mark = marked < kMarkIntervals ? WrappingAdd(w.start.count, marked * interval)
                                            : WrappingAdd(deadline, 1);
      }
    }
    latest_stamp = stamp;
    still = 0;
    // The check reading may have passed the next look already.
    look_from(previous);
  }
}

// The end: from the wait's first reading past the deadline (`take`), taken
// again at later new values while its bracket is wide or, where the
// processors' counters are not known to be in step, it was read on another
// processor than the start (-1: any will do). On a coarse counter every take
// is an edge the figure may end on.
template <class Clocks>
inline Outcome TakeEnd(Clocks& clocks, Window& w, Takes& takes, Overdue& overdue, Bracket take,
                       int start_processor) {
  const auto fine_bound = static_cast<uint64_t>(MicrosecondTicks(w.counter_frequency));
  takes.taken = 0;
  int elsewhere = 0;  // takes read on another processor than the start
  for (;;) {
    // Asked straight after the take's last reading.
    const bool moved = start_processor >= 0 && clocks.Processor() != start_processor;
    const Takes::Pass pass = takes.Next(take.count, take.stamp, take.check_count, take);
    const Outcome behind =
        pass == Takes::kWentBack ? Outcome::kMeasured : overdue.Judge(take.stamp, take.check_count);
    if (behind == Outcome::kCountersDisagree && takes.still_passes != 0) {
      return Outcome::kCounterStopped;
    }
    if (behind != Outcome::kMeasured) return behind;
    switch (pass) {
      case Takes::kSameValue:
        break;
      case Takes::kStopped:
        return Outcome::kCounterStopped;
      case Takes::kWentBack:
        return Outcome::kCounterWentBack;
      case Takes::kNewValue:
        if (moved) {
          if (++elsewhere == kTakesPerEnd) return Outcome::kProcessorsApart;
          break;
        }
        if (w.coarse) AddMark(w, take, false);
        if (takes.Done(take, fine_bound)) {
          w.end = takes.best;
          w.narrowest_width = takes.narrowest_width;
          return Outcome::kMeasured;
        }
        break;
    }
    take.count = clocks.QueryPerformanceCounter();
    take.stamp = clocks.ReadTimeStampCounter();
    take.check_count = clocks.QueryPerformanceCounter();
    take.after_stamp = take.stamp;
  }
}

// Fills `w` with the readings of one window of one second of counter time.
// The start count is the first reading that differs from the one before it;
// nothing but the deadline's addition lies between it and the first stamp,
// and nothing but the wait's last comparison between the reading that
// passes the deadline and the second stamp. An end that does not stand is
// taken again by the same instructions at the next new counter value, up to
// kTakesPerEnd times; MegahertzFigure judges what the window keeps.
template <class Clocks>
Outcome TakeWindow(Clocks& clocks, Window& w) {
  w.counter_frequency = clocks.QueryPerformanceFrequency();
  w.mark_count = 0;
  if (w.counter_frequency <= 0) return Outcome::kNoFrequency;
  if (w.counter_frequency < kMinimumFrequency) return Outcome::kCounterTooCoarse;
  // Where the processors' counters are not known to be in step, both ends
  // must be read on one processor.
  const bool in_step = clocks.TimeStampCountersInStep();
  Takes takes{};
  int64_t deadline = 0;
  Outcome outcome = TakeStart(clocks, w, takes, deadline);
  if (outcome != Outcome::kMeasured) return outcome;
  const int start_processor = in_step ? -1 : clocks.Processor();
  Overdue overdue{.start_stamp = w.coarse ? w.start.before_stamp : w.start.stamp,
                  .start_count = w.coarse ? w.start.count : w.start.check_count,
                  .frequency = w.counter_frequency};
  Bracket take{};
  outcome = Wait(clocks, w, takes, overdue, deadline, take);
  if (outcome != Outcome::kMeasured) return outcome;
  return TakeEnd(clocks, w, takes, overdue, take, start_processor);
}
