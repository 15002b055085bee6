#!/usr/bin/env bash
# The broker's bounds hold against other local users and identities: a
# client id is the account's, a packet larger than a chunk never gets
# through, and idle TCP connections never keep the daemon out.
source "$(dirname "$0")/lib.sh"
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
check "a client id takeover during an install: it succeeds: $out" eval '[ $rc -eq 0 ] && installed_as "$image"'
check "... and the daemon was never pushed off" eval '[ "$(count_log "[I] Reconnect to mqtt")" -eq 0 ]'
check "... the broker gave Camera its own id" grep -q "as Camera " "$DEVICE_DIR/broker.log"
check "... and closed no session of the daemon's" eval '! grep -q "Client Updater already connected" "$DEVICE_DIR/broker.log"'

# 2. A 100 MiB message on the chunk topic from the sending identity.
pid=$(device_daemon_pid)
peak=$(vm_kib "$pid" VmHWM)
mark_log
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put \
  --size 104857600 --mqtt311; rc=$?
check "a 100 MiB message is not accepted" test $rc -ne 0
check "... the broker drops its sender" grep -q "disconnected due to oversize packet" "$DEVICE_DIR/broker.log"
check "... the daemon never saw it" eval '[ "$(count_log "[E]")" -eq 0 ]'
check "... and its peak RSS is unchanged ($peak KiB, now $(vm_kib "$pid" VmHWM) KiB)" \
  eval '[ "$(vm_kib "$pid" VmHWM)" -le $((peak + 512)) ]'
client publish --identity FirmwareSender --key-dir "$DEVICE_KEYS" --topic updater/camera/chunk/put --size 65544 --mqtt311
check "a message of a chunk's size still reaches the daemon" device_wait 5 logged_since_mark "[E] "

# 3. Four CONNECT packets that declare 256 MiB each, with no credentials.
as_nobody perl -MIO::Socket::INET -e '
  my @s;
  for (1 .. 4) {
    my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => 1883) or die "connect: $!\n";
    syswrite($c, "\x10\xff\xff\xff\x7f" . ("\0" x 65536)); push @s, $c;
  }
  sleep 1;'
check "huge CONNECT packets leave the broker small ($(vm_kib "$(broker_pid)" VmHWM) KiB peak)" \
  eval '[ "$(vm_kib "$(broker_pid)" VmHWM)" -lt 65536 ]'

# 4. 1,100 idle TCP connections from an unprivileged user.
rm -f "$nobody_dir/held"
( ulimit -n 4096; exec setpriv --reuid=65534 --regid=65534 --clear-groups perl -MIO::Socket::INET -e '
  my @s;
  for (1 .. 1100) { my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => 1883) or last; push @s, $c; }
  open(my $f, ">", $ARGV[0]); print $f scalar(@s), "\n"; close $f;
  sleep 120;' "$nobody_dir/held" ) &
holder=$!
device_wait 30 test -s "$nobody_dir/held"
echo "the idle user holds $(cat "$nobody_dir/held") connections"
mark_log
device_daemon_stop > /dev/null; device_daemon_start
check "with 1,100 idle TCP connections the daemon connects" device_wait 15 logged_since_mark "[I] OnConnect"
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "... and an install succeeds: $out" test $rc -eq 0
# (Some of the 588 beyond the bound may still wait in the listen backlog.)
check "the broker turned away those beyond its 512" \
  eval '[ "$(grep -c "denied: max_connections exceeded" "$DEVICE_DIR/broker.log")" -ge 500 ]'
kill "$holder"; wait "$holder" 2>/dev/null
finish
