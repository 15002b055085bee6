#!/usr/bin/env bash
# The main job's steps, inside the simulated device (scripts/main-job.sh):
# a newer image installed, then an older release with its versions document.
# shellcheck source=scripts/device-functions.sh
source "$DEVICE_FUNCTIONS"
set -uo pipefail

say() { printf '\n== %s\n' "$*"; }
field() { "$DEVICE_BIN/host/updater-image" info "$1" | awk -v f="$2" '$1 == f":" || $1 == f { print $NF; exit }'; }
boot_sequence() { od -An -tu4 -j40 -N4 "$1" | xargs; }

say "The device runs firmware $(field "$DEVICE_RUNNING" version) (boot sequence $(boot_sequence "$DEVICE_RUNNING"))"
echo "kernel command line: $(cat /proc/cmdline)"

new=$DEVICE_DIR/firmware-1.06.0.img
device_image build -o "$new" --version 1.06.0 --seed 2026 --set settings=0x10240723
say "Installing $(basename "$new") through the daemon"
start=$(date +%s%N)
device_send "$new"; rc=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
status1=$([ $rc -eq 0 ] && echo Success || echo "failed (exit $rc)")
echo "outcome: $status1 in ${took} ms"
echo "daemon: $(grep -F 'current SW version' "$DEVICE_LOG" | tail -1 | sed 's/^Updater: //')"
differing=$(cmp -l "$new" "$DEVICE_PARTITION" | awk '{print $1 - 1}' | xargs)
echo "partition vs image: bytes differing at offsets [${differing:-none}] (bootSequence is bytes 40..43)"
echo "boot sequence: running $(boot_sequence "$DEVICE_RUNNING") -> new $(boot_sequence "$DEVICE_PARTITION")"
compare1=$([ -z "$(cmp -l "$new" "$DEVICE_PARTITION" | awk '$1 < 41 || $1 > 44')" ] && echo "equal but for bootSequence" || echo DIFFERENT)

old=$DEVICE_DIR/release-5.img
device_image build -o "$old" --release 5 >/dev/null
say "Installing the older release 5 ($(field "$old" version))"
document=$(device_send --quiet "$old"); rc2=$?
status2=$([ $rc2 -eq 3 ] && echo Restart || echo "unexpected (exit $rc2)")
echo "versions document on migration/downgrade/versions:"
echo "  $document"
echo "outcome: $status2 (the device restarts with settings migrated to these versions)"

say "Summary"
printf '  %-34s %s\n' "running firmware" "$(field "$DEVICE_RUNNING" version)" \
  "install 1.06.0" "$status1, ${took} ms, partition $compare1" \
  "install release 5 (older)" "$status2, versions document of $(wc -c <<< "$document") bytes" \
  "daemon log lines" "$(wc -l < "$DEVICE_LOG") (errors: $(grep -c '\[E\]' "$DEVICE_LOG"))"
[ $rc -eq 0 ] && [ $rc2 -eq 3 ]
