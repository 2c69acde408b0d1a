#!/usr/bin/env bash
# Checks that a 32-bit cpumhz runs on the original Pentium: no instruction
# from a later processor anywhere in the image. For the Windows program also
# KERNEL32 imports of the two counter calls alone, and no static constructors
# (its start-up runs none).
# usage: pentium_check.sh OBJDUMP NM PROGRAM
set -u
objdump=$1 nm=$2 exe=$3
failed=0

code=$("$objdump" -d --no-show-raw-insn "$exe") || { echo "FAIL: $objdump -d $exe"; exit 1; }
# After the Pentium: CMOV, FCMOV and FCOMI (Pentium Pro), UD2 and the long
# NOPs (0F 1F, 0F 18-1E: nopw, nopl, endbr32, prefetch hints), SYSENTER and
# SYSCALL, fences, RDTSCP, RDPMC, FXSAVE, the bit-count instructions, and any
# MMX, SSE or AVX register.
newer='\b(cmov[a-z]*|fcmov[a-z]*|f[u]?comip?|ud2|nop[wl]|endbr(32|64)|prefetch[a-z0-9]*|sys(enter|exit|call|ret)|[lms]fence|rdtscp|rdpmc|fx(save|rstor)|popcnt|lzcnt|tzcnt|movbe|crc32|emms|femms|fisttp[a-z]*|cmpxchg16b|clflush[a-z]*)\b|%[xyz]?mm[0-9]'
found=$(grep -P '^\s*[0-9a-f]+:\s' <<<"$code" | grep -E "$newer")
if [[ -n $found ]]; then
  echo "FAIL: instructions newer than the Pentium:"
  head -20 <<<"$found"
  failed=1
fi

if ! "$objdump" -f "$exe" | grep -q 'file format pei-'; then
  ((failed)) && exit 1
  echo "ok pentium-check: Pentium instructions only"
  exit 0
fi

headers=$("$objdump" -p "$exe")
# The names imported from KERNEL32.dll: the rows after its "DLL Name" line
# up to the next DLL.
kernel32=$(awk '/DLL Name:/ { dll = tolower($3); next }
  dll == "kernel32.dll" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' <<<"$headers" | sort | tr '\n' ' ')
[[ $kernel32 == "QueryPerformanceCounter QueryPerformanceFrequency " ]] ||
  { echo "FAIL: KERNEL32 imports: $kernel32"; failed=1; }

# The linker puts every static constructor between __CTOR_LIST__'s -1 and the
# list's closing 0: with none, the word after the -1 is the 0.
ctors=$("$nm" "$exe" | awk '$3 == "___CTOR_LIST__" { print $1 }')
if [[ -z $ctors ]]; then
  echo "FAIL: no ___CTOR_LIST__ in $exe"; failed=1
else
  words=$("$objdump" -s --start-address=0x"$ctors" --stop-address=$((0x$ctors + 8)) "$exe" |
    awk '/^ [0-9a-f]+ / { print $2 $3 }')
  [[ $words == ffffffff00000000 ]] || { echo "FAIL: static constructors: $words"; failed=1; }
fi

((failed)) && exit 1
echo "ok pentium-check: Pentium instructions only, KERNEL32 imports $kernel32, no static constructors"
