#!/usr/bin/env bash
# The daemon killed mid-transfer and started again; and the stop signals.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0)

# The sender goes on resending across the daemon's restart.
send_in_background "$DEVICE_DIR/send.out" --quiet "$image"
check "the transfer is under way" wait_for_block 40
check "SIGKILL ends the daemon" test "$(device_daemon_stop KILL)" -eq 137
device_daemon_start
wait $sender; rc=$?
check "the sender's resends complete the install: $(cat "$DEVICE_DIR/send.out")" test $rc -eq 0
check "the partition is the image" installed_as "$image"

# Killed again, sender and all: a full resend.
mark_log
send_in_background /dev/null --quiet "$image"
wait_for_block 100
device_daemon_stop KILL > /dev/null
kill $sender; wait $sender 2>/dev/null
mark_log
device_daemon_start
device_wait 60 logged_since_mark "[I] OnConnect"
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "a full resend ends in Success: $out" test $rc -eq 0
check "the partition is the image" installed_as "$image"

check "SIGTERM after start-up: exit 0" test "$(device_daemon_stop TERM)" -eq 0
device_ready down
mark_log
device_daemon_start
# The stop handlers are in place before the banner is logged.
device_wait 60 logged_since_mark "Updater start"
check "SIGTERM before the system is ready: exit 255" test "$(device_daemon_stop TERM)" -eq 255
finish
