#!/usr/bin/env bash
# A chunk kept by the broker as a retained message is replayed to every new
# subscription; the daemon takes no such replay for a transfer: no burn, no
# acknowledgement, no status, at any reconnect.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
client() { "$DEVICE_BIN/tests/mqtt-test-client" "$@"; }
# The last chunk, block 226.
{ printf '\002\342\000\000\000\000\001\000'; head -c 65536 /dev/zero; } > "$DEVICE_DIR/last-chunk"

device_daemon_stop > /dev/null
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put \
  --payload-file "$DEVICE_DIR/last-chunk" --retain; rc=$?
check "the sending identity leaves a retained last chunk" test $rc -eq 0
burned_or_refused() { logged_since_mark "[I] Updater:burn offset" || logged_since_mark "[E] "; }
not_reported() { ! logged_since_mark "[E] " && ! logged_since_mark "[I] Update is ok!"; }
for start in 1 2; do
  mark_log
  device_daemon_start
  device_wait 60 logged_since_mark "[I] OnConnect"
  # Nothing is to come: wait as long as a burn would take many times over.
  device_wait 3 burned_or_refused && true
  check "start $start: the replay was not burned" not logged_since_mark "[I] Updater:burn offset"
  check "start $start: ... nor reported" not_reported
  device_daemon_stop > /dev/null
done
device_daemon_start
image=$(new_image new.img --version 1.06.0)
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "a real transfer still installs: $out" sent_and_installed "$image"
finish
