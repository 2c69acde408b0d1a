// The machines the unit tests measure over: a scripted counter that plays
// back its readings, and a simulated machine whose true time advances by the
// cost of each call, with the faults a test sets. Each has the calls of the
// Clocks that TakeWindow takes (take.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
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

// A model of a machine: true time advances by the cost of each call; the
// counter shows true time in nanoseconds (at `frequency`), floored to a
// multiple of `step_ns` as Linux's jiffies clocksource does, with the faults
// set; the time-stamp counter runs at `tsc_khz` (2445.406 MHz) from `tsc_offset`, and
// `skew` ticks ahead on processor 1. Each hold keeps the process off its
// processor before the first counter reading (or stamp) at or after its
// moment; at the first reading from each of `moves_ns` on it moves to the
// other processor.
struct SimulatedClocks {
  struct Hold {
    int64_t at_ns, for_ns;
  };
  int64_t frequency = kSecond;
  int64_t step_ns = 1;
  int64_t read_ns = 100;
  int64_t stamp_ns = 100;
  std::vector<Hold> held = {};
  std::vector<Hold> stamp_held = {};
  // Faults of the counter, from true time on:
  int64_t leap_at_ns = -1, leap_ns = 0;     // moves by leap_ns for good (back if negative)
  int64_t back_every_ns = 0, back_ns = 0;   // steps back by back_ns every back_every_ns
  int64_t jitter_ns = 0;                    // each reading off by up to this
  int64_t crawl_at_ns = -1, crawl_ppm = 0;  // from then on at crawl_ppm millionths of its rate
  uint64_t hold_at_reading = 0;             // held before this counter reading (the 1st is 1)
  int64_t hold_ns = 0;
  int64_t lost_at_ns = -1;               // coarse: the first edge from then on is lost
  int64_t late_at_ns = -1, late_ns = 0;  // coarse: the first edge from then on comes late
  // and of the time-stamp counter:
  int64_t tsc_khz = 2'445'406;
  int64_t tsc_offset = 7'000'000'000'000;
  int64_t tsc_restart_ns = -1;  // starts again from 0
  int64_t tsc_halved_ns = -1;   // runs at half its rate from then on
  int64_t skew = 0;
  std::vector<int64_t> moves_ns = {};
  bool in_step = true;  // what the system says of the processors' counters

  int64_t now_ns = 1'234'567;
  int processor = 0;
  size_t next_hold = 0, next_stamp_hold = 0;
  uint64_t readings = 0;
  uint64_t counter_readings = 0;

  int64_t QueryPerformanceFrequency() const { return frequency; }
  int64_t QueryPerformanceCounter() {
    if (++counter_readings == hold_at_reading) now_ns += hold_ns;
    Pass(read_ns, held, next_hold);
    // The process moves at a counter reading, never between a stamp and the
    // readings beside it.
    const auto moved =
        std::count_if(moves_ns.begin(), moves_ns.end(), [&](int64_t at) { return now_ns >= at; });
    processor = static_cast<int>(moved % 2);
    return Counter() * (frequency / kMs) / (kSecond / kMs);
  }
  int64_t ReadTimeStampCounter() {
    Pass(stamp_ns, stamp_held, next_stamp_hold);
    const bool restarted = tsc_restart_ns >= 0 && now_ns >= tsc_restart_ns;
    int64_t since = restarted ? now_ns - tsc_restart_ns : now_ns;
    if (tsc_halved_ns >= 0 && since > tsc_halved_ns) since -= (since - tsc_halved_ns) / 2;
    return (restarted ? 0 : tsc_offset) + since * tsc_khz / 1'000'000 + Processor() * skew;
  }
  bool TimeStampCountersInStep() const { return in_step; }
  int Processor() const { return processor; }

  void Pass(int64_t cost, const std::vector<Hold>& holds, size_t& next) {
    now_ns += cost;
    if (next < holds.size() && now_ns >= holds[next].at_ns) now_ns += holds[next++].for_ns;
  }
  // The first edge at or after `t`.
  int64_t EdgeFrom(int64_t t) const { return (t + step_ns - 1) / step_ns * step_ns; }
  int64_t Counter() {
    int64_t t = now_ns;
    if (crawl_at_ns >= 0 && t > crawl_at_ns) {
      t = crawl_at_ns + (t - crawl_at_ns) / 1'000'000 * crawl_ppm +
          (t - crawl_at_ns) % 1'000'000 * crawl_ppm / 1'000'000;
    }
    int64_t c = t - t % step_ns;
    if (lost_at_ns >= 0 && t >= EdgeFrom(lost_at_ns)) c -= step_ns;
    if (late_at_ns >= 0 && t >= EdgeFrom(late_at_ns) && t < EdgeFrom(late_at_ns) + late_ns) {
      c = EdgeFrom(late_at_ns) - step_ns;
    }
    if (leap_at_ns >= 0 && t >= leap_at_ns) c += leap_ns;
    if (back_every_ns > 0) c -= t / back_every_ns * back_ns;
    if (jitter_ns > 0)
      c += static_cast<int64_t>(++readings * 7'919 % static_cast<uint64_t>(jitter_ns));
    return c;
  }
};

// A process that gets a third of its processor: held off it for 1.5 ms in
// every 2.3 ms through the window and after it.
inline std::vector<SimulatedClocks::Hold> Crowded() {
  std::vector<SimulatedClocks::Hold> holds;
  for (int64_t at = 2 * kMs; at < 1'100 * kMs; at += 2'300 * kUs)
    holds.push_back({at, 1'500 * kUs});
  return holds;
}

}  // namespace machines
