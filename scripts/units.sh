#!/usr/bin/env bash
# The units gate: the project's Debian packages installed in a Debian 12
# container booted by systemd (systemd-nspawn --boot), with loop block
# devices as the running and the fallback partition. It checks the
# provisioning that the install starts, the broker restarted with its
# drop-in and the generated configuration, the hardened daemon (no
# effective capabilities, no new privileges, a seccomp filter) waiting for
# readiness, an install through updater-send ending in "Success", a clean
# stop, a stop during the readiness wait counted as success, the restart of
# a killed daemon; then the package's life: an upgrade to a later build
# (keys and broker files kept, the daemon restarted, another install ends in
# "Success"), its removal (the daemon stops, the broker is back on its own
# configuration) and its purge (what provisioning made is gone).
#
#   scripts/units.sh        (root: systemd-nspawn and loop devices)
#
# The packages come from scripts/package.sh, or from UNITS_DEBS (a folder
# with this machine's packages and their later build in newer/).
#
# The container's root (mmdebstrap from the machine's own Debian sources) is
# cached in /var/cache/updater-units/root-KEY, KEY a digest of its package list
# and sources; the product goes into an overlay above it that is thrown away
# with the run. Everything runs in a PID namespace of its own (unshare
# --kill-child), so that an interrupted run leaves no container behind.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "units: needs root (systemd-nspawn, loop devices)" >&2; exit 1; }
  source scripts/lib/packages.sh
  need_packages mmdebstrap systemd-container util-linux

  # The product as a device gets it: its packages, and a later build of
  # them for the upgrade. Tests are not part of it.
  debs=$(mktemp -d "${TMPDIR:-/tmp}/units-debs.XXXXXX")
  trap 'rm -rf "$debs"' EXIT
  if [ -n "${UNITS_DEBS:-}" ]; then
    cp -r "$UNITS_DEBS"/. "$debs"/
  else
    scripts/package.sh --newer "$debs" > "$debs.log" 2>&1 || { cat "$debs.log"; rm -f "$debs.log"; exit 1; }
    rm -f "$debs.log"
  fi
  # The host's tools build the images and read the partitions afterwards.
  BUILD_DIR=build scripts/build.sh > /dev/null

  # The container's root: what the product needs at run time, and an init.
  source scripts/debian-root.sh
  debian_root /var/cache/updater-units "$(dpkg --print-architecture)" \
    systemd systemd-sysv mosquitto libmosquitto1 libnettle8
  export UNITS_LOWER=$ROOT UNITS_DEBS=$debs
  rc=0
  unshare --mount --propagation private --pid --fork --mount-proc --kill-child -- "$0" --inside || rc=$?
  exit $rc
fi

# --- inside the PID and mount namespaces -----------------------------------
work=$(mktemp -d /tmp/units.XXXXXX)
loops=() nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  umount -R "$work/root" 2>/dev/null || true
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# check, pass, fail, waits (polling every 100 ms), not; the daemon's hardening; the running image.
source scripts/lib/checks.sh
source scripts/lib/hardening.sh
source scripts/lib/fixture.sh

# nspawn keeps its bookkeeping here; a tmpfs of this namespace leaves none.
mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn

mkdir -p "$work/upper" "$work/ovl" "$work/root"
mount -t overlay overlay -o "lowerdir=$UNITS_LOWER,upperdir=$work/upper,workdir=$work/ovl" "$work/root"
root=$work/root
units=$root/usr/lib/systemd/system
# The packages wait in the container; they are installed once it runs, as
# on a device that gets them.
mkdir -p "$root/var/lib/updater-test/debs"
cp -r "$UNITS_DEBS"/. "$root/var/lib/updater-test/debs/"
# No logins on the container's console.
for g in console-getty.service container-getty@.service getty@.service serial-getty@.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$g"
done

# The partitions: loop block devices bound into the container. The files
# behind them stay out of the container's sight, as a device's storage
# does: the daemon follows a loop device by its own status, not by a path.
running_image "$top/build/host/updater-image" "$work/running.img"
truncate -s 14876672 "$work/fallback.img"
# Bound under the tests' machine-wide loop lock (tests/loop-lock.sh), so
# that a guard test beside this gate keeps its unbound device.
running=$(tests/loop-lock.sh losetup --find --show "$work/running.img"); loops+=("$running")
fallback=$(tests/loop-lock.sh losetup --find --show "$work/fallback.img"); loops+=("$fallback")
# The daemon's kernel command line names them; the rest is as on a device.
mkdir -p "$root/etc/updater-test" "$root/etc/systemd/system/updater.service.d" "$root/var/lib/updater-test"
echo "console=ttyS0 root=/dev/mmcblk0p2 rootwait header=/dev/updater-running fallback=/dev/updater-fallback" \
  > "$root/etc/updater-test/cmdline"
printf '%s\n' "[Service]" "BindReadOnlyPaths=/etc/updater-test/cmdline:/proc/cmdline" \
  > "$root/etc/systemd/system/updater.service.d/test-cmdline.conf"
"$top/build/host/updater-image" build -o "$root/var/lib/updater-test/fw.img" --version 1.06.0 --seed 7 >/dev/null
"$top/build/host/updater-image" build -o "$root/var/lib/updater-test/fw2.img" --version 1.07.0 --seed 8 >/dev/null
# The host's view of the same partitions, for updater-status afterwards.
echo "header=$running fallback=$fallback" > "$work/host-cmdline"

start=$(date +%s%N)
systemd-nspawn --quiet --register=no --keep-unit --boot --directory="$root" --machine=updater-units \
  --private-network --console=read-only --link-journal=no \
  --bind="$running:/dev/updater-running" --bind="$fallback:/dev/updater-fallback" \
  > "$work/console.log" 2>&1 &
nspawn_pid=$!

# The container's init: the process whose PID in its own namespace is 1.
container_init() {
  local s
  for s in /proc/[0-9]*/status; do
    if awk '/^NSpid:/ { exit !(NF == 3 && $3 == 1) }' "$s" 2>/dev/null; then
      s=${s#/proc/}; echo "${s%/status}"; return 0
    fi
  done
  return 1
}
leader=""
find_leader() { leader=$(container_init); }
waits 30 find_leader || { echo "units: the container did not start; its console:"; cat "$work/console.log"; exit 1; }
guest() { nsenter --target "$leader" --all -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SYSTEMD_PAGER= "$@"; }

# systemd listens on its private socket early in the boot.
waits 30 guest test -S /run/systemd/private || { echo "units: no systemd in the container; its console:"; cat "$work/console.log"; exit 1; }
state=$(guest timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
echo "units: booted to \"$state\" in $(( ($(date +%s%N) - start) / 1000000 )) ms"
check "the system runs with no failed unit" test "$state" = running
[ "$state" = running ] || guest systemctl --no-legend --failed || true

prop() { guest systemctl show -P "$2" "$1" || true; }
# shellcheck disable=SC2016 # a dpkg-query format
installed_version() { guest dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
# debs DIR: installs the packages in DIR (in the container) with dpkg.
debs() { guest sh -c "dpkg -i $1/*.deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }; }

# The package's install: its group and run-time folder, both units enabled
# and started (provisioning first), the broker restarted with its drop-in.
check "the packages install" debs /var/lib/updater-test/debs
version=$(installed_version updater)
check "updater $version and updater-tools are installed" test -n "$version" -a "$(installed_version updater-tools)" = "$version"
check "the group device-services exists" guest getent group device-services
check "the services socket's folder is the broker's, group device-services, mode 2750" \
  test "$(guest stat -c '%U %G %a' /run/mqtt-local 2>/dev/null)" = "mosquitto device-services 2750"
# --- the broker's door: begin -------------------------------------------------
check "the group updater-bus exists" guest getent group updater-bus
check "the daemon's socket folder is the broker's, group updater-bus, mode 2750" \
  test "$(guest stat -c '%U %G %a' /run/updater-bus 2>/dev/null)" = "mosquitto updater-bus 2750"
check "only a privileged process may bind 1883 (ip_unprivileged_port_start 1884)" \
  test "$(guest cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" = 1884
# --- the broker's door: end ---------------------------------------------------
check "both units are enabled" test "$(guest systemctl is-enabled updater.service updater-provision.service | sort -u)" = enabled
# The accounts.
check "updater-provision ran at the install" test "$(prop updater-provision.service Result)" = success -a \
  "$(prop updater-provision.service ActiveState)" = active
check "the daemon's account key is there, mode 0600" test "$(guest stat -c %a /etc/mqtt-local/Updater.key 2>/dev/null)" = 600

# The broker, started with its drop-in and the generated configuration.
check "mosquitto runs" test "$(prop mosquitto.service ActiveState)" = active
dropin=$(prop mosquitto.service DropInPaths)
check "mosquitto has the updater drop-in" grep -q 'mosquitto.service.d/updater.conf' <<< "$dropin"
broker_pid=$(prop mosquitto.service MainPID)
expected_cmd=$(sed -n 's/^ExecStart=\(..*\)$/\1/p' "$units/mosquitto.service.d/updater.conf" | tail -1)
actual_cmd=$(guest cat "/proc/$broker_pid/cmdline" | tr '\0' ' ' | sed 's/ $//')
check "mosquitto runs as the drop-in says ($expected_cmd)" test "$actual_cmd" = "$expected_cmd"
conf=${expected_cmd##* -c }
check "the broker's configuration was generated ($conf)" guest test -s "$conf"

# The hardened daemon, waiting for readiness.
daemon_status() { guest cat "/proc/$(prop updater.service MainPID)/status"; }
check "updater.service runs" test "$(prop updater.service ActiveState)" = active
st=$(daemon_status)
check_daemon_hardening "$st"
journal() { guest journalctl --quiet -o cat -u updater.service "$@"; }
journal_has() { journal | grep -qF -- "$1"; }
# connections N: the daemon has logged at least N connections this boot.
connections() { [ "$(journal | grep -cF "[I] OnConnect")" -ge "$1" ]; }
waiting_for_readiness() { journal_has "Updater start" && ! journal_has "[I] OnConnect"; }
check "the daemon waits for readiness (started, not connected)" waits 60 waiting_for_readiness
check "systemd's status line says so (StatusText: $(prop updater.service StatusText))" \
  test "$(prop updater.service StatusText)" = "waiting for the system to be ready"

# Ready: it connects; an install through the broker.
guest system-ready up
check "the daemon connects once the system is ready" waits 60 journal_has "[I] OnConnect"
backing_files_unseen() { ! guest test -e "$work/running.img" && ! guest test -e "$work/fallback.img"; }
check "the partitions' backing files are out of the container's sight" backing_files_unseen
send_rc=0
send_out=$(guest timeout 120 updater-send --identity FirmwareSender /var/lib/updater-test/fw.img 2>&1) || send_rc=$?
# shellcheck disable=SC2001 # each of its lines
sed 's/^/  updater-send: /' <<< "$send_out"
check "the install ends in Success (updater-send exit status 0)" test $send_rc -eq 0
check "the daemon reported the update as ok" journal_has "[I] Update is ok!"
# The line follows the status publication that ended updater-send.
status_line_is() { [ "$(prop updater.service StatusText)" = "$1" ]; }
check "systemd's status line tells the last install (StatusText: $(prop updater.service StatusText))" \
  waits 30 status_line_is "last install: Success, 1.06.0"
status=$("$top/build/device/updater-status" --json --cmdline "$work/host-cmdline")
echo "  updater-status (host): $status"
check "the fallback holds 1.06.0 with boot sequence 42, checksum ok, and boots next" \
  grep -qE '"fallback":\{[^}]*"version":"1\.06\.0","bootSequence":42,"checksumOk":true\}.*"nextBoot":"fallback"' <<< "$status"
inner=$(guest updater-status --json --cmdline /etc/updater-test/cmdline 2>&1 || true)
# shellcheck disable=SC2001 # a regular expression
nopaths() { sed 's/"path":"[^"]*",//g' <<< "$1"; }
check "updater-status on the device agrees" test "$(nopaths "$inner")" = "$(nopaths "$status")"

# A stop: exit status 0, a clean result.
guest systemctl stop updater.service
check "a stop ends the daemon with status 0, result success" test "$(prop updater.service ExecMainStatus)" = 0 -a \
  "$(prop updater.service Result)" = success

# A stop during the readiness wait: 255, counted as success.
guest system-ready down
cursor=$(guest journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
guest systemctl start updater.service
started_after_cursor() { journal --after-cursor="$cursor" | grep -qF "Updater start"; }
check "the daemon starts again and waits" waits 60 started_after_cursor
guest systemctl stop updater.service
check "a stop during the readiness wait is status 255, result success" \
  test "$(prop updater.service ExecMainStatus)" = 255 -a "$(prop updater.service Result)" = success

# A killed daemon is restarted.
guest system-ready up
guest systemctl start updater.service
first=$(prop updater.service MainPID)
guest systemctl kill --signal=KILL --kill-whom=main updater.service
restarted() { local p; p=$(prop updater.service MainPID); [ "$p" != 0 ] && [ "$p" != "$first" ] &&
  [ "$(prop updater.service ActiveState)" = active ]; }
check "a killed daemon is restarted" waits 60 restarted
check "systemd counted one restart" test "$(prop updater.service NRestarts)" = 1
check "the restarted daemon connects again" waits 60 connections 2

# --- the broker's door: begin -------------------------------------------------
# The broker as its own user, with the one capability it needs.
broker_status() { guest cat "/proc/$(prop mosquitto.service MainPID)/status"; }
st=$(broker_status)
check "the broker runs as mosquitto" test "$(guest stat -c %U "/proc/$(prop mosquitto.service MainPID)")" = mosquitto
bind_service_alone() { grep -qE '^CapEff:\s+0+400$' <<< "$st" && grep -qE '^CapBnd:\s+0+400$' <<< "$st"; }
check "... with CAP_NET_BIND_SERVICE alone" bind_service_alone
check "... and no new privileges" grep -qE '^NoNewPrivs:\s+1$' <<< "$st"

# A squatter on the broker's port while it is down. An unprivileged user
# cannot take it at all.
guest systemctl stop mosquitto.service
squat_rc=0
guest setpriv --reuid=65534 --regid=65534 --clear-groups perl -MIO::Socket::INET -e '
  IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 1883, Listen => 1, ReuseAddr => 1) or exit 3' \
  || squat_rc=$?
check "with the broker stopped, an unprivileged user cannot bind 127.0.0.1:1883 (exit $squat_rc)" test $squat_rc -eq 3
# A privileged one holds it: the broker fails to start, again and again,
# and is never given up.
guest rm -f /run/squatter.ready
# shellcheck disable=SC2016 # the guest shell's and perl's expansions
guest sh -c 'exec setsid perl -MIO::Socket::INET -e "
  my \$s = IO::Socket::INET->new(LocalAddr => q(127.0.0.1), LocalPort => 1883, Listen => 1, ReuseAddr => 1) or exit 3;
  open(my \$r, q(>), q(/run/squatter.ready)); close \$r; sleep 600;" > /dev/null 2>&1 & echo $! > /run/squatter.pid'
check "a root process holds 127.0.0.1:1883" waits 10 guest test -e /run/squatter.ready
guest systemctl --no-block start mosquitto.service
tries() { [ "$(prop mosquitto.service NRestarts)" -ge 6 ]; }
check "the broker is restarted while its port is held (6 tries, more than a start limit allows)" waits 60 tries
check "... and is still being tried, not given up (failed)" test "$(prop mosquitto.service ActiveState)" = activating
# shellcheck disable=SC2016 # the guest shell's expansion
guest sh -c 'kill "$(cat /run/squatter.pid)"'
released=$(date +%s)
broker_active() { [ "$(prop mosquitto.service ActiveState)" = active ]; }
check "once the port is free the broker is active again" waits 30 broker_active
check "the daemon connects again" waits 30 connections 3
send_rc=0
send_out=$(guest timeout 120 updater-send --quiet /var/lib/updater-test/fw2.img 2>&1) || send_rc=$?
check "an install after the squatter ends in Success within 30 s of its going ($send_out)" \
  test $send_rc -eq 0 -a $(( $(date +%s) - released )) -le 30
# The next checks look at the first install's 1.06.0 again.
send_rc=0
send_out=$(guest timeout 120 updater-send --quiet /var/lib/updater-test/fw.img 2>&1) || send_rc=$?
check "... and another: $send_out" test $send_rc -eq 0
# --- the broker's door: end ---------------------------------------------------

# --- the package's life: upgrade, remove, purge ---------------------------------
# What provisioning made, as digests: an upgrade must keep all of it.
secrets=(/var/lib/updater/device.key /etc/mqtt-local/Updater.key /etc/mqtt-local/FirmwareSender.key
         /etc/mosquitto/updater/mosquitto.conf /etc/mosquitto/updater/passwords /etc/mosquitto/updater/acl)
digests() { guest sha256sum "${secrets[@]}" 2>&1; }
before=$(digests)
old_pid=$(prop updater.service MainPID)
check "an upgrade to the later build installs" debs /var/lib/updater-test/debs/newer
check "updater is now $version+1" test "$(installed_version updater)" = "$version+1"
check "the upgrade keeps the device key, the account keys and the broker's files" test "$(digests)" = "$before"
new_pid=$(prop updater.service MainPID)
check "the upgrade restarted the daemon" test "$new_pid" != 0 -a "$new_pid" != "$old_pid" -a \
  "$(prop updater.service ActiveState)" = active
check "the restarted daemon connects" waits 60 connections 4
send_rc=0
send_out=$(guest timeout 120 updater-send --quiet /var/lib/updater-test/fw2.img 2>&1) || send_rc=$?
check "an install after the upgrade ends in Success: $send_out" test $send_rc -eq 0
status=$("$top/build/device/updater-status" --json --cmdline "$work/host-cmdline")
check "the fallback now holds 1.07.0, boot sequence 42" \
  grep -qE '"fallback":\{[^}]*"version":"1\.07\.0","bootSequence":42,"checksumOk":true\}' <<< "$status"

check "the package is removed" guest dpkg -r updater
check "the daemon has stopped" test "$(prop updater.service ActiveState)" != active -a "$(prop updater.service LoadState)" = not-found
broker_pid=$(prop mosquitto.service MainPID)
broker_cmd=$(guest cat "/proc/$broker_pid/cmdline" 2>/dev/null | tr '\0' ' ')
broker_on_its_own() { broker_active && ! grep -q updater <<< "$(prop mosquitto.service DropInPaths)$broker_cmd"; }
check "the broker runs on its own configuration again (${broker_cmd% })" broker_on_its_own
check "removing keeps the keys and the broker's files" test "$(digests)" = "$before"

check "the package is purged" guest dpkg -P updater
for path in /var/lib/updater /etc/mqtt-local /etc/mosquitto/updater; do
  check "purging removed $path" not guest test -e "$path"
done
check "the broker still runs" test "$(prop mosquitto.service ActiveState)" = active

if [ "$failures" -gt 0 ]; then
  echo "units: the container's journal:"
  guest journalctl --quiet --no-pager -o short-monotonic | tail -60
fi
guest systemctl --no-block poweroff
container_gone() { ! kill -0 "$nspawn_pid" 2>/dev/null; }
if waits 60 container_gone; then
  wait "$nspawn_pid"; rc=$?; nspawn_pid=""
  check "the container powers off cleanly" test $rc -eq 0
else
  fail "the container did not power off"
fi

if [ "$failures" -gt 0 ]; then
  echo "units: $failures check(s) failed"
  exit 1
fi
echo "units: all checks passed"
