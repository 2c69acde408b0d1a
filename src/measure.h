// The measurement: how many time-stamp-counter ticks pass while the
// performance counter advances by one second's worth of its own ticks.
//
// It comes in two halves. TakeWindow waits out the window and keeps its
// readings; MegahertzFigure turns those readings into the figure and nothing
// else. The counters come in through `Clocks`, a type with the three calls
// QueryPerformanceFrequency, QueryPerformanceCounter and ReadTimeStampCounter,
// so that tests can script every reading. The program passes SystemClocks
// (main.cpp), whose calls inline to the real ones.
//
// Each end of the window is a bracket: a counter reading that shows a new
// value, a stamp, another reading. On a fine counter the second reading has
// moved on, and the stamp lies between the two. A coarse counter (Linux's
// tick-driven jiffies clocksource steps every 1-10 ms) shows one value for
// many readings, and a stamp beside such a reading may sit anywhere in the
// step. There the end is an edge of the counter, the moment it moved to the
// new value, bracketed in time-stamp ticks by a stamp taken before the last
// reading of the old value and the stamp taken after the first reading of
// the new one.
#pragma once

#include <stdint.h>

#include "arithmetic.h"
#include "platform.h"

enum class Outcome {
  kMeasured,
  kNoFrequency,     // the frequency call failed or reported 0 or less
  kCounterStopped,  // the counter stood still before passing the deadline
  kDisturbed,       // a stamp may sit far from the moment its end stands for
};

// The readings of one window, in the order they are taken.
struct Window {
  int64_t counter_frequency;
  int64_t before_start;  // a stamp before the last reading that preceded start_count
  int64_t start_count;   // the first reading of a new counter value
  int64_t first_stamp;
  int64_t after_first_stamp;  // the counter reading after the first stamp
  int64_t before_last;        // a stamp before the last reading that preceded last_count
  int64_t last_count;         // the first reading of a new value past the deadline
  int64_t second_stamp;
  int64_t end_check;  // a counter reading straight after the second stamp
};

struct Measurement {
  Outcome outcome;
  int64_t megahertz_figure;  // set when outcome is kMeasured
};

// Passes in a row with the same counter value after which the counter is
// taken to have stopped. A working counter repeats a value only for as long
// as one of its own ticks lasts: at most a few hundred thousand fast readings
// on a 10 ms jiffies clock. This many take well under a second at 20 ns a
// reading and about four seconds at 1 us, the cost of reading the slowest
// hardware timers.
constexpr uint64_t kStillReadingsLimit = uint64_t{1} << 22;

// Brackets taken at most at each end of the window; when none stands, the
// narrowest is kept. An emulator or an instrumenting tool (qemu's user mode,
// valgrind) translates code the first time it runs, which can hold a stamp
// hundreds of microseconds away from the reading beside it; the second pass
// through the same instructions is fast. On a coarse counter a process held
// off its processor at an edge is seen, and the end is taken again at a later
// edge; the first edge past the deadline is one take, with no stamp before it
// but the first stamp. On a tick-driven clock with one processor every edge
// holds the tick's interrupt, which in a software-emulated guest takes tens
// of microseconds, and several times that for the first few ticks after the
// program starts.
constexpr int kTakesPerEnd = 5;

// On a coarse counter, how many times the narrowest pass from one stamp to
// the next (two readings) an edge's bracket may span and stand. An interrupt
// or a preemption inside the bracket makes it far wider.
constexpr uint64_t kPassesPerBracket = 4;

inline int64_t AtLeastOne(int64_t ticks) {
  return ticks > 1 ? ticks : 1;
}

// One microsecond of counter ticks, at least one tick: how late the wait may
// notice its deadline for the tick difference to stand as it is, and how wide
// the bracket around each stamp may be before that end is taken again. A stamp
// anywhere in a 1 us bracket moves the figure by at most 1 ppm.
inline int64_t MicrosecondTicks(int64_t counter_frequency) {
  return AtLeastOne(counter_frequency / 1'000'000);
}

// One end of the window as taken: a stamp, the last reading of the old
// counter value, the first reading of a new one (`count`), a stamp, and a
// reading (`check`).
struct End {
  int64_t before, count, stamp, check;

  // How far the stamp may sit from the moment `count` stands for. On a fine
  // counter (check has moved on) the stamp lies between the two readings:
  // their distance in counter ticks. On a coarse one the counter moved to
  // `count` between `before` and `stamp`: that bracket in time-stamp ticks
  // (a stamp below `before` is a negative span: wide).
  bool Fine() const { return check != count; }
  uint64_t Width() const {
    return static_cast<uint64_t>(Fine() ? WrappingSubtract(check, count)
                                        : WrappingSubtract(stamp, before));
  }
};

// Follows the counter pass by pass, a pass being a reading, a stamp and a
// reading, to the first reading of a new value, with a stamp taken before
// the last reading of the old one; and judges the ends so taken.
struct EdgeSearch {
  enum Pass { kSameValue, kNewValue, kStopped };

  int64_t last_old;                 // the last reading known to show the value before
  int64_t before_old;               // a stamp taken before that reading
  int64_t before_pass;              // the stamp taken before this pass's first reading
  uint64_t narrowest = UINT64_MAX;  // the narrowest pass so far, stamp to stamp
  uint64_t still_passes = 0;
  int takes = 0;
  End best{};  // the narrowest end taken so far

  // Takes in the pass `count`, `stamp`, `check`: whether `count` shows a new
  // value (the end is then left in `end`), or the counter has stood still
  // for too long.
  Pass Next(int64_t count, int64_t stamp, int64_t check, End& end) {
    const auto span = static_cast<uint64_t>(WrappingSubtract(stamp, before_pass));
    if (span < narrowest) narrowest = span;
    end = {before_old, count, stamp, check};
    const bool new_value = count != last_old;
    // When the counter moved between the two readings, `count` is the last
    // of the old value, and the next pass's reading shows the new one.
    if (check == count) {
      last_old = check;
      before_old = stamp;
    } else {
      last_old = count;
      before_old = before_pass;
    }
    before_pass = stamp;
    if (new_value) {
      still_passes = 0;
      return kNewValue;
    }
    return ++still_passes == kStillReadingsLimit ? kStopped : kSameValue;
  }

  // Whether `end` ends the search, leaving the end to keep in `best`: it
  // stands (a fine end within `end_bound` counter ticks, a coarse one within
  // a few of the narrowest passes), or the takes are used up and the
  // narrowest of them stands.
  bool Done(const End& end, int64_t end_bound) {
    const bool stands = end.Fine() ? WrappingSubtract(end.check, end.count) <= end_bound
                                   : end.Width() <= kPassesPerBracket * narrowest;
    if (stands || takes == 0 || end.Width() < best.Width()) best = end;
    return stands || ++takes == kTakesPerEnd;
  }
};

// Fills `window` with the readings of one window of one second of counter
// time. The start count is the first reading that differs from the one
// before it; nothing but the deadline's addition lies between it and the
// first stamp, and nothing but the wait's last comparison between the reading
// that passes the deadline and the second stamp. An end that does not stand
// is taken again by the same instructions at the next new counter value, up
// to kTakesPerEnd times; MegahertzFigure judges the ends the window keeps.
// Between two readings the wait only compares.
template <class Clocks>
Outcome TakeWindow(Clocks& clocks, Window& window) {
  LARGE_INTEGER counter_frequency{};
  if (!clocks.QueryPerformanceFrequency(&counter_frequency) || counter_frequency.QuadPart <= 0) {
    return Outcome::kNoFrequency;
  }
  const int64_t end_bound = MicrosecondTicks(counter_frequency.QuadPart);

  // The start: on a fine counter the first pass, on a coarse one the first
  // edge, and a later one for an end taken again.
  const int64_t before_any = clocks.ReadTimeStampCounter();
  LARGE_INTEGER start_count{};
  clocks.QueryPerformanceCounter(&start_count);
  EdgeSearch edges{
      .last_old = start_count.QuadPart, .before_old = before_any, .before_pass = before_any};
  LARGE_INTEGER current_count{};
  int64_t deadline = 0;
  End end{};
  for (;;) {
    clocks.QueryPerformanceCounter(&start_count);
    deadline = WrappingAdd(start_count.QuadPart, counter_frequency.QuadPart);
    // The compiler would otherwise move the addition, used only after the
    // loop, into the window: keep it before the stamp.
    asm volatile("" : "+r"(deadline));
    const int64_t first_stamp = clocks.ReadTimeStampCounter();
    clocks.QueryPerformanceCounter(&current_count);
    const auto pass = edges.Next(start_count.QuadPart, first_stamp, current_count.QuadPart, end);
    if (pass == EdgeSearch::kStopped) return Outcome::kCounterStopped;
    if (pass == EdgeSearch::kNewValue && edges.Done(end, end_bound)) break;
  }
  // The start's readings are kept now: the wait needs every register.
  const End start = edges.best;
  if (start.count != start_count.QuadPart) {  // an earlier take was narrower
    deadline = WrappingAdd(start.count, counter_frequency.QuadPart);
  }
  window.counter_frequency = counter_frequency.QuadPart;
  window.before_start = start.before;
  window.start_count = start.count;
  window.first_stamp = start.stamp;
  window.after_first_stamp = start.check;

  // The wait, then the end: the first reading past the deadline, and on a
  // coarse counter a later edge. No stamp is taken inside the wait, so the
  // one known to precede its readings is the last stamp before it.
  EdgeSearch ends{.last_old = current_count.QuadPart,
                  .before_old = end.stamp,
                  .before_pass = end.stamp,
                  .narrowest = edges.narrowest};
  // The wait keeps its own copy of the search's counter state, in registers.
  int64_t last_value = ends.last_old;
  uint64_t still_readings = 0;
  LARGE_INTEGER end_check{};
  for (;;) {
    while (current_count.QuadPart <= deadline) {
      if (current_count.QuadPart != last_value) {
        last_value = current_count.QuadPart;
        still_readings = 0;
      } else if (++still_readings == kStillReadingsLimit) {
        return Outcome::kCounterStopped;
      }
      clocks.QueryPerformanceCounter(&current_count);
    }
    const int64_t second_stamp = clocks.ReadTimeStampCounter();
    clocks.QueryPerformanceCounter(&end_check);
    ends.last_old = last_value;
    ends.still_passes = still_readings;
    const auto pass = ends.Next(current_count.QuadPart, second_stamp, end_check.QuadPart, end);
    if (pass == EdgeSearch::kStopped) return Outcome::kCounterStopped;
    if (pass == EdgeSearch::kNewValue && ends.Done(end, end_bound)) break;
    last_value = ends.last_old;
    still_readings = ends.still_passes;
    // A new last reading, past the deadline already: the window ends there
    // or later, and MegahertzFigure scales it to the window's true length.
    clocks.QueryPerformanceCounter(&current_count);
  }
  window.before_last = ends.best.before;
  window.last_count = ends.best.count;
  window.second_stamp = ends.best.stamp;
  window.end_check = ends.best.check;
  return Outcome::kMeasured;
}

// End::Width in counter ticks; false when the window cannot say. A coarse
// end's bracket, in time-stamp ticks, is converted at the rate the window
// measured: tick_difference over window_ticks.
inline bool EndGap(const End& end, int64_t tick_difference, uint64_t window_ticks, int64_t& gap) {
  if (end.Fine()) {
    gap = WrappingSubtract(end.check, end.count);
    return true;
  }
  const uint64_t bracket = end.Width();
  if (tick_difference <= 0 || bracket >= static_cast<uint64_t>(tick_difference)) return false;
  // Below window_ticks, as the bracket is below the tick difference.
  gap = static_cast<int64_t>(
      MultiplyDivide(bracket, window_ticks, static_cast<uint64_t>(tick_difference)));
  return true;
}

// The figure a window's readings give. When the wait passed its deadline
// promptly, the window was one second and the tick difference is divided by
// 1,000,000 as it stands. When the process was off its processor across the
// deadline, or a coarse counter's window ended at a later edge, the window
// was as long as the counter says, and the ticks are scaled to one second of
// it. A stamp is only known to sit next to the moment its end stands for
// when its bracket is narrow: both together within 100 us.
inline Measurement MegahertzFigure(const Window& w) {
  const int64_t tolerance = MicrosecondTicks(w.counter_frequency);
  const int64_t stamp_bound = AtLeastOne(w.counter_frequency / 10'000);  // 100 us

  const int64_t tick_difference = WrappingSubtract(w.second_stamp, w.first_stamp);
  // One second plus an overshoot below 2^63: exact in 64 unsigned bits.
  const uint64_t window_ticks =
      static_cast<uint64_t>(w.last_count) - static_cast<uint64_t>(w.start_count);
  int64_t start_gap = 0;
  int64_t end_gap = 0;
  const End start{w.before_start, w.start_count, w.first_stamp, w.after_first_stamp};
  const End end{w.before_last, w.last_count, w.second_stamp, w.end_check};
  if (!EndGap(start, tick_difference, window_ticks, start_gap) ||
      !EndGap(end, tick_difference, window_ticks, end_gap) ||
      WrappingAdd(start_gap, end_gap) > stamp_bound) {
    return {Outcome::kDisturbed, 0};
  }

  const int64_t deadline = WrappingAdd(w.start_count, w.counter_frequency);
  if (WrappingSubtract(w.last_count, deadline) <= tolerance) {
    return {Outcome::kMeasured, tick_difference / kTicksPerMegahertz};  // truncates toward zero
  }
  return {Outcome::kMeasured, ScaledFigure(tick_difference, w.counter_frequency, window_ticks)};
}

template <class Clocks>
Measurement MeasureMegahertz(Clocks& clocks) {
  Window window{};
  const Outcome outcome = TakeWindow(clocks, window);
  if (outcome != Outcome::kMeasured) return {outcome, 0};
  return MegahertzFigure(window);
}
