#!/usr/bin/env bash
# Lists the DLLs a Windows program imports and fails on any that a Windows
# installation does not carry itself (a MinGW run-time, zlib, libzip, ...).
set -euo pipefail
objdump=$1 exe=$2
mapfile -t dlls < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
system='^(kernel32|user32|gdi32|comctl32|comdlg32|shell32|shlwapi|ole32|oleaut32|advapi32|version|wininet|bcrypt|msvcrt|ws2_32|uxtheme|api-ms-win-[a-z0-9-]+)\.dll$'
echo "Imports of $(basename "$exe"): ${dlls[*]}"
bad=()
for d in "${dlls[@]}"; do
  [[ $d =~ $system ]] || bad+=("$d")
done
if ((${#bad[@]})); then
  echo "Not a system DLL: ${bad[*]}"
  exit 1
fi
