#!/usr/bin/env bash
# Fails when systemd scores a unit's exposure above LIMIT (tenths: 20 is 2.0).
#   check-unit-security.sh LIMIT UNIT_FILE [DROP_IN]
# With DROP_IN, UNIT_FILE is another package's unit (Debian's
# mosquitto.service) and is scored with DROP_IN applied, as on a device.
set -uo pipefail
limit=$1 unit=$2 dropin=${3:-}
shown=$(awk -v l="$limit" 'BEGIN { printf "%.1f", l / 10 }')
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is missing (package systemd; scripts/install-deps.sh installs it)"
  exit 77
fi
if [ ! -e "$unit" ]; then
  echo "SKIPPED: $unit is missing (its package is not installed)"
  exit 77
fi
name=$(basename "$unit")
target=$unit
if [ -n "$dropin" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/unit-root.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/lib/systemd/system/$name.d"
  cp "$unit" "$root/lib/systemd/system/"
  cp "$dropin" "$root/lib/systemd/system/$name.d/$(basename "$dropin")"
  target=$name
  out=$(systemd-analyze security --offline=true --root="$root" --threshold="$limit" "$target" 2>&1); rc=$?
else
  out=$(systemd-analyze security --offline=true --threshold="$limit" "$target" 2>&1); rc=$?
fi
grep -F "Overall exposure level" <<< "$out" || echo "$out"
if [ $rc -ne 0 ]; then
  echo "$out" | grep -F "✗"
  echo "FAIL: $name${dropin:+ with $(basename "$dropin")} scores above $shown (or could not be scored)"
  exit 1
fi
echo "ok: $name${dropin:+ with $(basename "$dropin")} scores $shown or below"
