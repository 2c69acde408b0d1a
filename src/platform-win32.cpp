// Windows: QueryPerformanceFrequency and QueryPerformanceCounter are
// KERNEL32's own (see platform.h); only the questions about RDTSC are
// answered here.
#include "platform.h"

// Windows gives user code no switch that makes RDTSC fault.
bool TimeStampCounterAllowed() {
  return true;
}

// Windows says nothing of its processors' counters: a stamp is taken as it
// stands wherever it was read.
bool TimeStampCountersInStep() {
  return true;
}

int CurrentProcessor() {
  return -1;
}
