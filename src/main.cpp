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
// A call that fails gives 0 (the frequency: none).
struct SystemClocks {
  static int64_t QueryPerformanceFrequency() {
    LARGE_INTEGER frequency{};
    return ::QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  }
  static int64_t QueryPerformanceCounter() {
    LARGE_INTEGER count{};
    ::QueryPerformanceCounter(&count);
    return count.QuadPart;
  }
  static int64_t ReadTimeStampCounter() { return ::ReadTimeStampCounter(); }
  static bool TimeStampCountersInStep() { return ::TimeStampCountersInStep(); }
  static int Processor() { return CurrentProcessor(); }
};

// What a run without a figure says, but for a counter that cannot be read.
const char* WhyNoFigure(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNoFrequency:
      return "the system has no usable high-resolution performance counter";
    case Outcome::kCounterStopped:
      return "the high-resolution performance counter stopped advancing";
    case Outcome::kCounterWentBack:
      return "the high-resolution performance counter went back";
    case Outcome::kCounterSlow:
      return "the high-resolution performance counter is too slow to read (over 50 us a "
             "reading) for the measurement";
    case Outcome::kCounterReadChanged:
      return "the high-resolution performance counter was read far more slowly at one end of the "
             "window than at the other, as in a new sandbox still setting its clock; run it again";
    case Outcome::kHeldOff:
      return "the measurement was disturbed (the process was held off its processor for most of "
             "the window); run it again";
    case Outcome::kDisturbed:
      return "the measurement was disturbed (the process lost its processor at one end of the "
             "window); run it again";
    case Outcome::kCountersDisagree:
      return "the performance counter and the time-stamp counter disagreed during the "
             "measurement";
    case Outcome::kTimeStampCounterBackOrStill:
      return "the time-stamp counter went back or stood still during the measurement";
    case Outcome::kProcessorsApart:
      return "the process moved to another processor, whose time-stamp counter this system "
             "keeps apart from the first one's; run it on one processor (taskset -c 0 cpumhz)";
    case Outcome::kFrequencyTooLow:  // says its frequency: see main
    case Outcome::kMeasured:
      break;
  }
  return nullptr;
}

// "N Hz, under 1 MHz", for a frequency of 0 to 999,999.
const char* BelowOneMegahertz(int64_t frequency) {
  static char text[32];
  char digits[8];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + frequency % 10);
    frequency /= 10;
  } while (frequency > 0 && count < 7);
  char* out = text;
  while (count > 0) *out++ = digits[--count];
  memcpy(out, " Hz, under 1 MHz", sizeof " Hz, under 1 MHz");
  return text;
}

}  // namespace

// Arguments are ignored.
int main() {
  if (!TimeStampCounterPresent()) return PrintFailure("this processor has no time-stamp counter");
  if (!TimeStampCounterAllowed()) {
    return PrintFailure("this system does not let programs read the time-stamp counter");
  }

  // A counter call that fails sets errno (on Linux: a sandbox that denies
  // the clock says EPERM) and gives 0, which the measurement sees as no
  // frequency, a counter gone back or one that stopped; a counter that
  // merely reports none leaves errno as it was.
  SystemClocks clocks;
  errno = 0;
  const Measurement measurement = MeasureMegahertz(clocks);
  const int counter_error = errno;
  if (measurement.outcome != Outcome::kMeasured) {
    const bool counter_call = measurement.outcome == Outcome::kNoFrequency ||
                              measurement.outcome == Outcome::kCounterStopped ||
                              measurement.outcome == Outcome::kCounterWentBack;
    if (counter_call && counter_error != 0) {
      return PrintFailure("cannot read the high-resolution performance counter",
                          strerror(counter_error));
    }
    if (measurement.outcome == Outcome::kFrequencyTooLow) {
      return PrintFailure("the high-resolution performance counter is too coarse to time a second",
                          BelowOneMegahertz(clocks.QueryPerformanceFrequency()));
    }
    return PrintFailure(WhyNoFigure(measurement.outcome));
  }

  errno = 0;
  if (!PrintReport(stdout, measurement.megahertz_figure)) {
    return PrintFailure("cannot write to standard output",
                        errno != 0 ? strerror(errno) : "write error");
  }
  return 0;
}
