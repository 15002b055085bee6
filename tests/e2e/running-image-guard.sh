#!/usr/bin/env bash
# A command line that names the running image as the fallback under another
# name, or that does not name the running image at all, burns nothing: the
# sender gets "Couldn't reflash block!", the daemon one line that says why
# for each refused block,
# and the running image stays as it was.
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0)
before=$(sha256sum < "$DEVICE_RUNNING")
long=$DEVICE_DIR/$(printf 'h%.0s' $(seq 130))   # a header= value of more than 127 characters
cp "$DEVICE_RUNNING" "$long"
same="[E] Updater::reflashBlock64k. Fallback partition is the running one!"
unknown="[E] Updater::reflashBlock64k. Running image not identified (header= missing, too long, unreadable or untraceable): nothing burned!"

# refused "HEADER" "FALLBACK" LINE WHAT: a daemon started on that command line.
refused() {
  local header=$1 fallback=$2 line=$3 what=$4 out rc
  printf 'console=ttyS0,115200 rootwait %sfallback=%s\n' "${header:+header=$header }" "$fallback" > "$DEVICE_DIR/cmdline"
  device_daemon_stop > /dev/null
  mark_log
  device_daemon_start
  device_wait_log 60 "[I] OnConnect" || true
  out=$(device_send --quiet --retry-time 60 "$image" 2>&1); rc=$?
  check "$what: the sender fails: $out" eval '[ $rc -eq 1 ] && grep -qF "Error: Couldn'"'"'t reflash block!" <<< "$out"'
  # The sender may have sent the next block before the error came: each
  # refused burn has its one line.
  check "$what: one line says why, for each refused block" \
    eval '[ "$(count_log "$line")" -ge 1 ] && [ "$(count_log "$line")" -eq "$(count_log "[E] Couldn'"'"'t reflash block!")" ]'
  check "$what: nothing was burned" eval '! logged_since_mark "[I] Updater:burn offset"'
  check "$what: the running image is unchanged" test "$(sha256sum < "$DEVICE_RUNNING")" = "$before"
}

refused "" "$DEVICE_RUNNING" "$unknown" "no header="
refused "$long" "$DEVICE_RUNNING" "$unknown" "a header= too long for its buffer"
refused "$DEVICE_DIR/missing" "$DEVICE_RUNNING" "$unknown" "a header= naming a missing path"

if [ "$(id -u)" -eq 0 ] && losetup -f >/dev/null 2>&1; then
  file=$DEVICE_DIR/running-file.img
  cp "$DEVICE_RUNNING" "$file"
  DEVICE_RUNNING=$file before=$(sha256sum < "$file")
  a=$(losetup --find --show "$file"); b=$(losetup --find --show "$file")
  refused "$a" "$file" "$same" "header= a loop device, fallback= its backing file"
  refused "$file" "$a" "$same" "header= a file, fallback= a loop device over it"
  refused "$a" "$b" "$same" "two loop devices over one file"
  losetup -d "$a" "$b"
else
  echo "skipped: the loop device cases need root"
fi
finish
