#!/usr/bin/env bash
# The broker's TCP port as a device has it: port 1883 of 127.0.0.1 and ::1,
# passed as listening sockets to updater-broker-port, which forwards to the
# broker's socket behind it. Another local user's Watcher reaches the
# broker over ::1 as over 127.0.0.1; an unprivileged user who keeps 600
# connections open and never logs in keeps no other user's client out, and
# the connections that never log in are closed once the login time is up,
# while those that logged in stay.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/unprivileged.sh
source "$(dirname "$0")/unprivileged.sh"
# shellcheck source=tests/e2e/forwarder.sh
source "$(dirname "$0")/forwarder.sh"
table=$(dirname "$0")/../../deploy/identities.conf
other=(setpriv --reuid=65533 --regid=65533 --clear-groups)
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# ::1 where the loopback has it (not with disable_ipv6).
addresses=(127.0.0.1)
grep -q '^0\{31\}1 .* lo$' /proc/net/if_inet6 2>/dev/null && addresses+=(::1)
listen=()
for a in "${addresses[@]}"; do
  if [ "$a" = ::1 ]; then listen+=("[::1]:1883"); else listen+=("$a:1883"); fi
done
echo "the port on ${addresses[*]}"

# The broker as on a device: its TCP listener becomes the socket behind the port.
loopback=$DEVICE_DIR/loopback
mkdir -m 0700 "$loopback"
device_broker_stop
sed -i "s|^listener 1883 127.0.0.1\$|listener 0 $loopback/broker.sock|" "$DEVICE_DIR/mosquitto.conf"
check "the broker listens on the socket behind the port" grep -qx "listener 0 $loopback/broker.sock" "$DEVICE_DIR/mosquitto.conf"
forwarder_start "${listen[@]}" -- "$loopback/broker.sock"
mark_log
device_broker_start
check "the daemon connects again (on its own socket)" device_wait 60 logged_since_mark "[I] OnConnect"

# A Watcher of another user, with its password in its configuration file
# as the manual shows. (One at a time: the broker binds the client id to
# the user name, so a second Watcher takes the first one's session over.)
other_dir=$nobody_dir/other
mkdir -m 0700 "$other_dir"
"$DEVICE_BIN/device/updater-provision" --table "$table" --device-key "$DEVICE_DIR/device.key" --password Watcher \
  > "$other_dir/password"
for a in "${addresses[@]}"; do
  mkdir -p "$other_dir/$a"
  printf -- "-h %s\n-p 1883\n-u Watcher\n-P %s\n" "$a" "$(cat "$other_dir/password")" > "$other_dir/$a/mosquitto_sub"
done
chown -R 65533:65533 "$other_dir"
# watch ADDRESS: a Watcher over ADDRESS, printing each status, debug lines
# (line-buffered) in $other_dir/ADDRESS/seen; its process group in $watcher.
watch() {
  started "${other[@]}" env XDG_CONFIG_HOME="$other_dir/$1" stdbuf -oL mosquitto_sub -t updater/camera/status -R -d \
    > "$other_dir/$1/seen" 2>&1
  watcher=${pids[-1]}
}
subscribed() { grep -q "received SUBACK" "$other_dir/$1/seen"; }
seen_success() { grep -qx Success "$other_dir/$1/seen"; }
n=0
for a in "${addresses[@]}"; do
  watch "$a"
  check "a Watcher of another user subscribes over $a" device_wait 60 subscribed "$a"
  image=$(new_image "new$n.img" --version 1.06.$n); n=$((n + 1))
  out=$(device_send --quiet "$image" 2>&1); rc=$?
  check "an install: $out" sent_and_installed "$image"
  check "... and the Watcher over $a sees its Success" device_wait 30 seen_success "$a"
  kill -- -"$watcher"
done

# An unprivileged user keeps 600 connections open, half on each address
# that takes them,
# never logging in, and opens another for each that is closed (at most 100
# a second, so that its closed ones do not use up the ephemeral ports).
# shellcheck disable=SC2016 # perl's variables
started "${nobody[@]}" perl -MSocket=:all -MIO::Select -e '
  my ($ready, @addresses) = @ARGV;
  # On ADDRESS, or on another one where that fails.
  sub open_one {
    my $first = shift;
    for my $addr ($first, grep { $_ ne $first } @addresses) {
      my $v6 = $addr =~ /:/;
      socket(my $s, $v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0) or next;
      connect($s, $v6 ? pack_sockaddr_in6(1883, inet_pton(AF_INET6, $addr)) : pack_sockaddr_in(1883, inet_aton($addr)))
        or next;
      return $s;
    }
    return;
  }
  my $select = IO::Select->new; my %where; my @closed;
  for my $i (1 .. 600) { push @closed, $addresses[$i % @addresses]; }
  for my $round (0 .. 1e9) {
    my @again = splice(@closed, 0, $round ? 100 : 600);
    for my $addr (@again) { my $s = open_one($addr) or next; $select->add($s); $where{fileno $s} = $addr; }
    if (!$round) { open(my $f, ">", $ready); print $f $select->count, "\n"; close $f; }
    for my $s ($select->can_read(1)) { push @closed, $where{fileno $s}; $select->remove($s); close $s; }
  }' "$nobody_dir/held" "${addresses[@]}"
holder=${pids[-1]}
check "the unprivileged user opens its connections" device_wait 60 test -s "$nobody_dir/held"
echo "it opened $(cat "$nobody_dir/held") at once"
refused_nobody() { grep -q "refused a client: user 65534 holds 64 connections" "$DEVICE_DIR/forwarder.log"; }
check "the forwarder refuses that user beyond its 64" device_wait 60 refused_nobody
for a in "${addresses[@]}"; do
  sub_rc=0
  "${other[@]}" env XDG_CONFIG_HOME="$other_dir/$a" timeout 60 mosquitto_sub -t updater/camera/status -E || sub_rc=$?
  check "meanwhile another user's Watcher connects over $a and subscribes (exit $sub_rc)" test "$sub_rc" -eq 0
done
kill -- -"$holder"

# 100 connections that never log in, held: all are closed once the login
# time (10 s) is up, and the user sees each end; a Watcher that logged in
# before stays.
last=${addresses[-1]}
watch "$last"
check "a Watcher subscribes over $last" device_wait 60 subscribed "$last"
# shellcheck disable=SC2016 # perl's variables
started "${nobody[@]}" perl -MSocket=:all -MIO::Select -MTime::HiRes=time -e '
  my ($done, @addresses) = @ARGV;
  my $select = IO::Select->new; my $start = time;
  for my $i (1 .. 100) {
    my $addr = $addresses[$i % @addresses]; my $v6 = $addr =~ /:/;
    socket(my $s, $v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
    connect($s, $v6 ? pack_sockaddr_in6(1883, inet_pton(AF_INET6, $addr)) : pack_sockaddr_in(1883, inet_aton($addr)))
      or die "connect: $!\n";
    $select->add($s);
  }
  while ($select->count) {
    for my $s ($select->can_read(1)) { sysread($s, my $b, 1) and die "data from the port\n"; $select->remove($s); close $s; }
  }
  open(my $f, ">", $done); printf $f "%d\n", time - $start; close $f;' "$nobody_dir/idle-closed" "${addresses[@]}"
check "100 idle connections are all closed after the login time" device_wait 120 test -s "$nobody_dir/idle-closed"
# Within 50 s (the login time is 10 s); the broker itself closes a client
# that never sends CONNECT only after 90 s.
took=$(cat "$nobody_dir/idle-closed" 2>/dev/null)
check "... within 50 s of their opening (${took:-?} s)" test "${took:-99}" -lt 50
closed_late() { grep -q "did not log in within 10 s" "$DEVICE_DIR/forwarder.log"; }
check "... the forwarder says why" closed_late

image=$(new_image new-last.img --version 1.07.0)
out=$(device_send --quiet "$image" 2>&1); rc=$?
check "another install: $out" sent_and_installed "$image"
check "... the Watcher over $last sees its Success" device_wait 30 seen_success "$last"
connacks=$(grep -c "received CONNACK" "$other_dir/$last/seen")
check "... on the connection it logged in on ($connacks login)" test "$connacks" -eq 1
if [ "$failures" -ne 0 ]; then
  echo "--- forwarder"; cat "$DEVICE_DIR/forwarder.log"
  for a in "${addresses[@]}"; do echo "--- the Watcher over $a"; cat "$other_dir/$a/seen"; done
fi
finish
