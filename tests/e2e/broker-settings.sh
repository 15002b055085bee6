#!/usr/bin/env bash
# What the device's broker takes from outside the identity table, against
# mosquitto: the table's "anonymous loopback" line lets clients without
# credentials on 127.0.0.1:1883 use every topic but the update's; an
# administrator's settings (Debian's conf.d) give logging, persistence,
# limits and bridges, and a file with anything that could open the broker,
# or a bridge that could carry the update's topics in or out, is left out
# with a line naming the file, the line and the option; a bridge to a
# second broker carries the device's own topics both ways and none of the
# update's.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
table=$(cd "$(dirname "$0")/../.." && pwd)/deploy/identities.conf
loopback_socket=$(sed -n 's/^UPDATER_LOOPBACK_SOCKET:[A-Z]*=//p' "$DEVICE_BIN/CMakeCache.txt")
settings=$DEVICE_DIR/conf.d
mkdir -p "$settings"
client() { "$DEVICE_BIN/tests/mqtt-test-client" "$@"; }
chunk_errors() { count_log "[E] Bad chunk size!"; }
password_of() {
  "$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/table.conf" --device-key "$DEVICE_DIR/device.key" \
    --password "$1"
}

# provision_with TABLE: provisions the device again from TABLE and the
# settings folder (out, rc: its output) and restarts the broker on it, as
# the simulated device first made it (TCP in place of the loopback socket,
# which no systemd forwards here); the daemon has connected again.
provision_with() {
  cp "$1" "$DEVICE_DIR/table.conf"
  out=$("$DEVICE_BIN/device/updater-provision" --table "$DEVICE_DIR/table.conf" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" --broker-settings "$settings" 2>&1); rc=$?
  { if [ -n "$loopback_socket" ]; then
      sed "s|^listener 0 $loopback_socket\$|listener 1883 127.0.0.1|" "$DEVICE_DIR/broker/mosquitto.conf"
    else cat "$DEVICE_DIR/broker/mosquitto.conf"; fi
    printf '%s\n' "user root" "persistence false" "log_dest file $DEVICE_DIR/broker.log"; } > "$DEVICE_DIR/mosquitto.conf"
  mark_log
  device_broker_stop; device_broker_start
  device_wait 60 logged_since_mark "[I] OnConnect"
}

# subscribe NAME ARGS...: mosquitto_sub in the background (its pid in
# $subscriber), its lines in $DEVICE_DIR/NAME; subscribed NAME: it has its SUBACK.
subscribe() {
  local name=$1; shift
  # Line-buffered: its debug lines (the SUBACK) are not flushed otherwise.
  stdbuf -oL mosquitto_sub -d -v "$@" > "$DEVICE_DIR/$name" 2>&1 &
  subscriber=$!
}
subscribed() { grep -q "received SUBACK" "$DEVICE_DIR/$1"; }
got() { grep -qx -- "$2" "$DEVICE_DIR/$1"; }
# The update's topics that NAME received, but for the chunk that the test
# published on the remote broker itself.
update_topics_in() {
  grep -E '^(updater/|migration/|device/hardreset|events/syslog)' "$DEVICE_DIR/$1" | grep -vx "updater/camera/chunk/put from-remote"
}
image=$(new_image new.img --version 1.06.0)

# 1. Without the line no client without credentials gets in.
mosquitto_pub -h 127.0.0.1 -p 1883 -t sensors/temp -m 21 2>/dev/null; rc=$?
check "without \"anonymous loopback\" a client without credentials is refused" test "$rc" -ne 0
if [ -n "$loopback_socket" ]; then
  # The broker's listeners are its Unix sockets: it sets TCP_NODELAY on none.
  check "no TCP_NODELAY warning for the daemon's socket" not grep -q "Unable to set TCP_NODELAY" "$DEVICE_DIR/broker.log"
fi

# 2. The table's one line: every topic but the update's, on the loopback alone.
{ cat "$table"; printf '\n[Sensors]\nreadwrite sensors/temp\nreadwrite sensors/cmd\n\nanonymous loopback\n'; } \
  > "$DEVICE_DIR/anonymous.conf"
provision_with "$DEVICE_DIR/anonymous.conf"
check "provisioning with \"anonymous loopback\": $out" test "$rc" -eq 0
subscribe anon -h 127.0.0.1 -p 1883 -t '#' -t updater/camera/status -t updater/camera/chunk/put \
  -t migration/downgrade/versions
anon_pid=$subscriber
check "a subscriber without credentials on 127.0.0.1 subscribes" device_wait 60 subscribed anon
mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t sensors/temp -m 21; rc=$?
check "... a publisher without credentials reaches it" device_wait 60 got anon "sensors/temp 21"
# Between two chunks of the sender's: the broker delivers in order, so once
# the daemon has refused the second, it would have refused this one first.
mark_log
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 5
mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t updater/camera/chunk/put -m 12345
mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t updater/camera/status -m Success
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 5
two_chunk_errors() { [ "$(chunk_errors)" -ge 2 ]; }
device_wait 60 two_chunk_errors
check "... its chunk never reached the daemon, the sender's two did ($(chunk_errors))" test "$(chunk_errors)" -eq 2
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "an install beside it: $out" sent_and_installed "$image"
mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t sensors/temp -m 22
device_wait 60 got anon "sensors/temp 22"
check "... and it saw none of the update's topics: $(update_topics_in anon | head -3)" not update_topics_in anon
kill "$anon_pid"
for socket in "${DEVICE_SOCKET:-}" "${DEVICE_SERVICES_SOCKET:-}"; do
  [ -n "$socket" ] || continue
  mosquitto_pub --unix "$socket" -t sensors/temp -m 23 2>/dev/null; rc=$?
  check "without credentials on $socket: refused" test "$rc" -ne 0
done
mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u Sensors -P "$(password_of Sensors)" -t sensors/temp -m 24; rc=$?
check "an identity still logs in on 127.0.0.1" test "$rc" -eq 0

# 3. Settings that would open the broker, or carry the update's topics, keep
# their file out, with a line naming the file, the line and the option.
# Each case: the file's lines; the last one is refused.
refused=('listener 1884' 'port 1884' 'bind_address 0.0.0.0' 'socket_domain ipv4' 'allow_anonymous true'
  'password_file /etc/passwd' 'acl_file /dev/null' 'psk_file /dev/null' 'plugin /usr/lib/x.so'
  'auth_plugin /usr/lib/x.so' 'plugin_opt_x 1' 'per_listener_settings true' 'include_dir /tmp' 'user root'
  'max_connections 5' 'use_username_as_clientid false' 'mount_point m/' 'clientid_prefixes Up'
  'max_packet_size 1000' 'unknown_option 1' 'address 127.0.0.1:1885'
  $'connection r\nlocal_clientid Updater' $'connection r\nbridge_insecure true' $'connection r\ntopic # in 0'
  $'connection r\ntopic updater/camera/chunk/put in 0' $'connection r\ntopic updater/camera/status out 0'
  $'connection r\ntopic +/camera/# both 0' $'connection r\ntopic camera/# in 0 updater/ remote/'
  $'connection r\ntopic "" in 0 updater/camera/chunk/put remote/x' $'connection r\ntopic migration/# both 1'
  $'connection r\ntopic device/hardreset in 0' $'connection r\nnotification_topic updater/camera/status'
  $'connection r\nconnection r' $'log_type all\nlog_type \x01')
taken=('log_type all' 'persistence true' 'max_queued_messages 1000' 'max_packet_size 2097152'
  $'connection r\naddress 127.0.0.1:1885\ntopic sensors/# both 0\ntopic "" in 0 remote/updater/ updater/')
for lines in "${refused[@]}"; do
  rm -f "$settings"/*; printf '%s\n' "$lines" > "$settings/50-case.conf"
  number=$(wc -l < "$settings/50-case.conf"); option=$(tail -n 1 "$settings/50-case.conf" | cut -d' ' -f1)
  out=$("$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_DIR/case-keys" --broker-dir "$DEVICE_DIR/case-broker" --broker-settings "$settings" 2>&1); rc=$?
  [ "$option" = log_type ] && option=""  # a control character: the line is named, not an option
  named() { [ "$rc" -eq 0 ] && grep -qF "$settings/50-case.conf:$number: $option" <<< "$out" &&
    grep -qF "$settings/50-case.conf is not applied" <<< "$out" &&
    ! grep -qF "From $settings/50-case.conf" "$DEVICE_DIR/case-broker/mosquitto.conf"; }
  check "refused, the file left out: ${lines//$'\n'/ | }: $out" named
done
for lines in "${taken[@]}"; do
  rm -f "$settings"/*; printf '%s\n' "$lines" > "$settings/50-case.conf"
  out=$("$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_DIR/case-keys" --broker-dir "$DEVICE_DIR/case-broker" --broker-settings "$settings" 2>&1); rc=$?
  applied() { [ "$rc" -eq 0 ] && ! grep -q "not applied" <<< "$out" &&
    grep -qF "From $settings/50-case.conf" "$DEVICE_DIR/case-broker/mosquitto.conf"; }
  check "taken: ${lines//$'\n'/ | }: $out" applied
done
rm -f "$settings"/*
# A file that others may write, or a link, is not the administrator's.
printf 'log_type all\n' > "$DEVICE_DIR/elsewhere.conf"
ln -s "$DEVICE_DIR/elsewhere.conf" "$settings/60-link.conf"
printf 'log_type all\n' > "$settings/70-open.conf"; chmod 0666 "$settings/70-open.conf"
out=$("$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" \
  --keys "$DEVICE_DIR/case-keys" --broker-dir "$DEVICE_DIR/case-broker" --broker-settings "$settings" 2>&1); rc=$?
unowned() { [ "$rc" -eq 0 ] && [ "$(grep -c "not applied" <<< "$out")" -eq 2 ] &&
  ! grep -q "^# From" "$DEVICE_DIR/case-broker/mosquitto.conf"; }
check "a link and a file that others may write are left out: $out" unowned
rm -f "$settings"/*

# 4. A bridge to a second broker: the device's own topics both ways, none of
# the update's, and a second bridge that would bring them in is left out.
remote_port=1885
printf '%s\n' "listener $remote_port 127.0.0.1" "allow_anonymous true" "user root" "persistence false" \
  "log_dest file $DEVICE_DIR/remote.log" > "$DEVICE_DIR/remote.conf"
# shellcheck disable=SC2016 # the inner shell's expansions
setsid -f bash -c 'echo $$ > "$1"; exec mosquitto -c "$2" >/dev/null 2>&1' _ "$DEVICE_DIR/remote.pid" "$DEVICE_DIR/remote.conf"
remote_listens() { (exec 3<>"/dev/tcp/127.0.0.1/$remote_port") 2>/dev/null; }
check "the second broker listens" device_wait 60 remote_listens
# As doc/broker.md's example: the remote's updater/... arrive as site/updater/...
printf '%s\n' "connection device-remote" "address 127.0.0.1:$remote_port" "topic sensors/# both 1" \
  'topic # in 1 site/updater/ updater/' "log_type error" > "$settings/20-bridge.conf"
printf '%s\n' "connection steal" "address 127.0.0.1:$remote_port" "topic # in 1" > "$settings/30-steal.conf"
printf '%s\n' "connection leak" "address 127.0.0.1:$remote_port" "topic camera/# out 1 updater/ leak/" \
  > "$settings/40-leak.conf"
{ cat "$table"; printf '\n[Sensors]\nreadwrite sensors/temp\nread site/updater/camera/chunk/put\n[Gateway]\nwrite sensors/cmd\n'; } \
  > "$DEVICE_DIR/sensors.conf"
provision_with "$DEVICE_DIR/sensors.conf"
two_left_out() { [ "$rc" -eq 0 ] && grep -qF "$settings/30-steal.conf:3: topic:" <<< "$out" &&
  grep -qF "$settings/40-leak.conf:3: topic:" <<< "$out" && [ "$(grep -c "not applied" <<< "$out")" -eq 2 ]; }
check "the bridges that would carry the update's topics are left out: $out" two_left_out
# Two identities: a second login under one client id closes the first.
sensors_password=$(password_of Sensors) gateway_password=$(password_of Gateway)
subscribe here -h 127.0.0.1 -p 1883 -u Sensors -P "$sensors_password" -t sensors/temp \
  -t site/updater/camera/chunk/put -q 1
here_pid=$subscriber
subscribe remote -h 127.0.0.1 -p "$remote_port" -t '#' -q 1
remote_pid=$subscriber
device_wait 60 subscribed here; device_wait 60 subscribed remote
# The bridge connects once the broker has started: a message sent before
# that is lost, so each try publishes again until one arrives.
remote_to_here() { mosquitto_pub -h 127.0.0.1 -p "$remote_port" -q 1 -t sensors/temp -m from-remote &&
  waits 1 got here "sensors/temp from-remote"; }
check "the bridge brings the remote's sensors/temp here" device_wait 60 remote_to_here
here_to_remote() { mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u Gateway -P "$gateway_password" -t sensors/cmd -m on &&
  waits 1 got remote "sensors/cmd on"; }
check "... and takes this device's sensors/cmd there" device_wait 60 here_to_remote
mark_log
mosquitto_pub -h 127.0.0.1 -p "$remote_port" -q 1 -t updater/camera/chunk/put -m from-remote
check "a chunk published on the remote broker arrives as site/updater/camera/chunk/put" \
  device_wait 60 got here "site/updater/camera/chunk/put from-remote"
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 5
one_chunk_error() { [ "$(chunk_errors)" -ge 1 ]; }
device_wait 60 one_chunk_error
check "... and never on the daemon's topic: the sender's chunk alone reached it" test "$(chunk_errors)" -eq 1
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "an install with the bridge up: $out" sent_and_installed "$image"
# Anything the bridge carried out before the end marker is in the remote's file.
here_to_remote_end() { mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u Gateway -P "$gateway_password" -t sensors/cmd -m end &&
  waits 1 got remote "sensors/cmd end"; }
device_wait 60 here_to_remote_end
check "... the remote broker saw none of the update's topics: $(update_topics_in remote | head -3)" \
  not update_topics_in remote
check "... nothing under leak/" not grep -q '^leak/' "$DEVICE_DIR/remote"
kill "$here_pid" "$remote_pid"
kill "$(cat "$DEVICE_DIR/remote.pid")"
finish
