// Taking the window: how cpumhz waits out one second of the performance
// counter and which readings of both counters it keeps (window.h); figure.h
// judges them.
//
// The counters come in through `Clocks`, a type with the calls
// QueryPerformanceFrequency and QueryPerformanceCounter (each returning its
// value; a frequency of 0 or less means none), ReadTimeStampCounter,
// TimeStampCountersInStep (whether stamps read on different processors may be
// compared) and Processor (the one the program runs on now), so that tests
// can script every reading. The program passes SystemClocks (main.cpp), whose
// calls inline to the real ones.
//
// The window is taken in three steps: the start (TakeStart), the wait for the
// deadline (WaitForDeadline), which hands the first new value it stamped past
// the deadline to the end (TakeEnd). Each end is a few takes, a reading, a
// stamp and a reading (Take), of which the narrowest stands (Takes). A
// coarse counter's start is the first edge whose pass was narrow, or the
// fifth wide one; a fifth step across a hold (a step of a coarse counter's
// size with no repeated value before it) is taken as a fine counter's new
// value. The end's first take is the wait's first new value
// stamped past the deadline. Beside the ends the window keeps marks from
// inside it: a bracket each time the counter passes another sixteenth, one
// at each step of 100 us or more after a repeated value (a coarse counter's
// edges; a fine counter that stalled), and on a coarse counter each new
// value the end takes on the start's processor.
// A pause moves both counters alike and leaves the marks on the line between
// the ends; a counter that leaps or loses a tick moves one and not the other,
// and the marks show it. A counter that crawls or stops after moving is seen
// falling behind the time-stamp counter (Watchdog).
//
// How to read it: the records first (LastSeen, the one state the start, the
// wait and the end each move on; Retakes and Takes, how often an end is
// taken again; Watchdog), then the steps, from TakeWindow down to Take, each
// above what it calls. The wait is WaitForDeadline's loop, its fast path in
// the loop itself, and below it the members of Wait in the order they run.
// A read step returns what it saw; the judge steps return a Verdict.
#pragma once

#include <stdint.h>

#include "arithmetic.h"
#include "window.h"

// No processor's time-stamp counter runs as fast as 10 GHz.
constexpr int64_t kFastestStampTicksPerSecond = 10'000'000'000;
// A working counter shows one value only for as long as one of its own
// ticks lasts, 10 ms at most (a 100 Hz jiffies clock), however long the
// process is held: the reading after a hold shows the time it was held. So a
// counter that showed one value across more time-stamp ticks than a quarter
// second of the fastest TSC has stopped: a second on a 2.5 GHz TSC, whatever its
// readings cost.
constexpr int64_t kStoodStillStampTicks = kFastestStampTicksPerSecond / 4;
// Passes in a row with the same counter value after which the counter is
// taken to have stopped, whatever the time-stamp counter shows: the last
// resort, should the time-stamp counter stand still too. A working counter
// repeats a value for at most a few hundred thousand fast readings on a
// 10 ms jiffies clock.
constexpr uint64_t kStillPassesLimit = uint64_t{1} << 22;
// A counter that crawls without repeating a value is looked at, and judged,
// this often a second at least, at the rate's bound and at the least a
// reading of the start was seen to cost (Wait::LookOn). Until the bound is
// taken it is the fastest TSC's: on a slower one, less often.
constexpr uint64_t kLooksPerSecond = 8;

// Whether the counter went back in `b` or before it: its reading below
// `latest`, the reading before it, or its check reading below its reading.
inline bool WentBack(int64_t latest, const Bracket& b) {
  return WrappingSubtract(b.count, latest) < 0 || WrappingSubtract(b.check_count, b.count) < 0;
}

// What a pass (a reading after the ones before) showed.
enum class Pass { kSameValue, kNewValue, kStopped, kWentBack };

// A pass taken in: what it showed, and what the counter had done before it.
struct PassSeen {
  Pass pass;
  uint64_t still_before;  // readings in a row that had shown the old value again
  int64_t step;           // how far its first reading lies above the last pass's
  // Time-stamp ticks the old value was seen to stand still (0 where it
  // was not repeated, or the time-stamp counter went back; TakeStart makes
  // it INT64_MAX for the first value, which may have stood for any time).
  int64_t stood_stamp_ticks;
};

// What the counter was last seen to show, and when: the one state of the
// window's taking. The start's passes begin it, the wait moves it on in
// place (Wait), and the end's passes take it on from there.
struct LastSeen {
  int64_t latest_reading;  // one below it went back
  // The latest pass's first reading, which the next pass's is new against:
  // where the check reading after it moved on, the next pass ends on that
  // move. The wait, one reading at a time, tells a new value from
  // latest_reading.
  int64_t pass_value;
  // Taken before the last reading of the old value: the counter's next move
  // comes after it, and the next take's bracket begins at it. In the wait,
  // after a move, the stamp after the move's reading, before the fast
  // path's readings: a bracket begun there is an edge's only where a
  // repeated value comes first, and Wait::Repeated sets it again.
  int64_t before_stamp;
  int64_t stamp;  // the latest stamp; the next pass runs from it
  // Taken after the first reading that showed the value again: from then on
  // the counter has stood still, up to the stamp before the latest reading.
  int64_t still_stamp;
  uint64_t still_passes;  // the same value, again, in a row
  // The narrowest pass so far, stamp to stamp, in time-stamp ticks: on a
  // coarse counter how wide an edge's bracket may be and stand; in the wait
  // what a reading costs.
  uint64_t narrowest_pass_stamp_ticks;

  // The first reading, `first_count`, with the stamp taken before it.
  void Begin(int64_t first_count, int64_t stamp_before) {
    latest_reading = pass_value = first_count;
    before_stamp = stamp = still_stamp = stamp_before;
    still_passes = 0;
    narrowest_pass_stamp_ticks = UINT64_MAX;
  }

  // Takes in a pass, a take begun at before_stamp.
  [[gnu::always_inline]] PassSeen TakePass(const Bracket& take) {
    const int64_t stood = still_passes == 0 ? 0 : WrappingSubtract(stamp, still_stamp);
    const PassSeen shown{Pass::kNewValue, still_passes, WrappingSubtract(take.count, pass_value),
                         stood > 0 ? stood : 0};
    if (WentBack(latest_reading, take)) return {Pass::kWentBack, shown.still_before, shown.step, 0};
    const int64_t previous_stamp = stamp;  // before this pass's first reading
    const auto pass_ticks = static_cast<uint64_t>(WrappingSubtract(take.stamp, previous_stamp));
    if (pass_ticks < narrowest_pass_stamp_ticks) narrowest_pass_stamp_ticks = pass_ticks;
    const bool new_value = take.count != pass_value;
    // Where the counter moved between the two readings, `count` is the last
    // of the old value, and the next pass's reading shows the new one.
    const bool moved_within = take.check_count != take.count;
    before_stamp = moved_within ? previous_stamp : take.stamp;
    pass_value = take.count;
    latest_reading = take.check_count;
    stamp = take.stamp;
    if (new_value) {
      still_passes = 0;
      return shown;
    }
    return {SameValueAgain(previous_stamp, take.stamp), shown.still_before, shown.step, 0};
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

  // Whether the counter stood still for over half the time from
  // `start_stamp` to the latest stamp.
  bool StoodStillMostly(int64_t start_stamp) const {
    const auto stood = static_cast<uint64_t>(WrappingSubtract(stamp, still_stamp));
    const auto since = static_cast<uint64_t>(WrappingSubtract(stamp, start_stamp));
    return still_passes != 0 && stood > since / 2;
  }
};

// How many takes each retry may spend, each counted apart: the start's and
// the end's wide takes (then the narrowest stands), the start's steps across
// a hold and its wide edges (then the take is judged as it is), the end's
// takes on another processor and the start taken again on one processor
// (then kProcessorsApart), a mark's takes (the narrowest stands). An
// emulator or an instrumenting tool (qemu's user mode, valgrind) translates
// code the first time it runs, which can hold a stamp hundreds of
// microseconds away from the reading beside it; the second pass through the
// same instructions is fast.
// On a coarse counter a process held off its processor at the edge past the
// deadline takes a later edge.
constexpr int kTakesPerRetry = 5;

// One retry's count of takes, up to kTakesPerRetry.
class Retakes {
 public:
  bool None() const { return takes_ == 0; }  // no take counted yet
  // Counts one more take: true while another may follow it.
  bool Another() { return ++takes_ < kTakesPerRetry; }

 private:
  int takes_ = 0;
};

// On a coarse counter, how many times the narrowest pass from one stamp to
// the next (two readings) an edge's bracket may span and stand. An interrupt
// or a preemption inside the bracket makes it far wider.
constexpr uint64_t kPassesPerBracket = 4;

// The takes of one end and what it spends on each retry: the narrowest so
// far, the wide takes, and at the start the steps across a hold and the wide
// edges, at the end the takes on another processor. Each question is one
// call; TakeStart and TakeEnd ask them in their order.
class Takes {
 public:
  Takes(bool coarse_counter, const CounterTicks& ticks)
      : coarse_(coarse_counter), fine_bound_(static_cast<uint64_t>(ticks.fine_width)) {}

  const Bracket& narrowest() const { return narrowest_; }

  // At the start, before any take was wide: whether a new value `passed` in
  // `take` says nothing of how the counter steps or where its edge lies, and
  // is looked at again, a few times each. A step of 100 us or more with no
  // repeated value before it came across a hold (a coarse counter's pass can
  // span none of its ticks); an edge whose pass was far wider than the
  // narrowest, `narrowest_pass_stamp_ticks`, came across one too. A smaller
  // step after a value that stood longer than that step lasts even beside the
  // fastest TSC is no step of the counter's own: a coarse counter that leapt
  // by a little between its edges, or one that stalled.
  bool LookAgain(const PassSeen& passed, const Bracket& take, uint64_t narrowest_pass_stamp_ticks,
                 const CounterTicks& ticks) {
    if (AnyWide()) return false;
    if (passed.step < ticks.coarse_step) {
      const uint64_t step_lasts =
          MultiplyDivide(static_cast<uint64_t>(passed.step), kFastestStampTicksPerSecond,
                         static_cast<uint64_t>(ticks.second));
      return static_cast<uint64_t>(passed.stood_stamp_ticks) > step_lasts && stood_steps_.Another();
    }
    if (!CoarseStep(passed.still_before, passed.step, ticks)) return across_holds_.Another();
    return StampTicksAcross(take) > kPassesPerBracket * narrowest_pass_stamp_ticks &&
           wide_edges_.Another();
  }
  // At the start, before any take was wide: whether the new value `passed`
  // shows a coarse counter.
  bool ShowsCoarse(const PassSeen& passed, const CounterTicks& ticks) const {
    return !AnyWide() && CoarseStep(passed.still_before, passed.step, ticks);
  }
  // At the end, a take read on another processor than the start's: true
  // where such takes are used up.
  bool ElsewhereUsedUp() { return !elsewhere_.Another(); }
  // Adds `take`, a new value on the end's own processor (a repeated value's
  // pass spans no tick at all): true where the takes end with it, the end to
  // keep in narrowest(): where it stands (a fine one within a microsecond, a
  // coarse one within a few of the narrowest passes), or the wide takes are
  // used up.
  [[gnu::always_inline]] bool Ends(const Bracket& take, uint64_t narrowest_pass_stamp_ticks) {
    const uint64_t width = Width(take);
    const bool stands =
        width <= (coarse_ ? kPassesPerBracket * narrowest_pass_stamp_ticks : fine_bound_);
    if (stands || !AnyWide() || width < Width(narrowest_)) narrowest_ = take;
    return stands || !wide_.Another();
  }

 private:
  // Whether a take did not stand: the wide takes' count says so (a flag of
  // its own costs the end's takes a register, and a load before a stamp).
  bool AnyWide() const { return !wide_.None(); }
  // Counter ticks on a fine counter, time-stamp ticks on a coarse one.
  uint64_t Width(const Bracket& take) const {
    return coarse_ ? StampTicksAcross(take) : CounterTicksAcross(take);
  }

  bool coarse_;
  uint64_t fine_bound_;  // CounterTicks::fine_width
  Bracket narrowest_{};
  Retakes wide_;
  Retakes across_holds_;
  Retakes stood_steps_;
  Retakes wide_edges_;
  Retakes elsewhere_;
};

// The watchdog: whether the counter has fallen behind the time-stamp counter
// since the start. A counter that crawls, stops or never reaches the deadline ends the
// run soon after it falls behind, however long its readings take. A pause
// moves both counters and leaves none behind.
//
// Until the window's first sixteenth, the time-stamp counter's rate is
// bounded by the fastest there is, and the counter may lag that bound only
// by what its readings leave open (the start's bracket, and a reading that
// shows a value up to kStaleSteps steps old, or a whole step of the longest
// where the start took a coarse counter for a fine one), so that a counter that crawls
// from the start, however slowly, ends the run as soon as the fastest TSC
// would have counted past it. Without a rate of its own the program cannot
// tell sooner: a counter crawling at a share f of its rate beside a TSC at R
// reads as a working one beside a TSC at R / f. Then the rate is bounded from
// above by the start and the first stamp at least a sixteenth of the window
// later: between the start's `start_stamp` and a later stamp lie at least
// (count - `start_count` - 1) counter ticks, where count is the reading
// before the later stamp. On a fine counter those are the start's stamp and
// the reading after it; on a coarse one the stamp before the start's edge
// and the edge's value, since the process may have been held between the
// edge and the reading that showed it. A stamp held off its reading only
// raises the bound, as does a counter that crawled before that stamp, so the
// bound is the fastest TSC's where it would lie above; from then on the
// counter may lag it by a second. Each judgement takes the stamp before a
// reading and that reading, so a hold between a reading and its stamp is no
// delay of the counter.
class Watchdog {
 public:
  // Watches the window `w`, whose start is taken.
  Watchdog(const Window& w, const CounterTicks& ticks)
      : start_stamp_(MomentStamp(w.start, w.coarse)),
        start_count_(w.coarse ? w.start.count : w.start.check_count),
        ticks_(ticks),
        reference_stamp_ticks_(kFastestStampTicksPerSecond),
        reference_counter_ticks_(static_cast<uint64_t>(ticks.second)),
        start_width_stamp_ticks_(w.coarse ? StampTicksAcross(w.start) : 0),
        early_lag_counter_ticks_(kStaleSteps * static_cast<uint64_t>(w.step_ticks) +
                                 static_cast<uint64_t>(ticks.longest_step) +
                                 CounterTicksAcross(w.start)) {
    limit_stamp_ticks_ = LimitStampTicks(start_count_);
    look_stamp_ticks_ = StampTicks(static_cast<uint64_t>(ticks_.second) / kLooksPerSecond);
  }
  int64_t start_stamp() const { return start_stamp_; }
  // The longest the wait may go between two looks, in time-stamp ticks: a
  // kLooksPerSecond'th of a second at the rate's bound (before the window's
  // own is taken, the fastest TSC's: up to ten times that on a 1 GHz one).
  uint64_t look_stamp_ticks() const { return look_stamp_ticks_; }

  // Takes the rate's bound from `stamp` and the reading before it, at the
  // first look where that reading lies more than a sixteenth past the
  // start's count (on a fine counter its check reading); until then the
  // fastest TSC's bound holds. Where that stamp is not above the start's,
  // the time-stamp counter went back.
  [[gnu::always_inline]] Verdict TakeRateBound(int64_t stamp, int64_t count_before) {
    if (bound_taken_) return kContinue;
    const int64_t counter_ticks = WrappingSubtract(count_before, start_count_) - 1;
    if (counter_ticks < ticks_.sixteenth) return kContinue;
    const int64_t stamp_ticks = WrappingSubtract(stamp, start_stamp_);
    if (stamp_ticks <= 0) return Stop(Outcome::kTimeStampCounterBackOrStill);
    SetBound(stamp_ticks, counter_ticks);
    return kContinue;
  }
  // Whether `stamp_ticks` of the time-stamp counter are no more than twice
  // what `counter_ticks` of the counter may span at the rate's bound.
  bool KeptPace(uint64_t stamp_ticks, uint64_t counter_ticks) const {
    return counter_ticks < UINT64_MAX / 2 && stamp_ticks <= StampTicks(2 * counter_ticks);
  }
  // Whether `stamp` lies past the limit the last judgement set, and is
  // judged: one comparison.
  [[gnu::always_inline]] bool PastLimit(int64_t stamp) const {
    return static_cast<uint64_t>(WrappingSubtract(stamp, start_stamp_)) > limit_stamp_ticks_;
  }
  // Judges `stamp`, taken before the reading `count_after`, and sets the
  // next limit: where the counter fell further behind than it may, it
  // stopped (where `stood_still`) or the counters disagree; a stamp below the
  // start's went back.
  [[gnu::noinline]] Verdict Judge(int64_t stamp, int64_t count_after, bool stood_still) {
    const int64_t since = WrappingSubtract(stamp, start_stamp_);
    if (since < 0) return Stop(Outcome::kTimeStampCounterBackOrStill);
    limit_stamp_ticks_ = LimitStampTicks(count_after);
    if (static_cast<uint64_t>(since) <= limit_stamp_ticks_) return kContinue;
    return Stop(stood_still ? Outcome::kCounterStopped : Outcome::kCountersDisagree);
  }

 private:
  // The most time-stamp ticks `counter_ticks` of the counter can span.
  uint64_t StampTicks(uint64_t counter_ticks) const {
    return MultiplyDivide(counter_ticks, reference_stamp_ticks_, reference_counter_ticks_);
  }
  // How far past the start's stamp the counter, now at `count`, would stand
  // further behind than it may: a second at the window's own rate, what its
  // readings leave open at the fastest TSC's; and the start's width either
  // way (the window's bound holds it already, and a few passes more on a
  // second's lag move no verdict but by as much).
  uint64_t LimitStampTicks(int64_t count) const {
    const auto counter_ticks = static_cast<uint64_t>(WrappingSubtract(count, start_count_));
    const uint64_t lag =
        bound_taken_ ? static_cast<uint64_t>(ticks_.second) : early_lag_counter_ticks_;
    const uint64_t limit = StampTicks(counter_ticks + lag);
    return limit > UINT64_MAX - start_width_stamp_ticks_ ? UINT64_MAX
                                                         : limit + start_width_stamp_ticks_;
  }
  // The bound the first stamp a sixteenth past the start sets, where it lies
  // below the fastest TSC's: above it, the counter fell behind or the stamp
  // was held off its reading, and the fastest TSC's bound is the nearer.
  [[gnu::noinline]] void SetBound(int64_t stamp_ticks, int64_t counter_ticks) {
    if (static_cast<uint64_t>(stamp_ticks) < StampTicks(static_cast<uint64_t>(counter_ticks))) {
      reference_stamp_ticks_ = static_cast<uint64_t>(stamp_ticks);
      reference_counter_ticks_ = static_cast<uint64_t>(counter_ticks);
    }
    bound_taken_ = true;
    limit_stamp_ticks_ = LimitStampTicks(WrappingAdd(start_count_, counter_ticks + 1));
    look_stamp_ticks_ = StampTicks(static_cast<uint64_t>(ticks_.second) / kLooksPerSecond);
  }

  int64_t start_stamp_;
  int64_t start_count_;
  CounterTicks ticks_;
  // The rate's bound: so many time-stamp ticks at most to so many of the
  // counter's, the fastest TSC's until the window's own is taken.
  uint64_t reference_stamp_ticks_;
  uint64_t reference_counter_ticks_;
  // How far after the start's stamp the start's count may have been read: a
  // coarse start's bracket, which a hold may widen.
  uint64_t start_width_stamp_ticks_;
  // How far the counter may lag the fastest TSC's bound: a reading
  // kStaleSteps steps old, the longest step, and the start's width.
  uint64_t early_lag_counter_ticks_;
  bool bound_taken_ = false;
  uint64_t limit_stamp_ticks_ = 0;  // since the start's stamp: judged past it
  uint64_t look_stamp_ticks_ = 0;
};

// The start taken again, where need be, until it was read on one processor
// (or any will do): the outcome and that processor (-1: any will do).
struct StartTaken {
  Outcome outcome;
  int processor = -1;
};

// How the wait ended: refused with `outcome`, or with kMeasured at
// `past_deadline`, the bracket of the first new value it stamped past the
// deadline, which the end takes first.
struct Waited {
  Outcome outcome;
  Bracket past_deadline;
};

// The steps, in the order they run; each is defined below in this order.
template <class Clocks>
[[gnu::noinline]] StartTaken TakeStartOnOneProcessor(Clocks& clocks, Window& w, LastSeen& seen,
                                                     const CounterTicks& ticks, bool in_step);
template <class Clocks>
inline Outcome TakeStart(Clocks& clocks, Window& w, LastSeen& seen, const CounterTicks& ticks);
template <class Clocks>
inline Waited WaitForDeadline(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog,
                              const CounterTicks& ticks);
template <class Clocks>
class Wait;
template <class Clocks>
inline Outcome TakeEnd(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog,
                       const CounterTicks& ticks, int start_processor,
                       const Bracket& past_deadline);
template <class Clocks>
[[gnu::noinline]] Bracket Take(Clocks& clocks, int64_t before_stamp);

// Fills `w` with the readings of one window of one second of counter time.
// The start count is a reading that shows a new value (on a fine counter the
// narrowest of a few such takes); nothing lies between it and the first
// stamp, and nothing but the wait's last comparison between the reading that
// passes the deadline and the second stamp. An end that does not stand is
// taken again (Take) at the next new counter value, up to kTakesPerRetry
// times; MegahertzFigure judges what the window keeps.
template <class Clocks>
Outcome TakeWindow(Clocks& clocks, Window& w) {
  w.Begin(clocks.QueryPerformanceFrequency());
  if (const Verdict frequency = JudgeFrequency(w.counter_frequency); frequency.done) {
    return frequency.outcome;
  }
  const CounterTicks ticks = TicksAt(w.counter_frequency);
  // Where the processors' counters are not known to be in step, both ends
  // must be read on one processor.
  const bool in_step = clocks.TimeStampCountersInStep();
  LastSeen seen;
  const StartTaken start = TakeStartOnOneProcessor(clocks, w, seen, ticks, in_step);
  if (start.outcome != Outcome::kMeasured) return start.outcome;
  const int start_processor = start.processor;
  if (!in_step) w.DropEarly();
  Watchdog watchdog(w, ticks);
  const Waited waited = WaitForDeadline(clocks, w, seen, watchdog, ticks);
  if (waited.outcome != Outcome::kMeasured) {
    // The wait judged its stamps against the start's: read on a processor
    // whose counter the system keeps apart, they say nothing of the counter.
    const bool stamps_judged = waited.outcome != Outcome::kCounterWentBack;
    if (stamps_judged && start_processor >= 0 && clocks.Processor() != start_processor) {
      return Outcome::kProcessorsApart;
    }
    return waited.outcome;
  }
  return TakeEnd(clocks, w, seen, watchdog, ticks, start_processor, waited.past_deadline);
}

// The start, taken again where the processors' counters are not known to
// be in step and the process moved while it was taken: its takes' stamps
// may come from two processors. (A move away and back between the two asks
// goes unseen: no call the program has tells it.) Out of line: the wait's
// fast path keeps its registers.
template <class Clocks>
[[gnu::noinline]] StartTaken TakeStartOnOneProcessor(Clocks& clocks, Window& w, LastSeen& seen,
                                                     const CounterTicks& ticks, bool in_step) {
  for (Retakes retakes;;) {
    const int before = in_step ? -1 : clocks.Processor();
    const Outcome outcome = TakeStart(clocks, w, seen, ticks);
    if (outcome != Outcome::kMeasured) return {outcome};
    const int processor = in_step ? -1 : clocks.Processor();
    if (processor == before) return {outcome, processor};
    if (!retakes.Another()) return {Outcome::kProcessorsApart};
  }
}

// The start, left in w.start: passes from the first reading to a new counter
// value. On a fine counter that is the first pass to show one, taken again
// while its bracket is wide; on a coarse one the first edge whose pass was
// narrow, past a few wide ones and steps across a hold (LookAgain), which
// the marks after it offer again. Every take of a new value is kept as an
// early reading, the one that stands too.
template <class Clocks>
inline Outcome TakeStart(Clocks& clocks, Window& w, LastSeen& seen, const CounterTicks& ticks) {
  const int64_t before_any = clocks.ReadTimeStampCounter();
  const int64_t first_count = clocks.QueryPerformanceCounter();
  seen.Begin(first_count, before_any);
  w.AddEarly(before_any, first_count, false);
  Takes takes(false, ticks);
  for (;;) {
    const Bracket take = Take(clocks, seen.before_stamp);
    PassSeen passed = seen.TakePass(take);
    if (passed.pass == Pass::kStopped) return Outcome::kCounterStopped;
    if (passed.pass == Pass::kWentBack) return Outcome::kCounterWentBack;
    if (passed.pass == Pass::kSameValue) continue;
    // The first value may have stood for any time before the first reading.
    if (passed.still_before > 0 && WrappingSubtract(take.count, passed.step) == first_count) {
      passed.stood_stamp_ticks = INT64_MAX;
    }
    w.AddEarly(take);
    if (takes.LookAgain(passed, take, seen.narrowest_pass_stamp_ticks, ticks)) continue;
    if (takes.ShowsCoarse(passed, ticks)) {
      w.SetStart(take, true, passed.step);
      return Outcome::kMeasured;
    }
    // The step is the last take's, whichever take stands: a fine counter
    // steps alike from take to take.
    if (takes.Ends(take, seen.narrowest_pass_stamp_ticks)) {
      w.SetStart(takes.narrowest(), false, passed.still_before > 0 ? passed.step : 1);
      return Outcome::kMeasured;
    }
  }
}

// The wait: reads the counter until a reading passes the deadline, and
// returns that reading's bracket (Waited), `seen` as the wait last moved it
// on: up to the reading before that one. Between two readings it makes one comparison, the
// fast path; any other reading (a repeated value, a value below the latest,
// the next sixteenth, the deadline, the next look) takes the rare path, which
// takes its stamp first (Wait::Stamped, below).
template <class Clocks>
inline Waited WaitForDeadline(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog,
                              const CounterTicks& ticks) {
  Wait<Clocks> wait(clocks, w, seen, watchdog, ticks);
  for (;;) {
    // How far the last value the wait may read without a look lies beyond
    // the latest reading, taken before the next reading. The empty asm holds
    // it in a register: left to itself the compiler subtracts after the
    // reading, and on a 32-bit processor spills the 64-bit values around the
    // subtraction too.
    const int64_t last_unremarkable = wait.last_unremarkable();
    uint64_t room = static_cast<uint64_t>(WrappingSubtract(last_unremarkable, seen.latest_reading));
    asm volatile("" : "+r"(room));
    const int64_t current = clocks.QueryPerformanceCounter();
    // The one comparison: `current` lies above the latest reading and no
    // later than the last unremarkable value (for a reading equal to the
    // latest, below it or past the look, the unsigned difference is `room` or
    // more), and is only kept.
    if (static_cast<uint64_t>(WrappingSubtract(last_unremarkable, current)) < room) [[likely]] {
      seen.latest_reading = current;
      continue;
    }
    const int64_t stamp = clocks.ReadTimeStampCounter();
    if (const Verdict verdict = wait.Stamped(current, stamp); verdict.done) {
      return {verdict.outcome, wait.past_deadline()};
    }
  }
}

// The wait's steps, in the order they run, and where it looks next: it reads
// on without a look up to the last unremarkable value; a look at a reading
// and its stamp moves `seen` on and sets the next.
template <class Clocks>
class Wait {
 public:
  // The wait of the window `w`, whose start `seen` has just taken: it begins
  // at the start's check reading, so a move after it comes after the latest
  // stamp.
  Wait(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog, const CounterTicks& ticks)
      : clocks_(clocks),
        w_(w),
        seen_(seen),
        watchdog_(watchdog),
        ticks_(ticks),
        deadline_(WrappingAdd(w.start.count, ticks.second)),
        single_step_(w.step_ticks + w.step_ticks / 2),
        next_mark_(WrappingAdd(w.start.count, ticks.sixteenth)),
        // A pass is two readings and a stamp.
        reading_stamp_ticks_(seen.narrowest_pass_stamp_ticks / 2 + 1) {
    seen_.before_stamp = seen_.stamp;
    LookFrom(seen_.latest_reading, seen_.stamp);
  }

  int64_t last_unremarkable() const { return last_unremarkable_; }

  // The rare path: a reading off the fast path, `current`, with the stamp
  // after it, judged against the counter's last value and the deadline.
  // Past the deadline the wait stops with kMeasured, the reading's bracket in
  // past_deadline(). Out of line, so that the fast path's registers are laid
  // out for it alone: inlined, GCC kept the rare path's values where the fast
  // path had to load or move them before the stamp (one instruction more on
  // 32-bit Linux, one to three on 32-bit Windows).
  [[gnu::noinline]] Verdict Stamped(int64_t current, int64_t stamp) {
    const int64_t advance = WrappingSubtract(current, seen_.latest_reading);
    if (advance < 0) return Stop(Outcome::kCounterWentBack);
    const bool past = WrappingSubtract(current, deadline_) > 0;
    // The stamp before this reading, against the reading.
    if (!past && watchdog_.PastLimit(seen_.stamp)) {
      const Verdict behind =
          watchdog_.Judge(seen_.stamp, current, seen_.StoodStillMostly(watchdog_.start_stamp()));
      if (behind.done) return behind;
    }
    if (const Verdict bound = watchdog_.TakeRateBound(stamp, current); bound.done) return bound;
    // kStampsAlikeLimit equal stamps in a row: the time-stamp counter has
    // stopped, and the counter alone would time the wait, however slowly it
    // crawls.
    stamps_alike_ = stamp == seen_.stamp ? stamps_alike_ + 1 : 0;
    if (stamps_alike_ == kStampsAlikeLimit) return Stop(Outcome::kTimeStampCounterBackOrStill);
    if (advance == 0) return Repeated(stamp);
    // Where a coarse counter that repeated its value moved on by one step
    // (its first step, up to half again), the edge lies between the stamps
    // before and after the last reading of the old value, as far as the
    // counter moves when its timer interrupt begins: the interrupt's handler,
    // which may run on for a hundred microseconds, delays the reading that
    // shows the new value, not the edge. After several steps at once (the
    // process was off its processor) the last edge lies anywhere in the
    // bracket.
    const uint64_t still = seen_.still_passes;
    const bool edge = w_.coarse && still != 0 && advance <= single_step_;
    // Its check reading is the reading itself until a mark or the end reads
    // it again.
    const Bracket move{seen_.before_stamp, current, edge ? seen_.stamp : stamp, current, stamp};
    if (!past) return Moved(move, still, advance);
    past_deadline_ = move;
    past_deadline_.check_count = clocks_.QueryPerformanceCounter();
    return Stop(Outcome::kMeasured);
  }

  // The bracket of the wait's first reading past the deadline.
  const Bracket& past_deadline() const { return past_deadline_; }

 private:
  // Equal stamps in a row on the rare path (each taken after a reading of
  // the counter) mean the time-stamp counter stood still: even one as slow
  // as 1 MHz (none is) ticks across a thousand readings.
  static constexpr int kStampsAlikeLimit = 1'000;

  // The latest value read again, with `stamp` after it: the wait looks
  // again at the next reading, a coarse counter's usual case.
  [[gnu::always_inline]] Verdict Repeated(int64_t stamp) {
    last_unremarkable_ = seen_.latest_reading;
    seen_.before_stamp = seen_.stamp;
    seen_.stamp = stamp;
    return seen_.SameValueAgain(seen_.before_stamp, stamp) == Pass::kStopped
               ? Stop(Outcome::kCounterStopped)
               : kContinue;
  }

  // A move of the counter that the wait stamped, `advance` ticks after
  // `still` readings of the old value: a mark at the next sixteenth, and at
  // each step of 100 us or more after a repeated value (a coarse counter's
  // edge); then the next look, from the move or the last retake of its mark.
  Verdict Moved(Bracket move, uint64_t still, int64_t advance) {
    const bool sixteenth = WrappingSubtract(move.count, next_mark_) >= 0;
    Bracket go_on = move;  // what the wait goes on from
    if (sixteenth || CoarseStep(still, advance, ticks_)) {
      move.check_count = clocks_.QueryPerformanceCounter();
      if (WentBack(seen_.latest_reading, move)) return Stop(Outcome::kCounterWentBack);
      go_on = move;
      if (!w_.coarse && sixteenth && !RetakeMark(move, go_on)) {
        return Stop(Outcome::kCounterWentBack);
      }
      w_.AddMark(move, sixteenth);
      if (sixteenth) {
        // Past a pause, the sixteenth after the one the mark lies in.
        const int64_t next = SixteenthOf(move.count, w_, ticks_) + 1;
        next_mark_ = next < kMarkIntervals ? WrappingAdd(w_.start.count, next * ticks_.sixteenth)
                                           : WrappingAdd(deadline_, 1);
      }
    }
    // The check reading may have passed the next look already.
    seen_.latest_reading = go_on.check_count;
    seen_.before_stamp = seen_.stamp = go_on.after_stamp;
    seen_.still_passes = 0;
    LookOn(move.count, go_on.check_count, go_on.after_stamp);
    return kContinue;
  }

  // A fine counter's mark at a sixteenth, taken again at the next readings
  // while its bracket is wider than a microsecond, as the ends are: a system
  // whose readings are often late (a sandbox that serves them, a crowded
  // processor) still leaves narrow marks. Up to kTakesPerRetry takes, of which
  // the narrowest stands in `mark`; `go_on` is the last, whose check reading
  // the wait goes on from. False where a reading went back.
  bool RetakeMark(Bracket& mark, Bracket& go_on) {
    for (Retakes retakes; retakes.Another();) {
      if (CounterTicksAcross(mark) <= static_cast<uint64_t>(ticks_.fine_width)) break;
      const Bracket again = Take(clocks_, go_on.stamp);
      if (WentBack(go_on.check_count, again)) return false;
      go_on = again;
      if (CounterTicksAcross(again) < CounterTicksAcross(mark)) mark = again;
    }
    return true;
  }

  // After a move to `count`, looks next from `from`, the reading the wait
  // goes on from, with `stamp`, the stamp beside it (after a plain move's
  // reading; before a mark's check reading):
  // twice as far on where the counter kept pace with the time-stamp counter
  // since the last look (up to a check interval), half as far where it fell
  // behind, so that a counter that crawls without repeating a value is still
  // looked at, and judged, often. A reading either shows the last value
  // again, and takes the rare path, or moves the counter on by a tick at
  // least, however slowly it crawls: so a look that many ticks on comes
  // within that many readings, and lies no more on than the readings that
  // fit in the watchdog's look time at what a reading was seen to cost.
  void LookOn(int64_t count, int64_t from, int64_t stamp) {
    const auto counter_ticks = static_cast<uint64_t>(WrappingSubtract(count, looked_from_));
    const auto stamp_ticks = static_cast<uint64_t>(WrappingSubtract(stamp, looked_stamp_));
    if (!watchdog_.KeptPace(stamp_ticks, counter_ticks)) {
      look_ticks_ = look_ticks_ > 1 ? look_ticks_ / 2 : 1;
    } else {
      look_ticks_ =
          look_ticks_ <= ticks_.check_interval / 2 ? 2 * look_ticks_ : ticks_.check_interval;
    }
    const uint64_t readings = watchdog_.look_stamp_ticks() / reading_stamp_ticks_;
    if (readings < static_cast<uint64_t>(look_ticks_)) {
      look_ticks_ = readings > 1 ? static_cast<int64_t>(readings) : 1;
    }
    LookFrom(from, stamp);
  }
  // Looks next at the next sixteenth or `look_ticks_` on from `from`, with
  // `stamp` beside it, whichever comes first, or at the next reading where
  // `from` lies past the next sixteenth already.
  void LookFrom(int64_t from, int64_t stamp) {
    const int64_t to_mark = WrappingSubtract(next_mark_, from);
    const int64_t to_look = to_mark <= 0 ? 1 : to_mark < look_ticks_ ? to_mark : look_ticks_;
    last_unremarkable_ = WrappingAdd(from, to_look - 1);
    looked_from_ = from;
    looked_stamp_ = stamp;
  }

  Clocks& clocks_;
  Window& w_;
  LastSeen& seen_;
  Watchdog& watchdog_;
  const CounterTicks& ticks_;
  int64_t deadline_;
  int64_t single_step_;            // on a coarse counter its first step and half again
  int64_t next_mark_;              // the count of the next sixteenth
  int64_t last_unremarkable_ = 0;  // the last value the wait may read without a look
  int stamps_alike_ = 0;           // stamps in a row equal to the one before
  // How far past a move the next look lies: from one tick, as the counter's
  // pace is not yet known, up to a check interval.
  int64_t look_ticks_ = 1;
  uint64_t reading_stamp_ticks_;  // the least a reading was seen to cost, and a tick
  int64_t looked_from_ = 0;       // the reading the last look was set from
  int64_t looked_stamp_ = 0;      // and the stamp beside it
  Bracket past_deadline_{};
};

// The end: from the wait's first reading past the deadline, `past_deadline`,
// taken again at later new values while its bracket is wide, and at the
// next pass where, the processors' counters not known to be in step, it was
// read on another processor than the start (-1: any will do). On a coarse
// counter every take is an edge the figure may end on.
template <class Clocks>
inline Outcome TakeEnd(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog,
                       const CounterTicks& ticks, int start_processor,
                       const Bracket& past_deadline) {
  // The wait stopped at its reading past the deadline without moving on to
  // it: the latest reading is still the one before, so the end's first pass
  // is new against it and runs from the stamp before that reading.
  seen.pass_value = seen.latest_reading;
  seen.stamp = seen.before_stamp;
  Takes takes(w.coarse, ticks);
  for (Bracket take = past_deadline;; take = Take(clocks, seen.before_stamp)) {
    // Asked after the take's last reading (the first's: on the wait's
    // return), and before its stamp is judged: another processor's counter
    // may lie any distance ahead or behind the start's.
    const bool moved = start_processor >= 0 && clocks.Processor() != start_processor;
    const Pass pass = seen.TakePass(take).pass;
    if (pass == Pass::kWentBack) return Outcome::kCounterWentBack;
    // A take on another processor is judged only for a reading that went
    // back, not by the watchdog nor as a counter that stood still:
    // kTakesPerRetry of them end the run. (Its stamps stay in `seen`, and
    // the next take's bracket begins at one: where that take shows a new
    // value, a coarse end may stand on a bracket across two processors.)
    if (moved) {
      if (takes.ElsewhereUsedUp()) return Outcome::kProcessorsApart;
      continue;
    }
    // Past the deadline a counter too far behind that showed its value
    // again has stopped.
    if (watchdog.PastLimit(take.stamp)) {
      const Verdict behind = watchdog.Judge(take.stamp, take.check_count, pass != Pass::kNewValue);
      if (behind.done) return behind.outcome;
    }
    if (pass == Pass::kStopped) return Outcome::kCounterStopped;
    if (pass == Pass::kSameValue) continue;
    if (w.coarse) w.AddMark(take, false);
    if (takes.Ends(take, seen.narrowest_pass_stamp_ticks)) {
      w.SetEnd(takes.narrowest());
      return Outcome::kMeasured;
    }
  }
}

// One take: a reading, a stamp, a reading, its bracket begun at
// `before_stamp`. Nothing lies between the first reading and the stamp: the
// empty asm takes the count in a register after the stamp, where left to
// itself the compiler would finish the reading or store it away before the
// stamp. Out of line, one copy for every take: inlined into each caller, GCC
// moved the count's load before the stamp in some (one or two instructions
// on 32-bit x86, one on x86-64 at the start).
template <class Clocks>
[[gnu::noinline]] Bracket Take(Clocks& clocks, int64_t before_stamp) {
  int64_t count = clocks.QueryPerformanceCounter();
  const int64_t stamp = clocks.ReadTimeStampCounter();
  asm volatile("" : "+r"(count));
  const int64_t check_count = clocks.QueryPerformanceCounter();
  return {.before_stamp = before_stamp,
          .count = count,
          .stamp = stamp,
          .check_count = check_count,
          .after_stamp = stamp};
}
