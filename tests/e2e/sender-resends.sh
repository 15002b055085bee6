#!/usr/bin/env bash
# A daemon that dies after acknowledging a block and before burning it, and
# misses the next chunk while it restarts, must not cost the install: the
# sender sends the acknowledged block again before it resends. A receiver
# of the test's own stands in for the daemon, so that the moment is exact.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0)
device_daemon_stop TERM > /dev/null

# lacked_none RECEIVER_OUTPUT: the install succeeded and the receiver missed no block.
lacked_none() { [ "$rc" -eq 0 ] && grep -qx "lacked: none" "$1"; }
for forget in 0 57 225; do
  out=$DEVICE_DIR/receiver-$forget.out
  "$DEVICE_BIN/tests/mqtt-test-client" forgetful-receiver --identity Updater --key-dir "$DEVICE_KEYS" \
    --forget $forget > "$out" 2>&1 &
  receiver=$!
  device_wait 60 grep -qx ready "$out"
  sent=$(device_send --quiet "$image" 2>&1); rc=$?
  wait $receiver
  check "block $forget forgotten, then sent again: Success ($sent; receiver: $(tail -n 1 "$out"))" \
    lacked_none "$out"
done
finish
