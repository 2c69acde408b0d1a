// Windows: QueryPerformanceFrequency and QueryPerformanceCounter are
// KERNEL32's own (see platform.h); only the RDTSC question is answered here.
#include "platform.h"

// Windows gives user code no switch that makes RDTSC fault.
bool TimeStampCounterAllowed() {
  return true;
}
