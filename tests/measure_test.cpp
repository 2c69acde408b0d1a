// The measurement and the report line over scripted counters.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure.h"
#include "report.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Plays back counter readings from a script. After the script's last reading
// the counter moves on by `step` every `hold` readings; a step of 0 is a
// counter that has stopped. Records where the two stamps fall.
struct ScriptedClocks {
  bool frequency_ok = true;
  int64_t frequency = 1000;
  std::vector<int64_t> counts = {0, 1001};
  int64_t step = 0;
  uint64_t hold = 1;
  int64_t first_stamp = 0;
  int64_t second_stamp = 0;

  uint64_t counter_readings = 0;
  std::vector<uint64_t> stamps_after;  // counter readings taken before each stamp

  bool QueryPerformanceFrequency(LARGE_INTEGER* f) {
    f->QuadPart = frequency;
    return frequency_ok;
  }
  bool QueryPerformanceCounter(LARGE_INTEGER* c) {
    const uint64_t i = counter_readings++;
    if (i < counts.size()) {
      c->QuadPart = counts[i];
    } else {
      const auto beyond = static_cast<int64_t>((i - counts.size() + 1) / hold);
      c->QuadPart = WrappingAdd(counts.back(), step * beyond);
    }
    return true;
  }
  int64_t ReadTimeStampCounter() {
    stamps_after.push_back(counter_readings);
    return stamps_after.size() == 1 ? first_stamp : second_stamp;
  }
};

std::string ReportLine(int64_t megahertz_figure) {
  FILE* file = std::tmpfile();  // binary mode: the bytes as printf made them
  EXPECT_NE(file, nullptr);
  EXPECT_TRUE(PrintReport(file, megahertz_figure));
  std::rewind(file);
  char bytes[128] = {};
  const size_t n = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  return std::string(bytes, n);
}

TEST(MeasureMegahertz, TruncatesTheTickDifferenceTowardZero) {
  const struct {
    int64_t first_stamp, second_stamp;
    const char* line;
  } cases[] = {
      {0, 0, "Your CPU runs at 0 MHz \r\n"},
      {0, 999'999, "Your CPU runs at 0 MHz \r\n"},
      {0, 1'000'000, "Your CPU runs at 1 MHz \r\n"},
      {0, 2'444'999'999, "Your CPU runs at 2444 MHz \r\n"},
      {0, 2'445'000'000, "Your CPU runs at 2445 MHz \r\n"},
      {7'000'000'000'123, 7'002'445'000'123, "Your CPU runs at 2445 MHz \r\n"},
      // A second stamp below the first, as on another processor's counter.
      {1, 0, "Your CPU runs at 0 MHz \r\n"},
      {999'999, 0, "Your CPU runs at 0 MHz \r\n"},
      {1'000'000, 0, "Your CPU runs at -1 MHz \r\n"},
      {2'445'999'999, 0, "Your CPU runs at -2445 MHz \r\n"},
      // The counter's unsigned 64 bits wrapping through zero, and the signed
      // value wrapping through its maximum.
      {-1, 2'999'999, "Your CPU runs at 3 MHz \r\n"},
      {kMax - 499'999, kMin + 500'000, "Your CPU runs at 1 MHz \r\n"},
      // Figures wider than 32 bits print their low 32 bits, signed.
      {0, 4'294'967'301'000'000, "Your CPU runs at 5 MHz \r\n"},
      {0, 2'147'483'648'000'000, "Your CPU runs at -2147483648 MHz \r\n"},
      {0, kMax, "Your CPU runs at 2077252342 MHz \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_stamp << " to " << c.second_stamp);
    ScriptedClocks clocks;
    clocks.first_stamp = c.first_stamp;
    clocks.second_stamp = c.second_stamp;
    const Measurement m = MeasureMegahertz(clocks);
    ASSERT_EQ(m.outcome, Outcome::kMeasured);
    EXPECT_EQ(ReportLine(m.megahertz_figure), c.line);
  }
}

TEST(MeasureMegahertz, WaitEndsOnTheFirstReadingAboveTheDeadline) {
  constexpr int64_t kLimit = static_cast<int64_t>(kStillReadingsLimit);
  const struct {
    const char* name;
    int64_t frequency;
    std::vector<int64_t> counts;
    int64_t step;
    uint64_t hold;
    uint64_t readings;  // counter readings, the start count included
  } cases[] = {
      {"reading equal to the deadline", 1000, {5000, 5999, 6000, 6000, 6001}, 0, 1, 5},
      {"counter jumping past the deadline", 1000, {5000, 9'000'000}, 0, 1, 2},
      {"a reading below the start", 1000, {5000, 4000, 6001}, 0, 1, 3},
      {"counter near zero, negative", 1000, {-500, 0, 500, 501}, 0, 1, 4},
      // The deadline wraps to a large negative value: the first reading
      // is above it and the window closes at once.
      {"deadline wrapping past INT64_MAX", 1000, {kMax - 10, kMax - 9}, 0, 1, 2},
      // A counter slower than its readings repeats each value for a while;
      // repeats just short of the limit are a working counter, not a stop.
      {"coarse counter", 10, {0}, 1, kStillReadingsLimit, 11 * kStillReadingsLimit + 1},
      // More passes in all than the limit, every one advancing.
      {"slow counter", 3 * kLimit, {0}, 1, 1, 3 * kStillReadingsLimit + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    clocks.step = c.step;
    clocks.hold = c.hold;
    clocks.first_stamp = 1'000'000'000;
    clocks.second_stamp = 3'445'000'000;
    const Measurement m = MeasureMegahertz(clocks);
    ASSERT_EQ(m.outcome, Outcome::kMeasured);
    EXPECT_EQ(m.megahertz_figure, 2445);
    EXPECT_EQ(clocks.counter_readings, c.readings);
    // The first stamp straight after the start count, the second straight
    // after the reading that ended the wait.
    EXPECT_EQ(clocks.stamps_after, (std::vector<uint64_t>{1, c.readings}));
  }
}

TEST(MeasureMegahertz, FailsWithoutAFigure) {
  const struct {
    const char* name;
    bool frequency_ok;
    int64_t frequency;
    std::vector<int64_t> counts;
    Outcome outcome;
    uint64_t readings;
  } cases[] = {
      // No usable frequency: no wait at all.
      {"frequency call fails", false, 1000, {0, 1001}, Outcome::kNoFrequency, 0},
      {"zero frequency", true, 0, {0, 1}, Outcome::kNoFrequency, 0},
      {"negative frequency", true, -1000, {0, 1}, Outcome::kNoFrequency, 0},
      {"minimum frequency", true, kMin, {0, 1}, Outcome::kNoFrequency, 0},
      // A counter that stands still ends the run after the limit of still
      // readings, counted from its last change.
      {"counter stopped from the start", true, 1000, {5000}, Outcome::kCounterStopped,
       kStillReadingsLimit + 1},
      {"counter stopping after a while", true, 1000, {5000, 5300, 5300, 5600},
       Outcome::kCounterStopped, kStillReadingsLimit + 4},
      {"counter stopping at the deadline", true, 1000, {5000, 6000}, Outcome::kCounterStopped,
       kStillReadingsLimit + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClocks clocks;
    clocks.frequency_ok = c.frequency_ok;
    clocks.frequency = c.frequency;
    clocks.counts = c.counts;
    const Measurement m = MeasureMegahertz(clocks);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(clocks.counter_readings, c.readings);
    EXPECT_LE(clocks.stamps_after.size(), 1u);  // never a second stamp, never a figure
  }
}

}  // namespace
