// The measurement: how many time-stamp-counter ticks pass while the
// performance counter advances by one second's worth of its own ticks.
//
// It comes in two halves. TakeWindow waits out the window and keeps its
// readings; MegahertzFigure turns those readings into the figure and nothing
// else. The counters come in through `Clocks`, a type with the three calls
// QueryPerformanceFrequency, QueryPerformanceCounter and ReadTimeStampCounter,
// so that tests can script every reading. The program passes SystemClocks
// (main.cpp), whose calls inline to the real ones.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform.h"

enum class Outcome {
  kMeasured,
  kNoFrequency,     // the frequency call failed or reported 0 or less
  kCounterStopped,  // the counter stood still before passing the deadline
  kDisturbed,       // a stamp may sit far from the counter reading beside it
};

// The readings of one window, in the order they are taken.
struct Window {
  int64_t counter_frequency;
  int64_t start_count;
  int64_t first_stamp;
  int64_t after_first_stamp;  // the wait's first counter reading
  int64_t last_count;         // the reading that passed the deadline
  int64_t second_stamp;
  int64_t end_check;  // a counter reading straight after the second stamp
};

struct Measurement {
  Outcome outcome;
  int64_t megahertz_figure;  // set when outcome is kMeasured
};

// Readings in a row with the same counter value after which the counter is
// taken to have stopped. A working counter repeats a value only for as long
// as one of its own ticks lasts: at most a few thousand fast readings. This
// many take well under a second at 20 ns a reading and about four seconds at
// 1 us, the cost of reading the slowest hardware timers.
constexpr uint64_t kStillReadingsLimit = uint64_t{1} << 22;

constexpr int64_t kTicksPerMegahertz = 1'000'000;

// Two's-complement wrap-around, done unsigned: signed overflow is undefined.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t WrappingSubtract(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Brackets taken at most at each end of the window. An emulator or an
// instrumenting tool (qemu's user mode, valgrind) translates code the first
// time it runs, which can hold a stamp hundreds of microseconds away from the
// reading beside it; the second pass through the same instructions is fast.
constexpr int kTakesPerEnd = 3;

// One microsecond of counter ticks, at least one tick: how late the wait may
// notice its deadline for the tick difference to stand as it is, and how wide
// the bracket around each stamp may be before that end is taken again. A stamp
// anywhere in a 1 us bracket moves the figure by at most 1 ppm.
inline int64_t MicrosecondTicks(int64_t counter_frequency) {
  return std::max<int64_t>(1, counter_frequency / 1'000'000);
}

// Fills `window` with the readings of one window of one second of counter
// time. Each end is a bracket: a counter reading, a stamp, a counter reading.
// Nothing but the deadline's addition lies between the start count and the
// first stamp, and nothing but the last comparison between the reading that
// passes the deadline and the second stamp. An end whose bracket came out
// wide is taken again by the same instructions, up to kTakesPerEnd times;
// MegahertzFigure judges the brackets the window ends up with.
template <class Clocks>
Outcome TakeWindow(Clocks& clocks, Window& window) {
  LARGE_INTEGER counter_frequency{};
  if (!clocks.QueryPerformanceFrequency(&counter_frequency) || counter_frequency.QuadPart <= 0) {
    return Outcome::kNoFrequency;
  }
  const int64_t end_bound = MicrosecondTicks(counter_frequency.QuadPart);

  LARGE_INTEGER start_count{};
  LARGE_INTEGER current_count{};
  LARGE_INTEGER end_check{};
  int64_t deadline = 0;
  int64_t first_stamp = 0;
  for (int take = 1;; ++take) {
    clocks.QueryPerformanceCounter(&start_count);
    deadline = WrappingAdd(start_count.QuadPart, counter_frequency.QuadPart);
    // The compiler would otherwise move the addition, used only after the
    // loop, into the window: keep it before the stamp.
    asm volatile("" : "+r"(deadline));
    first_stamp = clocks.ReadTimeStampCounter();
    clocks.QueryPerformanceCounter(&current_count);
    const int64_t gap = WrappingSubtract(current_count.QuadPart, start_count.QuadPart);
    if (gap <= end_bound || take == kTakesPerEnd) break;
  }
  const int64_t after_first_stamp = current_count.QuadPart;

  int64_t previous_count = start_count.QuadPart;
  uint64_t still_readings = 0;
  int64_t second_stamp = 0;
  for (int take = 1;; ++take) {
    while (current_count.QuadPart <= deadline) {
      if (current_count.QuadPart != previous_count) {
        previous_count = current_count.QuadPart;
        still_readings = 0;
      } else if (++still_readings == kStillReadingsLimit) {
        return Outcome::kCounterStopped;
      }
      clocks.QueryPerformanceCounter(&current_count);
    }
    second_stamp = clocks.ReadTimeStampCounter();
    clocks.QueryPerformanceCounter(&end_check);
    const int64_t gap = WrappingSubtract(end_check.QuadPart, current_count.QuadPart);
    if (gap <= end_bound || take == kTakesPerEnd) break;
    // A new last reading, past the deadline already: the window ends there,
    // late, and MegahertzFigure scales it to the window's true length.
    clocks.QueryPerformanceCounter(&current_count);
  }

  window = {
      counter_frequency.QuadPart, start_count.QuadPart, first_stamp,        after_first_stamp,
      current_count.QuadPart,     second_stamp,         end_check.QuadPart,
  };
  return Outcome::kMeasured;
}

// floor(a * b / d), for d > 0 and a quotient below 2^64. Exact in 64-bit
// arithmetic alone, because the 32-bit builds have no 128-bit integer type.
inline uint64_t MultiplyDivide(uint64_t a, uint64_t b, uint64_t d) {
  // The 128-bit product as two 64-bit halves, from 32-bit pieces.
  constexpr uint64_t kLow32 = 0xffff'ffff;
  const uint64_t low_low = (a & kLow32) * (b & kLow32);
  const uint64_t high_low = (a >> 32) * (b & kLow32);
  const uint64_t low_high = (a & kLow32) * (b >> 32);
  const uint64_t middle = (low_low >> 32) + (high_low & kLow32) + low_high;  // at most 2^64 - 1
  const uint64_t high = (a >> 32) * (b >> 32) + (high_low >> 32) + (middle >> 32);
  const uint64_t low = (middle << 32) | (low_low & kLow32);

  // Long division, one bit at a time: 128 steps, once a run.
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  for (int bit = 127; bit >= 0; --bit) {
    const bool carry = (remainder >> 63) != 0;  // the shift below drops a bit worth more than d
    const uint64_t next = bit >= 64 ? high >> (bit - 64) : low >> bit;
    remainder = (remainder << 1) | (next & 1);
    quotient <<= 1;
    if (carry || remainder >= d) {
      remainder -= d;
      quotient |= 1;
    }
  }
  return quotient;
}

// tick_difference * counter_frequency / (window_ticks * 1,000,000), truncated
// toward zero: the figure over a window longer than one second
// (window_ticks > counter_frequency > 0), exact for every such input.
inline int64_t ScaledFigure(int64_t tick_difference, int64_t counter_frequency,
                            uint64_t window_ticks) {
  const uint64_t magnitude = tick_difference < 0 ? 0 - static_cast<uint64_t>(tick_difference)
                                                 : static_cast<uint64_t>(tick_difference);
  // Below the magnitude, so below 2^63: floor(floor(x / w) / m) = floor(x / (w * m)).
  const uint64_t ticks_per_second =
      MultiplyDivide(magnitude, static_cast<uint64_t>(counter_frequency), window_ticks);
  const auto figure = static_cast<int64_t>(ticks_per_second / kTicksPerMegahertz);
  return tick_difference < 0 ? -figure : figure;
}

// The figure a window's readings give. When the wait passed its deadline
// promptly, the window was one second and the tick difference is divided by
// 1,000,000 as it stands. When the process was off its processor across the
// deadline, the window was as long as the counter says, and the ticks are
// scaled to one second of it. A stamp is only known to sit next to its
// reading when the readings around it are close together.
inline Measurement MegahertzFigure(const Window& w) {
  const int64_t tolerance = MicrosecondTicks(w.counter_frequency);
  const int64_t stamp_bound = std::max<int64_t>(1, w.counter_frequency / 10'000);  // 100 us

  const int64_t stamp_gaps = WrappingAdd(WrappingSubtract(w.after_first_stamp, w.start_count),
                                         WrappingSubtract(w.end_check, w.last_count));
  if (stamp_gaps > stamp_bound) return {Outcome::kDisturbed, 0};

  const int64_t tick_difference = WrappingSubtract(w.second_stamp, w.first_stamp);
  const int64_t deadline = WrappingAdd(w.start_count, w.counter_frequency);
  if (WrappingSubtract(w.last_count, deadline) <= tolerance) {
    return {Outcome::kMeasured, tick_difference / kTicksPerMegahertz};  // truncates toward zero
  }
  // One second plus an overshoot below 2^63: exact in 64 unsigned bits.
  const uint64_t window_ticks =
      static_cast<uint64_t>(w.last_count) - static_cast<uint64_t>(w.start_count);
  return {Outcome::kMeasured, ScaledFigure(tick_difference, w.counter_frequency, window_ticks)};
}

template <class Clocks>
Measurement MeasureMegahertz(Clocks& clocks) {
  Window window{};
  const Outcome outcome = TakeWindow(clocks, window);
  if (outcome != Outcome::kMeasured) return {outcome, 0};
  return MegahertzFigure(window);
}
