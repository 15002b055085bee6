#!/usr/bin/env bash
# A command line that names the running image as the fallback under another
# name or as what lies beneath it, or that does not name the running image
# at all, burns nothing: the sender gets "Couldn't reflash block!", the
# daemon one line that says why for each refused block, and the running
# image stays as it was.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0)
before=$(sha256sum < "$DEVICE_RUNNING")
long=$DEVICE_DIR/$(printf 'h%.0s' $(seq 130))   # a header= value of more than 127 characters
cp "$DEVICE_RUNNING" "$long"
same="[E] Updater::reflashBlock64k. Fallback partition is the running one!"
unknown="[E] Updater::reflashBlock64k. Running image not identified (header= missing, too long, unreadable or untraceable): nothing burned!"

# line_for_each_refusal LINE: LINE logged, as often as a refused burn.
line_for_each_refusal() {
  logged_times -ge 1 "$1" && logged_times -eq "$(count_log "[E] Couldn't reflash block!")" "$1"
}

# refused "HEADER" "FALLBACK" LINE WHAT: a daemon started on that command line.
refused() {
  local header=$1 fallback=$2 line=$3 what=$4 out rc
  printf 'console=ttyS0,115200 rootwait %sfallback=%s\n' "${header:+header=$header }" "$fallback" > "$DEVICE_DIR/cmdline"
  device_daemon_stop > /dev/null
  mark_log
  device_daemon_start
  device_wait_log 60 "[I] OnConnect" || true
  out=$(device_send --quiet --retry-time 60 "$image" 2>&1); rc=$?
  check "$what: the sender fails: $out" exited_saying 1 -qF "Error: Couldn't reflash block!"
  # The sender may have sent the next block before the error came: each
  # refused burn has its one line.
  check "$what: one line says why, for each refused block" line_for_each_refusal "$line"
  check "$what: nothing was burned" not logged_since_mark "[I] Updater:burn offset"
  check "$what: the running image is unchanged" test "$(sha256sum < "$DEVICE_RUNNING")" = "$before"
}

refused "" "$DEVICE_RUNNING" "$unknown" "no header="
refused "$long" "$DEVICE_RUNNING" "$unknown" "a header= too long for its buffer"
refused "$DEVICE_DIR/missing" "$DEVICE_RUNNING" "$unknown" "a header= naming a missing path"
# A header= that opens but holds no image identifies nothing, whatever the
# fallback; this one is not the running image, and still nothing is burned.
noimage="[E] Updater::reflashBlock64k. Running image not found (header= holds no block 0 of an image): nothing burned!"
: > "$DEVICE_DIR/empty"; mkdir -p "$DEVICE_DIR/folder"
refused /dev/null "$DEVICE_PARTITION" "$noimage" "header= /dev/null"
refused "$DEVICE_DIR/empty" "$DEVICE_PARTITION" "$noimage" "header= an empty file"
refused "$DEVICE_DIR/folder" "$DEVICE_PARTITION" "$noimage" "header= a folder"

if [ "$(id -u)" -eq 0 ] && losetup -f >/dev/null 2>&1; then
  file=$DEVICE_DIR/running-file.img
  cp "$DEVICE_RUNNING" "$file"
  DEVICE_RUNNING=$file before=$(sha256sum < "$file")
  a=$(losetup --find --show "$file"); b=$(losetup --find --show "$file")
  refused "$a" "$file" "$same" "header= a loop device, fallback= its backing file"
  refused "$file" "$a" "$same" "header= a file, fallback= a loop device over it"
  refused "$a" "$b" "$same" "two loop devices over one file"
  losetup -d "$a" "$b"

  # The running image as a file in an ext4 on a loop device (mounted in
  # this test's mount namespace): the ext4's backing file and a second loop
  # device over it hold the running image too, and the file system stays
  # sound. The ext4 has an image's size, so that the fallback's size lets
  # the burn go as far as the guard; the running image's first MiB in it is
  # enough to identify it.
  mkdir -p "$DEVICE_DIR/ext4-content" "$DEVICE_DIR/ext4"
  head -c 1048576 "$file" > "$DEVICE_DIR/ext4-content/running.img"
  truncate -s 14876672 "$DEVICE_DIR/ext4.img"
  mke2fs -q -t ext4 -d "$DEVICE_DIR/ext4-content" "$DEVICE_DIR/ext4.img"
  disk=$(losetup --find --show "$DEVICE_DIR/ext4.img")
  mount "$disk" "$DEVICE_DIR/ext4"
  DEVICE_RUNNING=$DEVICE_DIR/ext4/running.img before=$(sha256sum < "$DEVICE_DIR/ext4/running.img")
  second=$(losetup --find --show "$DEVICE_DIR/ext4.img")
  refused "$DEVICE_RUNNING" "$DEVICE_DIR/ext4.img" "$same" "a file in an ext4 on a loop device, fallback= its backing file"
  refused "$DEVICE_RUNNING" "$second" "$same" "the same, fallback= a second loop device over the backing file"
  umount "$DEVICE_DIR/ext4"
  losetup -d "$disk" "$second"
  fsck_rc=0; e2fsck -fn "$DEVICE_DIR/ext4.img" > /dev/null 2>&1 || fsck_rc=$?
  check "the ext4 that holds the running image is sound (e2fsck exit $fsck_rc)" test "$fsck_rc" -eq 0
else
  echo "skipped: the loop device cases need root"
fi
finish
