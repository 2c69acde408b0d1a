// The machines the tests measure over: a scripted counter that plays back
// its readings, and the simulated machine the unit tests and the fuzzing
// harness share, whose true time advances by the cost of each call, with the
// faults a test sets or the harness draws. Each has the calls of the Clocks
// that TakeWindow takes (take.h). The default machine is the unit tests':
// a 1 GHz counter, a 2445.406 MHz time-stamp counter, 100 ns calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "measure.h"

namespace machines {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// A window holds over a thousand brackets (about 44 KB): tests keep theirs
// on the heap.
inline std::unique_ptr<Window> NewWindow() {
  auto w = std::make_unique<Window>();
  w->mark_count = 0;
  return w;
}

// Plays back counter readings from a script; after its last reading the
// counter moves on by `step` every reading (a step of 0: a counter that has
// stopped). A stamp follows the counter, four time-stamp ticks to a counter
// tick from the last reading, and one more for each stamp taken, so that a
// jump of the script is a pause, not a leap; `readings_at` keeps how many
// counter readings preceded each stamp, and ReadingsBefore finds a stamp in it.
struct ScriptedClocks {
  int64_t frequency = kMs;
  std::vector<int64_t> counts = {0, 1001};
  int64_t step = 0;

  uint64_t counter_readings = 0;
  int64_t last_count = 0;
  std::vector<uint64_t> readings_at;
  std::vector<int64_t> stamps;

  int64_t QueryPerformanceFrequency() const { return frequency; }
  int64_t QueryPerformanceCounter() {
    const uint64_t i = counter_readings++;
    last_count =
        i < counts.size()
            ? counts[i]
            : WrappingAdd(counts.back(), step * static_cast<int64_t>(i - counts.size() + 1));
    return last_count;
  }
  int64_t ReadTimeStampCounter() {
    readings_at.push_back(counter_readings);
    stamps.push_back(WrappingAdd(static_cast<int64_t>(static_cast<uint64_t>(last_count) * 4),
                                 static_cast<int64_t>(stamps.size())));
    return stamps.back();
  }
  uint64_t ReadingsBefore(int64_t stamp) const {
    return readings_at[static_cast<size_t>(std::find(stamps.begin(), stamps.end(), stamp) -
                                           stamps.begin())];
  }
  static bool TimeStampCountersInStep() { return true; }
  static int Processor() { return 0; }
};

// a * b / d truncated toward zero, exact for 0 < d < 2^32 wherever the
// result fits: the 32-bit builds have no 128-bit integer. (Not the
// program's own MultiplyDivide: the machine the program is judged on must
// not share its arithmetic.) Where the product
// would reach 2^64, each operand is split by d.
inline int64_t MulDiv(int64_t a, int64_t b, int64_t d) {
  const auto magnitude = [](int64_t v) {
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  };
  const uint64_t ua = magnitude(a), ub = magnitude(b), ud = static_cast<uint64_t>(d);
  uint64_t q = 0;
  if (__builtin_mul_overflow(ua, ub, &q)) {
    q = ua / ud * ub + ua % ud * (ub / ud) + ua % ud * (ub % ud) / ud;
  } else {
    q /= ud;
  }
  return (a < 0) != (b < 0) ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
}

struct Endless {};  // thrown where the run outlasts the machine's limit_ns

// The simulated machine: true time advances by each call's cost (with
// spread, interrupts and holds off the processor, also between a reading and
// the stamp beside it); the performance counter shows true time at its
// frequency with its faults, and the time-stamp counter runs at its own rate
// with its own.
struct Machine {
  // Off the processor from at_ns (from the first call at or after it) to
  // at_ns + for_ns; holds that overlap do not add up.
  struct Hold {
    int64_t at_ns, for_ns;
  };
  // The performance counter.
  int64_t frequency = kSecond;
  int64_t origin = 0;      // its value at true time 0
  int64_t step_ticks = 1;  // coarse: shows multiples of this
  // The time-stamp counter: ticks per second, and its value at true time 0.
  int64_t tsc_hz = 2'445'406'000;
  uint64_t tsc_origin = 7'000'000'000'000;
  // Costs of a reading and a stamp, each up to `spread_ns` more; an
  // interrupt of up to `interrupt_ns` in one call in `interrupt_every`.
  int64_t read_ns = 100, stamp_ns = 100, spread_ns = 0;
  int interrupt_every = 0;
  int64_t interrupt_ns = 0;
  std::vector<Hold> holds = {};        // before the counter reading at or after at_ns
  std::vector<Hold> stamp_holds = {};  // before the stamp at or after at_ns
  // Held for hold_ns before the hold_at_reading'th counter reading (the
  // first is 1), wherever in time that falls.
  uint64_t hold_at_reading = 0;
  int64_t hold_ns = 0;
  // The counter's faults, from true time on.
  int64_t leap_at = -1, leap_ticks = 0;    // moves by leap_ticks for good (back if negative)
  int64_t back_every = 0, back_ticks = 0;  // steps back by back_ticks every back_every ns
  int64_t jitter_ticks = 0;                // each reading off by up to this
  int64_t crawl_at = -1, crawl_ppm = 0;    // then at crawl_ppm millionths of its rate (0: stops)
  // From rate_at on it runs rate_ppm millionths faster (slower where
  // negative), reached over ramp_ns (0: at once).
  int64_t rate_at = -1, rate_ppm = 0, ramp_ns = 0;
  // Until served_until each reading's value is taken at the start of a call
  // that lasts served_ns more, as a sandbox that serves the clock itself;
  // from then on the counter is off by served_jump_ns and runs served_ppm
  // millionths off, as the sandbox's own clock, set against the host's.
  int64_t served_until = -1, served_ns = 0, served_jump_ns = 0, served_ppm = 0;
  int64_t lost_at = -1;               // coarse: the first step from then on is lost
  int64_t late_at = -1, late_ns = 0;  // coarse: the first step from then on comes late
  // Coarse: a timer interrupt's handler runs for handler_ns from each edge,
  // so that the first reading to show the new value comes up to that long
  // after it (the stamps before that reading are not held).
  int64_t handler_ns = 0;
  // How far into a reading's cost its value is taken, in thousandths (1000:
  // at its end).
  int64_t value_at_permille = 1'000;
  // The time-stamp counter's.
  int64_t tsc_restart_at = -1;
  int64_t tsc_change_at = -1, tsc_changed_hz = 0;
  // From tsc_halt_at for tsc_halt_ns it runs at tsc_halt_ppm millionths of
  // its rate (0: halts), as in a deep sleep while the process is held.
  int64_t tsc_halt_at = -1, tsc_halt_ns = 0, tsc_halt_ppm = 0;
  int64_t skew = 0;  // ticks further on processor 1
  // The process runs on processor 1 from the first moment, on 0 from the
  // second, and so on; it moves at a counter reading, never between a stamp
  // and the readings beside it.
  std::vector<int64_t> moves = {};
  bool in_step = true;  // what the system says of the processors' counters

  int64_t start_ns = 1'234'567;  // true time of the first call
  int64_t now_ns = start_ns;
  int64_t held_ns = 0;  // time spent in holds
  int64_t limit_ns = 300 * kSecond;
  uint64_t random = 0x9e3779b97f4a7c15;
  size_t next_hold = 0, next_stamp_hold = 0;
  uint64_t counter_readings = 0;
  int processor = 0;
  // The true time of each reading that showed a new value, for the first
  // kFirstValues of them: where the window began.
  static constexpr size_t kFirstValues = 4096;
  std::vector<std::pair<int64_t, int64_t>> first_values = {};
  int64_t last_value = 0;
  int64_t edge_seen = kMin;  // the counter's steps up to the last call, for handler_ns
  int64_t edge_checked_ns = 0;
  // The interrupts that came, as holds, the first kInterruptsKept of them.
  static constexpr size_t kInterruptsKept = 1 << 20;
  std::vector<Hold> interrupts = {};

  uint64_t Random() {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  }
  void Pass(int64_t cost, const std::vector<Hold>& list, size_t& next) {
    now_ns += cost;
    if (spread_ns > 0) now_ns += static_cast<int64_t>(Random() % static_cast<uint64_t>(spread_ns));
    if (interrupt_every > 0 && Random() % static_cast<uint64_t>(interrupt_every) == 0) {
      const int64_t at = now_ns;
      now_ns += static_cast<int64_t>(Random() % static_cast<uint64_t>(interrupt_ns + 1));
      if (interrupts.size() < kInterruptsKept) interrupts.push_back({at, now_ns - at});
    }
    // Held off until the hold's end; holds that overlap do not add up.
    for (; next < list.size() && now_ns >= list[next].at_ns; ++next) {
      const int64_t until = list[next].at_ns + list[next].for_ns;
      if (until > now_ns) {
        held_ns += until - now_ns;
        now_ns = until;
      }
    }
    if (now_ns - start_ns - held_ns > limit_ns) throw Endless{};
  }
  // The steps the counter shows at true time `t`, as far as edges go.
  int64_t StepsAt(int64_t t) const { return Scale(Warped(t), frequency) / step_ticks; }
  // Where the counter stepped since the last reading's value was taken,
  // holds this reading until handler_ns past the edge.
  void HandleEdges() {
    const int64_t steps = StepsAt(now_ns);
    if (edge_seen != kMin && steps != edge_seen) {
      int64_t low = edge_checked_ns, high = now_ns;  // the edge lies in (low, high]
      while (high - low > 1) {
        const int64_t mid = low + (high - low) / 2;
        (StepsAt(mid) != edge_seen ? high : low) = mid;
      }
      if (high + handler_ns > now_ns) {
        held_ns += high + handler_ns - now_ns;
        now_ns = high + handler_ns;
      }
    }
    edge_seen = StepsAt(now_ns);
    edge_checked_ns = now_ns;
  }

  int64_t QueryPerformanceFrequency() const { return frequency; }
  int64_t QueryPerformanceCounter() {
    if (++counter_readings == hold_at_reading) {
      now_ns += hold_ns;
      held_ns += hold_ns;
    }
    const int64_t before_value = MulDiv(read_ns, value_at_permille, 1'000);
    Pass(before_value, holds, next_hold);
    if (handler_ns > 0) HandleEdges();
    processor = static_cast<int>(
        std::count_if(moves.begin(), moves.end(), [&](int64_t at) { return now_ns >= at; }) % 2);
    const int64_t value = WrappingAdd(origin, Ticks(now_ns));
    if ((first_values.empty() || value != last_value) && first_values.size() < kFirstValues) {
      first_values.emplace_back(value, now_ns);
    }
    last_value = value;
    if (before_value < read_ns) now_ns += read_ns - before_value;
    if (now_ns < served_until) Pass(served_ns, holds, next_hold);
    return value;
  }
  // The counter's rate at true time `t`, as a share of its own.
  double RateAt(int64_t t) const {
    double rate = 1;
    if (rate_at >= 0 && t > rate_at) {
      const double ramped =
          ramp_ns > 0
              ? std::min(1.0, static_cast<double>(t - rate_at) / static_cast<double>(ramp_ns))
              : 1.0;
      rate *= 1 + static_cast<double>(rate_ppm) / 1e6 * ramped;
    }
    if (served_until >= 0 && t >= served_until) rate *= 1 + static_cast<double>(served_ppm) / 1e6;
    if (crawl_at >= 0 && t > crawl_at) rate *= static_cast<double>(crawl_ppm) / 1e6;
    return rate;
  }
  // The true time of the reading that first showed `value`, or -1.
  int64_t FirstShowed(int64_t value) const {
    for (const auto& [shown, at] : first_values) {
      if (shown == value) return at;
    }
    return -1;
  }
  int64_t ReadTimeStampCounter() {
    Pass(stamp_ns, stamp_holds, next_stamp_hold);
    return static_cast<int64_t>(Tsc(now_ns));
  }
  bool TimeStampCountersInStep() const { return in_step; }
  int Processor() const { return processor; }

  static int64_t Scale(int64_t ns, int64_t hz) { return MulDiv(ns, hz, kSecond); }
  int64_t EdgeFrom(int64_t ticks) const {
    return (ticks + step_ticks - 1) / step_ticks * step_ticks;
  }
  // The time the counter shows at true time `t`: true time, changed by its
  // rate changes, the sandbox's clock and a crawl.
  int64_t Warped(int64_t t) const {
    if (rate_at >= 0 && t > rate_at) {
      const int64_t d = t - rate_at;
      const int64_t faster = ramp_ns > 0 && d < ramp_ns ? MulDiv(d, d, 2 * ramp_ns)
                                                        : d - (ramp_ns > 0 ? ramp_ns / 2 : 0);
      t += MulDiv(faster, rate_ppm, 1'000'000);
    }
    if (served_until >= 0 && t >= served_until) {
      t += served_jump_ns + MulDiv(t - served_until, served_ppm, 1'000'000);
    }
    if (crawl_at >= 0 && t > crawl_at) {
      t = crawl_at + MulDiv(t - crawl_at, crawl_ppm, 1'000'000);
    }
    return t;
  }
  // How far the counter's faults have moved it from true time at `t`, in
  // its ticks: its warps, leaps, steps back and lost ticks; not its steps,
  // late edges or jitter, which a reading's value shows only for a while.
  long double FaultTicks(int64_t t) const {
    const int64_t warped = Warped(t);
    long double ticks = static_cast<long double>(warped - t) * static_cast<long double>(frequency) /
                        static_cast<long double>(kSecond);
    if (leap_at >= 0 && warped >= leap_at) ticks += static_cast<long double>(leap_ticks);
    if (back_every > 0) ticks -= static_cast<long double>(warped / back_every * back_ticks);
    if (lost_at >= 0 && Scale(warped, frequency) >= EdgeFrom(Scale(lost_at, frequency))) {
      ticks -= static_cast<long double>(step_ticks);
    }
    return ticks;
  }
  // Whether a stamp's value tells its true time: one counter at one rate.
  bool PlainTsc() const {
    return tsc_restart_at < 0 && tsc_change_at < 0 && tsc_halt_at < 0 &&
           (skew == 0 || moves.empty());
  }
  // The true time a stamp was read at (PlainTsc), in ns, to a tick.
  long double StampTime(int64_t stamp) const {
    const uint64_t ticks = static_cast<uint64_t>(stamp) - tsc_origin;
    return (static_cast<long double>(ticks) + 0.5L) * static_cast<long double>(kSecond) /
           static_cast<long double>(tsc_hz);
  }
  // How many of the counter's ticks one tick of the TSC spans: a stamp's
  // true time is known to that.
  long double TscTick() const {
    return static_cast<long double>(frequency) / static_cast<long double>(tsc_hz);
  }
  // The counter's ticks from its origin to true time `t`, had it no fault.
  long double TrueTicks(long double t) const {
    return t * static_cast<long double>(frequency) / static_cast<long double>(kSecond);
  }
  int64_t Ticks(int64_t t) {
    t = Warped(t);
    const int64_t exact = Scale(t, frequency);
    int64_t c = exact - exact % step_ticks;
    if (lost_at >= 0 && exact >= EdgeFrom(Scale(lost_at, frequency))) c -= step_ticks;
    if (late_at >= 0) {
      const int64_t edge = EdgeFrom(Scale(late_at, frequency));
      if (exact >= edge &&
          t < late_at + late_ns + (edge - Scale(late_at, frequency)) * kSecond / frequency) {
        c = std::min(c, edge - step_ticks);
      }
    }
    if (leap_at >= 0 && t >= leap_at) c += leap_ticks;
    if (back_every > 0) c -= t / back_every * back_ticks;
    if (jitter_ticks > 0) c += static_cast<int64_t>(Random() % static_cast<uint64_t>(jitter_ticks));
    return c;
  }
  uint64_t Tsc(int64_t t) const {
    // Halted or slowed: the time it counts runs slower, so that a halted
    // counter shows one value.
    if (tsc_halt_at >= 0 && t > tsc_halt_at) {
      const int64_t halted = std::min(t, tsc_halt_at + tsc_halt_ns) - tsc_halt_at;
      t -= halted - MulDiv(halted, tsc_halt_ppm, 1'000'000);
    }
    uint64_t base = tsc_origin;
    int64_t from = 0;
    if (tsc_restart_at >= 0 && t >= tsc_restart_at) {
      base = 0;
      from = tsc_restart_at;
    }
    uint64_t ticks = base + static_cast<uint64_t>(Scale(t - from, tsc_hz));
    if (tsc_change_at >= 0 && t > tsc_change_at && tsc_change_at >= from) {
      ticks -= static_cast<uint64_t>(Scale(t - tsc_change_at, tsc_hz));
      ticks += static_cast<uint64_t>(Scale(t - tsc_change_at, tsc_changed_hz));
    }
    return ticks + static_cast<uint64_t>(processor * skew);
  }
};

// `count` holds of `for_ns` each, the first at `at_ns`: each starts a
// nanosecond after the one before ends, so that it holds the next call.
inline std::vector<Machine::Hold> OneAfterAnother(int64_t at_ns, int64_t for_ns, int count) {
  std::vector<Machine::Hold> holds;
  for (int i = 0; i < count; ++i) holds.push_back({at_ns + i * (for_ns + 1), for_ns});
  return holds;
}

// A process that gets a third of its processor: held off it for 1.5 ms in
// every 2.3 ms for 1.1 s from `from_ns`, through the window and after it.
inline std::vector<Machine::Hold> Crowded(int64_t from_ns) {
  std::vector<Machine::Hold> holds;
  for (int64_t at = from_ns; at < from_ns + 1'100 * kMs; at += 2'300 * kUs)
    holds.push_back({at, 1'500 * kUs});
  return holds;
}

}  // namespace machines
