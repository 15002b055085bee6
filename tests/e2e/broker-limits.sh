#!/usr/bin/env bash
# The broker's bounds hold against other local users and identities: a
# client id is the account's, a packet larger than a chunk never gets
# through, idle TCP connections and idle connections of the device's other
# services on their socket never keep the daemon out, and a flood of chunks
# from the sending identity leaves the broker small.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/unprivileged.sh
source "$(dirname "$0")/unprivileged.sh"
client() { "$DEVICE_BIN/tests/mqtt-test-client" "$@"; }
vm_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
broker_pid() { cat "$DEVICE_DIR/broker.pid"; }
image=$(new_image new.img --version 1.06.0)

# Another identity of the table, as a device has.
with_identity $'[Camera]\nread events/syslog'

# 1. Camera logs in with the daemon's client id, again and again, during an install.
mark_log
( while :; do client publish --identity Camera --key-dir "$DEVICE_KEYS" --client-id Updater --topic events/syslog \
    --mqtt311 > /dev/null 2>&1; sleep 0.2; done ) &
taker=$!
out=$(device_send --quiet "$image" 2>&1); rc=$?
kill "$taker"; wait "$taker" 2>/dev/null
check "a client id takeover during an install: it succeeds: $out" sent_and_installed "$image"
check "... and the daemon was never pushed off" logged_times -eq 0 "[I] Reconnect to mqtt"
check "... the broker gave Camera its own id" grep -q "as Camera " "$DEVICE_DIR/broker.log"
check "... and closed no session of the daemon's" not grep -q "Client Updater already connected" "$DEVICE_DIR/broker.log"

# 2. A 100 MiB message on the chunk topic from the sending identity.
pid=$(device_daemon_pid)
peak=$(vm_kib "$pid" VmHWM)
mark_log
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put \
  --size 104857600 --mqtt311; rc=$?
check "a 100 MiB message is not accepted" test $rc -ne 0
check "... the broker drops its sender" grep -q "disconnected due to oversize packet" "$DEVICE_DIR/broker.log"
check "... the daemon never saw it" logged_times -eq 0 "[E]"
check "... and its peak RSS is unchanged ($peak KiB, now $(vm_kib "$pid" VmHWM) KiB)" \
  test "$(vm_kib "$pid" VmHWM)" -le $((peak + 512))
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 65544 --mqtt311
check "a message of a chunk's size still reaches the daemon" device_wait 60 logged_since_mark "[E] "

# 3. Four CONNECT packets that declare 256 MiB each, with no credentials.
# shellcheck disable=SC2016 # perl's variables
as_nobody perl -MIO::Socket::INET -e '
  my @s;
  for (1 .. 4) {
    my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => 1883) or die "connect: $!\n";
    syswrite($c, "\x10\xff\xff\xff\x7f" . ("\0" x 65536)); push @s, $c;
  }
  sleep 1;'
check "huge CONNECT packets leave the broker small ($(vm_kib "$(broker_pid)" VmHWM) KiB peak)" \
  test "$(vm_kib "$(broker_pid)" VmHWM)" -lt 65536

# 4. 1,100 idle TCP connections from an unprivileged user.
rm -f "$nobody_dir/held"
# shellcheck disable=SC2016 # perl's variables
( ulimit -n 4096; exec setpriv --reuid=65534 --regid=65534 --clear-groups perl -MIO::Socket::INET -e '
  my @s;
  for (1 .. 1100) { my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => 1883) or last; push @s, $c; }
  open(my $f, ">", $ARGV[0]); print $f scalar(@s), "\n"; close $f;
  sleep 120;' "$nobody_dir/held" ) &
holder=$!
device_wait 60 test -s "$nobody_dir/held"
echo "the idle user holds $(cat "$nobody_dir/held") connections"
mark_log
device_daemon_stop > /dev/null; device_daemon_start
check "with 1,100 idle TCP connections the daemon connects" device_wait 60 logged_since_mark "[I] OnConnect"
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "... and an install succeeds: $out" test $rc -eq 0
# (Some of the 588 beyond the bound may still wait in the listen backlog.)
check "the broker turned away those beyond its 512" \
  test "$(grep -c "denied: max_connections exceeded" "$DEVICE_DIR/broker.log")" -ge 500
kill "$holder"; wait "$holder" 2>/dev/null

# 5. 1,100 idle connections from a member of the device's services group on
# the services socket: the daemon and the sender, on their own socket, are
# never kept out. The folders as on a device: the services socket's for the
# group, the daemon's for nobody else.
if [ -n "${DEVICE_SERVICES_SOCKET:-}" ]; then
  services_gid=65533
  chgrp "$services_gid" "$(dirname "$DEVICE_SERVICES_SOCKET")" "$DEVICE_SERVICES_SOCKET"
  as_member() { setpriv --reuid=65534 --regid=65534 --groups="$services_gid" "$@"; }
  # shellcheck disable=SC2016 # perl's variables
  connect_unix='IO::Socket::UNIX->new(Peer => $ARGV[0]) or exit 1'
  check "a member of the services group reaches the services socket" \
    as_member perl -MIO::Socket::UNIX -e "$connect_unix" "$DEVICE_SERVICES_SOCKET"
  check "... but not the daemon's" not as_member perl -MIO::Socket::UNIX -e "$connect_unix" "$DEVICE_SOCKET" 2>/dev/null
  rm -f "$nobody_dir/held"
  # shellcheck disable=SC2016 # perl's variables
  ( ulimit -n 4096; exec setpriv --reuid=65534 --regid=65534 --groups="$services_gid" perl -MIO::Socket::UNIX -e '
    my @s;
    for (1 .. 1100) { my $c = IO::Socket::UNIX->new(Peer => $ARGV[0]) or last; push @s, $c; }
    open(my $f, ">", $ARGV[1]); print $f scalar(@s), "\n"; close $f;
    sleep 120;' "$DEVICE_SERVICES_SOCKET" "$nobody_dir/held" ) &
  holder=$!
  device_wait 60 test -s "$nobody_dir/held"
  echo "the member holds $(cat "$nobody_dir/held") connections"
  check "... all 1,100 of them were made" test "$(cat "$nobody_dir/held")" -eq 1100
  mark_log
  device_daemon_stop > /dev/null; device_daemon_start
  check "with 1,100 idle connections on the services socket the daemon connects" device_wait 60 logged_since_mark "[I] OnConnect"
  out=$(device_send --quiet "$image" 2>&1); rc=$?
  check "... and an install succeeds: $out" test $rc -eq 0
  # The broker's log file is written in blocks: wait for its lines.
  denied() { [ "$(grep -cF "from $DEVICE_SERVICES_SOCKET denied: max_connections exceeded" "$DEVICE_DIR/broker.log")" -ge 800 ]; }
  check "the broker turned away those beyond the services socket's 256" device_wait 30 denied
  kill "$holder"; wait "$holder" 2>/dev/null
fi

# 6. A flood: 20,000 valid chunks (block 0 of an image) from the sending
# identity, sent without waiting. The broker's queue for the daemon is
# bounded (500 messages, a bound that the device's other services share, so
# set where their ordinary traffic never reaches it: some 33 MB of chunks),
# so its peak RSS stays far below what 20,000 chunks (1.3 GB), or Debian's
# 1,000-message queue (some 70 MB), would take.
{ printf '\0\0\0\0\0\0\1\0'; head -c 65536 "$image"; } > "$DEVICE_DIR/chunk0"
rss_before=$(vm_kib "$(broker_pid)" VmRSS)
mark_log
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put \
  --payload-file "$DEVICE_DIR/chunk0" --count 20000 > /dev/null 2>&1
peak=$(vm_kib "$(broker_pid)" VmHWM)
echo "the broker's RSS: $rss_before KiB before the flood, peak $peak KiB"
check "under a flood of 20,000 chunks the broker's peak RSS stays below 48 MiB ($peak KiB)" test "$peak" -lt 49152
check "... the daemon burned block 0 again and again" device_wait 30 logged_times -ge 2 "[I] Updater:burn offset:0, size:65536"
# The flood is over once a second passes without a burn of block 0.
burns_settled() { [ "$(count_log "[I] Updater:burn offset:0")" = "$(sleep 1; count_log "[I] Updater:burn offset:0")" ]; }
device_wait 60 burns_settled
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "after the flood an install succeeds: $out" sent_and_installed "$image"
finish
