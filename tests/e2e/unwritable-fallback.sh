#!/usr/bin/env bash
# "fallback=" names /dev/full: every chunk fails to burn, and the daemon
# keeps serving.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img)
for attempt in 1 2; do
  out=$(device_send --quiet "$image" 2>&1); rc=$?
  check "attempt $attempt fails (exit 1)" test $rc -eq 1
  check "attempt $attempt: $out" grep -q "Error: Couldn't reflash block! Possible reason: firmware file is invalid." <<< "$out"
done
check "the daemon still runs" device_alive "$(device_daemon_pid)"
check "it logged the failed burns" test "$(count_log "[E] Burn failed!!!")" -ge 2
finish
