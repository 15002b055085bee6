#!/usr/bin/env bash
# updater-send's refusals: bad usage, a file that is no image or a malformed
# one, no credentials, no broker. None of them sends anything. Then a block 0
# the daemon refuses, sent on purpose: one refusal, and the sender stops.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
send() { out=$(device_send "$@" 2>&1); rc=$?; }
head -c 1000 /dev/zero > "$DEVICE_DIR/small.img"
image=$(new_image new.img)

send; check "no image: usage (2)" test $rc -eq 2
send --password secret "$image"; check "a password on the command line is refused (2): $out" test $rc -eq 2
send --user someone "$image"; check "--user without --password-file (2)" test $rc -eq 2
from_refused() { exited_saying 2 -q -- "--from takes a whole number from 0 to 226" && grep -qx "see updater-send --help" <<< "$out"; }
send --from 227 "$image"; check "--from past the last block (2): $out" from_refused
send --from 0x "$image"; check "--from without hex digits (2)" test $rc -eq 2
send --bogus "$image"; check "an unknown option is named (2): $out" exited_saying 2 -q -- "--bogus"
send "$image" "$image"; check "one image only (2)" test $rc -eq 2
send --socket /nowhere --host 127.0.0.1 "$image"; check "--socket with --host (2)" test $rc -eq 2
# A socket path with nothing there (or no socket) is a mistake, not a broker
# that is starting: it fails at once, well within the connect time.
touch "$DEVICE_DIR/not-a-socket"
no_socket_at_once() {  # no_socket_at_once PATH
  [ "$rc" -eq 1 ] && [ "$out" = "updater-send: no broker socket at $1" ] && [ $(( $(date +%s) - started )) -lt 30 ]
}
for path in "$DEVICE_DIR/no-broker.sock" "$DEVICE_DIR/not-a-socket" "$DEVICE_DIR/not-a-socket/broker.sock"; do
  started=$(date +%s)
  out=$("$DEVICE_BIN/host/updater-send" --socket "$path" --connect-time 60 "$image" 2>&1); rc=$?
  check "no broker socket at $path (1): $out" no_socket_at_once "$path"
done
# Malformed on purpose: updater-image builds them only when asked to.
bad_magic=$(new_image bad-magic.img --set magic=0 --malformed)
send "$bad_magic"; check "a header the daemon refuses (1): $out" \
  exited_saying 1 -q "its magic is 0x00000000, not 0xA694F08E; nothing was sent"
bad_sum=$(new_image bad-sum.img --set imageCrc64=1 --malformed)
# Both tools write the checksum the same way: what info computed is what the sender names.
computed=$(device_image info "$bad_sum" | sed -n 's/^checksum: .*computed \(0x[0-9A-F]\{16\}\))$/\1/p')
names_the_computed_sum() {
  [ -n "$computed" ] && exited_saying 1 -qF "stored checksum 0x0000000000000001 is not the content's $computed"
}
send "$bad_sum"; check "a wrong image checksum (1), named as updater-image names it ($computed): $out" names_the_computed_sum
send "$DEVICE_DIR/small.img"; check "a file of the wrong size (1): $out" \
  exited_saying 1 -qF "holds 1000 bytes; an image is exactly 14876672 (0x00E30000)"
send --identity Nobody "$image"; check "an identity without a key (1): $out" exited_saying 1 -q "no credentials"
# A TCP port that refuses has no broker behind it: the sender does not wait
# out its connect time (60 s here) for one.
started=$(date +%s)
out=$("$DEVICE_BIN/host/updater-send" --port 1884 --connect-time 60 "$image" 2>&1); rc=$?
check "no broker on a TCP port (1): $out" \
  exited_saying 1 -qxF "updater-send: cannot connect to 127.0.0.1:1884: Connection refused"
check "... without waiting out its connect time ($(( $(date +%s) - started )) s)" test $(( $(date +%s) - started )) -lt 45
nothing_reached() { logged_times -eq 0 "burn offset" && logged_times -eq 0 "[E]"; }
check "nothing reached the daemon" nothing_reached

# Sent all the same, the refused block 0 ends the transfer at once with the
# daemon's text; the old sender resent it on every refusal for 20 s.
started=$(date +%s%N)
send --quiet --force "$bad_magic"
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
check "a refused block 0 is final (1): $out" exited_saying 1 -q "block 0: Error: Block is invalid!"
check "the sender stopped well within its retry time (${took_ms} ms)" test "$took_ms" -lt 10000
device_wait 5 logged_since_mark "[E] Block is invalid!"
check "the device saw one refusal" test "$(count_log "[E] Block is invalid!")" -eq 1
check "and burned nothing" test "$(count_log "burn offset")" -eq 0
finish
