#!/usr/bin/env bash
# Two senders of different images under the one sending identity, started a
# little apart (a stale job and a new one). The broker keeps one session
# per identity, so they cannot both go on; which one wins is a race and is
# not asserted. What must hold, whatever the timing: a sender that reports
# an install (exit 0) has its image in the partition at the end, unless
# the other one reported a whole install of its own that the device
# verified after it.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
partition_blocks=227

# verified_in_order FIRST SECOND: since the mark the daemon verified an image
# of version FIRST and, later, one of version SECOND.
verified_in_order() {
  new_log | grep -oF -e "new SW version: $1" -e "new SW version: $2" |
    awk -v a="new SW version: $1" -v b="new SW version: $2" '$0 == a { seen = 1 } $0 == b && seen { later = 1 } END { exit !later }'
}

# reported_truly RC VERSION IMAGE OTHER_RC OTHER_VERSION OTHER_IMAGE
reported_truly() {
  [ "$1" -ne 0 ] && return 0
  installed_as "$3" && return 0
  [ "$4" -eq 0 ] && installed_as "$6" && verified_in_order "$2" "$5"
}

# The start offsets in seconds, and whether the two images share their
# payload (then they differ in block 0 alone, and any mix of their other
# blocks checks out as either).
row=0
for offset_and_payload in 0:own 0.05:own 0.1:own 0.3:own 0:shared 0.05:shared 0.1:shared 0.3:shared; do
  offset=${offset_and_payload%:*} payload=${offset_and_payload#*:}
  row=$((row + 1))
  va=1.07.$row vb=1.08.$row
  if [ "$payload" = own ]; then sa=$((100 + row)) sb=$((200 + row)); else sa=$((300 + row)) sb=$sa; fi
  a=$(new_image a-$row.img --version "$va" --seed "$sa")
  b=$(new_image b-$row.img --version "$vb" --seed "$sb")
  # Nothing of the last row's images is left to be found.
  dd if=/dev/zero of="$DEVICE_PARTITION" bs=65536 count=$partition_blocks conv=notrunc status=none
  mark_log
  send_in_background "$DEVICE_DIR/a.out" --quiet "$a"; pa=$sender
  sleep "$offset"
  send_in_background "$DEVICE_DIR/b.out" --quiet "$b"; pb=$sender
  wait $pa; ra=$?
  wait $pb; rb=$?
  what="${offset} s apart, $payload payloads (exit $ra: $(tr '\n' ' ' < "$DEVICE_DIR/a.out"); exit $rb: $(tr '\n' ' ' < "$DEVICE_DIR/b.out"))"
  check "$what: each sender ended with 0 or 1" test "$ra" -le 1 -a "$rb" -le 1
  check "$what: the first sender's report is true" reported_truly $ra "$va" "$a" $rb "$vb" "$b"
  check "$what: the second sender's report is true" reported_truly $rb "$vb" "$b" $ra "$va" "$a"
done

# A sender whose session another sender takes over stops at once, says so
# and leaves the device to the other. The daemon is held (SIGSTOP) from the
# first sender's fourth block until the first has ended, so that the first
# cannot finish its install meanwhile, however slow the machine.
a=$(new_image over-a.img --version 1.09.1 --seed 8)
b=$(new_image over-b.img --version 1.09.2 --seed 9)
mark_log
send_in_background "$DEVICE_DIR/a.out" --quiet --retry-time 600 "$a"; pa=$sender
wait_for_block 3
kill -STOP "$(device_daemon_pid)"
send_in_background "$DEVICE_DIR/b.out" --quiet --retry-time 600 "$b"; pb=$sender
device_wait 60 not device_alive "$pa"
kill -CONT "$(device_daemon_pid)"
wait $pa; rc=$?; out=$(cat "$DEVICE_DIR/a.out")
check "the sender taken over stops (1) and says why: $out" \
  exited_saying 1 -qxF "updater-send: another sender took over the device's session"
wait $pb; rc=$?; out=$(cat "$DEVICE_DIR/b.out")
check "the sender that took over installs its image: $out" sent_and_installed "$b"

# The device serves the next sender alone as before.
image=$(new_image alone.img --version 1.09.0 --seed 7)
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "a sender alone afterwards installs its image: $out" sent_and_installed "$image"
finish
