/* Preloaded into cpumhz to give it the faults a real machine rarely shows.
   CPUMHZ_FAULT chooses one:
     clock-fails    clock_gettime fails, as where there is no monotonic clock
     clock-stops    clock_gettime returns one fixed time, a counter that stopped
     no-raw-clock   CLOCK_MONOTONIC_RAW is unknown, as on kernels before 2.6.28
     tsc-forbidden  RDTSC faults in this process, as under some sandboxes */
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

int clock_gettime(clockid_t clock, struct timespec* now) {
  if (fault_is("clock-fails")) {
    errno = EINVAL;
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
  return real(clock, now);
}
