#!/usr/bin/env bash
# Checks the shipped DLL with objdump: exactly one export, qvxPluginInit, and imports of
# Windows system DLLs only (no libstdc++, libgcc or winpthread DLL next to it).
#   check_dll.sh OBJDUMP DLL
set -euo pipefail
objdump="$1"
dll="$2"
dump=$("$objdump" -p "$dll")

# One "[ index] ... name" line per export; newer objdumps add a column header and ordinals.
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {in_table = 1; next}
               in_table && /^[ \t]*$/ {in_table = 0}
               in_table && /^[ \t]*\[ *[0-9]+\]/ {print $NF}' <<<"$dump")
imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump")
echo "exports: $(tr '\n' ' ' <<<"$exports")"
echo "imports: $(tr '\n' ' ' <<<"$imports")"

status=0
if [[ "$exports" != "qvxPluginInit" ]]; then
  echo "FAIL: expected exactly one export, qvxPluginInit" >&2
  status=1
fi
allowed=" kernel32.dll msvcrt.dll d3d12.dll d3dcompiler_47.dll advapi32.dll ole32.dll oleaut32.dll user32.dll "
for dll_name in $imports; do
  lower=${dll_name,,}
  if [[ "$allowed" != *" $lower "* && "$lower" != api-ms-win-* ]]; then
    echo "FAIL: imports $dll_name, which is not a Windows system DLL" >&2
    status=1
  fi
done
for required in kernel32.dll d3d12.dll d3dcompiler_47.dll; do
  if ! grep -qix "$required" <<<"$imports"; then
    echo "FAIL: no import of $required" >&2
    status=1
  fi
done
exit $status
