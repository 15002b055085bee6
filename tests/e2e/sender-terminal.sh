#!/usr/bin/env bash
# What updater-send shows on a terminal (a real pseudo-terminal, made by
# script(1)): the progress bar, then the outcome on a line of its own; the
# versions document of a Restart on lines of its own; what it waits for
# after 2 s without progress; where to resume after an interrupt; hints
# after a refused burn or a wrong --from; --quiet as it always was.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
sender_program=$DEVICE_BIN/host/updater-send

# on_terminal OUT ARGS...: updater-send ARGS (after the device's broker
# options, unless ARGS give --host) on a pseudo-terminal of its own; all the
# terminal received goes to OUT, the sender's pid to OUT.pid and its exit
# status to $rc and OUT.rc.
on_terminal() {
  local out=$1; shift
  local broker=("${device_send_broker[@]}")
  [[ " $* " == *" --host "* ]] && broker=()
  script -qec "echo \$\$ > $out.pid; exec $(printf '%q ' "$sender_program" "${broker[@]}" "$@")" /dev/null \
    < /dev/null > "$out"
  rc=$?
  echo $rc > "$out.rc"
}

# screen OUT: the lines a terminal shows for what it received: a carriage
# return goes back to the start of the line, ESC [ K erases the rest of it.
screen() {
  LC_ALL=C awk '{
    line = ""; col = 0; n = length($0)
    for (i = 1; i <= n; i++) {
      c = substr($0, i, 1)
      if (c == "\r") { col = 0; continue }
      if (c == "\033" && substr($0, i, 3) == "\033[K") { line = substr(line, 1, col); i += 2; continue }
      line = substr(line, 1, col) c substr(line, col + 2); col++
    }
    print line
  }' "$1"
}
last_line() { screen "$1" | tail -n 1; }
# Every line of the sender's begins with its name: nothing is glued to the bar.
lines_stand_alone() { ! screen "$1" | grep -q '.updater-send: '; }
# The terminal got nothing after the outcome's line.
ends_with() { printf '%s\r\n' "$2" | cmp -s - <(tail -c $((${#2} + 2)) "$1"); }
shows() { screen "$1" | grep -qxF -- "$2"; }
shows_line_matching() { screen "$1" | grep -qxE -- "$2"; }

image=$(new_image new.img --version 1.06.0 --seed 11)
other=$(new_image other.img --version 1.06.1 --seed 12)
t=$DEVICE_DIR/terminal

# An install: the bar, cleared, then the outcome.
# last_line_matches OUT REGEX: the terminal's last line matches REGEX (bash's =~).
last_line_matches() { [[ "$(last_line "$1")" =~ $2 ]]; }
# the last line stands on a line of its own, with nothing after it
last_line_alone() { lines_stand_alone "$1" && ends_with "$1" "$(last_line "$1")"; }
bar_gone() { ! screen "$1" | grep -q "blocks"; }
printed_nothing() { [ "$rc" -eq 0 ] && [ ! -s "$1" ]; }

on_terminal "$t" "$image"
check "an install ends in Success (exit $rc)" sent_and_installed "$image"
check "... the bar was drawn up to the last block" grep -q '227/227 blocks' "$t"
check "... and the last line is the outcome: $(last_line "$t")" \
  last_line_matches "$t" '^updater-send: Success: 1\.06\.0 installed in [0-9]+\.[0-9] s$'
check "... on a line of its own" last_line_alone "$t"
check "... and the bar is gone from the screen" bar_gone "$t"

on_terminal "$t" --quiet "$image"
check "--quiet: an install prints nothing (exit $rc)" printed_nothing "$t"

# An older release: its versions document on lines of its own, then Restart.
older=$(new_image older.img --release 5)
on_terminal "$t" "$older"
check "an older release ends in Restart (exit $rc)" test $rc -eq 3
check "... the versions document stands on a line of its own" shows_line_matching "$t" '\{"settings":[0-9]+,.*\}'
restart_last() {
  last_line_matches "$t" '^updater-send: Restart: 1\.05\.0 installed in [0-9.]+ s; the device must restart with migrated settings$' &&
    lines_stand_alone "$t"
}
check "... and the outcome last: $(last_line "$t")" restart_last

# Failures: the last line is the error (and a hint where one helps); the
# bar is not drawn after it.
corrupt=$DEVICE_DIR/corrupt.img
cp "$image" "$corrupt"
printf '\x5a' | dd of="$corrupt" bs=1 seek=$((100 * 65536 + 1234)) conv=notrunc status=none
# last_line_is OUT LINE: LINE is the last the terminal shows, and nothing came after it.
last_line_is() { [ "$(last_line "$1")" = "$2" ] && ends_with "$1" "$2"; }
line_before_last_is() { screen "$1" | tail -n 2 | head -n 1 | grep -qxF -- "$2"; }
hint_from="updater-send: with --from 100 the device kept blocks 1 to 99 of an earlier transfer, and they are not this image's: send it whole (without --from)"
# The partition then holds $image's blocks (one byte of block 100 aside):
# $other sent from block 100 on makes a mix.
while IFS='|' read -r what args last before; do
  read -ra words <<< "$args"
  on_terminal "$t" "${words[@]}"
  check "$what: exit 1 ($rc)" test $rc -eq 1
  check "$what: the last line: $(last_line "$t")" last_line_is "$t" "$last"
  [ -z "$before" ] || check "$what: ... after the error" line_before_last_is "$t" "$before"
  check "$what: nothing is glued to the bar" lines_stand_alone "$t"
done <<EOF
a block corrupted on its way|--force $corrupt|updater-send: Error: Bad firmware crc!|
a wrong --from|--from 100 $other|$hint_from|updater-send: Error: Bad firmware crc!
a wrong --from, --quiet: no hint|--quiet --from 100 $other|updater-send: Error: Bad firmware crc!|
EOF

# A burn the daemon refuses (no header= names the running image). The
# error may come while the next block is under way.
restart_daemon() { device_daemon_stop > /dev/null; mark_log; device_daemon_start; device_wait_log 15 "[I] OnConnect"; }
cp "$DEVICE_DIR/cmdline" "$DEVICE_DIR/cmdline.saved"
printf 'console=ttyS0,115200 rootwait fallback=%s\n' "$DEVICE_PARTITION" > "$DEVICE_DIR/cmdline"
restart_daemon
refused='updater-send: block [0-9]+: Error: Couldn'"'"'t reflash block! Possible reason: firmware file is invalid\.'
refused_then_hint() {
  [ $rc -eq 1 ] && screen "$t" | tail -n 2 | head -n 1 | grep -qxE -- "$refused" &&
    [[ "$(last_line "$t")" == "updater-send: the device did not burn the block; its log (journalctl -u updater on the device) says why"* ]]
}
refused_alone() { [ $rc -eq 1 ] && [ "$(screen "$t" | wc -l)" -eq 1 ] && screen "$t" | grep -qxE -- "$refused"; }
on_terminal "$t" "$image"
check "a refused burn: exit 1 ($rc), the error, then the hint: $(last_line "$t")" refused_then_hint
on_terminal "$t" --quiet "$image"
check "a refused burn, --quiet: the error alone: $(screen "$t")" refused_alone
cp "$DEVICE_DIR/cmdline.saved" "$DEVICE_DIR/cmdline"
restart_daemon

# No broker on a TCP port: the refused connection is the error, at once.
no_broker_lines() {
  [ $rc -eq 1 ] && [ "$(screen "$t")" = "updater-send: cannot connect to 127.0.0.1:1884: Connection refused" ]
}
on_terminal "$t" --host 127.0.0.1 --port 1884 --connect-time 3 "$image"
check "no broker: exit 1 ($rc), the refusal alone" no_broker_lines

# Interrupts: a receiver of the test's own stands in for a daemon that
# hangs at a block; once the sender says what it waits for, a signal stops
# it, and it says where to resume.
# stopped_with STATUS LINE: the sender's exit status, and its last line.
stopped_with() { [ "$(cat "$t.rc")" -eq "$1" ] && last_line_is "$t" "$2"; }
waited_alone() { shows "$t" "$1" && lines_stand_alone "$t"; }
device_daemon_stop > /dev/null
while read -r stall from signal status waiting resume; do
  what="SIG$signal while waiting for ${waiting//_/ }"
  "$DEVICE_BIN/tests/mqtt-test-client" stalling-receiver --identity Updater --key-dir "$DEVICE_KEYS" --stall "$stall" > "$DEVICE_DIR/receiver.out" 2>&1 &
  receiver=$!
  device_wait 60 grep -qx ready "$DEVICE_DIR/receiver.out"
  rm -f "$t.rc" "$t.pid"
  on_terminal "$t" --from "$from" "$image" &
  waiting="waiting for ${waiting//_/ }"
  check "$what: the sender says so" device_wait 60 grep -qF "updater-send: $waiting" "$t"
  kill -"$signal" "$(cat "$t.pid")"
  device_wait 30 test -s "$t.rc"
  wait $!
  stopped="updater-send: stopped before block $resume (blocks 0 to 226); resume with --from $resume"
  check "$what: exit $(cat "$t.rc"), then: $(last_line "$t")" stopped_with "$status" "$stopped"
  check "$what: ... and what it waited for on a line of its own" waited_alone "updater-send: $waiting"
  kill "$receiver"; wait "$receiver" 2>/dev/null
done <<EOF
57 0 INT 130 the_device_to_acknowledge_block_57 57
0 200 TERM 143 the_device_to_acknowledge_block_0 200
227 0 INT 130 the_device's_final_status 226
EOF

# The block it names is where a resend must begin: blocks 1 to 56 of
# $image are on the partition from the sends above, the rest completes it.
mark_log; device_daemon_start; device_wait 60 logged_since_mark "[I] OnConnect"
out=$(device_send --quiet --from 57 "$image" 2>&1); rc=$?
check "resumed with --from 57: Success ($out)" sent_and_installed "$image"
check "... block 0 and blocks 57 to 226 sent, and block 0 finalised ($(count_log "[I] Updater:burn offset:") burns)" \
  test "$(count_log "[I] Updater:burn offset:")" -eq 172
finish
