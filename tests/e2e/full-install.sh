#!/usr/bin/env bash
# A full 227-block install of a newer image.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0 --seed 5)
before=$(sha256sum < "$DEVICE_RUNNING")
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "the sender ends in Success (exit 0): $out" test $rc -eq 0
check "the partition is the image with bootSequence 42" installed_as "$image"
check "the running image is unchanged" test "$(sha256sum < "$DEVICE_RUNNING")" = "$before"
check "the daemon logs both versions" device_wait_log 60 "[I] Updater:current SW version: 1.05.3 --> new SW version: 1.06.0"
check "227 blocks burned, and block 0 again by the finalisation" test "$(count_log "[I] Updater:burn offset:")" -eq 228
finish
