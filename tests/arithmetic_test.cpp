// The exact 64-bit arithmetic of the figure, at its extremes.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "arithmetic.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The scaled figure is exact for every input a late end can give. Expected
// figures worked out with Python's unbounded integers.
TEST(ScaledFigure, IsExactAtTheExtremes) {
  constexpr uint64_t kMaxWindow = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t ticks;
    int64_t frequency;
    uint64_t window_ticks;
    int64_t figure;
  } cases[] = {
      {kMax, 1, 2, 4'611'686'018'427},
      {kMax, 1, kMaxWindow, 0},
      {kMax, 10'000'000, 10'000'011, 9'223'361'891'156},
      {kMax, 1'000'000'000, 1'000'001'001, 9'223'362'804'268},
      {uint64_t{1} << 63, 1'000'000'000, 3'000'000'000, 3'074'457'345'618},
      {kMax, int64_t{1} << 62, (uint64_t{1} << 62) + 1, 9'223'372'036'854},
      {kMax, int64_t{1} << 62, (uint64_t{3} << 62), 3'074'457'345'618},
      {kMax, kMax - 1, static_cast<uint64_t>(kMax), 9'223'372'036'854},
      // A window a little shorter than one second, as a coarse counter's
      // may be, and truncation.
      {1'996'249'000, 1'000'000'000, 999'000'000, 1998},
      {999'999, 1'000'000'000, 1'000'000'002, 0},
      {3'992'498'000, 1'000'000'000, 2'000'000'000, 1996},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.ticks << " * " << c.frequency << " / (" << c.window_ticks << " * 10^6)");
    EXPECT_EQ(ScaledFigure(c.ticks, c.frequency, c.window_ticks), c.figure);
  }
}

// floor(a * b / d) through the 128-bit product, and UINT64_MAX where the
// quotient is 2^64 or more. Expected values from Python's unbounded integers.
TEST(MultiplyDivide, IsExactAndSaturates) {
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t a, b, d, quotient;
  } cases[] = {
      {0, kAll, 1, 0},
      {kAll, kAll, kAll, kAll},                         // exactly the largest quotient
      {kAll, kAll, kAll - 1, kAll},                     // just over it: saturated
      {uint64_t{1} << 32, uint64_t{1} << 32, 1, kAll},  // 2^64
      {uint64_t{1} << 32, (uint64_t{1} << 32) - 1, 1, 18'446'744'069'414'584'320u},
      {kAll, 2, 3, 12'297'829'382'473'034'410u},
      // A divisor above 2^63: the remainder's shift carries out of 64 bits.
      {kAll, (uint64_t{1} << 63) + 1, (uint64_t{1} << 63) + 3, 18'446'744'073'709'551'611u},
      {123'456'789'012'345, 98'765, 7, 1'741'887'109'543'464'846u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " / " << c.d);
    EXPECT_EQ(MultiplyDivide(c.a, c.b, c.d), c.quotient);
  }
}

// Signed: truncated toward zero, as the lateness of a mark before the start
// needs.
TEST(SignedMultiplyDivide, TruncatesTowardZero) {
  const struct {
    int64_t a;
    uint64_t b, d;
    int64_t quotient;
  } cases[] = {
      {-7, 3, 2, -10},
      {7, 3, 2, 10},
      {-1, 1, 2, 0},
      {-kMax, 1, 1, -kMax},
      {-kMax, kMax, static_cast<uint64_t>(kMax), -kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " / " << c.d);
    EXPECT_EQ(SignedMultiplyDivide(c.a, c.b, c.d), c.quotient);
  }
}

}  // namespace
