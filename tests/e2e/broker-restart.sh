#!/usr/bin/env bash
# The broker goes away mid-transfer and comes back: the daemon reconnects
# (500 ms + 4 s), the sender resumes, the install completes.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0)
send_in_background "$DEVICE_DIR/send.out" --quiet "$image"
check "the transfer is under way" wait_for_block 50
device_broker_stop
sleep 0.5
device_broker_start
wait $sender; rc=$?
check "the install ends in Success: $(cat "$DEVICE_DIR/send.out")" test $rc -eq 0
check "the partition is the image" installed_as "$image"
check "the daemon logged both reconnect steps" test "$(count_log "[I] Reconnect to mqtt")" -ge 2
check "and connected again" test "$(count_log "[I] OnConnect")" -ge 2
finish
