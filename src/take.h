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
// stamp and a reading (Take), of which the narrowest stands (Takes); a
// coarse counter's start is its first edge, and the end's first take is the
// wait's reading past the deadline. Beside the ends the wait keeps marks
// from inside the window: a bracket each time the counter passes another
// sixteenth of it, and on a coarse counter one at every edge.
// A pause moves both counters alike and leaves the marks on the line between
// the ends; a counter that leaps or loses a tick moves one and not the other,
// and the marks show it. A counter that crawls or stops after moving is seen
// falling behind the time-stamp counter (Watchdog).
//
// How to read it: the records come first, each changed only through its own
// functions: LastSeen (the latest reading and stamp), Wait (that and where
// the wait looks next), Watchdog, Retry and Takes (how often each end is
// taken again). Then the steps, from TakeWindow down to Take, each above what
// it calls. A read step returns what it saw; the judge steps return a
// Verdict.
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
// second of the fastest TSC has stopped: about a second here, whatever its
// readings cost.
constexpr int64_t kStoodStillStampTicks = kFastestStampTicksPerSecond / 4;
// Passes in a row with the same counter value after which the counter is
// taken to have stopped, whatever the time-stamp counter shows: the last
// resort, should the time-stamp counter stand still too. A working counter
// repeats a value for at most a few hundred thousand fast readings on a
// 10 ms jiffies clock.
constexpr uint64_t kStillPassesLimit = uint64_t{1} << 22;

// A counter that crawls is looked at, and judged, at least this often a
// second, whatever its readings cost (Wait::LookOn).
constexpr uint64_t kLooksPerSecond = 8;

// Equal stamps in a row on the wait's rare path (each taken after a reading
// of the counter) mean the time-stamp counter stood still: even one as slow
// as 1 MHz (none is) ticks across a thousand readings.
constexpr int kStampsAlikeLimit = 1'000;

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
// raises the bound; from then on the counter may lag it by a second. Each
// judgement takes the stamp before a reading and that reading, so a hold
// between a reading and its stamp is no delay of the counter.
class Watchdog {
 public:
  // Watches the window `w`, whose start is taken.
  Watchdog(const Window& w, const CounterTicks& ticks)
      : start_stamp_(w.coarse ? w.start.before_stamp : w.start.stamp),
        start_count_(w.coarse ? w.start.count : w.start.check_count),
        ticks_(ticks),
        reference_stamp_ticks_(kFastestStampTicksPerSecond),
        reference_counter_ticks_(static_cast<uint64_t>(ticks.second)),
        start_width_stamp_ticks_(w.coarse ? StampTicksAcross(w.start) : 0),
        early_lag_counter_ticks_(kStaleSteps * static_cast<uint64_t>(w.step_ticks) +
                                 static_cast<uint64_t>(ticks.longest_step) +
                                 CounterTicksAcross(w.start)) {
    due_stamp_ticks_ = LimitStampTicks(start_count_);
    look_stamp_ticks_ = StampTicks(static_cast<uint64_t>(ticks_.second) / kLooksPerSecond);
  }
  int64_t start_stamp() const { return start_stamp_; }
  // The longest the wait may go between two looks, in time-stamp ticks: a
  // kLooksPerSecond'th of a second at the rate's bound (before the window's
  // own is taken, the fastest TSC's: up to ten times that on a 1 GHz one).
  uint64_t look_stamp_ticks() const { return look_stamp_ticks_; }
  // Takes the rate's bound from `stamp` and the reading before it, where
  // that reading is the first a sixteenth past the start; until then the
  // fastest TSC's bound holds. Where that stamp is not above the start's,
  // the time-stamp counter went back.
  [[gnu::always_inline]] Verdict TakeRateBound(int64_t stamp, int64_t count_before) {
    if (bound_taken_) return kContinue;
    const int64_t counter_ticks = WrappingSubtract(count_before, start_count_) - 1;
    if (counter_ticks < ticks_.sixteenth) return kContinue;
    const int64_t stamp_ticks = WrappingSubtract(stamp, start_stamp_);
    if (stamp_ticks <= 0) return Stop(Outcome::kTimeStampCounterWentBack);
    SetBound(stamp_ticks, counter_ticks);
    return kContinue;
  }
  // Whether `stamp_ticks` of the time-stamp counter are no more than twice
  // what `counter_ticks` of the counter may span at the rate's bound.
  bool KeptPace(uint64_t stamp_ticks, uint64_t counter_ticks) const {
    return counter_ticks < UINT64_MAX / 2 && stamp_ticks <= StampTicks(2 * counter_ticks);
  }
  // Whether `stamp` is late enough to be judged: one comparison.
  [[gnu::always_inline]] bool Due(int64_t stamp) const {
    return static_cast<uint64_t>(WrappingSubtract(stamp, start_stamp_)) > due_stamp_ticks_;
  }
  // Judges `stamp`, taken before the reading `count_after`, and sets when to
  // judge next: where the counter fell a second behind, it stopped (where
  // `stood_still`) or the counters disagree; a stamp below the start's went
  // back.
  [[gnu::noinline]] Verdict Judge(int64_t stamp, int64_t count_after, bool stood_still) {
    const int64_t since = WrappingSubtract(stamp, start_stamp_);
    if (since < 0) return Stop(Outcome::kTimeStampCounterWentBack);
    due_stamp_ticks_ = LimitStampTicks(count_after);
    if (static_cast<uint64_t>(since) <= due_stamp_ticks_) return kContinue;
    return Stop(stood_still ? Outcome::kCounterStopped : Outcome::kCountersDisagree);
  }

 private:
  // The most time-stamp ticks `counter_ticks` of the counter can span.
  uint64_t StampTicks(uint64_t counter_ticks) const {
    return MultiplyDivide(counter_ticks, reference_stamp_ticks_, reference_counter_ticks_);
  }
  // How far past the start's stamp the counter, now at `count`, would stand
  // further behind than it may: a second at the window's own rate, what its
  // readings leave open at the fastest TSC's.
  uint64_t LimitStampTicks(int64_t count) const {
    const auto counter_ticks = static_cast<uint64_t>(WrappingSubtract(count, start_count_));
    const uint64_t lag =
        bound_taken_ ? static_cast<uint64_t>(ticks_.second) : early_lag_counter_ticks_;
    const uint64_t limit = StampTicks(counter_ticks + lag);
    if (bound_taken_) return limit;
    return limit > UINT64_MAX - start_width_stamp_ticks_ ? UINT64_MAX
                                                         : limit + start_width_stamp_ticks_;
  }
  // The bound the first stamp a sixteenth past the start sets.
  [[gnu::noinline]] void SetBound(int64_t stamp_ticks, int64_t counter_ticks) {
    reference_stamp_ticks_ = static_cast<uint64_t>(stamp_ticks);
    reference_counter_ticks_ = static_cast<uint64_t>(counter_ticks);
    bound_taken_ = true;
    due_stamp_ticks_ = LimitStampTicks(WrappingAdd(start_count_, counter_ticks + 1));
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
  // coarse start's bracket, which a hold may widen. The window's own bound
  // holds it in its rate.
  uint64_t start_width_stamp_ticks_;
  // How far the counter may lag the fastest TSC's bound: a reading
  // kStaleSteps steps old, the longest step, and the start's width.
  uint64_t early_lag_counter_ticks_;
  bool bound_taken_ = false;
  uint64_t due_stamp_ticks_ = 0;  // since the start's stamp: when to judge next
  uint64_t look_stamp_ticks_ = 0;
};

// What the counter was last seen to show, and when: the one state that the
// start's passes, the wait (inside Wait) and the end's passes each move
// forward, each through a transition of its own.
class LastSeen {
 public:
  // The first reading, `first_count`, with the stamp taken before it.
  void Begin(int64_t first_count, int64_t stamp_before) {
    reading_ = value_ = first_count;
    before_stamp_ = stamp_ = still_stamp_ = stamp_before;
    still_passes_ = 0;
    narrowest_pass_stamp_ticks_ = UINT64_MAX;
  }

  int64_t reading() const { return reading_; }  // the latest reading: one below it went back
  int64_t stamp() const { return stamp_; }      // the latest stamp
  // Taken before the last reading of the old value: the counter's next move
  // comes after it, and the next take's bracket begins at it.
  int64_t before_stamp() const { return before_stamp_; }
  uint64_t still_passes() const { return still_passes_; }  // the same value, again, in a row
  // The narrowest pass so far, stamp to stamp, in time-stamp ticks: on a
  // coarse counter how wide an edge's bracket may be and stand.
  uint64_t narrowest_pass_stamp_ticks() const { return narrowest_pass_stamp_ticks_; }

  // Takes in a pass, a take begun at before_stamp().
  [[gnu::always_inline]] PassSeen TakePass(const Bracket& take) {
    const PassSeen shown{Pass::kNewValue, still_passes_, WrappingSubtract(take.count, value_)};
    if (WentBack(reading_, take)) return {Pass::kWentBack, shown.still_before, shown.step};
    const int64_t previous_stamp = stamp_;  // before this pass's first reading
    const auto pass_ticks = static_cast<uint64_t>(WrappingSubtract(take.stamp, previous_stamp));
    if (pass_ticks < narrowest_pass_stamp_ticks_) narrowest_pass_stamp_ticks_ = pass_ticks;
    const bool new_value = take.count != value_;
    // Where the counter moved between the two readings, `count` is the last
    // of the old value, and the next pass's reading shows the new one.
    const bool moved_within = take.check_count != take.count;
    before_stamp_ = moved_within ? previous_stamp : take.stamp;
    value_ = take.count;
    reading_ = take.check_count;
    stamp_ = take.stamp;
    if (new_value) {
      still_passes_ = 0;
      return shown;
    }
    return {SameValueAgain(previous_stamp, take.stamp), shown.still_before, shown.step};
  }

  // The wait begins at the start's check reading: a move after it comes
  // after the latest stamp.
  void BeginWait() { before_stamp_ = stamp_; }
  // The wait's fast path: a reading above the latest, and nothing to look at.
  [[gnu::always_inline]] void Advance(int64_t current) { reading_ = current; }
  // The wait read the latest value again, with `new_stamp` after it.
  [[gnu::always_inline]] Pass Repeat(int64_t new_stamp) {
    before_stamp_ = stamp_;
    stamp_ = new_stamp;
    return SameValueAgain(before_stamp_, new_stamp);
  }
  // After a move the wait goes on from `latest` (the move's reading, or the
  // check reading after it), and its next bracket begins at `new_stamp`, the
  // move's.
  void Move(int64_t latest, int64_t new_stamp) {
    reading_ = latest;
    before_stamp_ = new_stamp;
    stamp_ = new_stamp;
    still_passes_ = 0;
  }
  // The end begins at the wait's reading past the deadline, which the wait
  // stopped at without moving on to it: the latest reading is still the one
  // before, so the end's first pass is new against it and runs from the
  // stamp before that reading.
  void BeginEnd() {
    value_ = reading_;
    stamp_ = before_stamp_;
  }

  // Whether the counter stood still for over half the time from
  // `start_stamp` to the latest stamp.
  bool StoodStillMostly(int64_t start_stamp) const {
    const auto stood = static_cast<uint64_t>(WrappingSubtract(stamp_, still_stamp_));
    const auto since = static_cast<uint64_t>(WrappingSubtract(stamp_, start_stamp));
    return still_passes_ != 0 && stood > since / 2;
  }

 private:
  // One more reading of the same value, between the stamps `before` and
  // `after` it: the counter has stopped where it stood still for
  // kStoodStillStampTicks, or for kStillPassesLimit readings in a row. The
  // span runs from the stamp after the first repeated reading (the reading
  // before it may have had no stamp of its own) to the stamp before this one,
  // both between readings of this value; a hold inside it would have shown a
  // new value. Where the time-stamp counter went back, the span starts again.
  Pass SameValueAgain(int64_t before, int64_t after) {
    if (still_passes_ == 0 || WrappingSubtract(before, still_stamp_) < 0) still_stamp_ = after;
    const bool stood_too_long = WrappingSubtract(before, still_stamp_) > kStoodStillStampTicks;
    return ++still_passes_ == kStillPassesLimit || stood_too_long ? Pass::kStopped
                                                                  : Pass::kSameValue;
  }

  int64_t reading_ = 0;
  // The latest pass's first reading, which the next pass's is new against:
  // where the check reading after it moved on, the next pass ends on that
  // move. The wait, one reading at a time, tells a new value from `reading_`.
  int64_t value_ = 0;
  int64_t before_stamp_ = 0;
  int64_t stamp_ = 0;  // the next pass runs from it
  // Taken after the first reading that showed the value again: from then on
  // the counter has stood still, up to the stamp before the latest reading.
  int64_t still_stamp_ = 0;
  uint64_t still_passes_ = 0;
  uint64_t narrowest_pass_stamp_ticks_ = UINT64_MAX;
};

// The wait's state: the counter as last seen (LastSeen), the deadline, the
// next sixteenth and where the wait looks next. The wait reads on without a
// look up to the last unremarkable value; a look at a reading and its stamp
// moves the counter on and sets the next.
class Wait {
 public:
  // The wait of the window `w`, whose start `seen` has just taken.
  Wait(const LastSeen& seen, const Window& w, const CounterTicks& ticks)
      : seen_(seen),
        deadline_(WrappingAdd(w.start.count, ticks.second)),
        single_step_(w.step_ticks + w.step_ticks / 2),
        next_mark_(WrappingAdd(w.start.count, ticks.sixteenth)),
        // A pass is two readings and a stamp.
        reading_stamp_ticks_(seen.narrowest_pass_stamp_ticks() / 2 + 1) {
    seen_.BeginWait();
    LookFrom(seen_.reading(), seen_.stamp());
  }

  const LastSeen& seen() const { return seen_; }

  // How far the last unremarkable value lies beyond the latest reading:
  // taken before the next reading, so that only the comparison lies between
  // that reading and its stamp.
  [[gnu::always_inline]] uint64_t Room() const {
    return static_cast<uint64_t>(WrappingSubtract(last_unremarkable_, seen_.reading()));
  }
  // The one comparison between two readings: whether `current` lies above
  // the latest reading and no later than the last unremarkable value, and
  // needs nothing but to be kept. For a reading equal to the latest, below it
  // or past the look, the unsigned difference is `room` or more.
  [[gnu::always_inline]] bool Unremarkable(int64_t current, uint64_t room) const {
    return static_cast<uint64_t>(WrappingSubtract(last_unremarkable_, current)) < room;
  }
  // The fast path: keeps `current`, an unremarkable reading.
  [[gnu::always_inline]] void Advance(int64_t current) { seen_.Advance(current); }

  bool PastDeadline(int64_t current) const { return WrappingSubtract(current, deadline_) > 0; }
  // Whether a reading `advance` ticks above the latest is one step of a
  // coarse counter: the start's first step, give or take half of it.
  bool OneStep(int64_t advance) const { return advance <= single_step_; }
  // Whether `count` has reached the next sixteenth.
  bool AtMark(int64_t count) const { return WrappingSubtract(count, next_mark_) >= 0; }

  // Counts a stamp equal to the latest: true where kStampsAlikeLimit came in
  // a row, and the time-stamp counter has stopped (the counter alone would
  // then time the wait, however slowly it crawls).
  bool StampAgain(int64_t stamp) {
    stamps_alike_ = stamp == seen_.stamp() ? stamps_alike_ + 1 : 0;
    return stamps_alike_ == kStampsAlikeLimit;
  }
  // The latest value read again, with `stamp` after it: the wait looks
  // again at the next reading, a coarse counter's usual case.
  [[gnu::always_inline]] Pass Repeat(int64_t stamp) {
    last_unremarkable_ = seen_.reading();
    return seen_.Repeat(stamp);
  }
  // Sets the next sixteenth past a mark `since_start` ticks after the start:
  // past a pause, the one after it.
  void MarkPassed(uint64_t since_start, int64_t start_count, const CounterTicks& ticks) {
    const auto marked =
        static_cast<int64_t>(since_start / static_cast<uint64_t>(ticks.sixteenth)) + 1;
    next_mark_ = marked < kMarkIntervals ? WrappingAdd(start_count, marked * ticks.sixteenth)
                                         : WrappingAdd(deadline_, 1);
  }
  // A move to `count`, the wait going on from `latest`'s check reading and
  // the stamp after it (the move's own bracket, or the last retake of its
  // mark); then the next look.
  void Move(const Watchdog& watchdog, int64_t count, const Bracket& latest,
            const CounterTicks& ticks) {
    seen_.Move(latest.check_count, latest.after_stamp);
    LookOn(watchdog, count, latest.check_count, latest.after_stamp, ticks);
  }

 private:
  // Looks next at the next sixteenth or `look_ticks_` on from `latest`, read
  // before `stamp`, whichever comes first, or at the next reading where the
  // start's passes went past the sixteenth.
  void LookFrom(int64_t latest, int64_t stamp) {
    const int64_t to_mark = WrappingSubtract(next_mark_, latest);
    const int64_t to_look = to_mark <= 0 ? 1 : to_mark < look_ticks_ ? to_mark : look_ticks_;
    last_unremarkable_ = WrappingAdd(latest, to_look - 1);
    looked_from_ = latest;
    looked_stamp_ = stamp;
  }
  // After a move to `count`, looks next from `latest`, read before
  // `stamp`: twice as far on where the counter kept pace with the
  // time-stamp counter since the last look (up to a check interval), half
  // as far where it fell behind, so that a counter that crawls without
  // repeating a value is still looked at, and judged, often. Each reading
  // that does not show the last value again (which takes the rare path)
  // moves the counter on by a tick at least, however slowly it crawls, so a
  // look that many ticks on comes within that many readings: no more than
  // fit in the watchdog's look time at what a reading was seen to cost. Out
  // of line: the wait's fast path keeps its registers.
  [[gnu::noinline]] void LookOn(const Watchdog& watchdog, int64_t count, int64_t latest,
                                int64_t stamp, const CounterTicks& ticks) {
    const auto counter_ticks = static_cast<uint64_t>(WrappingSubtract(count, looked_from_));
    const auto stamp_ticks = static_cast<uint64_t>(WrappingSubtract(stamp, looked_stamp_));
    if (!watchdog.KeptPace(stamp_ticks, counter_ticks)) {
      look_ticks_ = look_ticks_ > 1 ? look_ticks_ / 2 : 1;
    } else {
      look_ticks_ =
          look_ticks_ <= ticks.check_interval / 2 ? 2 * look_ticks_ : ticks.check_interval;
    }
    const uint64_t readings = watchdog.look_stamp_ticks() / reading_stamp_ticks_;
    if (readings < static_cast<uint64_t>(look_ticks_)) {
      look_ticks_ = readings > 1 ? static_cast<int64_t>(readings) : 1;
    }
    LookFrom(latest, stamp);
  }

  LastSeen seen_;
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
  int64_t looked_stamp_ = 0;      // and the stamp after it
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

// One retry's count of takes, each up to kTakesPerRetry.
class Retry {
 public:
  bool Unused() const { return takes_ == 0; }
  // Counts one more take: true while the retry may take another.
  bool Again() { return ++takes_ < kTakesPerRetry; }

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
  // narrowest, `narrowest_pass_stamp_ticks`, came across one too.
  bool LookAgain(const PassSeen& passed, const Bracket& take, uint64_t narrowest_pass_stamp_ticks,
                 const CounterTicks& ticks) {
    if (!wide_.Unused() || passed.step < ticks.coarse_step) return false;
    if (passed.still_before == 0) return across_holds_.Again();
    return StampTicksAcross(take) > kPassesPerBracket * narrowest_pass_stamp_ticks &&
           wide_edges_.Again();
  }
  // At the start, before any take was wide: whether the new value `passed`
  // shows a coarse counter: it held its old value for a pass or more and
  // then stepped far.
  bool ShowsCoarse(const PassSeen& passed, const CounterTicks& ticks) const {
    return wide_.Unused() && passed.still_before > 0 && passed.step >= ticks.coarse_step;
  }
  // At the end, a take read on another processor than the start's: true
  // where such takes are used up.
  bool ElsewhereUsedUp() { return !elsewhere_.Again(); }
  // Adds `take`, a new value on the end's own processor (a repeated value's
  // pass spans no tick at all): true where it ends the takes, leaving the end
  // to keep in narrowest(), as it stands (a fine one within a microsecond, a
  // coarse one within a few of the narrowest passes) or the wide takes are
  // used up.
  [[gnu::always_inline]] bool Add(const Bracket& take, uint64_t narrowest_pass_stamp_ticks) {
    const uint64_t width = Width(take);
    const bool stands =
        width <= (coarse_ ? kPassesPerBracket * narrowest_pass_stamp_ticks : fine_bound_);
    if (stands || wide_.Unused() || width < Width(narrowest_)) narrowest_ = take;
    return stands || !wide_.Again();
  }

 private:
  // Counter ticks on a fine counter, time-stamp ticks on a coarse one.
  uint64_t Width(const Bracket& take) const {
    return coarse_ ? StampTicksAcross(take) : CounterTicksAcross(take);
  }

  bool coarse_;
  uint64_t fine_bound_;  // CounterTicks::fine_width
  Bracket narrowest_{};
  Retry wide_;
  Retry across_holds_;
  Retry wide_edges_;
  Retry elsewhere_;
};

// The start taken again, where need be, until it was read on one processor
// (or any will do): the outcome and that processor (-1: any will do).
struct StartTaken {
  Outcome outcome;
  int processor = -1;
};

// How the wait ended: refused with `outcome`, or with kMeasured at
// `past_deadline`, the bracket of its first reading past the deadline, which
// the end takes first.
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
[[gnu::always_inline]] inline Verdict WaitStamped(Clocks& clocks, Window& w, Wait& wait,
                                                  Watchdog& watchdog, const CounterTicks& ticks,
                                                  int64_t current, int64_t stamp,
                                                  Bracket& past_deadline);
template <class Clocks>
inline Verdict WaitMoved(Clocks& clocks, Window& w, Wait& wait, const Watchdog& watchdog,
                         const CounterTicks& ticks, Bracket mark, uint64_t still, int64_t advance);
template <class Clocks>
inline bool RetakeMark(Clocks& clocks, Bracket& mark, Bracket& latest, const CounterTicks& ticks);
template <class Clocks>
inline Outcome TakeEnd(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog,
                       const CounterTicks& ticks, int start_processor,
                       const Bracket& past_deadline);
template <class Clocks>
[[gnu::always_inline]] inline Bracket Take(Clocks& clocks, int64_t before_stamp);

// Fills `w` with the readings of one window of one second of counter time.
// The start count is a reading that shows a new value (on a fine counter the
// narrowest of a few such takes); nothing lies between it and the first
// stamp, and nothing but the wait's last comparison between the reading that
// passes the deadline and the second stamp. An end that does not stand is
// taken again by the same instructions at the next new counter value, up to
// kTakesPerRetry times; MegahertzFigure judges what the window keeps.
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
// may come from two processors. Out of line: the wait's fast path keeps its
// registers.
template <class Clocks>
[[gnu::noinline]] StartTaken TakeStartOnOneProcessor(Clocks& clocks, Window& w, LastSeen& seen,
                                                     const CounterTicks& ticks, bool in_step) {
  for (Retry retry;;) {
    const int before = in_step ? -1 : clocks.Processor();
    const Outcome outcome = TakeStart(clocks, w, seen, ticks);
    if (outcome != Outcome::kMeasured) return {outcome};
    const int processor = in_step ? -1 : clocks.Processor();
    if (processor == before) return {outcome, processor};
    if (!retry.Again()) return {Outcome::kProcessorsApart};
  }
}

// The start, left in w.start: passes from the first reading to a new counter
// value. On a fine counter that is the first pass to show one, taken again
// while its bracket is wide; on a coarse one the first edge, which the marks
// after it offer again.
template <class Clocks>
inline Outcome TakeStart(Clocks& clocks, Window& w, LastSeen& seen, const CounterTicks& ticks) {
  const int64_t before_any = clocks.ReadTimeStampCounter();
  const int64_t first_count = clocks.QueryPerformanceCounter();
  seen.Begin(first_count, before_any);
  w.AddEarly(before_any, first_count, false);
  Takes takes(false, ticks);
  for (;;) {
    // Its bracket's first stamp is set after its readings: held across them,
    // on 32-bit Windows it takes the registers beside the stamp.
    Bracket take = Take(clocks, 0);
    take.before_stamp = seen.before_stamp();
    const PassSeen passed = seen.TakePass(take);
    if (passed.pass == Pass::kStopped) return Outcome::kCounterStopped;
    if (passed.pass == Pass::kWentBack) return Outcome::kCounterWentBack;
    if (passed.pass == Pass::kSameValue) continue;
    w.AddEarly(take);
    if (takes.LookAgain(passed, take, seen.narrowest_pass_stamp_ticks(), ticks)) continue;
    if (takes.ShowsCoarse(passed, ticks)) {
      w.SetStart(take, true, passed.step);
      return Outcome::kMeasured;
    }
    if (takes.Add(take, seen.narrowest_pass_stamp_ticks())) {
      w.SetStart(takes.narrowest(), false, passed.still_before > 0 ? passed.step : 1);
      return Outcome::kMeasured;
    }
  }
}

// The wait: reads the counter until a reading passes the deadline, and
// returns that reading's bracket (Waited), leaving `seen` as the wait last
// saw the counter. Between two readings it makes one comparison; anything
// else (a repeated value, the next sixteenth, the deadline, the next check
// of `watchdog`) takes the rare path, which takes its stamp first.
template <class Clocks>
inline Waited WaitForDeadline(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog,
                              const CounterTicks& ticks) {
  Wait wait(seen, w, ticks);
  Bracket past_deadline{};
  for (;;) {
    uint64_t room = wait.Room();
    // The empty asm holds `room` in a register before the reading: left to
    // itself the compiler subtracts after it, and on a 32-bit processor
    // spills the 64-bit values around the subtraction too.
    asm volatile("" : "+r"(room));
    const int64_t current = clocks.QueryPerformanceCounter();
    if (wait.Unremarkable(current, room)) [[likely]] {
      wait.Advance(current);
      continue;
    }
    const int64_t stamp = clocks.ReadTimeStampCounter();
    const Verdict verdict =
        WaitStamped(clocks, w, wait, watchdog, ticks, current, stamp, past_deadline);
    if (verdict.done) {
      seen = wait.seen();
      return {verdict.outcome, past_deadline};
    }
  }
}

// A reading off the wait's fast path, `current`, with the stamp after it:
// judged against the counter's last value and the deadline. Past the
// deadline the wait stops with kMeasured, the reading's bracket in
// `past_deadline`.
template <class Clocks>
[[gnu::always_inline]] inline Verdict WaitStamped(Clocks& clocks, Window& w, Wait& wait,
                                                  Watchdog& watchdog, const CounterTicks& ticks,
                                                  int64_t current, int64_t stamp,
                                                  Bracket& past_deadline) {
  const LastSeen& seen = wait.seen();
  const int64_t advance = WrappingSubtract(current, seen.reading());
  if (advance < 0) return Stop(Outcome::kCounterWentBack);
  const bool past = wait.PastDeadline(current);
  // The stamp before this reading, against the reading.
  if (!past && watchdog.Due(seen.stamp())) {
    const Verdict behind =
        watchdog.Judge(seen.stamp(), current, seen.StoodStillMostly(watchdog.start_stamp()));
    if (behind.done) return behind;
  }
  if (const Verdict bound = watchdog.TakeRateBound(stamp, current); bound.done) return bound;
  if (wait.StampAgain(stamp)) return Stop(Outcome::kTimeStampCounterWentBack);
  if (advance == 0) {
    return wait.Repeat(stamp) == Pass::kStopped ? Stop(Outcome::kCounterStopped) : kContinue;
  }
  // Where a coarse counter that repeated its value moved on by one step, the
  // edge lies between the stamps before and after the last reading of the
  // old value, as far as the counter moves when its timer interrupt begins:
  // the interrupt's handler, which may run on for a hundred microseconds,
  // delays the reading that shows the new value, not the edge. After several
  // steps at once (the process was off its processor) the last edge lies
  // anywhere in the bracket.
  const uint64_t still = seen.still_passes();
  const bool edge = w.coarse && still != 0 && wait.OneStep(advance);
  const Bracket mark{seen.before_stamp(), current, edge ? seen.stamp() : stamp, current, stamp};
  if (!past) return WaitMoved(clocks, w, wait, watchdog, ticks, mark, still, advance);
  past_deadline = mark;
  past_deadline.check_count = clocks.QueryPerformanceCounter();
  return Stop(Outcome::kMeasured);
}

// A move of the counter that the wait stamped, `advance` ticks after `still`
// readings of the old value: a mark at the next sixteenth, and at each
// coarse edge (a step of 100 us or more after a repeated value, which only a
// coarse counter makes);
// then the next look.
template <class Clocks>
inline Verdict WaitMoved(Clocks& clocks, Window& w, Wait& wait, const Watchdog& watchdog,
                         const CounterTicks& ticks, Bracket mark, uint64_t still, int64_t advance) {
  const bool sixteenth = wait.AtMark(mark.count);
  Bracket latest = mark;  // what the wait goes on from
  if (sixteenth || (still != 0 && advance >= ticks.coarse_step)) {
    mark.check_count = clocks.QueryPerformanceCounter();
    if (WentBack(wait.seen().reading(), mark)) return Stop(Outcome::kCounterWentBack);
    latest = mark;
    if (!w.coarse && sixteenth && !RetakeMark(clocks, mark, latest, ticks)) {
      return Stop(Outcome::kCounterWentBack);
    }
    w.AddMark(mark, sixteenth);
    if (sixteenth) {
      wait.MarkPassed(static_cast<uint64_t>(WrappingSubtract(mark.count, w.start.count)),
                      w.start.count, ticks);
    }
  }
  // The check reading may have passed the next look already.
  wait.Move(watchdog, mark.count, latest, ticks);
  return kContinue;
}

// A fine counter's mark at a sixteenth, taken again at the next readings
// while its bracket is wider than a microsecond, as the ends are: a system
// whose readings are often late (a sandbox that serves them, a crowded
// processor) still leaves narrow marks. Up to kTakesPerRetry takes, of which
// the narrowest stands in `mark`; `latest` is the last, whose check reading
// the wait goes on from. False where a reading went back.
template <class Clocks>
inline bool RetakeMark(Clocks& clocks, Bracket& mark, Bracket& latest, const CounterTicks& ticks) {
  for (Retry retry; retry.Again();) {
    if (CounterTicksAcross(mark) <= static_cast<uint64_t>(ticks.fine_width)) break;
    const Bracket again = Take(clocks, latest.stamp);
    if (WentBack(latest.check_count, again)) return false;
    latest = again;
    if (CounterTicksAcross(again) < CounterTicksAcross(mark)) mark = again;
  }
  return true;
}

// The end: from the wait's first reading past the deadline, `past_deadline`,
// taken again at later new values while its bracket is wide, and at the
// next pass where, the processors' counters not known to be in step, it was
// read on another processor than the start (-1: any will do). On a coarse
// counter every take is an edge the figure may end on.
template <class Clocks>
inline Outcome TakeEnd(Clocks& clocks, Window& w, LastSeen& seen, Watchdog& watchdog,
                       const CounterTicks& ticks, int start_processor,
                       const Bracket& past_deadline) {
  seen.BeginEnd();
  Takes takes(w.coarse, ticks);
  for (Bracket take = past_deadline;; take = Take(clocks, seen.before_stamp())) {
    // Asked after the take's last reading (the wait's reading past the
    // deadline: on the wait's return), and before its stamp is
    // judged: another processor's counter may lie any distance ahead or
    // behind the start's.
    const bool moved = start_processor >= 0 && clocks.Processor() != start_processor;
    const Pass pass = seen.TakePass(take).pass;
    if (pass == Pass::kWentBack) return Outcome::kCounterWentBack;
    if (moved) {
      if (takes.ElsewhereUsedUp()) return Outcome::kProcessorsApart;
      continue;
    }
    // Past the deadline a counter a second behind that showed its value
    // again has stopped.
    if (watchdog.Due(take.stamp)) {
      const Verdict behind = watchdog.Judge(take.stamp, take.check_count, pass != Pass::kNewValue);
      if (behind.done) return behind.outcome;
    }
    if (pass == Pass::kStopped) return Outcome::kCounterStopped;
    if (pass == Pass::kSameValue) continue;
    if (w.coarse) w.AddMark(take, false);
    if (takes.Add(take, seen.narrowest_pass_stamp_ticks())) {
      w.SetEnd(takes.narrowest());
      return Outcome::kMeasured;
    }
  }
}

// One take: a reading, a stamp, a reading, its bracket begun at
// `before_stamp`. Nothing lies between the first reading and the stamp: the
// empty asm takes the count in a register after the stamp, where left to
// itself the compiler would finish the reading or store it away before the
// stamp.
template <class Clocks>
[[gnu::always_inline]] inline Bracket Take(Clocks& clocks, int64_t before_stamp) {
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
