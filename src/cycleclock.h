// Reads the processor's time-stamp counter, the tick count cpumhz reports.
//
// The time-stamp counter is a 64-bit count that the processor advances from
// reset. On processors with an invariant TSC ("constant_tsc" on Linux) it
// ticks at one fixed rate, usually the base clock, whatever the core's current
// speed or sleep state: its rate is not the momentary clock of the core, which
// may be boosted above it or throttled below it. On older processors it counts
// core cycles and follows frequency changes. In a virtual machine it ticks at
// the rate the hypervisor presents.
//
// It is read bare, with no fence or serialising instruction around it, so a
// reading may be taken a few dozen cycles early or late; over a one-second
// window that is far below one MHz.
#pragma once

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <stdint.h>
#include <x86intrin.h>

// Whether the processor has a time-stamp counter: CPUID leaf 1, EDX bit 4.
// On a 32-bit processor without CPUID, __get_cpuid reports failure.
inline bool TimeStampCounterPresent() {
  constexpr unsigned kTscBit = 1u << 4;
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & kTscBit) != 0;
}

inline int64_t ReadTimeStampCounter() {
  return static_cast<int64_t>(__rdtsc());
}
#else
#error "cpumhz measures the x86 time-stamp counter; this processor family has none"
#endif
