// What cpumhz needs of the operating system: the high-resolution performance
// counter, under Windows' names; whether this process may execute RDTSC; and
// whether the processors' time-stamp counters are known to be in step.
//
// On Windows the counter functions are KERNEL32's own. Elsewhere
// platform-posix.cpp provides the same names over the kernel's monotonic
// clock, unslewed where the kernel has a raw one: a count of nanoseconds
// (frequency 1,000,000,000) that never goes back. A call that cannot read the
// clock returns false, stores 0 and leaves the reason in errno.
#pragma once

#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
// winnt.h's macro for __rdtsc; cycleclock.h has the function of that name.
#undef ReadTimeStampCounter
#else
// Only the signed 64-bit whole of the counter value is used.
struct LARGE_INTEGER {
  int64_t QuadPart;
};
bool QueryPerformanceFrequency(LARGE_INTEGER* frequency);
bool QueryPerformanceCounter(LARGE_INTEGER* count);
#endif

// False where the system makes RDTSC fault in this process.
bool TimeStampCounterAllowed();

// False where the system has found its processors' time-stamp counters
// apart: a stamp read on one processor cannot be compared with one read on
// another. True where it does not say.
bool TimeStampCountersInStep();

// The processor this thread runs on now, or -1 where the system does not
// say. Asked only where the counters are not known to be in step.
int CurrentProcessor();
