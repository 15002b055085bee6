#!/usr/bin/env bash
# "fallback=" names /dev/full, a character device that is no partition: the
# start says so, every chunk is refused before anything opens it (no burn is
# tried), and the daemon keeps serving. Then (root only) a read-only loop
# block device of an image's size: every burn is tried and fails, and each
# attempt's line gives the system's reason before the fixed lines.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img)
reflash="Error: Couldn't reflash block! Possible reason: firmware file is invalid."
check "the start says why no install can start" device_wait_log 60 \
  "[E] Boot parameter fallback=$DEVICE_PARTITION: a character device (1:7) that is not an MTD device, not storage (a regular file, a block device or an MTD character device): no install can start"
for attempt in 1 2; do
  out=$(device_send --quiet "$image" 2>&1); rc=$?
  check "attempt $attempt fails (exit 1)" test $rc -eq 1
  check "attempt $attempt: $out" grep -qF "$reflash" <<< "$out"
done
check "the daemon still runs" device_alive "$(device_daemon_pid)"
check "it logged why" test "$(count_log "[E] Updater::fallbackFits. Fallback partition '$DEVICE_PARTITION' is a character device (1:7) that is not an MTD device")" -ge 2
check "and tried no burn" test "$(count_log "[E] Burn failed!!!")" -eq 0

if [ "$(id -u)" -eq 0 ] && losetup -f >/dev/null 2>&1; then
  truncate -s 14876672 "$DEVICE_DIR/read-only.img"
  loop=$(losetup --read-only --find --show "$DEVICE_DIR/read-only.img")
  # In place: the daemon's /proc/cmdline is this file bound over it.
  line=$(sed "s#fallback=[^ ]*#fallback=$loop#" "$DEVICE_DIR/cmdline")
  printf '%s\n' "$line" > "$DEVICE_DIR/cmdline"
  device_daemon_stop > /dev/null
  mark_log
  device_daemon_start
  device_wait 60 logged_since_mark "[I] OnConnect" || true
  check "read-only: the start says so" logged_since_mark \
    "[E] Boot parameter fallback=$loop: a read-only block device: no install can start"
  out=$(device_send --quiet "$image" 2>&1); rc=$?
  check "read-only: the install fails (exit 1): $out" exited_saying 1 -qF "$reflash"
  for attempt in 1 2; do
    check "read-only: attempt $attempt at block 0 gives the system's reason" logged_since_mark \
      "[E] Updater::reflashBlock64k. Attempt $attempt of 2 at offset 0 of '$loop': write: Operation not permitted"
  done
  check "read-only: then the fixed lines" logged_since_mark "[E] Error on burn, retry..."
  check "read-only: and the last" logged_since_mark "[E] Burn failed!!!"
  check "read-only: nothing reached the file" test "$(tr -d '\0' < "$DEVICE_DIR/read-only.img" | wc -c)" -eq 0
  check "read-only: the daemon still runs" device_alive "$(device_daemon_pid)"
  losetup -d "$loop"
else
  echo "skipped: the read-only loop block device needs root"
fi
finish
