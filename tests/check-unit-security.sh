#!/usr/bin/env bash
# Fails when systemd scores the filled unit's exposure above 2.0.
#   check-unit-security.sh UNIT_FILE
set -uo pipefail
unit=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is missing (package systemd; scripts/install-deps.sh installs it)"
  exit 77
fi
out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1); rc=$?
grep -F "Overall exposure level" <<< "$out" || echo "$out"
if [ $rc -ne 0 ]; then
  echo "$out" | grep -F "✗"
  echo "FAIL: $(basename "$unit") scores above 2.0 (or could not be scored)"
  exit 1
fi
echo "ok: $(basename "$unit") scores 2.0 or below"
