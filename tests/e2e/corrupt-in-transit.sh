#!/usr/bin/env bash
# A block corrupted in transit: acknowledged as sent, and the image then
# fails its checksum. Never "Success".
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0)
cp "$image" "$DEVICE_DIR/corrupt.img"
printf '\x5a' | dd of="$DEVICE_DIR/corrupt.img" bs=1 seek=$((100 * 65536 + 1234)) conv=notrunc status=none
out=$(device_send --quiet "$DEVICE_DIR/corrupt.img" 2>&1); rc=$?
check "the sender refuses an image whose checksum is wrong (1): $out" exited_saying 1 -q "nothing was sent"
check "and sends nothing" not grep -q "burn offset" "$DEVICE_LOG"
# Sent all the same, it stands for a block corrupted on its way.
out=$(device_send --quiet --force "$DEVICE_DIR/corrupt.img" 2>&1); rc=$?
check "the sender fails (exit 1)" test $rc -eq 1
check "with Bad firmware crc: $out" grep -q "Error: Bad firmware crc!" <<< "$out"
check "the daemon never reported success" not grep -q "Update is ok" "$DEVICE_LOG"
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "the good image then installs: $out" test $rc -eq 0
check "the partition is the image" installed_as "$image"
finish
