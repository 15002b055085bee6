#!/usr/bin/env bash
# An unprivileged user who takes 127.0.0.1:1883 while the broker is down
# receives no password: the daemon and updater-send reach the broker only
# through its socket, in a folder nobody else may enter, write or replace.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/unprivileged.sh
source "$(dirname "$0")/unprivileged.sh"
[ -n "$DEVICE_SOCKET" ] || { echo "skipped: this build reaches the broker over TCP"; exit 77; }
client() { "$DEVICE_BIN/tests/mqtt-test-client" "$@"; }
socket_dir=$(dirname "$DEVICE_SOCKET")

# The socket and its folder are out of reach.
connect_socket() { perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => $ARGV[0]) or exit 1' "$DEVICE_SOCKET"; }
check "root reaches the socket" connect_socket
# shellcheck disable=SC2016 # perl's variables
check "nobody else can connect to it" \
  not as_nobody perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => $ARGV[0]) or exit 1' "$DEVICE_SOCKET" 2>/dev/null
check "... nor put anything in its folder" not as_nobody touch "$socket_dir/planted" 2>/dev/null
socket_stays() { ! as_nobody rm -f "$DEVICE_SOCKET" 2>/dev/null && [ -S "$DEVICE_SOCKET" ]; }
check "... nor replace the socket" socket_stays

# squat CAPTURE: a listener on 127.0.0.1:1883 as nobody, which appends all
# it receives to CAPTURE; its process group in $squatter.
squat() {
  as_nobody touch "$1" "$1.ready"; rm -f "$1.ready"
  # shellcheck disable=SC2016 # perl's variables
  setsid setpriv --reuid=65534 --regid=65534 --clear-groups perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 1883, Listen => 16, ReuseAddr => 1)
      or die "squatter: $!\n";
    open(my $ready, ">", "$ARGV[0].ready"); close $ready;
    $SIG{CHLD} = "IGNORE";
    while (my $c = $s->accept) {
      next if fork();
      open(my $out, ">>", $ARGV[0]); binmode $out; $out->autoflush(1);
      while (sysread($c, my $buf, 65536)) { print $out $buf }
      exit 0;
    }' "$1" &
  squatter=$!
  device_wait 60 test -e "$1.ready"
}
unsquat() { kill -- -"$squatter" 2>/dev/null; wait "$squatter" 2>/dev/null; }

image=$(new_image new.img --version 1.06.0)
mark_log
device_broker_stop
squat "$nobody_dir/capture"
# The daemon's reconnect cycle (4.5 s) runs at least twice, a daemon started
# anew tries too, and so does a sender.
device_wait 60 logged_times -ge 4 "[I] Reconnect to mqtt"
device_daemon_stop > /dev/null; device_daemon_start
out=$(device_send --quiet --connect-time 3 "$image" 2>&1); rc=$?
check "the sender finds no broker: $out" test $rc -eq 1
device_wait 60 logged_times -ge 6 "[I] Reconnect to mqtt"
for identity in Updater FirmwareSender; do
  client find-secret --identity "$identity" --key-dir "$DEVICE_KEYS" "$nobody_dir/capture"; rc=$?
  check "the squatter holds no password of $identity" test $rc -eq 1
done
check "... nor anything else" test ! -s "$nobody_dir/capture"

# What the squatter would have had from a client that goes to the port.
"$DEVICE_BIN/host/updater-send" --quiet --host 127.0.0.1 --port 1883 --connect-time 10 "$image" > /dev/null 2>&1
client find-secret --identity FirmwareSender --key-dir "$DEVICE_KEYS" "$nobody_dir/capture"; rc=$?
check "(a sender told to use the port hands it its password)" test $rc -eq 0
unsquat

mark_log
device_broker_start
check "with the broker back the daemon connects" device_wait 60 logged_since_mark "[I] OnConnect"
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "and installs: $out" sent_and_installed "$image"
finish
