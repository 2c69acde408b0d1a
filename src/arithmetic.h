// Exact integer arithmetic for the measurement: 64-bit wrap-around, and the
// figure of a window longer than one second, with no rounding anywhere. The
// 32-bit builds have no 128-bit integer type, so the product of two 64-bit
// values is carried in two halves.
#pragma once

#include <stdint.h>

constexpr int64_t kTicksPerMegahertz = 1'000'000;

// Two's-complement wrap-around, done unsigned: signed overflow is undefined.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t WrappingSubtract(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// floor(a * b / d), for d > 0; UINT64_MAX where that is 2^64 or more. Exact in 64-bit
// arithmetic alone, because the 32-bit builds have no 128-bit integer type.
// Called as a window is judged, several times for each mark (a fine window has
// 16, a coarse one up to a thousand), and during the wait at each look (to
// tell how far on to look next, hundreds of times a window), where the
// time-stamp counter's rate is bounded and where a counter falling behind is
// judged: one copy, not inlined.
[[gnu::noinline]] inline uint64_t MultiplyDivide(uint64_t a, uint64_t b, uint64_t d) {
  // The 128-bit product as two 64-bit halves, from 32-bit pieces.
  constexpr uint64_t kLow32 = 0xffff'ffff;
  const uint64_t low_low = (a & kLow32) * (b & kLow32);
  const uint64_t high_low = (a >> 32) * (b & kLow32);
  const uint64_t low_high = (a & kLow32) * (b >> 32);
  const uint64_t middle = (low_low >> 32) + (high_low & kLow32) + low_high;  // at most 2^64 - 1
  const uint64_t high = (a >> 32) * (b >> 32) + (high_low >> 32) + (middle >> 32);
  const uint64_t low = (middle << 32) | (low_low & kLow32);
  if (high >= d) return UINT64_MAX;  // a quotient of 2^64 or more

  // Long division, one bit at a time: 128 steps.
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

// a * b / d truncated toward zero, for d > 0 and a quotient whose magnitude
// is below 2^63.
inline int64_t SignedMultiplyDivide(int64_t a, uint64_t b, uint64_t d) {
  const uint64_t magnitude = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const auto quotient = static_cast<int64_t>(MultiplyDivide(magnitude, b, d));
  return a < 0 ? -quotient : quotient;
}

// ticks * counter_frequency / (window_ticks * 1,000,000), truncated: the
// figure over a window of other than one second, exact for every input whose
// ticks per second stay below 2^64 (window_ticks > 0).
inline int64_t ScaledFigure(uint64_t ticks, int64_t counter_frequency, uint64_t window_ticks) {
  // floor(floor(x / w) / m) = floor(x / (w * m)).
  const uint64_t ticks_per_second =
      MultiplyDivide(ticks, static_cast<uint64_t>(counter_frequency), window_ticks);
  return static_cast<int64_t>(ticks_per_second / kTicksPerMegahertz);
}
