// An adversarial machine for MeasureMegahertz, built from a fuzzer's bytes:
// true time advances by each call's cost (with spread, interrupts and holds
// off the processor, also between a reading and the stamp beside it), the
// performance counter shows true time at its frequency with its faults, and
// the time-stamp counter runs at its own rate with its own. Run() measures
// once and checks the oracles; it returns what went wrong, or nothing.
//
// The oracles, for every input:
// - A counter under 1 MHz is refused.
// - A figure lies within 1 MHz of the true rate truncated, plus what a leap
//   of 200 us could explain (6.4 ms where the process was held off its
//   processor for most of the window: the marks cannot see less there), and
//   between the two rates where the time-stamp counter changed its rate.
// - The run ends: within 3.5 s of the time the process had its processor
//   where the counter moved as it should for the first sixteenth, its
//   readings cost at most 50 us and the time-stamp counter did not slow down
//   or restart in it (it is the run's only clock); otherwise within 300 s, or
//   for a counter that never moves, the 4,194,304 passes of two readings that
//   end it.
// A counter steadily at a wrong rate is not made: nothing can see it.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "figure.h"

namespace fuzz {

__extension__ typedef __int128 Wide;  // true time's products: GCC and clang have it

constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// Reads the fuzzer's bytes as numbers; past their end every number is 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Next(int bytes = 8) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
    return value;
  }
  // In [low, high].
  int64_t Between(int64_t low, int64_t high) {
    const auto span = static_cast<uint64_t>(high - low) + 1;
    return low + static_cast<int64_t>(span == 0 ? Next() : Next() % span);
  }
  bool OneIn(int n) { return Next(1) % n == 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Endless {};  // thrown where the run outlasts every bound

struct Machine {
  struct Hold {
    int64_t at_ns, for_ns;
  };
  // The performance counter.
  int64_t frequency = kSecond;
  int64_t origin = 0;      // its value at true time 0
  int64_t step_ticks = 1;  // coarse: shows multiples of this
  // The time-stamp counter: ticks per second, and its value at true time 0.
  int64_t tsc_hz = 2'596'122'000;
  uint64_t tsc_origin = 0;
  // Costs of a reading and a stamp, each up to `spread_ns` more; an
  // interrupt of up to `interrupt_ns` in one call in `interrupt_every`.
  int64_t read_ns = 1'000, stamp_ns = 30, spread_ns = 0;
  int interrupt_every = 0;
  int64_t interrupt_ns = 0;
  std::vector<Hold> holds;        // before the counter reading at or after at_ns
  std::vector<Hold> stamp_holds;  // before the stamp at or after at_ns
  // The counter's faults, from true time on.
  int64_t leap_at = -1, leap_ticks = 0;
  int64_t back_every = 0, back_ticks = 0;
  int64_t jitter_ticks = 0;
  int64_t crawl_at = -1, crawl_ppm = 0;  // 0: stops
  int64_t lost_at = -1;                  // coarse: the first step from then on is lost
  int64_t late_at = -1, late_ns = 0;     // coarse: the first step from then on comes late
  // The time-stamp counter's.
  int64_t tsc_restart_at = -1;
  int64_t tsc_change_at = -1, tsc_changed_hz = 0;
  int64_t skew = 0;  // ticks further on processor 1
  std::vector<int64_t> moves;
  bool in_step = true;

  int64_t start_ns = kSecond;  // true time of the first call
  int64_t now_ns = kSecond;
  int64_t held_ns = 0;  // time spent in holds
  int64_t limit_ns = 300 * kSecond;
  uint64_t random = 0x9e3779b97f4a7c15;
  size_t next_hold = 0, next_stamp_hold = 0;
  int processor = 0;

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
      now_ns += static_cast<int64_t>(Random() % static_cast<uint64_t>(interrupt_ns + 1));
    }
    while (next < list.size() && now_ns >= list[next].at_ns) {
      now_ns += list[next].for_ns;
      held_ns += list[next++].for_ns;
    }
    if (now_ns - start_ns - held_ns > limit_ns) throw Endless{};
  }

  int64_t QueryPerformanceFrequency() const { return frequency; }
  int64_t QueryPerformanceCounter() {
    Pass(read_ns, holds, next_hold);
    processor = static_cast<int>(
        std::count_if(moves.begin(), moves.end(), [&](int64_t at) { return now_ns >= at; }) % 2);
    return WrappingAdd(origin, Ticks(now_ns));
  }
  int64_t ReadTimeStampCounter() {
    Pass(stamp_ns, stamp_holds, next_stamp_hold);
    return static_cast<int64_t>(Tsc(now_ns));
  }
  bool TimeStampCountersInStep() const { return in_step; }
  int Processor() const { return processor; }

  static int64_t Scale(int64_t ns, int64_t hz) {
    return static_cast<int64_t>(static_cast<Wide>(ns) * hz / kSecond);
  }
  int64_t EdgeFrom(int64_t ticks) const {
    return (ticks + step_ticks - 1) / step_ticks * step_ticks;
  }
  int64_t Ticks(int64_t t) {
    if (crawl_at >= 0 && t > crawl_at) {
      t = crawl_at + static_cast<int64_t>(static_cast<Wide>(t - crawl_at) * crawl_ppm / 1'000'000);
    }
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

// A machine from bytes: the real counters' frequencies most often, any from
// 1 Hz up now and then; starts near every wrap; up to two faults and holds.
// Readings cost at least `least_read_ns`: a second of 20 ns readings is 5 *
// 10^7 calls, too many for a sanitized fuzzer's every input.
inline Machine FromBytes(const uint8_t* data, size_t size, int64_t least_read_ns = 0) {
  Bytes b(data, size);
  Machine m;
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
  m.read_ns = b.OneIn(3) ? b.Between(20, 200) : b.Between(200, 60'000 / (b.OneIn(8) ? 1 : 20));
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
    const Machine::Hold hold{moment(),
                             b.OneIn(2) ? b.Between(1 * kUs, 2 * kMs) : b.Between(0, 3 * kSecond)};
    (b.OneIn(3) ? m.stamp_holds : m.holds).push_back(hold);
  }
  if (b.OneIn(6)) {  // crowded: a third of the processor
    for (int64_t at = t0; at < t0 + 1'100 * kMs; at += 2'300 * kUs)
      m.holds.push_back({at, 1'500 * kUs});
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
        // A crawl from before the first sixteenth is a counter steadily at
        // a wrong rate; a stop may come at any moment.
        m.crawl_ppm = b.OneIn(3) ? 0 : b.Between(0, 900'000);
        m.crawl_at = moment();
        if (m.crawl_ppm > 0) m.crawl_at = std::max(m.crawl_at, t0 + kSecond / 16 + 10 * kMs);
        break;
      case 5:
        m.lost_at = moment();
        m.late_at = b.OneIn(2) ? moment() : -1;
        m.late_ns = b.Between(0, 2 * kMs);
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
  return m;
}

// Measures once on `m` and checks the oracles: empty where all hold.
inline std::string Run(Machine m) {
  // A counter that never moves ends after kStillPassesLimit passes of two
  // readings and a stamp each, however slow they are.
  m.limit_ns = 300 * kSecond + static_cast<int64_t>(kStillPassesLimit) * 2 *
                                   (m.read_ns + m.spread_ns + m.stamp_ns + m.interrupt_ns);
  const Machine before = m;
  // The counter moved as it should through the first sixteenth and its
  // readings are not too slow: the run ends within 3.5 s of processor time.
  const int64_t sixteenth = m.start_ns + kSecond / 16 + 10 * kMs;
  const bool behaves_early = m.read_ns + m.spread_ns <= 50 * kUs &&
                             (m.crawl_at < 0 || m.crawl_at >= sixteenth) &&
                             (m.back_every == 0 || m.back_every >= sixteenth - m.start_ns) &&
                             (m.leap_at < 0 || m.leap_ticks >= 0 || m.leap_at >= sixteenth) &&
                             m.frequency >= kMinimumFrequency &&
                             // The time-stamp counter is the run's only clock: slowed, it
                             // stretches every bound, and restarted before the rate's bound
                             // is taken, it gives none (or, from near 2^64, a leap ahead
                             // that makes the bound far too high).
                             (m.tsc_change_at < 0 || m.tsc_changed_hz >= m.tsc_hz) &&
                             (m.tsc_restart_at < 0 || m.tsc_restart_at >= sixteenth);
  Measurement result{};
  try {
    result = MeasureMegahertz(m);
  } catch (const Endless&) {
    return "never ended";
  }
  const int64_t processor_ns = m.now_ns - m.start_ns - m.held_ns;
  if (behaves_early && processor_ns > 3'500 * kMs) {
    return "ended after " + std::to_string(processor_ns / kMs) + " ms of processor time";
  }
  if (before.frequency < kMinimumFrequency && result.outcome != Outcome::kCounterTooCoarse) {
    return "a counter under 1 MHz was not refused";
  }
  if (result.outcome != Outcome::kMeasured) return "";
  // What the figure may be.
  int64_t low = before.tsc_hz, high = before.tsc_hz;
  if (before.tsc_change_at >= 0) {
    low = std::min(low, before.tsc_changed_hz);
    high = std::max(high, before.tsc_changed_hz);
  }
  int64_t longest_hold = 0;
  for (const auto& h : before.holds) longest_hold = std::max(longest_hold, h.for_ns);
  for (const auto& h : before.stamp_holds) longest_hold = std::max(longest_hold, h.for_ns);
  const int64_t hidden_ns = longest_hold > kSecond / 2 ? 6'400 * kUs : 200 * kUs;
  const int64_t low_mhz = low / 1'000'000 - 1 - Machine::Scale(hidden_ns, low) / 1'000'000;
  const int64_t high_mhz = high / 1'000'000 + 1 + Machine::Scale(hidden_ns, high) / 1'000'000;
  if (result.megahertz_figure < low_mhz || result.megahertz_figure > high_mhz) {
    return "printed " + std::to_string(result.megahertz_figure) + " MHz, expected " +
           std::to_string(low_mhz) + " to " + std::to_string(high_mhz);
  }
  return "";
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
