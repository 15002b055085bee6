#!/usr/bin/env bash
# What updater-send says when something other than the device ends or
# pauses a transfer: a bad password or no credentials, named by the
# broker's reason; the sender itself stopped (SIGSTOP) for longer than its
# keepalive, which it notices on its own clock and recovers from instead of
# reporting a takeover; a broker killed during a send, named as lost with
# where to resume.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
image=$(new_image new.img --version 1.06.0 --seed 21)

# Refused logins: the MQTT 5 reason as words (mosquitto 2.0 answers a bad
# password with "not authorized" too, not with 134 "bad user name or
# password").
echo "not-the-password" > "$DEVICE_DIR/wrong"
out=$(device_send --user FirmwareSender --password-file "$DEVICE_DIR/wrong" "$image" 2>&1); rc=$?
check "a bad password (1): $out" exited_saying 1 -qxF \
  "updater-send: the broker refused the connection: not authorized (reason code 135)"
out=$(device_send --anonymous "$image" 2>&1); rc=$?
check "no credentials (1): $out" exited_saying 1 -qxF \
  "updater-send: the broker refused the connection: not authorized (reason code 135)"

# Stopped past the keepalive (5 s: the broker drops a client after 7.5 s of
# silence), then continued: the sender says it did not run, connects again
# and completes the install. The stop's length is the test's own choice,
# not a wait for anything; the broker drops the sender once its own loop
# has looked after 7.5 s, well before 12 s.
mark_log
send_in_background "$DEVICE_DIR/stopped.out" --keepalive 5 "$image"
check "the transfer is under way" wait_for_block 20
kill -STOP "$sender"
sleep 12
kill -CONT "$sender"
wait "$sender"; rc=$?
out=$(cat "$DEVICE_DIR/stopped.out")
check "stopped and continued: Success (exit $rc)" sent_and_installed "$image"
check "... it says it did not run for longer than its keepalive: $out" \
  grep -qE '^updater-send: this sender did not run for [0-9]+\.[0-9] s, longer than its keepalive of 5 s' <<< "$out"
check "... and never that another sender took over" not grep -q "took over" <<< "$out"
# Block 0 at the start, on the new connection and when it is finalised.
check "... block 0 went again on the new connection ($(count_log "burn offset:0,") burns of it)" \
  logged_times -ge 3 "burn offset:0,"

# The broker killed during a send: the sender names the broker as lost,
# and where to resume.
mark_log
send_in_background "$DEVICE_DIR/lost.out" --retry-time 5 "$image"
check "the transfer is under way again" wait_for_block 20
broker=$(cat "$DEVICE_DIR/broker.pid")
kill -KILL "$broker"
device_wait 60 not device_alive "$broker"
rm -f "$DEVICE_DIR/broker.pid"
wait "$sender"; rc=$?
out=$(cat "$DEVICE_DIR/lost.out")
check "a killed broker: exit 1 ($rc), the broker named as lost with the resume hint: $(tail -n 1 <<< "$out")" \
  exited_saying 1 -qE "^updater-send: lost the broker at .* \(no connection now\): block [0-9]+ was not acknowledged within 5 s; resume with --from [0-9]+$"
device_broker_start
finish
