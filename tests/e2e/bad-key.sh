#!/usr/bin/env bash
# The daemon takes its account key only from a regular file of its own user,
# mode 0600 (its owner's alone: the daemon's identity is never shared), 32 bytes, opened without following a link or
# blocking: a FIFO,
# a link, another owner, another mode or size give one line and no
# connection, and SIGTERM still stops it at once.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
key=$DEVICE_KEYS/Updater.key
cp -p "$key" "$DEVICE_DIR/Updater.key.good"
restore() { rm -f "$key"; cp -p "$DEVICE_DIR/Updater.key.good" "$key"; }
line() { echo "[E] Can't build MQTT credentials from key file '/etc/mqtt-local/Updater.key': $1"; }

unconnected_one_line() { ! logged_since_mark "[I] OnConnect" && logged_times -eq 1 "[E] Can't build"; }

# bad MAKE-KEY REASON WHAT: the daemon started after MAKE-KEY (a function) made $key.
bad() {
  device_daemon_stop > /dev/null
  rm -f "$key"; "$1"
  mark_log
  device_daemon_start
  check "$3: one line says why" device_wait 60 logged_since_mark "$(line "$2")"
  device_wait 2 logged_since_mark "[I] OnConnect" && true
  check "$3: no connection, and the line once" unconnected_one_line
  local began status
  began=$(date +%s%N)
  status=$(device_daemon_stop)
  stopped_promptly() { [ "$status" = 0 ] && [ $(( $(date +%s%N) - began )) -lt 10000000000 ]; }
  check "$3: SIGTERM stops it promptly (exit $status, $(( ($(date +%s%N) - began) / 1000000 )) ms)" stopped_promptly
  restore
}
fifo_key() { mkfifo -m 0600 "$key"; }
linked_key() { ln -s "$DEVICE_DIR/Updater.key.good" "$key"; }
key_of_mode_0640() { cp -p "$DEVICE_DIR/Updater.key.good" "$key"; chmod 0640 "$key"; }
key_of_mode_0660() { cp -p "$DEVICE_DIR/Updater.key.good" "$key"; chmod 0660 "$key"; }
key_of_31_bytes() { head -c 31 "$DEVICE_DIR/Updater.key.good" > "$key"; chmod 0600 "$key"; }
key_of_another_user() { cp -p "$DEVICE_DIR/Updater.key.good" "$key"; chown 65534 "$key"; }
bad fifo_key "not a regular file" "a FIFO"
bad linked_key "a symbolic link" "a symbolic link to the key"
bad key_of_mode_0640 "not its owner's alone (mode 0600)" "mode 0640 (its group may read it)"
bad key_of_mode_0660 "not its owner's alone (mode 0600)" "mode 0660 (its group may write it)"
bad key_of_31_bytes "not 32 bytes" "31 bytes"
if chown 65534 "$DEVICE_DIR/Updater.key.good" 2>/dev/null; then
  chown 0 "$DEVICE_DIR/Updater.key.good"
  bad key_of_another_user "not owned by the reading user" "another user's key"
else
  echo "skipped: another owner (no other user here)"
fi

mark_log
device_daemon_start
check "the good key connects" device_wait 60 logged_since_mark "[I] OnConnect"
finish
