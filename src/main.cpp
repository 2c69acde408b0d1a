// cpumhz: prints the rate of the processor's time-stamp counter in whole MHz,
// counted over one second of the system's high-resolution performance counter.
// First, so that a build for another processor family stops at its #error
// before it needs any other header.
#include "cycleclock.h"

#include <errno.h>
#include <string.h>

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

}  // namespace

// Arguments are ignored.
int main() {
  if (!TimeStampCounterPresent()) return PrintFailure("this processor has no time-stamp counter");
  if (!TimeStampCounterAllowed()) {
    return PrintFailure("this system does not let programs read the time-stamp counter");
  }

  // A counter call that fails sets errno (on Linux: a sandbox that denies
  // the clock says EPERM); one that reports no counter leaves it as it was.
  SystemClocks clocks;
  errno = 0;
  const Measurement measurement = MeasureMegahertz(clocks);
  const int counter_error = errno;
  switch (measurement.outcome) {
    case Outcome::kNoFrequency:
    case Outcome::kCounterStopped:
      if (counter_error != 0) {
        return PrintFailure("cannot read the high-resolution performance counter",
                            strerror(counter_error));
      }
      return PrintFailure(measurement.outcome == Outcome::kNoFrequency
                              ? "the system has no usable high-resolution performance counter"
                              : "the high-resolution performance counter stopped advancing");
    case Outcome::kDisturbed:
      return PrintFailure(
          "the measurement was disturbed (the process lost its processor at one end of the "
          "window); run it again");
    case Outcome::kMeasured:
      break;
  }

  errno = 0;
  if (!PrintReport(stdout, measurement.megahertz_figure)) {
    return PrintFailure("cannot write to standard output",
                        errno != 0 ? strerror(errno) : "write error");
  }
  return 0;
}
