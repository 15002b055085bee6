#!/usr/bin/env bash
# A fallback partition larger than an image (16 MiB): the daemon verifies
# the whole partition, as designed, and reports "Bad firmware crc!" with one
# line that says why; updater-status judges the partition by the same rule:
# not bootable, its size shown, the running image boots next. Cut to an
# image's size, the same install verifies for both. Then the same with a
# 16 MiB loop block device (root only).
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0 --seed 5)
why="[E] Updater::verifyPartition. Fallback partition is 16777216 bytes, not 14876672: the checksum covers the whole partition and cannot match an image's!"
status() { "$DEVICE_BIN/device/updater-status" "$@" --cmdline "$DEVICE_DIR/cmdline"; }

# The partition's first 0xE30000 bytes are the image but for its boot
# sequence (bytes 40..43), the running image's 41 plus one.
image_burned_into() {
  local diff
  diff=$(cmp -l -n 14876672 "$image" "$1" | awk '{print $1}' | xargs)
  [[ "$diff" =~ ^(41( 42( 43( 44)?)?)?)?$ ]] && [ "$(od -An -tu4 -j40 -N4 "$1" | xargs)" = 42 ]
}

# oversized PARTITION WHAT: an install into PARTITION, of 16 MiB.
oversized() {
  local partition=$1 what=$2 out rc json text
  mark_log
  out=$(device_send --quiet "$image" 2>&1); rc=$?
  check "$what: the sender fails with Bad firmware crc! (exit 1): $out" \
    exited_saying 1 -qF "Error: Bad firmware crc!"
  check "$what: the daemon logs the error" logged_since_mark "[E] Bad firmware crc!"
  check "$what: and, once, why" test "$(count_log "$why")" -eq 1
  check "$what: the image's blocks were burned and finalised all the same" image_burned_into "$partition"
  json=$(status --json); rc=$?
  check "$what: updater-status ends with exit 0: $json" test $rc -eq 0
  check "$what: updater-status: the fallback is 16 MiB, its checksum fails, not bootable; the running one boots" \
    grep -qE '"fallback":\{[^}]*"size":16777216,"block0Ok":true,"bootable":false,"version":"1\.06\.0","bootSequence":42,"checksumOk":false\}.*"nextBoot":"running"' <<< "$json"
  text=$(status)
  check "$what: its text report says why" \
    grep -qF "16777216 bytes, not an image's 14876672: the checksum covers the whole partition and cannot match an image's" <<< "$text"
}

truncate -s 16M "$DEVICE_PARTITION"
oversized "$DEVICE_PARTITION" "a 16 MiB file"

truncate -s 14876672 "$DEVICE_PARTITION"
mark_log
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "an image's size: the same install ends in Success (exit 0): $out" test $rc -eq 0
check "an image's size: no line about the size" test "$(count_log "verifyPartition. Fallback partition is")" -eq 0
json=$(status --json)
check "an image's size: updater-status calls it bootable and names it the next boot: $json" \
  grep -qE '"fallback":\{[^}]*"size":14876672,"block0Ok":true,"bootable":true,"version":"1\.06\.0","bootSequence":42,"checksumOk":true\}.*"nextBoot":"fallback"' <<< "$json"

if [ "$(id -u)" -eq 0 ] && losetup -f >/dev/null 2>&1; then
  truncate -s 16M "$DEVICE_DIR/big.img"
  loop=$(losetup --find --show "$DEVICE_DIR/big.img")
  # In place: the daemon's /proc/cmdline is this file bound over it.
  line=$(sed "s#fallback=[^ ]*#fallback=$loop#" "$DEVICE_DIR/cmdline")
  printf '%s\n' "$line" > "$DEVICE_DIR/cmdline"
  device_daemon_stop > /dev/null
  mark_log
  device_daemon_start
  device_wait 60 logged_since_mark "[I] OnConnect" || true
  oversized "$loop" "a 16 MiB loop block device"
  losetup -d "$loop"
else
  echo "skipped: the loop block device needs root"
fi
finish
