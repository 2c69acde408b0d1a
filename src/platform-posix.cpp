// The performance counter over CLOCK_MONOTONIC, and Linux's per-process
// switch that can make RDTSC fault.
#include "platform.h"

#include <ctime>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

bool ReadMonotonicClock(int64_t* nanoseconds) {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    *nanoseconds = 0;
    return false;
  }
  *nanoseconds = now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
  return true;
}

}  // namespace

bool QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  // The counter is only worth a frequency if the clock can be read.
  int64_t unused;
  const bool readable = ReadMonotonicClock(&unused);
  frequency->QuadPart = readable ? kNanosecondsPerSecond : 0;
  return readable;
}

bool QueryPerformanceCounter(LARGE_INTEGER* count) {
  return ReadMonotonicClock(&count->QuadPart);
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
