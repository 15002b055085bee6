#!/usr/bin/env bash
# A fallback partition of another size than an image (16 MiB, a common
# layout): an install into it could never verify, so the daemon refuses its
# block 0 before anything is written ("Couldn't reflash block!", the error
# the sender knows), with one line that names both sizes, and the slot keeps
# what it held. The start says so too. updater-status still reports the
# partition by its size. Cut to an image's size, the same install ends in
# Success. Then the same with a 16 MiB loop block device (root only).
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0 --seed 5)
reflash="Error: Couldn't reflash block! Possible reason: firmware file is invalid."
status() { "$DEVICE_BIN/device/updater-status" "$@" --cmdline "$DEVICE_DIR/cmdline"; }

# restart_with PARTITION: the daemon starts again with fallback=PARTITION.
restart_with() {
  local line
  # In place: the daemon's /proc/cmdline is this file bound over it.
  line=$(sed "s#fallback=[^ ]*#fallback=$1#" "$DEVICE_DIR/cmdline")
  printf '%s\n' "$line" > "$DEVICE_DIR/cmdline"
  device_daemon_stop > /dev/null
  mark_log
  device_daemon_start
  device_wait 60 logged_since_mark "[I] OnConnect" || true
}

# oversized PARTITION WHAT: an install into PARTITION, of 16 MiB, that holds
# something of its own.
oversized() {
  local partition=$1 what=$2 out rc json text before
  before=$(sha256sum < "$partition")
  check "$what: the start says the size is wrong" logged_since_mark \
    "[E] Boot parameter fallback=$partition: 16777216 bytes, not an image's 14876672: no install can start"
  out=$(device_send --quiet "$image" 2>&1); rc=$?
  check "$what: the sender fails at block 0 with the reflash error (exit 1): $out" exited_saying 1 -qF "$reflash"
  check "$what: the daemon logs the error" logged_since_mark "[E] ${reflash#Error: }"
  check "$what: and why, naming both sizes" logged_since_mark \
    "[E] Updater::fallbackFits. Fallback partition '$partition' is 16777216 bytes, not an image's 14876672: nothing burned!"
  check "$what: nothing was burned" test "$(count_log "[I] Updater:burn offset:")" -eq 0
  check "$what: the slot keeps its bytes" test "$(sha256sum < "$partition")" = "$before"
  check "$what: no verification ran" test "$(count_log "Bad firmware crc!")" -eq 0
  json=$(status --json); rc=$?
  check "$what: updater-status ends with exit 0: $json" test $rc -eq 0
  check "$what: updater-status: the fallback is 16 MiB, not bootable; the running one boots" \
    grep -qE '"fallback":\{[^}]*"size":16777216,[^}]*"bootable":false.*"nextBoot":"running"' <<< "$json"
  text=$(status)
  check "$what: its text report names the size" grep -qF "16777216 bytes" <<< "$text"
}

head -c 16M /dev/urandom > "$DEVICE_PARTITION"
restart_with "$DEVICE_PARTITION"
oversized "$DEVICE_PARTITION" "a 16 MiB file"

truncate -s 14876672 "$DEVICE_PARTITION"
restart_with "$DEVICE_PARTITION"
check "an image's size: the start says installs can start" logged_since_mark \
  "[I] Boot parameter fallback=$DEVICE_PARTITION: a file of 14876672 bytes, apart from the running image: installs can start"
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "an image's size: the same install ends in Success (exit 0): $out" test $rc -eq 0
check "an image's size: no line about the size" test "$(count_log "fallbackFits.")" -eq 0
json=$(status --json)
check "an image's size: updater-status calls it bootable and names it the next boot: $json" \
  grep -qE '"fallback":\{[^}]*"size":14876672,"block0Ok":true,"bootable":true,"version":"1\.06\.0","bootSequence":42,"checksumOk":true\}.*"nextBoot":"fallback"' <<< "$json"

if [ "$(id -u)" -eq 0 ] && losetup -f >/dev/null 2>&1; then
  head -c 16M /dev/urandom > "$DEVICE_DIR/big.img"
  loop=$(losetup --find --show "$DEVICE_DIR/big.img")
  restart_with "$loop"
  oversized "$loop" "a 16 MiB loop block device"
  losetup -d "$loop"
else
  echo "skipped: the loop block device needs root"
fi
finish
