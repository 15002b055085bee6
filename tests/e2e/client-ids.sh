#!/usr/bin/env bash
# Client ids on the broker's port with the table's "anonymous loopback",
# where the broker's listener behind the port does not bind a client id to
# a user name: the forwarder reads each client's CONNECT first. A local
# user without credentials, or with Watcher's, who names the daemon's
# client id is closed before the broker sees it, again and again during an
# install, and the daemon keeps its one session; a client without
# credentials under an id of its own still works; a first packet that is no
# sound CONNECT, or longer than the forwarder holds, closes the connection.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/unprivileged.sh
source "$(dirname "$0")/unprivileged.sh"
# shellcheck source=tests/e2e/forwarder.sh
source "$(dirname "$0")/forwarder.sh"
# started_as_nobody COMMAND...: in the background as the unprivileged user,
# in a process group of its own, stopped at the end.
started_as_nobody() { setsid setpriv --reuid=65534 --regid=65534 --clear-groups "$@" & pids+=("$!"); }
loopback_socket=$(sed -n 's/^UPDATER_LOOPBACK_SOCKET:[A-Z]*=//p' "$DEVICE_BIN/CMakeCache.txt")

# The device provisioned from the package's table with the line added; its
# broker as on a device, its loopback listener the socket behind the port.
table=$DEVICE_DIR/anonymous.conf
{ cat "$(dirname "$0")/../../deploy/identities.conf"; printf '\nanonymous loopback\n'; } > "$table"
"$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" --keys "$DEVICE_KEYS" \
  --broker-dir "$DEVICE_DIR/broker" --broker-settings "" > /dev/null
loopback=$DEVICE_DIR/loopback
mkdir -m 0700 "$loopback"
device_broker_stop
{ sed -e "s|^listener 0 $loopback_socket\$|listener 0 $loopback/broker.sock|" \
    -e "s|^listener 1883 127.0.0.1\$|listener 0 $loopback/broker.sock|" "$DEVICE_DIR/broker/mosquitto.conf"
  printf '%s\n' "user root" "persistence false" "log_dest file $DEVICE_DIR/broker.log"; } > "$DEVICE_DIR/mosquitto.conf"
# What the line changes: the last listener (the port's) keeps no binding.
unbound() { grep -qx "allow_anonymous true" "$DEVICE_DIR/mosquitto.conf" &&
  sed -n "\\|^listener 0 $loopback/broker.sock\$|,\$p" "$DEVICE_DIR/mosquitto.conf" | not grep -q use_username_as_clientid; }
check "the broker lets clients without credentials in behind the port, their client ids unbound" unbound
# A login time beyond the waits below: a connection closed within them was
# closed by the check of its first packet.
forwarder_start 127.0.0.1:1883 -- --login-time 300 --table "$table" "$loopback/broker.sock"
mark_log
device_broker_start
check "the daemon connects (on its own socket)" device_wait 60 logged_since_mark "[I] OnConnect"
forwarder_said() { grep -qF -- "$1" "$DEVICE_DIR/forwarder.log"; }
check "the forwarder protects the table's names" device_wait 60 forwarder_said \
  "client ids that only their own identity may take: FirmwareSender, Updater, Watcher (from $table)"

watcher_dir=$nobody_dir/watcher
mkdir -p "$watcher_dir"
"$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" --password Watcher \
  > "$watcher_dir/password"
printf -- "-u Watcher\n-P %s\n" "$(cat "$watcher_dir/password")" > "$watcher_dir/mosquitto_sub"
chown -R 65534:65534 "$watcher_dir"; chmod -R go-rwx "$watcher_dir"
# The unprivileged user's client, in perl: mosquitto's clients connect
# again and again when closed before their CONNACK, this one tells.
#   probe.pl CASE...  each case NAME=HEX (those bytes) or NAME=ID[:Watcher]
#                     (a CONNECT of MQTT 3.1.1 under client id ID, without
#                     credentials or with Watcher's); prints per case
#                     "NAME answered HEX" (the first 4 bytes back) or "NAME closed"
#   probe.pl --loop FILE ID  connects as ID for ever, every other time with
#                     Watcher's credentials, and counts the tries in FILE;
#                     a try answered goes to FILE.answered
cat > "$nobody_dir/probe.pl" <<'PERL'
use strict; use warnings; use Socket qw(:all); use IO::Select;
$SIG{PIPE} = "IGNORE";  # a write to a closed connection is an answer here
my $password_file = shift @ARGV;
sub field { pack("n/a*", $_[0]) }
sub connect_packet {
  my ($id, $user) = @_;
  my $body = field("MQTT") . chr(4) . chr($user ? 0xc2 : 0x02) . pack("n", 60) . field($id);
  if ($user) {
    open(my $f, "<", $password_file) or die "$password_file: $!\n"; chomp(my $pw = <$f>);
    $body .= field($user) . field($pw);
  }
  my ($n, $length) = (length $body, "");
  do { my $b = $n % 128; $n = int($n / 128); $length .= chr($n ? $b | 0x80 : $b); } while ($n);
  return "\x10" . $length . $body;
}
# The bytes sent; "answered HEX" or "closed" once the far end spoke or closed.
sub try_bytes {
  my ($bytes) = @_;
  socket(my $s, AF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
  connect($s, pack_sockaddr_in(1883, inet_aton("127.0.0.1"))) or die "connect: $!\n";
  defined(syswrite($s, $bytes)) or return "closed";
  my $got = "";
  while (IO::Select->new($s)->can_read(60)) {
    my $n = sysread($s, my $b, 4096);
    return "closed" if !$n;
    $got .= $b;
    return "answered " . unpack("H*", substr($got, 0, 4)) if length($got) >= 4;
  }
  return "open";
}
sub packet_of { my ($form) = @_; $form =~ /^[0-9a-f]+$/ ? pack("H*", $form) : connect_packet(split /:/, $form) }
if ($ARGV[0] eq "--loop") {
  my (undef, $file, $id) = @ARGV;
  for (my $n = 1; ; ++$n) {
    my $end = try_bytes(connect_packet($id, $n % 2 ? undef : "Watcher"));
    if ($end ne "closed") { open(my $f, ">>", "$file.answered") or die; print $f "$n $end\n"; close $f; }
    open(my $f, ">", "$file.new") or die; print $f "$n\n"; close $f; rename("$file.new", $file) or die;
  }
}
for my $case (@ARGV) {
  my ($name, $form) = split /=/, $case, 2;
  print "$name ", try_bytes(packet_of($form)), "\n";
}
PERL
probe() { as_nobody perl "$nobody_dir/probe.pl" "$watcher_dir/password" "$@"; }
# sub_as_nobody [--watcher] ARGS...: mosquitto_sub of the unprivileged
# user over 127.0.0.1, without credentials or with Watcher's; exits once
# subscribed.
sub_as_nobody() {
  local config=$nobody_dir/none
  [ "$1" = --watcher ] && { config=$watcher_dir; shift; }
  as_nobody env XDG_CONFIG_HOME="$config" timeout 60 mosquitto_sub -h 127.0.0.1 -p 1883 -E "$@"
}

# 1. The identities' client ids: refused without credentials and under
# Watcher's (the CONNACK of a login goes to nobody). Each identity's own
# login still works, and an id of a client's own.
mark_log
out=$(probe anonymous=Updater watcher=Updater:Watcher sender=FirmwareSender:Watcher anonymous-watcher=Watcher \
  own=sensor-1 watcher-own=Watcher:Watcher)
echo "$out"
check "without credentials as client id Updater: closed" grep -qx "anonymous closed" <<< "$out"
check "... the forwarder says why" forwarder_said \
  "refused a client: client id Updater, which only the identity Updater may take (user 65534)"
check "Watcher's credentials as client id Updater: closed" grep -qx "watcher closed" <<< "$out"
check "Watcher's credentials as client id FirmwareSender: closed" grep -qx "sender closed" <<< "$out"
check "without credentials as client id Watcher: closed" grep -qx "anonymous-watcher closed" <<< "$out"
check "without credentials as client id sensor-1: logged in" grep -qx "own answered 20020000" <<< "$out"
check "Watcher's credentials as client id Watcher: logged in" grep -qx "watcher-own answered 20020000" <<< "$out"
sub_as_nobody --watcher -i Watcher -t updater/camera/status; rc=$?
check "Watcher's mosquitto_sub under its own client id subscribes (exit $rc)" test "$rc" -eq 0
check "... and the daemon kept its session ($(count_log "[I] OnConnect") new logins)" logged_times -eq 0 "[I] OnConnect"

# 2. Clients without credentials under ids of their own, on their topics.
subscriber_out=$nobody_dir/sensor-sub
# Line-buffered: its debug lines (the SUBACK) are not flushed otherwise.
started_as_nobody stdbuf -oL mosquitto_sub -h 127.0.0.1 -p 1883 -i sensor-sub -d -v -t sensors/temp > "$subscriber_out" 2>&1
subscribed() { grep -q "received SUBACK" "$subscriber_out"; }
check "without credentials as client id sensor-sub: subscribed" device_wait 60 subscribed
as_nobody mosquitto_pub -h 127.0.0.1 -p 1883 -i sensor-pub -q 1 -t sensors/temp -m 21; rc=$?
got_it() { grep -qx "sensors/temp 21" "$subscriber_out"; }
check "... and receives what sensor-pub publishes (exit $rc)" device_wait 60 got_it
kill -- -"${pids[-1]}"

# 3. First packets that are no sound CONNECT, or too long: closed at once,
# nothing answered. A sound one gets the broker's CONNACK (the probe works).
# A sound CONNECT: MQTT 3.1.1, clean session, keep-alive 60, client id raw1.
sound=101000044d5154540402003c000472617731
large=10f0a204$(head -c 1000 /dev/zero | od -An -v -tx1 | tr -d ' \n')
out=$(probe "sound=$sound" publish=30050001746162 "large=$large" protocol=100e00044d5154580402003c00027261 \
  length=108080808001 reserved=100e00044d5154540403003c00027261)
echo "$out"
check "a sound CONNECT without credentials gets the broker's CONNACK" grep -qx "sound answered 20020000" <<< "$out"
for c in publish large protocol length reserved; do
  check "first packet '$c': closed, nothing answered" grep -qx "$c closed" <<< "$out"
done

# 4. An install while an unprivileged user tries the daemon's client id in
# a loop, without credentials and with Watcher's, ten times before it
# starts and all along.
started_as_nobody perl "$nobody_dir/probe.pl" "$watcher_dir/password" --loop "$nobody_dir/attempts" Updater
attacker=${pids[-1]}
attempts() { cat "$nobody_dir/attempts" 2>/dev/null || echo 0; }
ten_attempts() { [ "$(attempts)" -ge 10 ]; }
check "the user tries the daemon's client id in a loop" device_wait 60 ten_attempts
before=$(attempts)
image=$(new_image new.img --version 1.06.0)
out=$(device_send --quiet "$image" 2>&1); rc=$?
after=$(attempts)
kill -- -"$attacker"
check "an install meanwhile ends in Success: $out" sent_and_installed "$image"
echo "the user tried $before times before the install, $((after - before)) during it"
check "... and the daemon kept its one session ($(count_log "[I] OnConnect") new logins)" logged_times -eq 0 "[I] OnConnect"
check "... never lost it" logged_times -eq 0 "Reconnect to mqtt"
check "... and no try of the user's was answered: $(head -3 "$nobody_dir/attempts.answered" 2>/dev/null)" \
  not test -e "$nobody_dir/attempts.answered"
if [ "$failures" -ne 0 ]; then
  echo "--- forwarder"; cat "$DEVICE_DIR/forwarder.log"
fi
finish
