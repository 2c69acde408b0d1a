/* Preloaded into cpumhz to give it the faults a real machine rarely shows.
   CPUMHZ_FAULT chooses one:
     clock-denied   clock_gettime fails with EPERM, as under a seccomp sandbox
     clock-stops    clock_gettime returns one fixed time, a counter that stopped
     no-raw-clock   CLOCK_MONOTONIC_RAW is unknown, as on kernels before 2.6.28
     coarse-clock   the clock moves in steps of CPUMHZ_STEP_NS nanoseconds
                    (default 4 ms), as Linux's tick-driven jiffies clocksource;
                    with CPUMHZ_LOST_AT_NS the first step from then on is lost
                    for good, with CPUMHZ_LATE_AT_NS it comes CPUMHZ_LATE_NS
                    (default 800 us) late; with CPUMHZ_PPM the clock beneath
                    the steps changes its rate as clock-crawls does
     clock-leaps    the clock moves by CPUMHZ_LEAP_NS (default 300 ms; back
                    where negative) at CPUMHZ_AT_NS (default 500 ms) and stays
     clock-endless  the clock steps 1 s back every 0.9 s: never 1 s on
     clock-jitter   every reading is off by up to CPUMHZ_JITTER_NS (default
                    1 ms), at random
     clock-crawls   from CPUMHZ_AT_NS (default 300 ms) on the clock moves at
                    CPUMHZ_PPM (default 20) millionths of its rate; 0: it stops
     clock-slow     every reading takes CPUMHZ_READ_NS (default 50 us)
     tsc-forbidden  RDTSC faults from this library's constructor on, after the
                    dynamic loader has run
     tsc-restarts   RDTSC faults from the constructor on, and the fault answers
                    it as a 2000.5 MHz counter that starts again from 0 0.5 s
                    later, as after a suspend that resets it (PR_GET_TSC still
                    says RDTSC is allowed; the clock comes from the system
                    call, whose vDSO version would read the TSC)
     tsc-skewed     the same, a 2000.5 MHz counter that does not restart but
                    runs 10^9 ticks further on each processor than on the one
                    numbered below it
   The clock's faults are timed from its first reading in the process. With
   any of them, CPUMHZ_READ_NS makes every reading of the clock take that long,
   and CPUMHZ_HOLD_AT_READING=N sleeps CPUMHZ_HOLD_NS (default 200 ms) before
   the Nth reading (the program's first reading picks the clock). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

static int fault_is(const char* name) {
  const char* fault = getenv("CPUMHZ_FAULT");
  return fault != NULL && strcmp(fault, name) == 0;
}

static long long nanoseconds(const struct timespec* t) {
  return (long long)t->tv_sec * 1000000000 + t->tv_nsec;
}

static long long raw_clock(void) {
  struct timespec now;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC_RAW, &now);
  return nanoseconds(&now);
}

static long long tsc_origin;

static int tsc_emulated(void) {
  return fault_is("tsc-restarts") || fault_is("tsc-skewed");
}

/* Answers a trapped RDTSC (0F 31) and steps over it; any other fault is
   left to kill the process. */
static void emulate_rdtsc(int signal_number, siginfo_t* info, void* context) {
  (void)info;
  mcontext_t* machine = &((ucontext_t*)context)->uc_mcontext;
#ifdef __x86_64__
  greg_t* ip = &machine->gregs[REG_RIP];
  greg_t* low = &machine->gregs[REG_RAX];
  greg_t* high = &machine->gregs[REG_RDX];
#else
  greg_t* ip = &machine->gregs[REG_EIP];
  greg_t* low = &machine->gregs[REG_EAX];
  greg_t* high = &machine->gregs[REG_EDX];
#endif
  /* The faulting instruction, at the address the kernel saved. */
  const unsigned char* code = (const unsigned char*)*ip; /* NOLINT(performance-no-int-to-ptr) */
  if (code[0] != 0x0f || code[1] != 0x31) {
    (void)signal(signal_number, SIG_DFL);
    return;
  }
  const long long elapsed = raw_clock() - tsc_origin;
  /* 2000.5 MHz: its figure, 2000, lies clear of a whole MHz. */
  unsigned long long ticks = 7000000000000ULL + 4001ULL * elapsed / 2000;
  if (fault_is("tsc-skewed")) {
    unsigned processor = 0;
    syscall(SYS_getcpu, &processor, NULL, NULL);
    ticks += 1000000000ULL * processor;
  } else if (elapsed >= 500000000) {
    ticks = 4001ULL * (elapsed - 500000000) / 2000;
  }
  *low = (greg_t)(ticks & 0xffffffffu);
  *high = (greg_t)(ticks >> 32);
  *ip += 2;
}

__attribute__((constructor)) static void forbid_tsc(void) {
  if (fault_is("tsc-forbidden")) prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  if (tsc_emulated()) {
    tsc_origin = raw_clock();
    struct sigaction action = {.sa_flags = SA_SIGINFO};
    action.sa_sigaction = emulate_rdtsc;
    sigaction(SIGSEGV, &action, NULL);
    prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  }
}

/* Under tsc-restarts the program is told that RDTSC is allowed. */
int prctl(int option, ...) {
  va_list arguments;
  va_start(arguments, option);
  unsigned long a2 = va_arg(arguments, unsigned long), a3 = va_arg(arguments, unsigned long);
  unsigned long a4 = va_arg(arguments, unsigned long), a5 = va_arg(arguments, unsigned long);
  va_end(arguments);
  if (option == PR_GET_TSC && tsc_emulated()) {
    /* The state's address, passed as prctl passes every argument. */
    *(int*)a2 = PR_TSC_ENABLE; /* NOLINT(performance-no-int-to-ptr) */
    return 0;
  }
  return (int)syscall(SYS_prctl, option, a2, a3, a4, a5);
}

static long long setting(const char* name, long long fallback) {
  const char* text = getenv(name);
  return text != NULL && *text != '\0' ? atoll(text) : fallback;
}

/* The first step of a clock floored to `step` at or after `ns`. */
static long long step_from(long long ns, long long step) {
  return (ns + step - 1) / step * step;
}

/* The clock `ns`, `elapsed` after the first reading, at CPUMHZ_PPM (default
   20) millionths of its rate from CPUMHZ_AT_NS (default 300 ms) on. */
static long long crawled(long long ns, long long elapsed) {
  const long long at = setting("CPUMHZ_AT_NS", 300000000);
  if (elapsed <= at) return ns;
  const long long since = elapsed - at;
  return ns - since + since / 1000000 * setting("CPUMHZ_PPM", 20) +
         since % 1000000 * setting("CPUMHZ_PPM", 20) / 1000000;
}

/* The clock `ns` as the chosen fault shows it, `elapsed` after the first reading. */
static long long faulty(long long ns, long long elapsed) {
  if (fault_is("coarse-clock")) {
    if (getenv("CPUMHZ_PPM") != NULL) ns = crawled(ns, elapsed);
    long long step = setting("CPUMHZ_STEP_NS", 0);
    if (step <= 0) step = 4000000;
    const long long origin = ns - elapsed;
    long long shown = ns - ns % step;
    const long long lost_at = setting("CPUMHZ_LOST_AT_NS", -1);
    if (lost_at >= 0 && ns >= step_from(origin + lost_at, step)) shown -= step;
    const long long late_at = setting("CPUMHZ_LATE_AT_NS", -1);
    const long long late = step_from(origin + late_at, step);
    if (late_at >= 0 && ns >= late && ns < late + setting("CPUMHZ_LATE_NS", 800000)) {
      shown = late - step;
    }
    return shown;
  }
  if (fault_is("clock-leaps")) {
    return elapsed >= setting("CPUMHZ_AT_NS", 500000000) ? ns + setting("CPUMHZ_LEAP_NS", 300000000)
                                                         : ns;
  }
  if (fault_is("clock-crawls")) return crawled(ns, elapsed);
  if (fault_is("clock-endless")) return ns - elapsed / 900000000 * 1000000000;
  if (fault_is("clock-jitter")) {
    const long long jitter = setting("CPUMHZ_JITTER_NS", 1000000);
    return jitter > 0 ? ns + random() % jitter : ns;
  }
  return ns;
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
  if (tsc_emulated()) return (int)syscall(SYS_clock_gettime, clock, now);
  int (*real)(clockid_t, struct timespec*) =
      (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  static long long readings = 0;
  if (++readings == setting("CPUMHZ_HOLD_AT_READING", 0)) {
    const long long hold = setting("CPUMHZ_HOLD_NS", 200000000);
    const struct timespec pause = {hold / 1000000000, hold % 1000000000};
    nanosleep(&pause, NULL);
  }
  const int result = real(clock, now);
  if (result == 0 && (clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC)) {
    static long long first = -1;
    long long ns = nanoseconds(now);
    /* A slow reading shows the time at its end. */
    const long long until = ns + setting("CPUMHZ_READ_NS", fault_is("clock-slow") ? 50000 : 0);
    while (ns < until) {
      real(clock, now);
      ns = nanoseconds(now);
    }
    if (first < 0) first = ns;
    const long long shown = faulty(ns, ns - first);
    now->tv_sec = shown / 1000000000;
    now->tv_nsec = shown % 1000000000;
  }
  return result;
}
