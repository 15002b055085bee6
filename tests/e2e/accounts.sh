#!/usr/bin/env bash
# The broker accounts and access rules that updater-provision makes from the
# identity table, against mosquitto.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
client() { "$DEVICE_BIN/tests/mqtt-test-client" "$@"; }
provision() {
  "$DEVICE_BIN/device/updater-provision" --table "$1" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" --broker-settings ""
}
chunk_errors() { count_log "[E] Bad chunk size!"; }

image=$(new_image new.img --version 1.06.0)
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "the daemon, logged in with its derived credentials, installs: $out" test $rc -eq 0

client publish --anonymous --topic updater/camera/chunk/put; rc=$?
check "no credentials: refused" test $rc -eq 4
echo "not-the-password" > "$DEVICE_DIR/wrong"
client publish --user FirmwareSender --password-file "$DEVICE_DIR/wrong" --topic updater/camera/chunk/put; rc=$?
check "a wrong password: refused" test $rc -eq 4
cp "$(dirname "$0")/../../deploy/identities.conf" "$DEVICE_DIR/identities.conf"
"$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/identities.conf" --device-key "$DEVICE_DIR/other.key" \
  --keys "$DEVICE_DIR/other-keys" --broker-dir "$DEVICE_DIR/other-broker" > /dev/null
client publish --identity Updater --key-dir "$DEVICE_DIR/other-keys" --topic updater/camera/status; rc=$?
check "the daemon's user name with another device's key: refused" test $rc -eq 4

client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/status; rc=$?
check "the sending identity may not publish a status" test $rc -eq 3
mark_log
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 5; rc=$?
one_chunk_error() { [ "$(chunk_errors)" -eq 1 ]; }
published_and_refused() { [ "$rc" -eq 0 ] && device_wait 60 one_chunk_error; }
check "the sending identity may publish chunks" published_and_refused

# Provisioning again changes nothing.
table=$(dirname "$0")/../../deploy/identities.conf
before=$(cd "$DEVICE_DIR" && sha256sum keys/* broker/*)
out=$(provision "$table"); rc=$?
check "provisioning again: $out" exited_saying 0 -q "up to date"
check "... leaves every file as it was" test "$(cd "$DEVICE_DIR" && sha256sum keys/* broker/*)" = "$before"

# Another identity, with no right to send firmware.
{ cat "$table"; printf '\n[Camera]\nread events/syslog\n'; } > "$DEVICE_DIR/identities-camera.conf"
out=$(provision "$DEVICE_DIR/identities-camera.conf"); rc=$?
check "a changed table rewrites the password file: $out" exited_saying 0 -q "passwords for 4 identities"
mark_log
device_broker_stop
device_broker_start
device_wait 60 logged_since_mark "[I] OnConnect"
client publish --identity Camera --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 5; rc=$?
check "another identity may not publish chunks" test $rc -eq 3
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 7
check "... and nothing of it reached the daemon" device_wait 60 one_chunk_error

# No password in any file of the device: logs, keys, configuration.
files=$(find "$DEVICE_DIR" -type f)
for identity in Updater FirmwareSender Camera; do
  # shellcheck disable=SC2086
  client find-secret --identity "$identity" --key-dir "$DEVICE_KEYS" $files; rc=$?
  check "the password of $identity stands in no file" test $rc -eq 1
done
finish
