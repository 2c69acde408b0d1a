#!/usr/bin/env bash
# Boots Debian's kernel under qemu-system-x86_64 (software emulation) from an
# initramfs holding busybox and a static program, selects a clocksource, runs
# the program RUNS times and powers off. Prints the clocksource in use, each
# run's output and exit status, and the guest kernel's own TSC figure:
#   clocksource: NAME
#   run: LINE            (stdout and stderr, carriage returns removed)
#   status: N
#   kernel tsc: MHZ      (Refined TSC clocksource calibration, else Detected)
# usage: guest.sh KERNEL PROGRAM CLOCKSOURCE RUNS [CPUS] [BUSY]
#   BUSY  busy loops started in the guest beside the runs (default 0)
# Exits 77 where qemu-system-x86_64 or a static busybox is missing, 2 where
# the guest did not finish in its time.
set -u
kernel=$1 program=$2 clocksource=$3 runs=$4 cpus=${5:-1} busy=${6:-0}
qemu=$(command -v qemu-system-x86_64) || { echo "qemu-system-x86_64 is not installed"; exit 77; }
busybox=/bin/busybox
[[ -x $busybox ]] && ! readelf -l "$busybox" 2>/dev/null | grep -q INTERP ||
  { echo "no static busybox at $busybox (busybox-static)"; exit 77; }
command -v cpio >/dev/null || { echo "cpio is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/proc" "$root/sys"
cp "$busybox" "$root/bin/busybox"
cp "$program" "$root/cpumhz"
# The tsc clocksource takes over from tsc-early once the kernel has refined
# its calibration, a second or two after boot: wait for the one asked for.
cat >"$root/init" <<EOS
#!/bin/busybox sh
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
current=/sys/devices/system/clocksource/clocksource0/current_clocksource
i=0
while [ "\$(cat \$current)" != "$clocksource" ] && [ \$i -lt 100 ]; do sleep 0.1; i=\$((i + 1)); done
echo
echo "clocksource: \$(cat \$current)"
sleep 1  # the console drains
b=0
while [ \$b -lt $busy ]; do (while :; do :; done) & b=\$((b + 1)); done
# Nothing is written to the serial console while a run measures: its
# interrupts would land in the runs' windows.
r=0
while [ \$r -lt $runs ]; do
  out=\$(/cpumhz 2>&1)
  s=\$?
  echo "run: \$out" >>/results
  echo "status: \$s" >>/results
  r=\$((r + 1))
done
cat /results
dmesg | sed -n 's/.*tsc: Refined TSC clocksource calibration: \([0-9.]*\) MHz.*/kernel tsc refined: \1/p; s/.*tsc: Detected \([0-9.]*\) MHz processor.*/kernel tsc detected: \1/p'
poweroff -f
EOS
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/initramfs.gz"

# A guest that hangs is ended: a boot takes about 5 s, a run a few.
timeout $((120 + 10 * runs)) "$qemu" -accel tcg -smp "$cpus" -m 512 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 clocksource=$clocksource" </dev/null >"$work/console" 2>&1
status=$?
tr -d '\r' <"$work/console" | grep -a '^clocksource: \|^run: \|^status: \|^kernel tsc ' >"$work/lines"
refined=$(sed -n 's/^kernel tsc refined: //p' "$work/lines" | tail -1)
detected=$(sed -n 's/^kernel tsc detected: //p' "$work/lines" | tail -1)
grep -v '^kernel tsc ' "$work/lines"
echo "kernel tsc: ${refined:-$detected}"
((status == 0)) || { echo "guest ended with status $status"; tail -5 "$work/console"; exit 2; }
