/* Preloaded into cpumhz to give it the faults a real machine rarely shows.
   CPUMHZ_FAULT chooses one:
     clock-denied   clock_gettime fails with EPERM, as under a seccomp sandbox
     clock-stops    clock_gettime returns one fixed time, a counter that stopped
     no-raw-clock   CLOCK_MONOTONIC_RAW is unknown, as on kernels before 2.6.28
     coarse-clock   the clock moves in steps of CPUMHZ_STEP_NS nanoseconds
                    (default 4 ms), as Linux's tick-driven jiffies clocksource
     tsc-forbidden  RDTSC faults from this library's constructor on, after the
                    dynamic loader has run */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

static int fault_is(const char* name) {
  const char* fault = getenv("CPUMHZ_FAULT");
  return fault != NULL && strcmp(fault, name) == 0;
}

__attribute__((constructor)) static void forbid_tsc(void) {
  if (fault_is("tsc-forbidden")) prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
}

static long long step_ns(void) {
  const char* text = getenv("CPUMHZ_STEP_NS");
  const long long step = text != NULL ? atoll(text) : 0;
  return step > 0 ? step : 4000000;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  if (fault_is("clock-denied")) {
    errno = EPERM;
    return -1;
  }
  if (fault_is("no-raw-clock") && clock == CLOCK_MONOTONIC_RAW) {
    errno = EINVAL;
    return -1;
  }
  if (fault_is("clock-stops")) {
    now->tv_sec = 12345;
    now->tv_nsec = 678;
    return 0;
  }
  int (*real)(clockid_t, struct timespec*) =
      (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int result = real(clock, now);
  if (result == 0 && fault_is("coarse-clock")) {
    const long long ns = (long long)now->tv_sec * 1000000000 + now->tv_nsec;
    const long long floored = ns - ns % step_ns();
    now->tv_sec = floored / 1000000000;
    now->tv_nsec = floored % 1000000000;
  }
  return result;
}
