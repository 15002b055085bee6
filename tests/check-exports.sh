#!/usr/bin/env bash
# Checks the daemon's dynamic symbol table: the functions it defines and
# exports are exactly crc32 and CalcCrc32, and no library it loads expects a
# crc32 or CalcCrc32 from elsewhere (zlib's, say), which ours would shadow.
# Run on the plain build: sanitizer runtimes export interceptors of their own.
set -euo pipefail
binary=$1

exported=$(readelf --dyn-syms -W "$binary" | awk '$4 == "FUNC" && $7 != "UND" { sub(/@.*/, "", $8); print $8 }' | sort | xargs)
if [ "$exported" != "CalcCrc32 crc32" ]; then
  echo "FAIL: $binary exports these functions of its own: $exported (expected: CalcCrc32 crc32)"
  exit 1
fi

status=0
while read -r lib; do
  wants=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | grep -xE 'crc32|CalcCrc32' || true)
  if [ -n "$wants" ]; then
    echo "FAIL: $lib expects $wants from another object"
    status=1
  fi
done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
[ $status -eq 0 ] && echo "ok: exports CalcCrc32 crc32; no loaded library expects either"
exit $status
