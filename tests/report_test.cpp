// The report line's bytes.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "report.h"

namespace {

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Round-trips the line through a temporary file. The string is built from the count fread gives,
// so a stray NUL byte would stay in it and fail the comparison.
std::string ReportLine(int64_t megahertz_figure) {
  FILE* file = std::tmpfile();  // binary mode: the bytes as printf made them
  EXPECT_NE(file, nullptr);
  EXPECT_TRUE(PrintReport(file, megahertz_figure));
  // A stream must be repositioned between writing and reading; this also flushes the line and goes
  // back to its first byte.
  std::rewind(file);
  char bytes[128] = {};
  const size_t n = std::fread(bytes, 1, sizeof bytes, file);
  EXPECT_EQ(std::fclose(file), 0);
  return std::string(bytes, n);
}

// The figure as plain signed decimal of its low 32 bits.
TEST(PrintReport, WritesTheLowThirtyTwoBitsSigned) {
  const struct {
    // For example, 4'294'967'301 is 2^32 + 5, so its low half prints as 5; 2'147'483'648 sets only
    // bit 31, the sign bit.
    int64_t figure;
    const char* line;
  } cases[] = {
      {0, "Your CPU runs at 0 MHz \r\n"},
      {2445, "Your CPU runs at 2445 MHz \r\n"},
      {-1, "Your CPU runs at -1 MHz \r\n"},
      {-2445, "Your CPU runs at -2445 MHz \r\n"},
      {4'294'967'301, "Your CPU runs at 5 MHz \r\n"},
      {2'147'483'648, "Your CPU runs at -2147483648 MHz \r\n"},
      {kMax / 1'000'000, "Your CPU runs at 2077252342 MHz \r\n"},
      {kMin, "Your CPU runs at 0 MHz \r\n"},
  };
  for (const auto& c : cases) {
    // Names the figure in failures inside ReportLine too.
    SCOPED_TRACE(c.figure);
    EXPECT_EQ(ReportLine(c.figure), c.line);
  }
}

}  // namespace
