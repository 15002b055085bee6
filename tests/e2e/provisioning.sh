#!/usr/bin/env bash
# updater-provision repairs what another user could have steered: its
# folders become ours and writable by us alone, a key that is a link or has
# the wrong owner or mode is replaced (with a line saying so); a table
# rule with a wildcard or a $-topic is refused with nothing written; the
# broker configuration holds absolute paths only.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/unprivileged.sh
source "$(dirname "$0")/unprivileged.sh"
table=$(cd "$(dirname "$0")/../.." && pwd)/deploy/identities.conf
provision() {
  "$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" --broker-settings ""
}
sums() { (cd "$DEVICE_DIR" && sha256sum keys/*); }
good=$(sums)

# A first run into folders that are not there yet makes them (0755, though
# the umask is 077) without calling them repaired.
out=$("$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/fresh.key" \
  --keys "$DEVICE_DIR/fresh-keys" --broker-dir "$DEVICE_DIR/fresh-broker"); rc=$?
made_silently() {
  [ "$rc" -eq 0 ] && ! grep -q "repaired" <<< "$out" &&
    [ "$(stat -c %a "$DEVICE_DIR/fresh-keys"):$(stat -c %a "$DEVICE_DIR/fresh-broker")" = "755:755" ]
}
check "a first run makes its folders without a word of repair: $out" made_silently

# An unfit folder and unfit keys.
chown 65534:65534 "$DEVICE_KEYS"; chmod 0777 "$DEVICE_KEYS"
cp -p "$DEVICE_KEYS/FirmwareSender.key" "$nobody_dir/planted.key"
rm "$DEVICE_KEYS/FirmwareSender.key"; ln -s "$nobody_dir/planted.key" "$DEVICE_KEYS/FirmwareSender.key"
chown 65534 "$DEVICE_KEYS/Updater.key"
out=$(provision); rc=$?
echo "$out"
check "the run succeeds" test $rc -eq 0
folder_repaired() {
  grep -q "^repaired the folder $DEVICE_KEYS (was owner 65534, group 65534, mode 0777)" <<< "$out" &&
    [ "$(stat -c %u:%g:%a "$DEVICE_KEYS")" = "0:0:755" ]
}
link_replaced() {
  grep -qx "replacing $DEVICE_KEYS/FirmwareSender.key: a symbolic link" <<< "$out" && [ ! -L "$DEVICE_KEYS/FirmwareSender.key" ]
}
owner_replaced() {
  grep -qx "replacing $DEVICE_KEYS/Updater.key: the wrong owner" <<< "$out" &&
    [ "$(stat -c %u:%a "$DEVICE_KEYS/Updater.key")" = "0:600" ]
}
check "the key folder is repaired, with a line" folder_repaired
check "the linked key is replaced, with a line" link_replaced
check "the key of another owner is replaced, with a line" owner_replaced
chmod 0644 "$DEVICE_KEYS/Updater.key"
out=$(provision); rc=$?
mode_replaced() {
  exited_saying 0 -qx "replacing $DEVICE_KEYS/Updater.key: the wrong mode" && [ "$(stat -c %a "$DEVICE_KEYS/Updater.key")" = 600 ]
}
check "a key of the wrong mode is replaced, with a line" mode_replaced
check "every key holds what it held before" test "$(sums)" = "$good"
out=$(provision); rc=$?
up_to_date() { [ "$rc" -eq 0 ] && ! grep -q "repair\|replac\|wrote" <<< "$out"; }
check "then it is all up to date: $out" up_to_date

# An identity whose key belongs to its own system user, which root (who
# may not read that user's key) still gives a broker password that works.
nobody_name=$(getent passwd 65534 | cut -d: -f1)
{ cat "$table"; printf '\n[Guest]\nuser %s\nread events/syslog\n' "$nobody_name"; } > "$DEVICE_DIR/guest.conf"
out=$("$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/guest.conf" --device-key "$DEVICE_DIR/device.key" \
  --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" 2>&1); rc=$?
guest_key_its_own() { [ "$rc" -eq 0 ] && [ "$(stat -c %u:%a "$DEVICE_KEYS/Guest.key")" = "65534:600" ]; }
check "an identity with a system user: $out" guest_key_its_own
mark_log
device_broker_stop; device_broker_start
device_wait 60 logged_since_mark "[I] OnConnect"
cp -p "$DEVICE_KEYS/Guest.key" "$DEVICE_BIN/tests/mqtt-test-client" "$nobody_dir/"
as_nobody "$nobody_dir/mqtt-test-client" publish --identity Guest --key-dir "$nobody_dir" --topic events/syslog; rc=$?
check "... its user logs in with it (and may not publish there)" test $rc -eq 3
rm "$DEVICE_KEYS/Guest.key"

# An identity whose key a group may read: root's, mode 0640, and a member of
# the group who is not its owner logs in with it. A group that is missing
# leaves the key its owner's alone, with a line saying so.
nogroup_name=$(getent group 65534 | cut -d: -f1)
{ cat "$table"; printf '\n[Reader]\ngroup %s\nread events/syslog\n[Lonely]\ngroup no-such-group-here\nread events/syslog\n' \
  "$nogroup_name"; } > "$DEVICE_DIR/group.conf"
out=$("$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/group.conf" --device-key "$DEVICE_DIR/device.key" \
  --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" 2>&1); rc=$?
group_may_read() { [ "$rc" -eq 0 ] && [ "$(stat -c %u:%g:%a "$DEVICE_KEYS/Reader.key")" = "0:65534:640" ] &&
  [ "$(stat -c %u:%a "$DEVICE_KEYS/Lonely.key")" = "0:600" ] &&
  grep -qx "identity Lonely: no group no-such-group-here; its key stays its owner's alone" <<< "$out"; }
check "an identity with a group: its key is root's, mode 0640 (a missing group: 0600): $out" group_may_read
mark_log
device_broker_stop; device_broker_start
device_wait 60 logged_since_mark "[I] OnConnect"
cp -p "$DEVICE_KEYS/Reader.key" "$nobody_dir/"
as_nobody "$nobody_dir/mqtt-test-client" publish --identity Reader --key-dir "$nobody_dir" --topic events/syslog; rc=$?
check "... a member of the group logs in with it (and may not publish there)" test $rc -eq 3
# Its password for mosquitto's clients, printed; not the daemon's or the sender's.
"$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/group.conf" --device-key "$DEVICE_DIR/device.key" \
  --password Reader > "$DEVICE_DIR/reader.pw"; rc=$?
check "--password prints the identity's broker password" \
  "$DEVICE_BIN/tests/mqtt-test-client" find-secret --identity Reader --key-dir "$DEVICE_KEYS" "$DEVICE_DIR/reader.pw"
out=$("$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/group.conf" --device-key "$DEVICE_DIR/device.key" \
  --password FirmwareSender 2>&1); rc=$?
check "--password refuses the sender's identity, whose session a login would take over: $out" \
  exited_saying 1 -q "would take over"
rm -f "$DEVICE_KEYS/Reader.key" "$DEVICE_KEYS/Lonely.key" "$DEVICE_DIR/reader.pw"

# Rules that would reach more than their topic.
nothing_written() { [ ! -e "$DEVICE_DIR/new.key" ] && [ ! -e "$DEVICE_DIR/new-keys" ] && [ ! -e "$DEVICE_DIR/new-broker" ]; }
# shellcheck disable=SC2016 # a topic, not an expansion
for topic in 'updater/#' 'updater/+/status' '$SYS/broker/clients' '#'; do
  printf '[Intruder]\nwrite %s\n' "$topic" | cat "$table" - > "$DEVICE_DIR/bad.conf"
  out=$("$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/bad.conf" --device-key "$DEVICE_DIR/new.key" \
    --keys "$DEVICE_DIR/new-keys" --broker-dir "$DEVICE_DIR/new-broker" 2>&1); rc=$?
  check "topic $topic is refused: $out" exited_saying 1 -qF "topic $topic: wildcards"
  check "... and nothing was written" nothing_written
done

# The daemon's own identity is never shared: a user or a group under
# [Updater] is refused, with nothing written.
for word in "user root" "group $(getent group 65534 | cut -d: -f1)"; do
  sed "/^\[Updater\]/a $word" "$table" > "$DEVICE_DIR/shared.conf"
  out=$("$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/shared.conf" --device-key "$DEVICE_DIR/new.key" \
    --keys "$DEVICE_DIR/new-keys" --broker-dir "$DEVICE_DIR/new-broker" 2>&1); rc=$?
  check "${word%% *} under [Updater] is refused: $out" exited_saying 1 -qF "${word%% *} under [Updater]: the daemon's key"
  check "... and nothing was written" nothing_written
done
# The daemon takes only a key of its owner alone: of mode 0640 (as a group
# line made it before) it logs in no more.
chmod 0640 "$DEVICE_KEYS/Updater.key"
mark_log
device_daemon_stop > /dev/null; device_daemon_start
check "the daemon refuses its key of mode 0640" device_wait 60 logged_since_mark \
  "Updater.key': not its owner's alone (mode 0600)"
check "... and does not connect" not logged_since_mark "[I] OnConnect"
mark_log
out=$(provision); rc=$?
check "provisioning gives it back its mode: $out" exited_saying 0 -qx "replacing $DEVICE_KEYS/Updater.key: the wrong mode"
check "... and the daemon connects" device_wait 60 logged_since_mark "[I] OnConnect"

# --check writes nothing: 1 when all is as the table says, 0 when a run
# would change anything (a key's mode, a key missing, a changed table, the
# broker's files, an administrator's settings) or it cannot tell.
check_run() {
  "$DEVICE_BIN/device/updater-provision" --check --table "${1:-$table}" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" --broker-settings "$DEVICE_DIR/settings" 2>&1
}
everything() { (cd "$DEVICE_DIR" && find keys broker -printf '%p %u %g %m\n' | sort && sha256sum keys/* broker/*); }
mkdir -p "$DEVICE_DIR/settings"
provision_settings() {
  "$DEVICE_BIN/device/updater-provision" --table "$with_table" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" --broker-settings "$DEVICE_DIR/settings" > /dev/null 2>&1
}
with_table=$table; provision_settings
out=$(check_run); rc=$?
check "--check when all is as the table says: $out" exited_saying 1 -qx "everything is as the identity table says"
{ cat "$table"; printf '\n[Camera]\nread events/syslog\n'; } > "$DEVICE_DIR/camera.conf"
# make_change CASE: one difference from what the last run made; the table
# of the runs after it in $with_table.
make_change() {
  with_table=$table
  case "$1" in
    "a key's mode") chmod 0644 "$DEVICE_KEYS/Watcher.key" ;;
    "a key missing") rm "$DEVICE_KEYS/FirmwareSender.key" ;;
    "a key's bytes") head -c 32 /dev/urandom > "$DEVICE_KEYS/Watcher.key" ;;
    "a key's owner") chown 65534 "$DEVICE_KEYS/Updater.key" ;;
    "the password file's mode") chmod 0644 "$DEVICE_DIR/broker/passwords" ;;
    "the ACL missing") rm "$DEVICE_DIR/broker/acl" ;;
    "the broker configuration edited") sed -i '$d' "$DEVICE_DIR/broker/mosquitto.conf" ;;
    "the key folder's mode") chmod 0777 "$DEVICE_KEYS" ;;
    "a changed table") with_table=$DEVICE_DIR/camera.conf ;;
    "an administrator's broker setting") printf 'log_type all\n' > "$DEVICE_DIR/settings/10-log.conf" ;;
    "the setting's file renamed") mv "$DEVICE_DIR/settings/10-log.conf" "$DEVICE_DIR/settings/20-log.conf" ;;
  esac
}
would_change() { exited_saying 0 -q "^would "; }
for change in "a key's mode" "a key missing" "a key's bytes" "a key's owner" "the password file's mode" \
  "the ACL missing" "the broker configuration edited" "the key folder's mode" "a changed table" \
  "an administrator's broker setting" "the setting's file renamed"; do
  make_change "$change"
  before=$(everything)
  out=$(check_run "$with_table"); rc=$?
  check "--check after $change: $out" would_change
  check "... it wrote nothing" test "$(everything)" = "$before"
  provision_settings
  out=$(check_run "$with_table"); rc=$?
  check "... after a run, all is as the table says: $out" exited_saying 1 -qx "everything is as the identity table says"
  rm -f "$DEVICE_KEYS/Camera.key"
  with_table=$table; provision_settings
done
rm -rf "$DEVICE_DIR/settings"
out=$(provision 2>&1)
printf '[Broken\n' > "$DEVICE_DIR/broken.conf"
out=$(check_run "$DEVICE_DIR/broken.conf"); rc=$?
check "--check that cannot read the table cannot tell: $out" exited_saying 0 -q "not an identity name"
out=$("$DEVICE_BIN/device/updater-provision" --check --table "$table" --device-key "$DEVICE_DIR/none.key" \
  --keys "$DEVICE_DIR/none-keys" --broker-dir "$DEVICE_DIR/none-broker" 2>&1); rc=$?
check "--check on a device without a device key: $out" exited_saying 0 -q "would make a new device key"
check "... it made nothing" test ! -e "$DEVICE_DIR/none.key" -a ! -e "$DEVICE_DIR/none-keys" -a ! -e "$DEVICE_DIR/none-broker"
out=$("$DEVICE_BIN/device/updater-provision" --check --password Watcher 2>&1); rc=$?
check "--check with --password: bad usage" exited_saying 2 -q "do not go together"

# Relative paths.
out=$(cd "$DEVICE_DIR" && "$DEVICE_BIN/device/updater-provision" --table "$table" --device-key device.key \
  --keys rel-keys --broker-dir rel-broker 2>&1); rc=$?
check "relative folders: $rc" test $rc -eq 0
absolute_paths() {
  grep -qx "password_file $DEVICE_DIR/rel-broker/passwords" "$DEVICE_DIR/rel-broker/mosquitto.conf" &&
    grep -qx "acl_file $DEVICE_DIR/rel-broker/acl" "$DEVICE_DIR/rel-broker/mosquitto.conf"
}
check "... give absolute paths in the broker configuration" absolute_paths

# mosquitto_passwd is the build's, by its absolute path: one planted first
# on PATH (which would receive both identities' passwords) is never run.
mosquitto_passwd=$(sed -n 's/^UPDATER_MOSQUITTO_PASSWD:[A-Z]*=//p' "$DEVICE_BIN/CMakeCache.txt")
mkdir -p "$DEVICE_DIR/planted"
printf '#!/bin/sh\ncat >> "%s/planted/received"\nexit 0\n' "$DEVICE_DIR" > "$DEVICE_DIR/planted/mosquitto_passwd"
chmod 0755 "$DEVICE_DIR/planted/mosquitto_passwd"
out=$(PATH=$DEVICE_DIR/planted:$PATH "$DEVICE_BIN/device/updater-provision" --table "$table" \
  --device-key "$DEVICE_DIR/device.key" --keys "$DEVICE_DIR/q-keys" --broker-dir "$DEVICE_DIR/q-broker" 2>&1); rc=$?
check "with a mosquitto_passwd planted first on PATH it succeeds: $out" test $rc -eq 0
check "... the planted one was never run" test ! -e "$DEVICE_DIR/planted/received"
# shellcheck disable=SC2016 # a regular expression
hashed() { grep -c '^\(Updater\|FirmwareSender\):\$7\$' "$DEVICE_DIR/q-broker/passwords"; }
check "... and $mosquitto_passwd hashed both passwords" test "$(hashed)" -eq 2

# A mosquitto_passwd that cannot start (a device node in its place, in a
# mount namespace of this command's own): an error, not a death by SIGPIPE.
# shellcheck disable=SC2016 # the inner shell's expansions
out=$(unshare --mount --propagation private -- sh -c 'mount --bind /dev/null "$1" && shift && exec "$@"' _ \
  "$mosquitto_passwd" "$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" \
  --keys "$DEVICE_DIR/p-keys" --broker-dir "$DEVICE_DIR/p-broker" 2>&1); rc=$?
check "without a mosquitto_passwd to start it fails cleanly: $out" \
  exited_saying 1 -qF "cannot start $mosquitto_passwd"

# An unfit device key is refused, not used.
cp -p "$DEVICE_DIR/device.key" "$DEVICE_DIR/loose.key"; chmod 0640 "$DEVICE_DIR/loose.key"
out=$("$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/loose.key" \
  --keys "$DEVICE_DIR/l-keys" --broker-dir "$DEVICE_DIR/l-broker" 2>&1); rc=$?
check "a device key of mode 0640 is refused: $out" exited_saying 1 -q "mode 0600"

# Bad usage.
out=$("$DEVICE_BIN/device/updater-provision" --bogus 2>&1); rc=$?
unknown_option() { exited_saying 2 -q "unknown option .--bogus." && grep -q "see updater-provision --help" <<< "$out"; }
check "an unknown option: $out" unknown_option
out=$("$DEVICE_BIN/device/updater-provision" --keys 2>&1); rc=$?
check "an option without its value: $out" exited_saying 2 -q "\-\-keys needs a value"
out=$("$DEVICE_BIN/device/updater-provision" extra 2>&1); rc=$?
check "an argument: $out" exited_saying 2 -q "unexpected argument .extra."
out=$("$DEVICE_BIN/device/updater-provision" --help 2>&1); rc=$?
lists_options() { exited_saying 0 -q -- "--version" && grep -q -- "--check" <<< "$out"; }
check "--help lists --check and --version" lists_options

# The device works on with the repaired accounts.
image=$(new_image new.img --version 1.06.0)
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "an install after the repairs: $out" sent_and_installed "$image"
finish
