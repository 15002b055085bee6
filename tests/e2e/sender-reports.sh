#!/usr/bin/env bash
# What updater-send says when something other than the device ends or
# pauses a transfer: a bad password or no credentials, named by the
# broker's reason; the sender itself stopped (SIGSTOP) for longer than its
# keepalive, which it notices on its own clock and recovers from instead of
# reporting a takeover; a broker killed during a send, named as lost with
# where to resume; a key the user may not read, with the group to join; a
# daemon that waits for readiness, with what its status line and the
# marker say; a refused block 0, with the fallback's size and storage.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/unprivileged.sh
source "$(dirname "$0")/unprivileged.sh"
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

# A key that its group may read, and a user outside that group: the group
# is named, with how to join it.
keys=$nobody_dir/keys-of-users
mkdir -m 0755 "$keys"
cp "$DEVICE_KEYS/FirmwareSender.key" "$keys/"
chgrp users "$keys/FirmwareSender.key"
chmod 0640 "$keys/FirmwareSender.key"
cp "$image" "$nobody_dir/new.img" && chmod 0644 "$nobody_dir/new.img"
out=$(as_nobody "$DEVICE_BIN/host/updater-send" "${device_send_broker[@]}" --key-dir "$keys" "$nobody_dir/new.img" 2>&1); rc=$?
check "a key of the group users, sent as nobody (1): $out" exited_saying 1 -qxF \
  "updater-send: no credentials for identity 'FirmwareSender': $keys/FirmwareSender.key: cannot be opened: Permission denied; its readers are the group users, which nobody is not in: join it (sudo adduser nobody users), then log in again"

# The daemon waits for readiness: block 0 gets no answer, and the sender
# says what this machine tells of the daemon. Here no service manager
# answers for it (whatever the machine runs), so it says where to look,
# and that readiness is not published.
device_daemon_stop > /dev/null
device_ready down
mark_log
device_daemon_start
device_wait 60 logged_since_mark "Updater start"
waiting="readiness is not published: the daemon waits for it (system-ready up publishes it)"
out=$(device_send --retry-time 3 "$image" 2>&1); rc=$?
check "a daemon waiting for readiness (1): $(grep 'block 0 was' <<< "$out")" exited_saying 1 -qE \
  "^updater-send: block 0 was not acknowledged within 3 s; (the daemon's status line cannot be read here \(.*\): its log \(journalctl -u updater, or wherever its standard error goes\) says why|there is no updater.service here; the daemon's log says why it is silent); ${waiting//[()]/.}$"
# With a service manager that answers for the daemon's unit (a stand-in
# for systemctl that answers "systemctl show" as systemd does): its line.
mkdir -m 0755 "$DEVICE_DIR/manager"
cat > "$DEVICE_DIR/manager/systemctl" <<EOF
#!/bin/sh
printf '%s\n' "\$*" > "$DEVICE_DIR/manager/asked"
printf 'LoadState=loaded\nActiveState=active\nStatusText=waiting for the system to be ready\n'
EOF
chmod 0755 "$DEVICE_DIR/manager/systemctl"
out=$(PATH="$DEVICE_DIR/manager:$PATH" device_send --retry-time 3 "$image" 2>&1); rc=$?
check "... with a service manager: its status line: $(grep 'block 0 was' <<< "$out")" exited_saying 1 -qxF \
  "updater-send: block 0 was not acknowledged within 3 s; the daemon's status line says: waiting for the system to be ready; $waiting"
check "... asked as systemctl show -p StatusText updater.service" \
  grep -qE '^show .*-p StatusText .*updater\.service$' "$DEVICE_DIR/manager/asked"
check "... and where to resume" grep -qxF "updater-send: resume with --from 0" <<< "$out"
device_ready up
check "readiness published again: the daemon connects" device_wait 60 logged_since_mark "[I] OnConnect"

# Block 0 refused by the burner (here: no "header=" names the running
# image): the hint names the fallback's size and storage, which block 0's
# checks look at, and updater-status.
cp "$DEVICE_DIR/cmdline" "$DEVICE_DIR/cmdline.saved"
printf 'console=ttyS0,115200 rootwait fallback=%s\n' "$DEVICE_PARTITION" > "$DEVICE_DIR/cmdline"
device_daemon_stop > /dev/null; mark_log; device_daemon_start; device_wait 60 logged_since_mark "[I] OnConnect"
out=$(device_send "$image" 2>&1); rc=$?
check "a refused block 0 (1): $(tail -n 1 <<< "$out")" exited_saying 1 -qF \
  "; at block 0 it refuses a fallback partition that is not 14876672 (0x00E30000) bytes, an image's size, and one whose storage it cannot identify: updater-status on the device shows the fallback's size and storage"
cp "$DEVICE_DIR/cmdline.saved" "$DEVICE_DIR/cmdline"
device_daemon_stop > /dev/null; mark_log; device_daemon_start; device_wait 60 logged_since_mark "[I] OnConnect"
finish
