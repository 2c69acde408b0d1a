#!/usr/bin/env bash
# Checks cpumhz.exe's PE headers: a console program of the given format and
# subsystem version, with no link time in its header, ASLR and DEP on (and
# high-entropy ASLR for 64 bits), a version resource naming the program and
# its version, and imports from the DLLs named and no others.
# usage: pe_headers.sh OBJDUMP EXE FORMAT SUBSYSTEM_VERSION DLL_CHARACTERISTICS DLLS VERSION
#   e.g. pe_headers.sh objdump cpumhz.exe pei-i386 4.0 0x140 "crtdll.dll kernel32.dll" 1.0.0
#   (DLLS in lower case, sorted)
set -u
objdump=$1 exe=$2 format=$3 subsystem=$4 characteristics=$5 expected_dlls=$6 version=$7
headers=$("$objdump" -p "$exe") || { echo "FAIL: $objdump -p $exe"; exit 1; }
failed=0
expect() {
  grep -qE "$1" <<<"$headers" || { echo "FAIL: no line matching '$1'"; failed=1; }
}
expect "file format $format\$"
expect '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$'
expect '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)'
expect "^MajorSubsystemVersion[[:space:]]+${subsystem%.*}\$"
expect "^MinorSubsystemVersion[[:space:]]+${subsystem#*.}\$"
flags=$(sed -n 's/^DllCharacteristics[[:space:]]*//p' <<<"$headers")
(((0x$flags & characteristics) == characteristics)) ||
  { echo "FAIL: DllCharacteristics $flags lacks $characteristics"; failed=1; }
# The version resource's strings are UTF-16: each key, then its value.
resource=$("$objdump" -h "$exe" | grep -q ' \.rsrc ' && strings -el "$exe" | tr '\n' ' ')
for pair in "FileVersion $version" "ProductVersion $version" "OriginalFilename cpumhz.exe" \
    "ProductName cpumhz"; do
  [[ " $resource" == *" $pair "* ]] || { echo "FAIL: version resource lacks '$pair'"; failed=1; }
done
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
[[ $dlls == "$expected_dlls " ]] || { echo "FAIL: imports $dlls"; failed=1; }
((failed)) && { echo "$headers" | head -60; exit 1; }
echo "ok pe-headers: $format console $subsystem, DllCharacteristics $flags, imports $dlls"
