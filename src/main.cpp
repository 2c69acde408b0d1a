// cpumhz: prints the rate of the processor's time-stamp counter in whole MHz,
// counted over one second of the system's high-resolution performance counter.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cycleclock.h"
#include "measure.h"
#include "platform.h"
#include "report.h"

namespace {

// The real counters, bound at compile time: no indirect call inside the wait.
struct SystemClocks {
  static bool QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    return ::QueryPerformanceFrequency(frequency);
  }
  static bool QueryPerformanceCounter(LARGE_INTEGER* count) {
    return ::QueryPerformanceCounter(count);
  }
  static int64_t ReadTimeStampCounter() { return ::ReadTimeStampCounter(); }
};

int Fail(const char* why) {
  std::fprintf(stderr, "cpumhz: %s\n", why);
  return 1;
}

}  // namespace

// Arguments are ignored.
int main() {
  if (!TimeStampCounterPresent()) return Fail("this processor has no time-stamp counter");
  if (!TimeStampCounterAllowed()) {
    return Fail("this system does not let programs read the time-stamp counter");
  }

  SystemClocks clocks;
  const Measurement measurement = MeasureMegahertz(clocks);
  switch (measurement.outcome) {
    case Outcome::kNoFrequency:
      return Fail("the system has no usable high-resolution performance counter");
    case Outcome::kCounterStopped:
      return Fail("the high-resolution performance counter stopped advancing");
    case Outcome::kMeasured:
      break;
  }

  errno = 0;
  if (!PrintReport(stdout, measurement.megahertz_figure)) {
    std::fprintf(stderr, "cpumhz: cannot write to standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return 1;
  }
  return 0;
}
