// The performance counter over the kernel's monotonic clock, Linux's
// per-process switch that can make RDTSC fault, and what Linux knows of its
// processors' time-stamp counters.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// CLOCK_MONOTONIC_RAW runs at the hardware's own rate. CLOCK_MONOTONIC is
// slewed by time daemons (ntpd by up to 500 ppm, chrony by far more while it
// corrects an offset), which would move the figure by the same fraction; it
// is used only where the kernel has no raw clock.
#ifdef CLOCK_MONOTONIC_RAW
clockid_t counter_clock = CLOCK_MONOTONIC_RAW;
#else
clockid_t counter_clock = CLOCK_MONOTONIC;
#endif

bool ReadClock(clockid_t clock, int64_t* nanoseconds) {
  timespec now;
  if (clock_gettime(clock, &now) != 0) {
    *nanoseconds = 0;
    return false;
  }
  *nanoseconds = now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
  return true;
}

}  // namespace

bool QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  // Picks the clock, once, before the first count; the counter is only worth
  // a frequency if that clock can be read.
  // A kernel without the raw clock leaves no error behind once the other
  // clock reads.
  int64_t unused;
  const int earlier_error = errno;
  bool readable = ReadClock(counter_clock, &unused);
  if (!readable) {
    counter_clock = CLOCK_MONOTONIC;
    errno = earlier_error;
    readable = ReadClock(counter_clock, &unused);
  }
  frequency->QuadPart = readable ? kNanosecondsPerSecond : 0;
  return readable;
}

bool QueryPerformanceCounter(LARGE_INTEGER* count) {
  return ReadClock(counter_clock, &count->QuadPart);
}

bool TimeStampCounterAllowed() {
#if defined(__linux__) && defined(PR_GET_TSC)
  // PR_TSC_SIGSEGV: a seccomp sandbox or a record/replay tool has asked for
  // RDTSC to raise SIGSEGV. A kernel that does not know the call leaves it on.
  int state = PR_TSC_ENABLE;
  if (prctl(PR_GET_TSC, &state, 0, 0, 0) == 0 && state == PR_TSC_SIGSEGV) {
    return false;
  }
#endif
  return true;
}

bool TimeStampCountersInStep() {
  // Linux offers the TSC as a clocksource only while it holds the
  // processors' counters in step ("tsc-early" in the first seconds after
  // boot); once it finds them apart it marks the TSC unstable and drops it.
  // Read with open and read: stdio's fopen would bring a heap into the
  // static programs. errno is left as it was: it tells of the counter.
  const int earlier_error = errno;
  const int file = open("/sys/devices/system/clocksource/clocksource0/available_clocksource",
                        O_RDONLY | O_CLOEXEC);
  char names[512];
  const ssize_t length = file < 0 ? -1 : read(file, names, sizeof names - 1);
  if (file >= 0) (void)close(file);
  errno = earlier_error;
  if (length <= 0) return true;
  names[length] = '\0';
  char* rest = names;
  while (const char* name = strtok_r(rest, " \n", &rest)) {
    if (strcmp(name, "tsc") == 0 || strcmp(name, "tsc-early") == 0) return true;
  }
  return false;
}

int CurrentProcessor() {
#ifdef __linux__
  const int earlier_error = errno;
  const int processor = sched_getcpu();
  errno = earlier_error;
  return processor;
#else
  return -1;
#endif
}
