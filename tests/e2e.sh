#!/usr/bin/env bash
# Runs the built cpumhz and checks the bytes it writes and how it ends.
#
# usage: e2e.sh CASE EOL COMMAND...
#   CASE     report | arguments | paused | valgrind | qemu-i386 | qemu-i386-pentium
#            | qemu-i386-486 | empty-root | full-disk | closed-stdout | tsc-forbidden
#            | tsc-forbidden-late | clock-denied | clock-stops | no-raw-clock
#            | coarse-clock | coarse-late-edge | coarse-lost-tick | clock-leaps
#            | clock-steps-back | clock-endless | clock-jitter | clock-slow
#            | clock-slow-3us | clock-leaps-early | clock-crawls | clock-rate-changes
#            | coarse-rate-changes | coarse-slow-rate-changes | clock-frozen-slow | gvisor
#            | tsc-restarts | tsc-apart-pinned | tsc-apart-moved
#            | guest-tsc | guest-hpet | guest-acpi_pm | guest-jiffies | guest-jiffies-4
#   EOL      the report line's last bytes in hex: 0d0a on Linux, 0d0d0a on Windows
#   COMMAND  how to start the program (for Windows, wine and the .exe)
# valgrind and the qemu-i386 cases run the program under that tool (on the
# processor named), and exit 77 (skipped) where it is not installed.
# empty-root runs a static program alone in a root directory of its own
# (skipped where chroot is not allowed). tsc-forbidden starts the program
# through the launcher named by WITHOUT_TSC; where LOADER_READS_TSC is set,
# the program is a dynamic one whose loader dies of it. tsc-forbidden-late
# and the clock cases preload the library named by FAULTS_LIBRARY. The
# tsc-apart cases show the program a system that keeps its processors'
# time-stamp counters apart, in a mount namespace of their own (skipped where
# one cannot be made). gvisor runs the program in new gVisor sandboxes
# (runsc on its ptrace platform, as root; skipped where it cannot). The guest
# cases boot the kernel at GUEST_KERNEL with that clocksource (tests/guest.sh;
# skipped where the kernel or qemu-system-x86_64 is missing).
set -u
case_name=$1 eol=$2
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out err=$work/err

fail() {
  echo "FAIL $case_name: $*"
  echo "--- stdout:"; od -An -c "$out" 2>/dev/null | head -5
  echo "--- stderr:"; head -5 "$err" 2>/dev/null
  exit 1
}

hex() { od -An -v -tx1 | tr -d ' \n'; }

# Exit status 0, nothing on stderr, and exactly one report line with a
# figure a real x86 processor could have.
# Leaves the figure in $figure.
expect_report() {
  [[ $status == 0 ]] || fail "exit status $status, expected 0"
  [[ ! -s $err ]] || fail "unexpected output on stderr"
  figure=$(head -c 64 "$out" | sed -n '1s/^Your CPU runs at \(-\{0,1\}[0-9]\{1,\}\) MHz .*/\1/p')
  [[ -n $figure ]] || fail "no report line"
  [[ $(hex <"$out") == "$(printf 'Your CPU runs at %s MHz ' "$figure" | hex)$eol" ]] ||
    fail "bytes differ from the report line ending $eol"
  ((figure >= 100 && figure <= 100000)) || fail "implausible figure $figure"
}

# A run left alone, checked; leaves its figure in $undisturbed.
undisturbed_run() {
  "$@" >"$out" 2>"$err"; status=$?; expect_report
  undisturbed=$figure
}

# The figure of the run just checked lies within 1 of an undisturbed run's.
expect_near() {
  ((figure - $1 <= 1 && $1 - figure <= 1)) || fail "$2 printed $figure, undisturbed $1"
}

# Exit status 1, nothing on stdout, one line on stderr that names the program
# (and is the line given, if one is).
expect_failure() {
  [[ $status == 1 ]] || fail "exit status $status, expected 1"
  [[ ! -s $out ]] || fail "unexpected output on stdout"
  [[ $(wc -l <"$err") == 1 && $(head -c 8 "$err") == "cpumhz: " ]] ||
    fail "expected one line on stderr starting 'cpumhz: '"
  [[ -z ${1:-} || $(cat "$err") == "$1" ]] || fail "expected '$1' on stderr"
}

# Preloads the fault library into the program alone (not into timeout); a
# hang would show as timeout's status 124.
with_fault() {
  : "${FAULTS_LIBRARY:?FAULTS_LIBRARY names the fault library}"
  timeout 60 env CPUMHZ_FAULT="$1" LD_PRELOAD="$FAULTS_LIBRARY" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "${@:2}" >"$out" 2>"$err"
}

case $case_name in
  report) "$@" >"$out" 2>"$err"; status=$?; expect_report ;;
  arguments) "$@" --help -v '' 'two words' >"$out" 2>"$err"; status=$?; expect_report ;;
  paused)
    # Stopped inside its window and continued, as by Ctrl-Z and fg: the figure
    # must be the one an undisturbed run prints.
    undisturbed_run "$@"
    "$@" >"$out" 2>"$err" &
    pid=$!
    sleep 0.4; kill -STOP "$pid"; sleep 1.5; kill -CONT "$pid"
    wait "$pid"; status=$?; expect_report
    expect_near "$undisturbed" "paused run"
    ;;
  valgrind | qemu-i386 | qemu-i386-pentium)
    # Both translate code on its first pass, slowly: the ends of the window
    # are taken again, and the figure is the one an undisturbed run prints.
    case $case_name in
      valgrind) tool=(valgrind -q --error-exitcode=99) ;;
      qemu-i386) tool=(qemu-i386) ;;
      qemu-i386-pentium) tool=(qemu-i386 -cpu pentium) ;;
    esac
    command -v "${tool[0]}" >/dev/null || { echo "skipped $case_name: ${tool[0]} is not installed"; exit 77; }
    undisturbed_run "$@"
    "${tool[@]}" "$@" >"$out" 2>"$err"; status=$?; expect_report
    expect_near "$undisturbed" "run under ${tool[*]}"
    ;;
  qemu-i386-486)
    # The 486 has no time-stamp counter (nor CMOV): the program says so.
    command -v qemu-i386 >/dev/null || { echo "skipped $case_name: qemu-i386 is not installed"; exit 77; }
    qemu-i386 -cpu 486 "$@" >"$out" 2>"$err"; status=$?
    expect_failure "cpumhz: this processor has no time-stamp counter"
    ;;
  guest-*)
    # The kernel's own figure, truncated, is the one to print. On the
    # tick-driven jiffies clocksource (guest-jiffies-4: four processors) a
    # run may refuse instead, but none prints a figure further off than the
    # guest's tick clock keeps time.
    clocksource=${case_name#guest-} cpus=1
    [[ $clocksource == *-4 ]] && clocksource=${clocksource%-4} cpus=4
    runs=1
    [[ $clocksource == jiffies ]] && runs=5
    [[ -e ${GUEST_KERNEL:-} ]] || { echo "skipped $case_name: no kernel at '${GUEST_KERNEL:-}' (tests/guest-kernel)"; exit 77; }
    bash "$(dirname "$0")/guest.sh" "$GUEST_KERNEL" "$1" "$clocksource" "$runs" "$cpus" >"$work/guest"
    status=$?
    ((status == 77)) && { echo "skipped $case_name: $(head -1 "$work/guest")"; exit 77; }
    cat "$work/guest"
    ((status == 0)) || fail "the guest did not finish"
    grep -qx "clocksource: $clocksource" "$work/guest" || fail "the guest's clocksource is not $clocksource"
    kernel=$(sed -n 's/^kernel tsc: \([0-9]*\)\..*/\1/p' "$work/guest")
    [[ -n $kernel ]] || fail "the guest kernel gave no TSC figure"
    # A tick-driven clock in a software-emulated guest keeps time only to
    # about a tenth of a percent, from boot to boot (its ticks come from the
    # host's timers, and no program inside can see it): on jiffies a figure
    # within 0.2 % of the kernel's is right. A lost tick, or an end on the
    # wrong edge, is 0.4 % off at the guest's 250 Hz.
    tolerance=0
    [[ $clocksource == jiffies ]] && tolerance=$((kernel / 500))
    right=0
    for figure in $(sed -n 's/^run: Your CPU runs at \([0-9]*\) MHz $/\1/p' "$work/guest"); do
      ((figure >= kernel - tolerance && figure <= kernel + tolerance)) && ((right += 1))
    done
    refused=$(grep -c '^run: cpumhz: ' "$work/guest")
    ((right + refused == runs)) ||
      fail "a run printed a figure more than $tolerance MHz from the kernel's $kernel MHz"
    ((right == $(grep -cx "status: 0" "$work/guest"))) || fail "a right figure without status 0"
    ((right >= 1)) || fail "no run printed the kernel's $kernel MHz"
    ;;
  empty-root)
    # Nothing in the root but the program: no loader, no library, no /dev.
    root=$work/root
    mkdir "$root" && cp "$1" "$root/cpumhz" || fail "cannot copy $1"
    if ((EUID == 0)); then jail=(chroot "$root"); else jail=(unshare -r chroot "$root"); fi
    "${jail[@]}" /cpumhz >"$out" 2>"$err"; status=$?
    # Not allowed to change root here; a program that cannot start fails.
    if grep -q "^chroot: cannot change root\|^unshare: unshare failed" "$err"; then
      echo "skipped $case_name: $(head -1 "$err")"; exit 77
    fi
    expect_report
    ;;
  full-disk) "$@" >/dev/full 2>"$err"; status=$?; expect_failure ;;
  closed-stdout) "$@" >&- 2>"$err"; status=$?; expect_failure ;;
  tsc-forbidden)
    : "${WITHOUT_TSC:?WITHOUT_TSC names the launcher}"
    timeout 60 "$WITHOUT_TSC" "$@" >"$out" 2>"$err"; status=$?
    if [[ -n ${LOADER_READS_TSC:-} ]]; then
      # glibc's dynamic loader executes RDTSC before the program's own code.
      ((status == 128 + 11)) || fail "exit status $status, expected death by SIGSEGV"
      [[ ! -s $out && ! -s $err ]] || fail "unexpected output"
    else
      expect_failure "cpumhz: this system does not let programs read the time-stamp counter"
    fi
    ;;
  tsc-forbidden-late)
    with_fault tsc-forbidden "$@"; status=$?
    expect_failure "cpumhz: this system does not let programs read the time-stamp counter"
    ;;
  clock-denied)
    with_fault "$case_name" "$@"; status=$?
    expect_failure "cpumhz: cannot read the high-resolution performance counter: Operation not permitted"
    ;;
  clock-stops)
    with_fault "$case_name" "$@"; status=$?
    expect_failure "cpumhz: the high-resolution performance counter stopped advancing"
    ;;
  no-raw-clock) with_fault "$case_name" "$@"; status=$?; expect_report ;;
  coarse-clock | coarse-late-edge)
    # A clock that moves in 4 ms steps, and one whose first step comes 800 us
    # late: the figure is the one a fine clock gives. A run refused on a
    # crowded machine is run again, once; no run may print another figure.
    undisturbed_run "$@"
    if [[ $case_name == coarse-late-edge ]]; then late_at=0; else late_at=-1; fi
    CPUMHZ_LATE_AT_NS=$late_at with_fault coarse-clock "$@"; status=$?
    if [[ $status == 1 && ! -s $out ]]; then
      echo "refused once: $(head -1 "$err")"
      CPUMHZ_LATE_AT_NS=$late_at with_fault coarse-clock "$@"; status=$?
    fi
    expect_report
    [[ $figure == "$undisturbed" ]] || fail "coarse clock printed $figure, undisturbed $undisturbed"
    ;;
  coarse-lost-tick | clock-leaps)
    # A tick lost for good halfway, and a leap 0.3 s ahead: each moves one
    # counter and not the other.
    if [[ $case_name == coarse-lost-tick ]]; then
      CPUMHZ_LOST_AT_NS=500000000 with_fault coarse-clock "$@"; status=$?
    else
      with_fault clock-leaps "$@"; status=$?
    fi
    expect_failure "cpumhz: the performance counter and the time-stamp counter disagreed during the measurement"
    ;;
  clock-steps-back | clock-endless | clock-jitter)
    # A step 0.3 s back, 1 s back every 0.9 s (never a second past the
    # start), readings off by up to 1 ms.
    if [[ $case_name == clock-steps-back ]]; then
      CPUMHZ_LEAP_NS=-300000000 with_fault clock-leaps "$@"; status=$?
    else
      with_fault "$case_name" "$@"; status=$?
    fi
    expect_failure "cpumhz: the high-resolution performance counter went back"
    ;;
  tsc-restarts)
    # RDTSC trapped and answered by a counter that starts again from 0.
    ASAN_OPTIONS=handle_segv=0 with_fault "$case_name" "$@"; status=$?
    expect_failure "cpumhz: the time-stamp counter went back or stood still during the measurement"
    ;;
  tsc-apart-pinned | tsc-apart-moved)
    # The list of clocksources without tsc, as where Linux found the
    # processors' counters apart: a run held on one processor measures, a
    # run moved to another at 0.5 s is refused.
    list=/sys/devices/system/clocksource/clocksource0/available_clocksource
    echo "hpet acpi_pm" >"$work/clocksources"
    apart=(unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$work/clocksources" "$list")
    [[ -e $list ]] && "${apart[@]}" true 2>/dev/null ||
      { echo "skipped $case_name: cannot mount over $list in a namespace of its own"; exit 77; }
    cpus=($(taskset -c -p $$ | sed 's/.*: //' | tr ',' ' '))
    [[ $case_name == tsc-apart-pinned || ${#cpus[@]} -ge 2 || ${cpus[0]} == *-* ]] ||
      { echo "skipped $case_name: one processor only"; exit 77; }
    first=$(taskset -c -p $$ | sed 's/.*: //; s/[-,].*//')
    if [[ $case_name == tsc-apart-pinned ]]; then
      undisturbed_run taskset -c "$first" "$@"
      "${apart[@]}" taskset -c "$first" "$@" >"$out" 2>"$err"; status=$?; expect_report
      expect_near "$undisturbed" "a run held on one processor"
    else
      other=$(taskset -c -p $$ | sed 's/.*: //' | tr ',' '\n' | sed 's/-.*//' | grep -vx "$first" | head -1)
      [[ -n $other ]] || other=$((first + 1))
      "${apart[@]}" taskset -c "$first" "$@" >"$out" 2>"$err" &
      pid=$!
      sleep 0.5; taskset -c -p "$other" "$pid" >/dev/null
      wait "$pid"; status=$?
      expect_failure "cpumhz: the process moved to another processor, whose time-stamp counter this system keeps apart from the first one's; run it on one processor (taskset -c 0 cpumhz)"
    fi
    ;;
  clock-slow)
    with_fault "$case_name" "$@"; status=$?
    expect_failure "cpumhz: the high-resolution performance counter is too slow to read (over 50 us a reading) for the measurement"
    ;;
  clock-slow-3us)
    # Readings that take 3 us, as an HPET or ACPI PM timer's: undisturbed,
    # paused inside the window, and held 200 ms before the start's 6th and
    # 8th readings, which must end with the figure or a refusal.
    undisturbed_run "$@"
    CPUMHZ_READ_NS=3000 with_fault clock-slow "$@"; status=$?; expect_report
    expect_near "$undisturbed" "3 us readings"
    CPUMHZ_READ_NS=3000 with_fault clock-slow "$@" &
    pid=$!
    sleep 0.4; kill -STOP "$pid"; sleep 1; kill -CONT "$pid"
    wait "$pid"; status=$?; expect_report
    expect_near "$undisturbed" "3 us readings, paused"
    for reading in 6 8; do
      CPUMHZ_READ_NS=3000 CPUMHZ_HOLD_AT_READING=$reading with_fault clock-slow "$@"; status=$?
      ((status != 124)) || fail "held before reading $reading: never ended"
      if [[ -s $out ]]; then expect_report; expect_near "$undisturbed" "held before reading $reading"
      else expect_failure; fi
    done
    ;;
  clock-leaps-early)
    # Leaps past the deadline 5 ms and 30 ms after the first reading: no
    # mark inside the window could tell them from a pause.
    for leap in 5000000:1730000000 30000000:990000000; do
      CPUMHZ_AT_NS=${leap%:*} CPUMHZ_LEAP_NS=${leap#*:} with_fault clock-leaps "$@"; status=$?
      expect_failure "cpumhz: the measurement was disturbed (the process was held off its processor for most of the window); run it again"
    done
    ;;
  clock-crawls)
    # From 0.3 s on at 20 millionths of its rate and at a tenth, and from the
    # first reading at a thousandth; with slow readings; stopped, on readings
    # of 8.6 us.
    for crawl in 300000000:20 300000000:100000 0:1000; do
      CPUMHZ_AT_NS=${crawl%:*} CPUMHZ_PPM=${crawl#*:} with_fault clock-crawls "$@"; status=$?
      expect_failure "cpumhz: the performance counter and the time-stamp counter disagreed during the measurement"
    done
    # Slow readings, each moving the crawling clock on by a nanosecond or
    # more: 20 us at a thousandth from 0.5 s, 10 us at 0.0134 % from 177 ms.
    for crawl in 500000000:1000:20000 177000000:134:10000; do
      rest=${crawl#*:}
      CPUMHZ_AT_NS=${crawl%%:*} CPUMHZ_PPM=${rest%:*} CPUMHZ_READ_NS=${rest#*:} \
        with_fault clock-crawls "$@"; status=$?
      expect_failure "cpumhz: the performance counter and the time-stamp counter disagreed during the measurement"
    done
    CPUMHZ_PPM=0 CPUMHZ_READ_NS=8600 with_fault clock-crawls "$@"; status=$?
    expect_failure "cpumhz: the high-resolution performance counter stopped advancing"
    ;;
  clock-rate-changes)
    # A clock whose rate changes by a tenth of a per mille or more inside the
    # window, either way, as a slewed clock's does.
    for change in 75000000:999000 75000000:1001000 500000000:999900 150000000:1000100; do
      CPUMHZ_AT_NS=${change%:*} CPUMHZ_PPM=${change#*:} with_fault clock-crawls "$@"; status=$?
      expect_failure "cpumhz: the performance counter and the time-stamp counter disagreed during the measurement"
    done
    # Held 1.3 s before the start's first take (the 3rd reading), the rate
    # changing to 45 % or 99.9 % inside the hold: the first reading, taken
    # before it, is off the window's line.
    for ppm in 450000 999000; do
      CPUMHZ_AT_NS=800000000 CPUMHZ_PPM=$ppm CPUMHZ_HOLD_AT_READING=3 CPUMHZ_HOLD_NS=1300000000 \
        with_fault clock-crawls "$@"; status=$?
      expect_failure "cpumhz: the performance counter and the time-stamp counter disagreed during the measurement"
    done
    ;;
  coarse-rate-changes)
    # Clocks in steps of 1, 4 and 10 ms whose rate beneath the steps changes
    # by three per mille inside the window, either way: the prompt edges bend
    # away from the line by 480 us or more, past what a loaded machine's
    # preempted edges can widen the bound to. (Bends of 45 to 105 us, a change
    # of half a per mille, are refused on a quiet machine but let through now
    # and then on a loaded one: the unit tests and the benchmark hold them.)
    for change in 4000000:300000000:997000 4000000:200000000:1003000 1000000:300000000:997000 \
        10000000:300000000:997000 10000000:200000000:1003000; do
      step=${change%%:*} rest=${change#*:}
      CPUMHZ_STEP_NS=$step CPUMHZ_AT_NS=${rest%:*} CPUMHZ_PPM=${rest#*:} with_fault coarse-clock "$@"
      status=$?
      expect_failure "cpumhz: the performance counter and the time-stamp counter disagreed during the measurement"
    done
    ;;
  coarse-slow-rate-changes)
    # Clocks floored to steps of 1 ms and 10 ms that take 10-20 us to read,
    # the rate beneath the steps changing by three to five ten-thousandths
    # from 380 ms: refused, or the figure a fine clock gives. Their bends (70
    # to 120 us) lie within what a fixed 100 us allowance for late edges and
    # the ends' readings would let through. (172.8 us steps, refused on a
    # quiet machine, print a figure a MHz off now and then on a loaded one:
    # the unit tests hold them.) Without the change, the figure, also on
    # 172.8 us steps; a run refused on a crowded machine is run again, once.
    undisturbed_run "$@"
    for change in 1000000:20000:1000500 10000000:10000:1000300 1000000:20000:999500; do
      step=${change%%:*} rest=${change#*:}
      CPUMHZ_STEP_NS=$step CPUMHZ_READ_NS=${rest%:*} CPUMHZ_PPM=${rest#*:} CPUMHZ_AT_NS=380000000 \
        with_fault coarse-clock "$@"; status=$?
      if [[ -s $out ]]; then
        expect_report
        [[ $figure == "$undisturbed" ]] || fail "$change printed $figure, undisturbed $undisturbed"
      else
        expect_failure
      fi
    done
    for control in 1000000:20000 172800:20000; do
      for _ in 1 2; do
        CPUMHZ_STEP_NS=${control%:*} CPUMHZ_READ_NS=${control#*:} with_fault coarse-clock "$@"
        status=$?
        [[ $status == 1 && ! -s $out ]] || break
        echo "refused once: $(head -1 "$err")"
      done
      expect_report
      [[ $figure == "$undisturbed" ]] || fail "$control printed $figure, undisturbed $undisturbed"
    done
    ;;
  clock-frozen-slow)
    # Frozen from the first reading, and from 0.7 s, with readings of 2 us to
    # 1 ms: stopped, however long each reading takes.
    for frozen in 0:2000 0:50000 0:1000000 700000000:20000; do
      CPUMHZ_PPM=0 CPUMHZ_AT_NS=${frozen%:*} CPUMHZ_READ_NS=${frozen#*:} with_fault clock-crawls "$@"
      status=$?
      expect_failure "cpumhz: the high-resolution performance counter stopped advancing"
    done
    ;;
  gvisor)
    # A new sandbox sets its clock against the host's during its first
    # second: there the program prints this machine's figure or refuses,
    # and a second later it prints the figure.
    runsc=(runsc --rootless=false --network=none --platform=ptrace do)
    command -v runsc >/dev/null || { echo "skipped $case_name: runsc is not installed"; exit 77; }
    "${runsc[@]}" true </dev/null >/dev/null 2>&1 ||
      { echo "skipped $case_name: runsc cannot start a sandbox here"; exit 77; }
    undisturbed_run "$@"
    for _ in 1 2 3; do
      "${runsc[@]}" "$1" </dev/null >"$out" 2>"$err"; status=$?
      if [[ -s $out ]]; then
        expect_report
        [[ $figure == "$undisturbed" ]] || fail "a new sandbox printed $figure, undisturbed $undisturbed"
      else
        expect_failure
      fi
    done
    "${runsc[@]}" sh -c 'sleep 1; exec "$0"' "$1" </dev/null >"$out" 2>"$err"; status=$?
    expect_report
    expect_near "$undisturbed" "a sandbox a second old"
    ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
echo "ok $case_name"
