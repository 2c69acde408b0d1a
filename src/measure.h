// The measurement: how many time-stamp-counter ticks pass while the
// performance counter advances by one second's worth of its own ticks.
//
// The counters come in through `Clocks`, a type with the three calls
// QueryPerformanceFrequency, QueryPerformanceCounter and ReadTimeStampCounter,
// so that tests can script every reading. The program passes SystemClocks
// (main.cpp), whose calls inline to the real ones.
#pragma once

#include <cstdint>

#include "platform.h"

enum class Outcome {
  kMeasured,
  kNoFrequency,     // the frequency call failed or reported 0 or less
  kCounterStopped,  // the counter stood still before passing the deadline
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

// Two's-complement wrap-around, done unsigned: signed overflow is undefined.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t WrappingSubtract(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

template <class Clocks>
Measurement MeasureMegahertz(Clocks& clocks) {
  LARGE_INTEGER counter_frequency{};
  if (!clocks.QueryPerformanceFrequency(&counter_frequency) || counter_frequency.QuadPart <= 0) {
    return {Outcome::kNoFrequency, 0};
  }

  // The window's ends sit right against the counter readings: only the
  // deadline's addition lies between the start count and the first stamp,
  // and only the last comparison between the last reading and the second.
  LARGE_INTEGER start_count{};
  clocks.QueryPerformanceCounter(&start_count);
  const int64_t deadline = WrappingAdd(start_count.QuadPart, counter_frequency.QuadPart);
  const int64_t first_stamp = clocks.ReadTimeStampCounter();

  LARGE_INTEGER current_count{};
  int64_t previous_count = start_count.QuadPart;
  uint64_t still_readings = 0;
  for (;;) {
    clocks.QueryPerformanceCounter(&current_count);
    if (current_count.QuadPart > deadline) break;
    if (current_count.QuadPart != previous_count) {
      previous_count = current_count.QuadPart;
      still_readings = 0;
    } else if (++still_readings == kStillReadingsLimit) {
      return {Outcome::kCounterStopped, 0};
    }
  }
  const int64_t second_stamp = clocks.ReadTimeStampCounter();

  const int64_t tick_difference = WrappingSubtract(second_stamp, first_stamp);
  return {Outcome::kMeasured, tick_difference / 1'000'000};  // truncates toward zero
}
