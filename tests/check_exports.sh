#!/bin/sh
# Each server library must define exactly the four entry points in its
# dynamic symbol table. Usage: check_exports.sh NM LIBRARY...
nm="$1"
shift
status=0
for lib in "$@"; do
  exports=$("$nm" -D --defined-only "$lib" | awk '$2 ~ /^[TDBRWVi]$/ { print $3 }' | sort | tr '\n' ' ')
  if [ "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ]; then
    echo "$(basename "$lib"): $exports"
  else
    echo "$(basename "$lib") defines: $exports" >&2
    status=1
  fi
done
exit $status
