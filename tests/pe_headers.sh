#!/usr/bin/env bash
# Checks cpumhz.exe's PE headers: a 32-bit x86 console program for Windows
# 4.0 that imports only KERNEL32.dll and msvcrt.dll.
# usage: pe_headers.sh OBJDUMP EXE
set -u
headers=$("$1" -p "$2") || { echo "FAIL: $1 -p $2"; exit 1; }
failed=0
expect() {
  grep -qE "$1" <<<"$headers" || { echo "FAIL: no line matching '$1'"; failed=1; }
}
expect 'file format pei-i386'
expect '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)'
expect '^MajorSubsystemVersion[[:space:]]+4$'
expect '^MinorSubsystemVersion[[:space:]]+0$'
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
[[ $dlls == "kernel32.dll msvcrt.dll " ]] || { echo "FAIL: imports $dlls"; failed=1; }
((failed)) && { echo "$headers" | head -60; exit 1; }
echo "ok pe-headers: console 4.0, imports $dlls"
