// An adversarial machine for MeasureMegahertz: the simulated machine of
// machines.h, its costs, holds and faults drawn from a fuzzer's bytes. Run()
// measures once and checks the oracles; it returns what went wrong, or
// nothing.
//
// The oracles, for every input:
// - A counter under 1 MHz is refused.
// - A figure lies where the true times of the stamps the program kept put it,
//   widened only by what a fault inside the window, between its narrow
//   marks, could hide (JudgeFigure); where the stamps do not tell their true
//   times (the time-stamp counter changed, halted or restarted, or read on
//   processors apart), between the rates the time-stamp counter had.
// - A refusal names a cause the machine had, in the window or in the takes;
//   a machine without a fault, its readings fast and its holds short, is
//   measured.
// - The run ends within 3.5 s of processor time, or where the counter stops
//   or crawls, soon after the machine lets a program tell (TimeBound); a
//   crawl that begins after the window's rate is known, within 3.5 s
//   whatever a reading costs (CrawlNoticedLate).
// A counter steadily at a wrong rate is not made: nothing can see it.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "machines.h"
#include "measure.h"

namespace fuzz {

__extension__ typedef __int128 Wide;  // true time's products: GCC and clang have it

using machines::Endless;
using machines::kMs;
using machines::kSecond;
using machines::kUs;
using machines::Machine;

// Reads the fuzzer's bytes as numbers; past their end, bytes from a
// generator seeded with all of them, so that every field of the machine is
// drawn as the model means it to be whatever the input's length.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {
    for (size_t i = 0; i < size; ++i) seed_ = (seed_ ^ data[i]) * 0x100000001b3;  // FNV-1a
  }
  uint64_t Next(int bytes = 8) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | (at_ < size_ ? data_[at_++] : Drawn());
    return value;
  }
  // In [low, high].
  int64_t Between(int64_t low, int64_t high) {
    const auto span = static_cast<uint64_t>(high - low) + 1;
    return low + static_cast<int64_t>(span == 0 ? Next() : Next() % span);
  }
  bool OneIn(int n) { return Next(1) % n == 0; }

 private:
  // splitmix64, a byte at a time.
  uint8_t Drawn() {
    seed_ += 0x9e3779b97f4a7c15;
    uint64_t z = seed_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return static_cast<uint8_t>(z ^ (z >> 31));
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  uint64_t seed_ = 0xcbf29ce484222325;
};

// No processor's time-stamp counter runs as fast as 10 GHz.
constexpr int64_t kFastestTscHz = 10'000'000'000;
constexpr int64_t kEndlessPasses = 10'000'000;

// A hold's length from a drawn number: one in four from 1 us to 3 s, evenly
// on a log scale; the others from 1 us to 2 ms.
inline int64_t AnyHold(uint64_t drawn) {
  if (drawn % 4 != 0) return 1 * kUs + static_cast<int64_t>(drawn % (2 * kMs - 1 * kUs + 1));
  const double share = static_cast<double>(drawn >> 2) / static_cast<double>(uint64_t{1} << 62);
  return static_cast<int64_t>(static_cast<double>(kUs) * std::pow(3e6, share));
}

inline bool Clean(const Machine& m);

// A machine from bytes: the real counters' frequencies most often, any from
// 1 Hz up now and then; starts near every wrap; up to two faults and holds.
// Readings cost at least `least_read_ns`: a second of 20 ns readings is 5 *
// 10^7 calls, too many for a sanitized fuzzer's every input.
inline Machine FromBytes(const uint8_t* data, size_t size, int64_t least_read_ns = 0) {
  Bytes b(data, size);
  Machine m;
  m.start_ns = m.now_ns = kSecond;
  const int64_t frequencies[] = {kSecond, 10'000'000, 14'318'180, 3'579'545, 1'193'182, 1'000'000};
  const uint64_t choice = b.Next(1);
  m.frequency = choice < 240
                    ? frequencies[choice % 6]
                    : (choice < 248 ? b.Between(1, 999'999) : b.Between(1'000'000, 4 * kSecond));
  const int64_t near[] = {0, INT64_MAX, INT64_MIN, -1, 1'000'000'000'000};
  m.origin = WrappingAdd(near[b.Next(1) % 5], b.Between(-3 * m.frequency, m.frequency));
  if (b.OneIn(4))
    m.step_ticks = std::max<int64_t>(1, m.frequency / 1000 * b.Between(1, 10));  // 1-10 ms
  m.tsc_hz = b.Between(1'000'000, 10 * kSecond);
  const uint64_t tsc_near[] = {0, uint64_t{1} << 63, 0 - uint64_t{1}, 7'000'000'000'000};
  m.tsc_origin = tsc_near[b.Next(1) % 4] - static_cast<uint64_t>(b.Between(0, 4 * m.tsc_hz));
  // Slow ones now and then, up to 200 us, far past what a fine bracket needs.
  m.read_ns = b.OneIn(3) ? b.Between(20, 200) : b.Between(200, b.OneIn(8) ? 200'000 : 3'000);
  m.read_ns = std::max(m.read_ns, least_read_ns);
  m.stamp_ns = b.Between(5, 100);
  m.spread_ns = b.OneIn(2) ? b.Between(0, m.read_ns) : 0;
  if (b.OneIn(3)) {
    m.interrupt_every = static_cast<int>(b.Between(1'000, 100'000));
    m.interrupt_ns = b.Between(1 * kUs, 150 * kUs);
  }
  const int64_t t0 = m.start_ns;
  const auto moment = [&]() {
    // Anywhere, but often near the start and the deadline.
    switch (b.Next(1) % 4) {
      case 0:
        return t0 + b.Between(0, 200 * kUs);
      case 1:
        return t0 + kSecond + b.Between(-2 * kMs, 2 * kMs);
      default:
        return t0 + b.Between(0, 1'200 * kMs);
    }
  };
  for (int i = static_cast<int>(b.Next(1) % 4); i > 0; --i) {
    // One in sixteen as long as a pause at the terminal (up to 3 s): one that
    // spans most of the window cannot be told from a leap, and is refused.
    // Of the others one in four of any length from 1 us to 3 s, evenly on a
    // log scale; the rest up to 2 ms.
    const Machine::Hold hold{moment(), b.OneIn(16) ? b.Between(0, 3 * kSecond) : AnyHold(b.Next())};
    (b.OneIn(3) ? m.stamp_holds : m.holds).push_back(hold);
  }
  if (b.OneIn(6)) {
    const auto crowded = machines::Crowded(t0);
    m.holds.insert(m.holds.end(), crowded.begin(), crowded.end());
  }
  for (auto* list : {&m.holds, &m.stamp_holds}) {
    std::sort(list->begin(), list->end(), [](auto& x, auto& y) { return x.at_ns < y.at_ns; });
  }
  for (int i = static_cast<int>(b.Next(1) % 3); i > 0; --i) {
    switch (b.Next(1) % 10) {
      case 0:
      case 1:
        m.leap_at = moment();
        m.leap_ticks =
            Machine::Scale(b.Between(-2 * kSecond, 2 * kSecond) >> b.Between(0, 20), m.frequency);
        break;
      case 2:
        // Each step back larger than the counter moves between two readings,
        // so that the readings see it: a smaller one, every microsecond,
        // would be a counter steadily at a wrong rate.
        m.back_every = b.Between(1 * kUs, kSecond);
        m.back_ticks =
            std::max(b.Between(1, m.frequency),
                     2 * Machine::Scale(m.read_ns + m.spread_ns + m.stamp_ns, m.frequency) + 1);
        break;
      case 3:
        m.jitter_ticks = b.Between(2, m.frequency / 1000);
        break;
      case 4:
        // From any moment, the very start too: a crawl from before the
        // window is a counter steadily at a wrong rate, which nothing sees.
        m.crawl_ppm = b.OneIn(3) ? 0 : b.Between(0, 900'000);
        m.crawl_at = moment();
        // Or with slow readings, as a sandbox or a hypervisor serves them,
        // from inside the window, so slowly that each reading moves the
        // counter on by a few ticks: none shows its value again.
        if (b.OneIn(3)) {
          m.read_ns = std::max(least_read_ns, b.Between(2 * kUs, 50 * kUs));
          const int64_t read_ticks = std::max<int64_t>(1, Machine::Scale(m.read_ns, m.frequency));
          m.crawl_ppm = std::min<int64_t>(900'000, b.Between(1, 3) * 1'000'000 / read_ticks);
          m.crawl_at = t0 + b.Between(100 * kMs, 900 * kMs);
        }
        break;
      case 5:  // a coarse counter's: a tick lost, an edge late
        m.lost_at = moment();
        m.late_at = b.OneIn(2) ? moment() : -1;
        m.late_ns = b.Between(0, 2 * kMs);
        if (m.step_ticks == 1) m.lost_at = m.late_at = -1;
        break;
      case 6:
        m.tsc_restart_at = moment();
        break;
      case 7:
        m.tsc_change_at = moment();
        m.tsc_changed_hz = std::max<int64_t>(1'000'000, m.tsc_hz / 1000 * b.Between(100, 3'000));
        break;
      default:
        m.skew = b.Between(-2 * m.tsc_hz, 2 * m.tsc_hz) >> b.Between(0, 40);
        for (int j = static_cast<int>(b.Next(1) % 3); j > 0; --j) m.moves.push_back(moment());
        std::sort(m.moves.begin(), m.moves.end());
        m.in_step = b.OneIn(2);
        break;
    }
  }
  // The classes added since: steps of other than whole milliseconds, and
  // one more fault or disturbance in two machines of three.
  if (m.step_ticks > 1 && b.OneIn(3)) {
    const int64_t steps_ns[] = {3'333'333, 15'625'000, kSecond / 1024};
    m.step_ticks = std::max<int64_t>(1, Machine::Scale(steps_ns[b.Next(1) % 3], m.frequency));
    m.late_at = moment();
    m.late_ns = b.Between(0, 2 * kMs);
  }
  const auto held_from = [&](int64_t at) {  // the first hold at or after `at`
    for (const auto& h : m.holds) {
      if (h.at_ns >= at) return h;
    }
    return Machine::Hold{at, b.Between(1 * kMs, 2 * kSecond)};
  };
  switch (b.Next(1) % 9) {
    case 0:
    case 1:
      // A rate that changes by 1 ppm to 10 %, either way, at once or over
      // up to a second.
      m.rate_at = moment();
      m.rate_ppm =
          static_cast<int64_t>(std::pow(10.0, static_cast<double>(b.Between(0, 5000)) / 1000));
      if (b.OneIn(2)) m.rate_ppm = -m.rate_ppm;
      m.ramp_ns = b.OneIn(2) ? b.Between(1 * kMs, kSecond) : 0;
      if (m.step_ticks > 1 && b.OneIn(2)) {
        // On a coarse counter, by 0.01-1 % at once inside the window: less
        // than its edges may come late.
        m.rate_at = t0 + b.Between(50 * kMs, 950 * kMs);
        m.rate_ppm =
            static_cast<int64_t>(std::pow(10.0, static_cast<double>(b.Between(2000, 4000)) / 1000));
        if (b.OneIn(2)) m.rate_ppm = -m.rate_ppm;
        m.ramp_ns = 0;
      }
      if (b.OneIn(3)) {
        // At once, inside a hold among the first readings (before the
        // first, between it and the start, or after the start), which moves
        // both counters alike.
        const Machine::Hold hold{t0 + b.Between(0, 4 * (m.read_ns + m.spread_ns + m.stamp_ns)),
                                 b.Between(100 * kMs, 1'500 * kMs)};
        m.holds.insert(m.holds.begin(), hold);
        m.rate_at = hold.at_ns + b.Between(0, hold.for_ns);
        m.ramp_ns = 0;
      }
      break;
    case 2:
      // Frozen, from any moment, with readings of up to 1 ms.
      m.crawl_at = b.OneIn(3) ? m.start_ns : moment();
      m.crawl_ppm = 0;
      m.read_ns = std::max(least_read_ns, b.Between(1 * kUs, 1 * kMs));
      break;
    case 3: {
      // The time-stamp counter halts or slows while the process is held.
      Machine::Hold hold = held_from(moment());
      if (std::find_if(m.holds.begin(), m.holds.end(), [&](const Machine::Hold& h) {
            return h.at_ns == hold.at_ns;
          }) == m.holds.end()) {
        m.holds.push_back(hold);
        std::sort(m.holds.begin(), m.holds.end(),
                  [](auto& x, auto& y) { return x.at_ns < y.at_ns; });
      }
      m.tsc_halt_at = hold.at_ns + hold.for_ns / 10;
      m.tsc_halt_ns = hold.for_ns * 8 / 10;
      m.tsc_halt_ppm = b.OneIn(2) ? 0 : b.Between(0, 999'999);
      if (b.OneIn(4)) {  // or stops for good, from before the run or any moment
        m.tsc_halt_at = b.OneIn(2) ? m.start_ns - 1 : moment();
        m.tsc_halt_ns = 1'000 * kSecond;
        m.tsc_halt_ppm = 0;
      }
      break;
    }
    case 4:
      // Readings served late until the sandbox's own clock takes over.
      m.served_until = moment();
      m.served_ns = b.Between(20 * kUs, 150 * kUs);
      m.served_jump_ns = b.Between(-100 * kUs, 100 * kUs);
      m.served_ppm = b.Between(-100, 100);
      break;
    case 5: {
      // Throttled as a cgroup's quota does: held 50-95 ms of every 100 ms.
      const int64_t held = b.Between(50 * kMs, 95 * kMs);
      for (int64_t at = t0 + b.Between(0, 100 * kMs); at < t0 + 2'500 * kMs; at += 100 * kMs) {
        m.holds.push_back({at, held});
      }
      std::sort(m.holds.begin(), m.holds.end(), [](auto& x, auto& y) { return x.at_ns < y.at_ns; });
      break;
    }
    default:
      break;
  }
  // One machine in four keeps only what any working system has (holds,
  // crowding, throttling, interrupts), which it must measure.
  if (b.OneIn(4)) {
    if (m.frequency < kMinimumFrequency) {  // a coarse one's steps as long as before
      if (m.step_ticks > 1) m.step_ticks *= kMinimumFrequency / m.frequency;
      m.frequency = kMinimumFrequency;
    }
    m.spread_ns = std::min(m.spread_ns, 5 * kUs);
    m.read_ns = std::min(m.read_ns, 50 * kUs - m.spread_ns);
    m.leap_at = m.crawl_at = m.rate_at = m.lost_at = m.late_at = -1;
    m.back_every = m.jitter_ticks = m.skew = 0;
    m.tsc_restart_at = m.tsc_change_at = m.tsc_halt_at = m.served_until = -1;
    m.moves.clear();
    m.in_step = true;
  }
  // Half the coarse counters are tick-driven ones read as real ones are: a
  // timer handler of up to 150 us at each edge, a reading's value taken
  // anywhere in its cost; one of two that has a fault changes its rate by
  // 0.01-0.2 % at once inside the window, on readings of 0.05-20 us.
  if (m.step_ticks > 1 && b.OneIn(2)) {
    m.handler_ns = b.Between(0, 150 * kUs);
    m.value_at_permille = b.Between(0, 999);
    if (!Clean(m) && b.OneIn(2)) {
      m.read_ns = std::max(least_read_ns, b.Between(50, 20 * kUs));
      m.spread_ns = std::min(m.spread_ns, m.read_ns);
      m.rate_at = t0 + b.Between(50 * kMs, 950 * kMs);
      m.rate_ppm = b.Between(100, 2'000) * (b.OneIn(2) ? -1 : 1);
      m.ramp_ns = 0;
    }
  }
  return m;
}

// What a run on a machine gave: the first oracle that failed (empty where
// all hold), its outcome, and whether the machine had no fault at all.
struct Result {
  std::string failure;
  Outcome outcome;
  bool clean;
  bool coarse = false;
  double allowance_ppm = -1;  // how far off the true rate a measured figure may lie
};

// Whether the machine has only what any working system has: holds, pauses,
// crowding and interrupts, a counter of 1 MHz or more, readings of 50 us or
// less; no fault of either counter.
inline bool Clean(const Machine& m) {
  return m.frequency >= kMinimumFrequency && m.read_ns + m.spread_ns <= 50 * kUs && m.leap_at < 0 &&
         m.back_every == 0 && m.jitter_ticks == 0 && m.crawl_at < 0 && m.lost_at < 0 &&
         m.late_at < 0 && m.tsc_restart_at < 0 && m.tsc_change_at < 0 && m.skew == 0 &&
         m.moves.empty() && m.rate_at < 0 && m.served_until < 0 && m.tsc_halt_at < 0;
}

// The longest of a machine's holds.
inline int64_t LongestHold(const Machine& m) {
  int64_t longest = 0;
  for (const auto* list : {&m.holds, &m.stamp_holds}) {
    for (const auto& h : *list) longest = std::max(longest, h.for_ns);
  }
  return longest;
}

// Whether a machine's readings are fast (10 us or less) and its holds
// short (10 ms or less, a few of them): a sound program measures it.
inline bool Calm(const Machine& m) {
  const auto short_holds = [](const std::vector<Machine::Hold>& holds) {
    return holds.size() <= 8 && std::all_of(holds.begin(), holds.end(), [](const Machine::Hold& h) {
             return h.for_ns <= 10 * kMs;
           });
  };
  return m.read_ns + m.spread_ns <= 10 * kUs && short_holds(m.holds) && short_holds(m.stamp_holds);
}

// Whether a coarse counter is tick-driven, read as a real one is (a
// handler at each edge, a reading's value taken inside its cost): its own
// edges show how far each may lie from its moment.
inline bool TickDriven(const Machine& m) {
  return m.step_ticks > 1 && m.value_at_permille < 1'000;
}

// The classes a machine falls in, for the sweep's shares.
inline std::vector<const char*> Classes(const Machine& m) {
  std::vector<const char*> classes;
  const auto add = [&](bool in, const char* name) {
    if (in) classes.push_back(name);
  };
  add(Clean(m), "without a fault");
  add(m.step_ticks > 1, "coarse");
  add(m.holds.size() > 8, "crowded or throttled");
  add(m.leap_at >= 0, "leap");
  add(m.back_every > 0 || m.jitter_ticks > 0, "steps back or jitter");
  add(m.crawl_at >= 0 && m.crawl_ppm > 0, "crawl");
  add(m.crawl_at >= 0 && m.crawl_ppm == 0, "stop");
  add(m.crawl_at >= 0 && m.crawl_ppm == 0 && m.read_ns > 10 * kUs, "stop, slow readings");
  add(m.rate_at >= 0, "rate change");
  add(m.lost_at >= 0 || m.late_at >= 0, "lost or late edge");
  add(TickDriven(m), "tick-driven");
  add(TickDriven(m) && m.rate_at >= 0, "tick-driven, rate change");
  add(m.served_until >= 0, "served late");
  add(m.tsc_restart_at >= 0 || m.tsc_change_at >= 0 || m.tsc_halt_at >= 0,
      "time-stamp counter restarts, changes or halts");
  add(m.skew != 0 || !m.moves.empty(), "processors apart or moves");
  add(m.frequency < kMinimumFrequency, "under 1 MHz");
  return classes;
}

// Whether `outcome`, a refusal, names a cause the machine had.
inline bool RefusalHasCause(const Machine& m, Outcome outcome) {
  const bool tsc_fault =
      m.tsc_restart_at >= 0 || m.tsc_change_at >= 0 || m.tsc_halt_at >= 0 || m.skew != 0;
  const bool counter_fault = m.leap_at >= 0 || m.back_every > 0 || m.jitter_ticks > 0 ||
                             m.crawl_at >= 0 || m.lost_at >= 0 || m.late_at >= 0 ||
                             m.rate_at >= 0 || m.served_until >= 0;
  // A time-stamp counter that stopped for good before the window and
  // nothing else: it did not go on.
  Machine running = m;
  running.tsc_halt_at = -1;
  if (m.tsc_halt_ppm == 0 && m.tsc_halt_at >= 0 && m.tsc_halt_at < m.start_ns &&
      m.tsc_halt_ns > 100 * kSecond && Clean(running)) {
    return outcome == Outcome::kTimeStampCounterBackOrStill;
  }
  // A fine counter too slow to read and nothing else: too slow is the one
  // cause (a coarse one's edges are then too wide: disturbed).
  Machine fast = m;
  fast.read_ns = fast.spread_ns = 0;
  if (m.step_ticks == 1 && m.read_ns >= 50 * kUs && m.holds.empty() && m.stamp_holds.empty() &&
      m.interrupt_every == 0 && Clean(fast)) {
    // Under a tick of the counter past 50 us, an end may show as 50 us to
    // the tick, not too slow, while two such ends lie over 100 us together.
    const int64_t tick_ns = (kSecond + m.frequency - 1) / m.frequency;
    const bool at_the_bound = m.read_ns + m.spread_ns + m.stamp_ns < 50 * kUs + tick_ns;
    return outcome == Outcome::kCounterSlow || (at_the_bound && outcome == Outcome::kDisturbed);
  }
  switch (outcome) {
    case Outcome::kFrequencyTooLow:
      return m.frequency < kMinimumFrequency;
    case Outcome::kCounterStopped:
      // (A counter stepping back inside a hold shows a value again after it;
      // one that loses a tick shows a value for two steps, as a late edge
      // does: before the rate's bound, a start that took a leap for its edge
      // allows it three such steps and one of 10 ms.)
      return m.crawl_at >= 0 || m.rate_at >= 0 || m.late_at >= 0 || m.lost_at >= 0 || tsc_fault ||
             m.frequency < kMinimumFrequency || m.back_every > 0;
    case Outcome::kCounterWentBack:
      return m.back_every > 0 || m.jitter_ticks > 0 || (m.leap_at >= 0 && m.leap_ticks < 0) ||
             (m.served_until >= 0 && m.served_jump_ns < 0);
    case Outcome::kCounterSlow:
    case Outcome::kCounterReadChanged:
      return m.read_ns + m.spread_ns + m.stamp_ns >= 10 * kUs || m.served_until >= 0 ||
             m.interrupt_every > 0 || !m.holds.empty() || !m.stamp_holds.empty();
    case Outcome::kDisturbed:
    case Outcome::kHeldOff:
      return true;  // holds, interrupts and leaps alike
    case Outcome::kCountersDisagree:
    case Outcome::kTimeStampCounterBackOrStill:
      return counter_fault || tsc_fault || !m.moves.empty();
    case Outcome::kProcessorsApart:
      return !m.moves.empty() && !m.in_step;
    case Outcome::kNoFrequency:
    case Outcome::kMeasured:
      break;
  }
  return false;
}

// Whether the run ended on another processor than the one the start's last
// reading was taken on, where the system keeps their counters apart, and nothing else
// was wrong with either counter: whatever the program judged there by the
// stamps, the cause is the move.
inline bool StampsReadApart(const Machine& before, const Machine& after, int64_t start_checked) {
  const auto moves_by = [&](int64_t t) {
    return std::count_if(before.moves.begin(), before.moves.end(),
                         [&](int64_t at) { return t >= at; }) %
           2;
  };
  const bool only_moves = before.leap_at < 0 && before.back_every == 0 &&
                          before.jitter_ticks == 0 && before.crawl_at < 0 && before.lost_at < 0 &&
                          before.late_at < 0 && before.rate_at < 0 && before.served_until < 0 &&
                          before.tsc_restart_at < 0 && before.tsc_change_at < 0 &&
                          before.tsc_halt_at < 0 && before.frequency >= kMinimumFrequency;
  return !before.in_step && before.skew != 0 && only_moves && start_checked >= 0 &&
         moves_by(start_checked) != after.processor;
}

// A bracket the window kept, in true time (Machine::PlainTsc): the moment it
// stands for (a fine bracket's stamp; a coarse edge's stamp before it), and
// in counter ticks its count's distance from the counter's true value there
// (`error`, from its reading and steps; `fault`, from the counter's faults)
// and how far that may be from the bracket alone (`width`).
struct TrueBracket {
  long double at_ns;
  long double error, fault, width;
  long double after_ns;  // a coarse edge: from its stamp to the reading after it
  int64_t offset;        // its count past the start's
  // The counter's faults at the bracket's reading (a fine one's first; a
  // coarse one's after its stamp), where they moved it since the moment.
  long double fault_at_reading;
};

// How far from the counter's true values both ends of a sound window lie at
// most: 100 us together, what their readings leave open, beside a coarse
// edge's time from its stamp to the reading after it, up to 200 us, where the
// edge may lie (a timer interrupt's handler delays that reading).
constexpr int64_t kEndsNs = 100 * kUs;
constexpr int64_t kHandlerNs = 200 * kUs;

// Brackets of 40 us or less are judged by any sound program; those over
// 60 us need not be (a slow reading's, or one across a hold).
constexpr int64_t kJudgedNs = 40 * kUs;
constexpr int64_t kMaybeJudgedNs = 60 * kUs;

inline TrueBracket TrueOf(const Machine& m, const Window& w, const Bracket& b) {
  const long double at = m.StampTime(w.coarse ? b.before_stamp : b.stamp);
  const int64_t rounded = static_cast<int64_t>(at);
  const long double count = static_cast<long double>(WrappingSubtract(b.count, m.origin));
  const long double fault = m.FaultTicks(rounded);
  const long double width =
      w.coarse ? m.TrueTicks(m.StampTime(b.stamp) - at)
               : static_cast<long double>(WrappingSubtract(b.check_count, b.count));
  const long double after = w.coarse ? m.StampTime(b.after_stamp) - m.StampTime(b.stamp) : 0;
  // (A fine bracket's first reading came a call before its stamp, and its
  // value, where the sandbox served it, a served call before that.)
  const int64_t call = m.read_ns + m.spread_ns + m.stamp_ns + m.served_ns;
  const long double reading =
      w.coarse
          ? m.StampTime(b.after_stamp)
          : at - width * static_cast<long double>(kSecond) / static_cast<long double>(m.frequency) -
                static_cast<long double>(call);
  return {at,
          count - m.TrueTicks(at) - fault,
          fault,
          width,
          after,
          WrappingSubtract(b.count, w.start.count),
          m.FaultTicks(static_cast<int64_t>(reading))};
}

// Whether the line through `a` and `b` (true brackets, a before b) leaves
// a mark judged by any sound program off it by more than its brackets and
// the ends' allow: the counter's faults between the ends showed there. On a
// coarse counter edges may come late, a handler held off, so a mark shows a
// fault where it lies early, or where every mark of an eighth of the window
// lies late.
inline bool MarksSeeFault(const Machine& m, const Window& w, const std::vector<TrueBracket>& marks,
                          const TrueBracket& a, const TrueBracket& b, std::string* seen) {
  const auto ticks = [&](int64_t ns) { return m.TrueTicks(static_cast<long double>(ns)); };
  const long double span = b.at_ns - a.at_ns;
  const long double ga = a.error + a.fault, gb = b.error + b.fault;
  const long double step = static_cast<long double>(std::max<int64_t>(w.step_ticks, 1));
  // (A jittering counter's readings lie up to its jitter above its value; a
  // stamp's true time is known to a tick of the TSC.)
  const long double ends =
      a.width + b.width + 3 * (static_cast<long double>(m.jitter_ticks) + m.TscTick());
  constexpr int kParts = 8;
  bool late[kParts + 1], any[kParts + 1] = {};
  std::fill(late, late + kParts + 1, true);
  for (const TrueBracket& x : marks) {
    if (x.at_ns <= a.at_ns || x.at_ns >= b.at_ns) continue;
    const long double off =
        x.error + x.fault - (ga + (gb - ga) * (x.at_ns - a.at_ns) / span);  // > 0: early
    const bool judged = x.width <= ticks(kJudgedNs) && x.after_ns <= 150 * kUs;
    const bool maybe = x.width <= ticks(kMaybeJudgedNs);
    if (!w.coarse) {
      const long double bound = x.width + ends + ticks(3 * kUs) + 2 * step + 2;
      if (judged && std::fabs(off) > bound) {
        if (seen != nullptr) {
          *seen = "a mark " + std::to_string(static_cast<int64_t>(x.at_ns - a.at_ns) / kMs) +
                  " ms in lay " +
                  std::to_string(static_cast<int64_t>(off * kSecond / m.frequency / kUs)) +
                  " us off the true line";
        }
        return true;
      }
      continue;
    }
    // On a tick-driven counter with no late edge drawn, only what the edges
    // hide: an edge's bracket and its reading's time past the handler early,
    // the ends' so late, each end's weighed by its nearness, and 50 us.
    const bool shown = TickDriven(m) && m.late_at < 0 && m.lost_at < 0;
    const auto open = [&](const TrueBracket& e) {
      const long double after = std::min<long double>(e.after_ns, kHandlerNs);
      return e.width + m.TrueTicks(std::max<long double>(0, after - m.handler_ns));
    };
    const long double share = (x.at_ns - a.at_ns) / span;
    const long double early_open =
        shown ? open(x) - x.width + ticks(50 * kUs) : ends + ticks(400 * kUs);
    const long double late_open = shown ? open(a) * (1 - share) + open(b) * share + ticks(50 * kUs)
                                        : ends + ticks(700 * kUs) + 2 * step;
    const long double jitter = 3 * (static_cast<long double>(m.jitter_ticks) + m.TscTick());
    if (judged && off > x.width + early_open + jitter) {
      if (seen != nullptr) {
        *seen = "an edge " + std::to_string(static_cast<int64_t>(x.at_ns - a.at_ns) / kMs) +
                " ms in lay " +
                std::to_string(static_cast<int64_t>(off * kSecond / m.frequency / kUs)) +
                " us early of the true line";
      }
      return true;
    }
    if (!maybe) continue;
    const int64_t part = std::clamp<int64_t>(x.offset * kParts / m.frequency, 0, kParts);
    any[part] = true;
    late[part] = late[part] && -off > late_open + jitter;
  }
  for (int i = 0; i <= kParts; ++i) {
    if (any[i] && late[i]) {
      if (seen != nullptr) *seen = "every edge of an eighth of the window lay late";
      return true;
    }
  }
  return false;
}

// The largest leap of the counter that the marks between `a` and `b` could
// miss, in ns: inside a stretch between two neighbouring marks, at shares x
// and y of the line, a leap moves the marks before it off by its times x,
// those after by its times 1 - y, and each may lie `kLeapSeenNs` off
// unseen (400 us on a coarse counter, whose edges come late).
inline long double HiddenLeapNs(const Machine& m, const Window& w,
                                const std::vector<TrueBracket>& marks, const TrueBracket& a,
                                const TrueBracket& b) {
  const long double seen_ns = w.coarse ? 400 * kUs : 100 * kUs;
  const long double span = b.at_ns - a.at_ns;
  long double hidden = 0, last = 0;
  const auto stretch = [&](long double next) {
    const long double before = last > 0 ? seen_ns / last : 1e18L;
    const long double after = next < 1 ? seen_ns / (1 - next) : 1e18L;
    hidden = std::max(hidden, std::min(before, after));
    last = next;
  };
  for (const TrueBracket& x : marks) {
    if (x.at_ns <= a.at_ns || x.at_ns >= b.at_ns || x.width > m.TrueTicks(kMaybeJudgedNs)) continue;
    const long double share = (x.at_ns - a.at_ns) / span;
    if (share > last) stretch(share);
  }
  stretch(1);
  return hidden;
}

// A sound program measures only where its marks leave no leap of over
// 25 ms unseen (twice what those of a window held off all but a 64th of it,
// its narrow marks at either end, leave).
constexpr int64_t kHiddenLeapNs = 25 * kMs;

// The figure a line through true brackets `a` and `b` may give: the TSC's
// true rate over their moments, the counter ticks between them off by
// their counts' distances from the counter's true values, give or take the
// microsecond the deadline may be noticed late and a tick of each counter.
struct FigureRange {
  long double low_hz, high_hz;
};

inline FigureRange RangeOf(const Machine& m, const TrueBracket& a, const TrueBracket& b) {
  const long double span = m.TrueTicks(b.at_ns - a.at_ns);
  const long double off = b.error + b.fault - a.error - a.fault;
  const long double slack = static_cast<long double>(m.frequency) / 1e6L + 3;
  const long double hz = static_cast<long double>(m.tsc_hz);
  const long double tsc_slack = 2 / (hz * (b.at_ns - a.at_ns) / kSecond);
  return {hz * span / (span + off + slack) * (1 - tsc_slack),
          hz * span / (span + off - slack) * (1 + tsc_slack)};
}

// Whether a true bracket's count lies where its readings put it: a fine
// one's between its two readings, a coarse edge after its moment and before
// the reading that showed it.
// A fault of the counter between the reading and the moment may put it
// anywhere (its distance is then judged as an end's, EndsBound).
inline bool InBracket(const Machine& m, const Window& w, const TrueBracket& x) {
  const long double after = m.TrueTicks(x.after_ns);
  const auto in = [&](long double error) {
    const auto jitter = static_cast<long double>(m.jitter_ticks) + m.TscTick();
    return w.coarse ? error >= -2 - jitter && error <= x.width + after + 2 + jitter
                    : error <= 2 + jitter && error >= -(x.width + 2 + jitter);
  };
  return in(x.error) || x.fault != x.fault_at_reading;
}

// A true bracket's count's distance from the counter's value, the least of
// the two where a fault of the counter came inside it.
inline long double Distance(const TrueBracket& x) {
  return std::min(std::fabs(x.error), std::fabs(x.error + x.fault - x.fault_at_reading));
}

// How far from its count a bracket's readings leave the counter's value at
// its moment: a fine one's readings' distance; a coarse edge's bracket, and
// the time to the reading that showed it where that is longer than a
// handler's (and 50 us).
inline long double Spread(const Machine& m, const TrueBracket& x) {
  return x.width + (x.after_ns > kHandlerNs + 50 * kUs ? m.TrueTicks(x.after_ns) : 0);
}

// How far a sound window's ends may lie from the counter's true values.
inline long double EndsBound(const Machine& m, const TrueBracket& a, const TrueBracket& b) {
  const auto handler = [&](const TrueBracket& x) {
    return m.TrueTicks(std::min<long double>(x.after_ns, kHandlerNs));
  };
  return m.TrueTicks(static_cast<long double>(kEndsNs)) + handler(a) + handler(b) + 4 +
         2 * (static_cast<long double>(m.jitter_ticks) + m.TscTick());
}

// Judges a measured figure from the machine's true times (Machine::PlainTsc):
// the line the figure is measured along lies through two kept brackets (a
// fine window's ends; on a coarse one an edge near each end), each within
// kEndsNs together of the counter's true values and of their readings, with no mark showing a
// fault between them; the figure lies in that line's range (RangeOf),
// truncated. Returns the failure, or nothing; sets `allowance_ppm`, how far
// off the true rate the figure could lie.
inline std::string JudgeFigure(const Machine& m, const Window& w, int64_t figure,
                               double& allowance_ppm) {
  std::vector<TrueBracket> marks;
  marks.reserve(static_cast<size_t>(w.mark_count));
  for (int i = 0; i < w.mark_count; ++i) marks.push_back(TrueOf(m, w, w.marks[i]));
  const TrueBracket start = TrueOf(m, w, w.start), end = TrueOf(m, w, w.end);
  std::vector<TrueBracket> firsts{start}, lasts{end};
  if (w.coarse) {
    for (const TrueBracket& x : marks) {
      if (x.offset <= m.frequency / 16) firsts.push_back(x);
      if (x.offset >= m.frequency - m.frequency / 16) lasts.push_back(x);
    }
    // A sound program ends on a narrow edge where it has one.
    const auto narrow = [&](const TrueBracket& x) {
      return x.width <= m.TrueTicks(kMaybeJudgedNs) &&
             (x.after_ns <= kHandlerNs + 50 * kUs ||
              x.width + m.TrueTicks(x.after_ns) <= m.TrueTicks(kMaybeJudgedNs));
    };
    for (auto* candidates : {&firsts, &lasts}) {
      if (std::any_of(candidates->begin(), candidates->end(), narrow)) {
        std::erase_if(*candidates, [&](const TrueBracket& x) { return !narrow(x); });
      }
    }
  }
  const long double hz = static_cast<long double>(m.tsc_hz);
  long double low = 0, high = 0;
  bool any = false;
  std::string why;
  for (const TrueBracket& a : firsts) {
    for (const TrueBracket& b : lasts) {
      if (b.at_ns <= a.at_ns) continue;
      if (!InBracket(m, w, a) || !InBracket(m, w, b)) {
        if (why.empty()) why = "an end's count lay outside its bracket";
        continue;
      }
      if (Distance(a) + Distance(b) > EndsBound(m, a, b)) {
        if (why.empty()) {
          why = "its ends lay " +
                std::to_string(static_cast<int64_t>((Distance(a) + Distance(b)) * kSecond /
                                                    m.frequency / kUs)) +
                " us from the counter's true values";
        }
        continue;
      }
      if (Spread(m, a) + Spread(m, b) > m.TrueTicks(kEndsNs) + 4 + 2 * m.TscTick()) {
        if (why.empty()) {
          why = "its ends' brackets were " +
                std::to_string(static_cast<int64_t>((Spread(m, a) + Spread(m, b)) * kSecond /
                                                    m.frequency / kUs)) +
                " us wide together";
        }
        continue;
      }
      if (const long double hidden = HiddenLeapNs(m, w, marks, a, b); hidden > kHiddenLeapNs) {
        if (why.empty()) {
          why = hidden > kSecond
                    ? std::string("no mark lay between its ends")
                    : "a leap of " + std::to_string(static_cast<int64_t>(hidden / kMs)) +
                          " ms could hide between its marks";
        }
        continue;
      }
      std::string seen;
      if (MarksSeeFault(m, w, marks, a, b, &seen)) {
        why = seen;
        continue;
      }
      const FigureRange range = RangeOf(m, a, b);
      low = any ? std::min(low, range.low_hz) : range.low_hz;
      high = any ? std::max(high, range.high_hz) : range.high_hz;
      any = true;
    }
  }
  if (!any) return "measured, though " + why;
  allowance_ppm = static_cast<double>(std::max(hz - low, high - hz) / hz * 1e6L);
  const auto truncated = [](long double x) { return static_cast<int64_t>(std::floor(x / 1e6L)); };
  if (figure < truncated(low) || figure > truncated(high)) {
    return "printed " + std::to_string(figure) + " MHz, expected " +
           std::to_string(truncated(low)) + " to " + std::to_string(truncated(high));
  }
  return "";
}

// Whether any of `holds` lies over true time [from, to].
inline bool HeldIn(const std::vector<Machine::Hold>& holds, long double from, long double to) {
  return std::any_of(holds.begin(), holds.end(), [&](const Machine::Hold& h) {
    return static_cast<long double>(h.at_ns) <= to &&
           static_cast<long double>(h.at_ns + h.for_ns) >= from;
  });
}

// Whether a refusal as held off or disturbed has its cause in the machine's
// true times (Machine::PlainTsc). Held off: a stretch of over half the
// window without a mark that any sound program judges, or a leap forward
// inside it. Disturbed: a hold or an interrupt over an end's takes (on a
// coarse counter the edges of the window's first and last sixteenths),
// readings slower than 10 us, a fault of the counter that widens a bracket,
// or a coarse one's rate change.
inline bool TrueRefusalCause(const Machine& before, const Machine& m, const Window& w,
                             Outcome outcome) {
  const TrueBracket start = TrueOf(m, w, w.start), end = TrueOf(m, w, w.end);
  if (outcome == Outcome::kHeldOff) {
    // A leap forward inside the window puts the line's rate off: at it, every
    // edge's handler may look too long for the edge to be narrow.
    if (before.leap_at >= before.start_ns && before.leap_at <= m.now_ns && before.leap_ticks > 0) {
      return true;
    }
    long double last = start.at_ns, gap = 0;
    for (int i = 0; i < w.mark_count; ++i) {
      const TrueBracket x = TrueOf(m, w, w.marks[i]);
      if (x.width > m.TrueTicks(kJudgedNs) || x.after_ns > 150 * kUs) continue;
      if (x.at_ns <= last || x.at_ns >= end.at_ns) continue;
      gap = std::max(gap, x.at_ns - last);
      last = x.at_ns;
    }
    gap = std::max(gap, end.at_ns - last);
    return gap > (end.at_ns - start.at_ns) / 2;
  }
  if (outcome != Outcome::kDisturbed) return true;
  if (before.read_ns + before.spread_ns + before.stamp_ns > 10 * kUs || before.jitter_ticks > 0 ||
      before.back_every > 0 || before.served_until >= 0 || before.leap_at >= 0 ||
      before.lost_at >= 0 || before.late_at >= 0) {
    return true;
  }
  // On a coarse counter a change of its rate puts the narrow edges near a
  // wide end off the line, as late edges lie, and the wide end stands.
  if (w.coarse && before.rate_at >= 0) return true;
  const long double window = end.at_ns - start.at_ns;
  const long double near = w.coarse ? window / 16 : 0;
  // A fine end's takes: its bracket's readings, a pass or so either side.
  const long double pass =
      static_cast<long double>(4 * (before.read_ns + before.spread_ns + before.stamp_ns));
  const long double first_to =
      std::max(start.at_ns + near, start.at_ns + start.width * kSecond / m.frequency + pass);
  const long double last_from =
      std::min(end.at_ns - near, end.at_ns - end.width * kSecond / m.frequency - pass);
  const auto over_an_end = [&](const std::vector<Machine::Hold>& holds) {
    return HeldIn(holds, static_cast<long double>(before.start_ns), first_to) ||
           HeldIn(holds, last_from, static_cast<long double>(m.now_ns));
  };
  return over_an_end(before.holds) || over_an_end(before.stamp_holds) || over_an_end(m.interrupts);
}

// How far off the line's rate an undetected change of the counter's rate by
// `fraction` from `at` (a share of the window) may leave the figure, where
// marks at every sixteenth judge the line to `bound_ns`: the marks nearest
// the change lie off by fraction times their distance from the far ends.
inline double UnseenRateChange(double fraction, double at, double bound_ns) {
  constexpr double kSixteenths = 16;  // the window's marks, at each sixteenth
  if (at <= 0) return fraction;       // steady through the window: nothing can see it
  if (at >= 1) return 0;
  const double before = std::floor(at * kSixteenths) / kSixteenths;
  const double after = std::ceil(at * kSixteenths) / kSixteenths;
  const double off = std::max(before * (1 - at), at * (1 - after));
  const double seen = fraction * off * kSecond;
  return seen <= bound_ns ? fraction * (1 - at) : 0;
}

// How long the process was held (before its readings or its stamps) in
// true time [from, to].
inline int64_t HeldBetween(const Machine& m, int64_t from, int64_t to) {
  int64_t held = 0;
  for (const auto* holds : {&m.holds, &m.stamp_holds}) {
    for (const Machine::Hold& h : *holds) {
      held += std::max<int64_t>(0, std::min(h.at_ns + h.for_ns, to) - std::max(h.at_ns, from));
    }
  }
  return held;
}

// How much processor time a run on `m` may take: 3.5 s, or where the counter
// stops or crawls, a second and a half past the earlier of two moments. One
// is when the counter shows the window's second (1 s and a step from the
// start; where the process was held for nearly all the time before the
// crawl began, a second from the crawl: the window may begin after the
// hold, on a counter already crawling, which reads as a working one). The
// other is when the time-stamp counter, at its slowest, has
// counted a second of the fastest one (10 GHz) more than that would over the
// counter's progress since the crawl began: until then the crawl may be a
// working counter beside a faster processor, and nothing else tells. (A
// time-stamp counter that restarts may seem to leap forward across its
// wrap, which raises the rate's bound without limit: there only the first
// moment holds.) A stop beside a time-stamp counter that stops for good is
// ended by the passes alone (limit_ns).
inline int64_t TimeBound(const Machine& m) {
  constexpr int64_t bound_ns = 3'500 * kMs;
  if (m.crawl_at < 0) return bound_ns;
  const double share = static_cast<double>(m.crawl_ppm) / 1e6;
  const double from = static_cast<double>(std::max(m.crawl_at, m.start_ns) - m.start_ns) / 1e9;
  double slowest_hz = static_cast<double>(m.tsc_hz);
  if (m.tsc_change_at >= 0)
    slowest_hz = std::min(slowest_hz, static_cast<double>(m.tsc_changed_hz));
  double needed = 1e9;  // seconds from the start
  // (The start's own takes, a coarse one's skipped edges included, run
  // well within a quarter of a second.)
  const int64_t held = m.hold_ns + HeldBetween(m, m.start_ns, m.crawl_at);
  const bool held_first = m.crawl_at - m.start_ns - held < kSecond / 4;
  if (share > 0 && held_first) {
    needed = from + 1.01 / share;
  } else if (share > 0 && from < 1.01) {
    needed = from + (1.01 - from) / share;
  }
  const double fastest_hz = static_cast<double>(kFastestTscHz);
  if (slowest_hz > fastest_hz * share && m.tsc_restart_at < 0) {
    double told = from + fastest_hz / (slowest_hz - fastest_hz * share);
    if (m.tsc_halt_at >= 0) told += static_cast<double>(m.tsc_halt_ns) / 1e9;
    needed = std::min(needed, told);
  }
  return std::max<int64_t>(bound_ns, static_cast<int64_t>(std::min(needed + 1.5, 1e6) * 1e9));
}

// Whether a run on `before` whose window began at `window_start` (true
// time) took longer than 3.5 s of processor time, `taken_ns`, where its
// counter crawled or stopped from inside the window, after the window's rate
// was known (10 ms of processor time past its first sixteenth): from then
// on the counter falls a second behind by 2 s at most (or reaches the
// deadline first, and the window is judged), and the wait looks at it at
// least every eighth of a second. Where a stamp was held off its reading, or
// the time-stamp counter changed its rate, the rate's bound may be far above
// the true rate, and TimeBound holds.
inline bool CrawlNoticedLate(const Machine& before, int64_t window_start, int64_t taken_ns) {
  const int64_t sixteenth = window_start + kSecond / 16;
  const bool known =
      before.crawl_at - sixteenth - HeldBetween(before, sixteenth, before.crawl_at) >= 10 * kMs &&
      before.crawl_at < window_start + kSecond;
  const bool plain = before.PlainTsc() && before.stamp_holds.empty() && before.rate_at < 0 &&
                     before.leap_at < 0 && before.back_every == 0 && before.served_until < 0 &&
                     before.step_ticks == 1;
  return known && plain && taken_ns > 3'500 * kMs;
}

// Measures once on `m` and checks the oracles.
inline Result Run(Machine m) {
  // The run is stopped where it outlasts its time bound. A counter that
  // never moves beside a time-stamp counter that stops leaves a program
  // only its passes to count: ten million of two readings and a stamp each,
  // however slow they are, are more than it needs. Where the time bound
  // lies past that (a counter crawling from the start beside a TSC near
  // 1 MHz reads as a working one for an hour), a run stopped there is no
  // fault.
  const int64_t bound = TimeBound(m);
  const int64_t passes =
      300 * kSecond + kEndlessPasses * 2 * (m.read_ns + m.spread_ns + m.stamp_ns + m.interrupt_ns);
  m.limit_ns = std::min(bound, passes);
  const Machine before = m;
  const bool clean = Clean(before);
  Result result{"", Outcome::kMeasured, clean};
  auto w = std::make_unique<Window>();
  Measurement measured{};
  bool taken = false;  // TakeWindow filled the window
  try {
    measured = {TakeWindow(m, *w), 0};
    taken = measured.outcome == Outcome::kMeasured;
    if (taken) measured = MegahertzFigure(*w);
  } catch (const Endless&) {
    if (bound <= passes) {
      result.failure =
          "still running after " + std::to_string(m.limit_ns / kMs) + " ms of processor time";
    }
    return result;
  }
  result.outcome = measured.outcome;
  // The window as the program measured it, in true time: from the reading
  // of its start count (the machine's first moment where it took no
  // window) to the last reading.
  int64_t window_start = m.FirstShowed(w->start.count);
  if (window_start < 0) window_start = before.start_ns;
  const int64_t window_end = m.now_ns;
  if (CrawlNoticedLate(before, window_start, m.now_ns - before.start_ns - m.held_ns)) {
    result.failure = "a counter that crawled inside the window ran " +
                     std::to_string((m.now_ns - before.start_ns - m.held_ns) / kMs) +
                     " ms of processor time";
    return result;
  }

  if (before.frequency < kMinimumFrequency && measured.outcome != Outcome::kFrequencyTooLow) {
    result.failure = "a counter under 1 MHz was not refused";
    return result;
  }
  // A time-stamp counter under 2 MHz (none runs so slowly) may give a
  // figure of 0, refused as standing still.
  const bool tsc_crawls =
      before.tsc_hz < 2'000'000 && measured.outcome == Outcome::kTimeStampCounterBackOrStill;
  if (measured.outcome != Outcome::kMeasured) {
    if (tsc_crawls) return result;
    const bool judged =
        measured.outcome == Outcome::kDisturbed || measured.outcome == Outcome::kHeldOff;
    // (Readings of 40 us or more leave a fine bracket over 50 us.)
    const bool slow = measured.outcome == Outcome::kCounterSlow &&
                      before.read_ns + before.spread_ns + before.stamp_ns >= 40 * kUs;
    if (clean && !judged && !slow) {
      result.failure = "a machine without a fault was refused (outcome " +
                       std::to_string(static_cast<int>(measured.outcome)) + ")";
    } else if (clean && Calm(before)) {
      result.failure =
          "a machine without a fault, its readings fast and its holds short, was "
          "refused (outcome " +
          std::to_string(static_cast<int>(measured.outcome)) + ")";
    } else if (judged && m.PlainTsc() && !TrueRefusalCause(before, m, *w, measured.outcome)) {
      result.failure = "refused (outcome " + std::to_string(static_cast<int>(measured.outcome)) +
                       ") where no hold, interrupt, slow reading or fault could cause it";
    } else if (!RefusalHasCause(before, measured.outcome)) {
      result.failure = "refused for a cause the machine did not have (outcome " +
                       std::to_string(static_cast<int>(measured.outcome)) + ")";
    } else if (StampsReadApart(before, m, m.FirstShowed(w->start.check_count)) &&
               measured.outcome != Outcome::kProcessorsApart &&
               measured.outcome != Outcome::kCounterWentBack) {
      result.failure = "ended on a processor kept apart, refused as outcome " +
                       std::to_string(static_cast<int>(measured.outcome));
    }
    return result;
  }
  result.coarse = w->coarse;
  // A counter that crawls from before the window's first sixteenth reads as
  // a working one beside a faster TSC: nothing tells, and the stamps' true
  // times say nothing of the window the program saw. Judged as below.
  const bool crawled_throughout =
      before.crawl_at >= 0 && before.crawl_at < window_start + kSecond / 16;
  if (m.PlainTsc() && !crawled_throughout) {
    result.failure = JudgeFigure(m, *w, measured.megahertz_figure, result.allowance_ppm);
    return result;
  }
  // Where the time-stamp counter changed, restarted or halted, or the
  // process moved between processors whose counters lie apart, its stamps do
  // not tell their true times: the figure may be the time-stamp counter's rate through the
  // window, or between its two rates where it changed inside it; and that
  // rate over the counter's where the counter ran at another rate from
  // before the window on, which nothing can see.
  int64_t low = before.tsc_hz, high = before.tsc_hz;
  // (A restart before the window undoes an earlier change of rate.)
  const bool change_undone = before.tsc_restart_at >= 0 &&
                             before.tsc_change_at < before.tsc_restart_at &&
                             before.tsc_restart_at <= window_start;
  if (before.tsc_change_at >= 0 && before.tsc_change_at <= window_end && !change_undone) {
    low = before.tsc_change_at < window_start ? before.tsc_changed_hz
                                              : std::min(low, before.tsc_changed_hz);
    high = before.tsc_change_at < window_start ? before.tsc_changed_hz
                                               : std::max(high, before.tsc_changed_hz);
  }
  // A counter slowed before the window, from a moment after its first
  // reading, leaves that reading behind the line by the change times the
  // time from the stamp before it (the run's first call) to the change, less
  // the time between that stamp and the reading: seen, where that is far
  // more than the readings and steps leave open.
  const int64_t first_read_at = m.first_values.empty() ? before.start_ns : m.first_values[0].second;
  const bool slowed_seen =
      before.rate_ppm < 0 && before.ramp_ns == 0 && before.rate_at > first_read_at &&
      before.rate_at < window_start && before.in_step && before.tsc_restart_at < 0 &&
      before.tsc_change_at < 0 && before.tsc_halt_at < 0 && before.skew == 0 &&
      before.served_until < 0 && before.crawl_at < 0 && before.leap_at < 0 &&
      static_cast<double>(-before.rate_ppm) / 1e6 *
                  static_cast<double>(before.rate_at - before.start_ns) -
              static_cast<double>(first_read_at - before.start_ns) >
          static_cast<double>(100 * kUs + 4 * before.step_ticks * kSecond / before.frequency);
  // (A coarse window's line may start on any edge of its first sixteenth, and
  // a crawl that began before it goes unseen.)
  const int64_t latest_from = window_start + (w->coarse || crawled_throughout ? kSecond / 16 : 0);
  for (const int64_t from : {window_start, latest_from}) {
    const double steady = slowed_seen ? 1 : before.RateAt(from);
    if (steady > 0 && steady != 1) {
      low = std::min(low, static_cast<int64_t>(static_cast<double>(low) / steady));
      high = std::max(high, static_cast<int64_t>(static_cast<double>(high) / steady));
    }
  }
  // A leap the marks cannot see: 200 us, or 6.4 ms where a hold of over half
  // a second inside the window left them weak.
  int64_t longest_hold = 0;
  for (const auto* list : {&before.holds, &before.stamp_holds}) {
    for (const auto& h : *list) {
      if (h.at_ns < window_end && h.at_ns + h.for_ns > window_start) {
        longest_hold = std::max(longest_hold, h.for_ns);
      }
    }
  }
  // On a fine counter whose readings stay narrow (no interrupt of more than
  // 10 us), a few of its brackets' widths.
  const bool fine_narrow = !w->coarse && before.interrupt_ns <= 10 * kUs;
  // (An end read while the sandbox served the counter is as wide as a
  // served reading, and its stamp anywhere in it.)
  const int64_t served_end_ns = before.served_until >= window_start
                                    ? before.served_ns + before.read_ns + before.spread_ns
                                    : 0;
  // On a coarse counter an edge may lie 100 us early (more its reading's
  // delay, up to 200 us) and 100 us late (more both ends' delays).
  const double delay_ns = static_cast<double>(std::min<int64_t>(
      200 * kUs, before.read_ns + before.spread_ns + before.stamp_ns + before.interrupt_ns));
  int64_t hidden_ns =
      fine_narrow
          ? 6 * kUs + 6 * (before.read_ns + before.spread_ns + before.stamp_ns) + served_end_ns
          : 200 * kUs;
  if (w->coarse) hidden_ns = std::max<int64_t>(hidden_ns, 6 * 200 * kUs + 2 * delay_ns);
  if (longest_hold > kSecond / 2) hidden_ns = std::max<int64_t>(hidden_ns, 6'400 * kUs);
  // A change of the counter's rate that the marks cannot see, judged to the
  // brackets a reading of this machine leaves, and the sandbox's clock
  // before it is set.
  const double window_ns = static_cast<double>(window_end - window_start);
  const auto share = [&](int64_t at) { return static_cast<double>(at - window_start) / window_ns; };
  // A coarse counter's prompt edges lie on the line to within how far a
  // pass's readings scatter (an edge is seen a pass or two after it comes),
  // a few times over, and the ends' brackets.
  const int64_t pass_ns = before.read_ns + before.spread_ns + before.stamp_ns;
  const double bracket_ns =
      w->coarse ? static_cast<double>(std::min<int64_t>(200 * kUs, 20 * kUs + 8 * pass_ns))
                : static_cast<double>(3 * kUs + 3 * pass_ns);
  double unseen = 0;
  if (before.rate_at >= window_start && before.rate_at <= window_end) {
    const double fraction = std::abs(static_cast<double>(before.rate_ppm)) / 1e6;
    unseen = longest_hold > 10 * kMs || before.ramp_ns > 0
                 ? fraction / (1 - fraction)
                 : UnseenRateChange(fraction / (1 - fraction), share(before.rate_at), bracket_ns);
  } else if (before.rate_at >= 0 && before.rate_at + before.ramp_ns > window_start) {
    unseen = 1 / (1 - std::abs(static_cast<double>(before.rate_ppm)) / 1e6) - 1;  // still ramping
  }
  // The sandbox's own clock: steadily off where it took over before the
  // window (nothing can see that); where it took over inside, a jump and a
  // change of rate that marks as wide as a served reading's may not see.
  // Served readings slower than 50 us beside fast ones are refused.
  // (Where nothing else holds the counter still at the start: its start is
  // then as wide as a served reading.)
  const bool served_refused = before.served_ns > 50 * kUs &&
                              before.read_ns + before.spread_ns + before.stamp_ns < 5 * kUs &&
                              before.late_at < 0 && before.crawl_at < 0;
  if (before.served_until >= window_start && before.served_until <= window_end && !served_refused) {
    const double served_bracket_ns = bracket_ns + static_cast<double>(3 * before.served_ns);
    unseen +=
        UnseenRateChange(std::abs(static_cast<double>(before.served_ppm)) / 1e6,
                         share(before.served_until), served_bracket_ns) +
        std::min(std::abs(static_cast<double>(before.served_jump_ns)), served_bracket_ns) / kSecond;
  }
  // The rates those allow, truncated as the figure is: a leap hidden, a
  // change unseen, and the microsecond the deadline may be noticed late.
  const double off = static_cast<double>(hidden_ns + 2 * kUs) / kSecond + unseen;
  result.allowance_ppm = off * 1e6;
  const auto truncated = [](double hz) { return static_cast<int64_t>(std::floor(hz / 1e6)); };
  const int64_t low_mhz = truncated(static_cast<double>(low) * (1 - off));
  const int64_t high_mhz = truncated(static_cast<double>(high) * (1 + off));
  if (measured.megahertz_figure < low_mhz || measured.megahertz_figure > high_mhz) {
    result.failure = "printed " + std::to_string(measured.megahertz_figure) + " MHz, expected " +
                     std::to_string(low_mhz) + " to " + std::to_string(high_mhz);
  }
  return result;
}

inline std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

}  // namespace fuzz
