#!/usr/bin/env bash
# Another client floods the chunk topic with malformed messages in the
# middle of a transfer: each gets its error, and the install completes. The
# sender takes those errors for somebody else's and does not resend on them
# (a resend would burn a block again). The flood comes from an identity of
# its own that may write chunks: a client of the sender's identity would
# take the sender's session over, and the sender would stop.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
with_identity $'[Flooder]\nwrite updater/camera/chunk/put'
image=$(new_image new.img --version 1.06.0)
send_in_background "$DEVICE_DIR/send.out" --quiet "$image"
check "the transfer is under way" wait_for_block 30
handed=0
for i in $(seq 40); do
  "$DEVICE_BIN/tests/mqtt-test-client" publish --identity Flooder --key-dir "$DEVICE_KEYS" \
    --topic updater/camera/chunk/put --size $(( i * 997 % 65000 + 1 )) && handed=$((handed + 1))
done
check "the broker took each malformed message ($handed of 40)" test "$handed" -eq 40
wait $sender; rc=$?
check "the install ends in Success: $(cat "$DEVICE_DIR/send.out")" test $rc -eq 0
check "the partition is the image" installed_as "$image"
# The last may reach the daemon after the install ended.
check "each malformed message got its error" \
  device_wait 60 logged_times -eq 40 "[E] Bad chunk size!"
burns=$(count_log "[I] Updater:burn offset:")
check "no resend storm: $burns burns for 227 blocks" test "$burns" -lt $((227 + 20))
finish
