#!/usr/bin/env bash
# The units gate: the project's Debian packages installed in a Debian 12
# container booted by systemd (systemd-nspawn --boot), with loop block
# devices as the running and the fallback partition. It checks the
# provisioning that the install starts, the broker restarted with its
# drop-in and the generated configuration, the hardened daemon (no
# effective capabilities, no new privileges, a seccomp filter), readiness
# published by the package's own unit, an install by a member of updater-bus
# who is not root ending in "Success" with no step by hand (watched with
# mosquitto_sub as the package's manual shows), a clean stop, a stop during
# an install and one during the readiness wait, the restart of a killed
# daemon; 127.0.0.1:1883 never anybody else's, whatever an administrator's
# sysctl settings (which stay theirs); then the package's life: an upgrade
# to a later build (keys and broker files kept, the administrator's identity
# table in /etc applied, the daemon restarted, another install ends in
# "Success" while another service's messages all arrive), the running-image
# guard under the hardened unit (a loop over the running loop device, an
# ext4 over a loop over a loop), its removal (the daemon stops, the broker
# is back on its own configuration) and its purge (what provisioning made is
# gone).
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
    systemd systemd-sysv mosquitto mosquitto-clients libmosquitto1 libnettle8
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
  umount "$work/fs" 2>/dev/null || true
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
# An administrator's sysctl settings, as for rootless containers and many
# outgoing connections: ports from 80 up anybody's, ephemeral ports from
# 1024. The package must neither change them nor depend on them.
printf '%s\n' "net.ipv4.ip_unprivileged_port_start = 80" "net.ipv4.ip_local_port_range = 1024 65535" \
  > "$root/etc/sysctl.d/99-admin.conf"
admin_sysctl() { guest cat /proc/sys/net/ipv4/ip_unprivileged_port_start /proc/sys/net/ipv4/ip_local_port_range | tr -s '\t\n' '  '; }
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
# --- the guard under the hardened unit: set-up ---------------------------------
# A loop device over the running loop device, and an ext4 on a loop device
# over a loop device U that holds a running image: named as the fallback
# (the first, and U), each must be refused. The trace opens the loop
# devices beneath by their kernel names, so those are bound as they are.
over_running=$(tests/loop-lock.sh losetup --find --show "$running"); loops+=("$over_running")
truncate -s 32M "$work/under.img"
under=$(tests/loop-lock.sh losetup --find --show "$work/under.img"); loops+=("$under")
over_under=$(tests/loop-lock.sh losetup --find --show "$under"); loops+=("$over_under")
mkdir -p "$work/fs-content" "$work/fs"
running_image "$top/build/host/updater-image" "$work/fs-content/running"
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -d "$work/fs-content" "$over_under"
mount -o noatime "$over_under" "$work/fs"
guard_binds=(--bind="$running" --bind="$over_running:/dev/updater-over-running" --bind="$under"
             --bind="$over_under" --bind-ro="$work/fs/running:/var/lib/updater-test/fs-running")
# --- the guard under the hardened unit: set-up end -----------------------------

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
  --bind="$running:/dev/updater-running" --bind="$fallback:/dev/updater-fallback" "${guard_binds[@]}" \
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
admin_values=$(admin_sysctl)
check "the administrator's sysctl settings hold before the install ($admin_values)" test "$admin_values" = "80 1024 65535 "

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
check "the install leaves the administrator's sysctl settings alone" test "$(admin_sysctl)" = "$admin_values"
check "127.0.0.1:1883 is systemd's (updater-broker-port.socket)" \
  test "$(prop updater-broker-port.socket ActiveState)" = active
# --- the broker's door: end ---------------------------------------------------
check "the units are enabled" test "$(guest systemctl is-enabled updater.service updater-provision.service \
  updater-system-ready.service updater-broker-port.socket | sort -u)" = enabled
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
# Ready with no step by hand: the package's unit published it.
check "updater-system-ready.service published readiness" test "$(prop updater-system-ready.service Result)" = success -a \
  "$(prop updater-system-ready.service ActiveState)" = active
check "the daemon connects with no step by hand" waits 60 journal_has "[I] OnConnect"
backing_files_unseen() { ! guest test -e "$work/running.img" && ! guest test -e "$work/fallback.img"; }
check "the partitions' backing files are out of the container's sight" backing_files_unseen
# The sending service: a member of updater-bus, not root, and nothing else.
guest useradd --system --no-create-home --groups updater-bus camera-sender
as_sender() { guest setpriv --reuid=camera-sender --regid=camera-sender --init-groups "$@"; }
# Watched as the manual shows: mosquitto_sub under the Watcher identity,
# its options (the password among them) in its configuration file.
# shellcheck disable=SC2016 # the guest shell's expansion
guest sh -c 'umask 077; mkdir -p /run/watch && printf -- "-h 127.0.0.1\n-u Watcher\n-P %s\n" \
  "$(updater-provision --password Watcher)" > /run/watch/mosquitto_sub'
# shellcheck disable=SC2016 # the guest shell's expansions
guest sh -c 'XDG_CONFIG_HOME=/run/watch exec setsid stdbuf -oL mosquitto_sub -t updater/camera/status -t updater/camera/chunk/response \
  -d -F "%t %x" > /run/watch/seen 2>&1 & echo $! > /run/watch/pid'
# -d: its debug lines (line-buffered) tell the subscription's acknowledgement.
watching() { guest grep -q "received SUBACK" /run/watch/seen; }
check "mosquitto_sub watches the bus" waits 30 watching
send_rc=0
send_out=$(as_sender timeout 120 updater-send --identity FirmwareSender /var/lib/updater-test/fw.img 2>&1) || send_rc=$?
# shellcheck disable=SC2001 # each of its lines
sed 's/^/  updater-send: /' <<< "$send_out"
check "the install by a member of updater-bus ends in Success (updater-send exit status 0)" test $send_rc -eq 0
# The status "Success", in hex as -F %x prints it.
seen_success() { guest grep -qx "updater/camera/status 53756363657373" /run/watch/seen; }
check "the watcher saw the final status, Success" waits 10 seen_success
# shellcheck disable=SC2016 # the guest shell's expansion
guest sh -c 'kill "$(cat /run/watch/pid)"'
acks=$(guest grep -c "^updater/camera/chunk/response [0-9a-f]\{8\}$" /run/watch/seen || true)
check "... and each block's acknowledgement: 226 (the last block is answered by the status) ($acks)" test "$acks" = 226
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
# Paths aside, and "install" (whether an install can start is the
# machine's own: readiness, the daemon's unit, the caller's key).
nopaths() { sed -e 's/"path":"[^"]*",//g' -e 's/"install":{.*},"nextBoot"/"nextBoot"/' <<< "$1"; }
check "updater-status on the device agrees" test "$(nopaths "$inner")" = "$(nopaths "$status")"

# A stop in the middle of an install: exit status 0, a clean result, and a
# line that tells how far the install got.
# shellcheck disable=SC2016 # the guest shell's expansion
guest sh -c 'exec setsid timeout 120 updater-send --quiet /var/lib/updater-test/fw2.img > /dev/null 2>&1 &
  echo $! > /run/sender.pid'
burning() { [[ "$(prop updater.service StatusText)" =~ ^installing:\ block\ [0-9]{2,3}\ \(blocks ]]; }
check "an install is under way" waits 60 burning
guest systemctl stop updater.service
check "a stop ends the daemon with status 0, result success" test "$(prop updater.service ExecMainStatus)" = 0 -a \
  "$(prop updater.service Result)" = success
stopped_line=$(journal | grep -F "[I] Stopped during an install: block" || true)
check "... and the journal says where the install stopped ($stopped_line)" \
  grep -qE "block [0-9]+ \(blocks 0 to 226\) was the last one burned" <<< "$stopped_line"
# shellcheck disable=SC2016 # the guest shell's expansion
guest sh -c 'kill "$(cat /run/sender.pid)" 2>/dev/null || true'

# A stop during the readiness wait: 255, counted as success.
guest system-ready down
cursor=$(guest journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
guest systemctl start updater.service
started_after_cursor() { journal --after-cursor="$cursor" | grep -qF "Updater start"; }
check "the daemon starts again and waits" waits 60 started_after_cursor
waiting_line() { [ "$(prop updater.service StatusText)" = "waiting for the system to be ready" ]; }
check "systemd's status line says so (StatusText: $(prop updater.service StatusText))" waits 10 waiting_line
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
# The broker as its own user, with no capability: it binds no port.
broker_status() { guest cat "/proc/$(prop mosquitto.service MainPID)/status"; }
st=$(broker_status)
check "the broker runs as mosquitto" test "$(guest stat -c %U "/proc/$(prop mosquitto.service MainPID)")" = mosquitto
no_capability() { grep -qE '^CapEff:\s+0+$' <<< "$st" && grep -qE '^CapBnd:\s+0+$' <<< "$st"; }
check "... with no capability" no_capability
check "... and no new privileges" grep -qE '^NoNewPrivs:\s+1$' <<< "$st"

# A squatter on the broker's port while the broker is down: the port stays
# systemd's, so nobody binds 127.0.0.1:1883, 0.0.0.0:1883 or [::]:1883,
# though the administrator made every port from 80 up anybody's.
guest systemctl stop mosquitto.service
# squat AS FAMILY ADDRESS: exit 0 when AS (nobody or root) could listen there.
squat() {
  local who=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  [ "$1" = root ] && who=()
  # shellcheck disable=SC2016 # perl's variables
  guest "${who[@]}" perl -MSocket=:all -e '
    my ($family, $address) = @ARGV;
    my $af = $family == 6 ? AF_INET6 : AF_INET;
    socket(my $s, $af, SOCK_STREAM, 0) or exit 4;
    setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1);
    my $where = $family == 6 ? pack_sockaddr_in6(1883, inet_pton(AF_INET6, $address))
                             : pack_sockaddr_in(1883, inet_aton($address));
    bind($s, $where) and listen($s, 1) or exit 3;' "$2" "$3"
}
for target in "nobody 4 127.0.0.1" "nobody 4 0.0.0.0" "nobody 6 ::" "root 4 127.0.0.1" "root 6 ::"; do
  read -r -a words <<< "$target"
  squat_rc=0; squat "${words[@]}" || squat_rc=$?
  check "with the broker stopped, ${target% * *} is refused port 1883 of ${target##* } (exit $squat_rc)" \
    test $squat_rc -ne 0
done
guest systemctl start mosquitto.service
broker_active() { [ "$(prop mosquitto.service ActiveState)" = active ]; }
check "the broker is active again" waits 30 broker_active
check "the daemon connects again" waits 30 connections 3
# A killed broker comes back by itself.
old_broker=$(prop mosquitto.service MainPID)
guest systemctl kill --signal=KILL --kill-whom=main mosquitto.service
broker_back() { broker_active && [ "$(prop mosquitto.service MainPID)" != "$old_broker" ]; }
check "a killed broker is restarted" waits 30 broker_back
send_rc=0
send_out=$(guest timeout 120 updater-send --quiet /var/lib/updater-test/fw2.img 2>&1) || send_rc=$?
check "an install after the broker's restarts ends in Success ($send_out)" test $send_rc -eq 0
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
# An administrator's identity table, which the upgrade applies: another
# service of the device, a camera whose recorder subscribes to its events.
guest mkdir -p /etc/updater
guest sh -c 'cat /usr/share/updater/identities.conf - > /etc/updater/identities.conf' <<'TABLE'

[Camera]
write events/camera
[CameraRecorder]
read events/camera
TABLE
before=$(digests)
old_pid=$(prop updater.service MainPID)
check "an upgrade to the later build installs" debs /var/lib/updater-test/debs/newer
check "updater is now $version+1" test "$(installed_version updater)" = "$version+1"
check "the upgrade keeps the device key and the account keys" \
  test "$(grep -v /etc/mosquitto/updater/ <<< "$(digests)")" = "$(grep -v /etc/mosquitto/updater/ <<< "$before")"
check "... and applies the administrator's identity table" guest grep -q "^Camera:" /etc/mosquitto/updater/passwords
after_upgrade=$(digests)
new_pid=$(prop updater.service MainPID)
check "the upgrade restarted the daemon" test "$new_pid" != 0 -a "$new_pid" != "$old_pid" -a \
  "$(prop updater.service ActiveState)" = active
check "the restarted daemon connects" waits 60 connections 4
# Another service's traffic during an install: its QoS 1 subscriber, away
# for 3 s while 300 messages are published, gets all 300 when it comes
# back, and a message of 100,000 bytes is delivered; they share the broker
# (and its bounds) with the updater.
# shellcheck disable=SC2016 # the guest shell's expansions
guest sh -c 'umask 077; mkdir -p /run/camera
  printf -- "-h 127.0.0.1\n-u CameraRecorder\n-i CameraRecorder\n-P %s\n-q 1\n-c\n" "$(updater-provision --password CameraRecorder)" \
    > /run/camera/mosquitto_sub
  printf -- "-h 127.0.0.1\n-u Camera\n-P %s\n-q 1\n" "$(updater-provision --password Camera)" > /run/camera/mosquitto_pub'
camera() { guest env XDG_CONFIG_HOME=/run/camera "$@"; }
# Its persistent session, subscribed; then away.
check "the recorder subscribes" camera timeout 30 mosquitto_sub -t events/camera -E
guest sh -c 'setsid sh -c "timeout 120 updater-send --quiet /var/lib/updater-test/fw2.img > /run/camera/send.out 2>&1
  echo \$? > /run/camera/send.rc" > /dev/null 2>&1 &'
check "an install is under way" waits 60 burning
check "the camera publishes 300 messages at QoS 1" camera sh -c 'seq 300 | mosquitto_pub -t events/camera -l'
sleep 3 # the recorder stays away 3 s
got=$(camera timeout 60 mosquitto_sub -t events/camera -C 300 -W 30 | wc -l)
check "... the recorder, back after 3 s, receives all 300 ($got)" test "$got" = 300
# shellcheck disable=SC2016 # the guest shell's expansion
guest sh -c 'XDG_CONFIG_HOME=/run/camera exec setsid timeout 60 stdbuf -oL mosquitto_sub -t events/camera -C 1 -F %l -d \
  > /run/camera/big 2>&1 & echo $! > /run/camera/big.pid'
subscribed() { guest grep -q "received SUBACK" /run/camera/big; }
check "the recorder waits for a large message" waits 30 subscribed
check "the camera publishes a message of 100,000 bytes" camera sh -c 'head -c 100000 /dev/zero | mosquitto_pub -t events/camera -s'
big_arrived() { guest grep -qx 100000 /run/camera/big; }
check "... and the recorder receives it whole" waits 30 big_arrived
sender_done() { guest test -s /run/camera/send.rc; }
check "meanwhile the install ends" waits 120 sender_done
check "... in Success (updater-send exit status $(guest cat /run/camera/send.rc): $(guest cat /run/camera/send.out))" \
  test "$(guest cat /run/camera/send.rc)" = 0
status=$("$top/build/device/updater-status" --json --cmdline "$work/host-cmdline")
check "the fallback now holds 1.07.0, boot sequence 42" \
  grep -qE '"fallback":\{[^}]*"version":"1\.07\.0","bootSequence":42,"checksumOk":true\}' <<< "$status"

# --- the guard under the hardened unit: the cases -------------------------------
# Each case names its partitions on the command line, restarts the daemon
# and sends an image: the install fails, the daemon refuses the fallback as
# the running image, and the running image's bytes on the medium (read
# past every cache) are as they were.
cmdline_file=$root/etc/updater-test/cmdline
saved_cmdline=$(cat "$cmdline_file")
medium_digest() { dd if="$1" iflag=direct bs=64k 2>/dev/null | sha256sum; }
cursor=""
connected_after() { journal --after-cursor="$cursor" | grep -qF "[I] OnConnect"; }
refused() { journal --after-cursor="$cursor" | grep -qF "Fallback partition is the running one!"; }
restart_with() {  # restart_with CMDLINE: the daemon restarted on it, connected
  echo "$1" > "$cmdline_file"
  cursor=$(guest journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  guest systemctl restart updater.service
  waits 60 connected_after
}
guard_case() {  # guard_case WHAT HEADER FALLBACK MEDIUM
  local before rc=0 out
  before=$(medium_digest "$4")
  check "$1: the daemon restarts and connects" restart_with "console=ttyS0 header=$2 fallback=$3"
  out=$(guest timeout 120 updater-send --quiet /var/lib/updater-test/fw.img 2>&1) || rc=$?
  check "$1: the install fails ($out)" test $rc -ne 0
  check "$1: the daemon refused the fallback as the running image" refused
  check "$1: the running image on the medium is unchanged" test "$(medium_digest "$4")" = "$before"
}
guard_case "a loop device over the running loop device" /dev/updater-running /dev/updater-over-running "$running"
guard_case "an ext4 on a loop over loop device U holds the running image, fallback= U" \
  /var/lib/updater-test/fs-running "$under" "$work/fs/running"
fsck_clean() { e2fsck -fn "$over_under" > /dev/null 2>&1; }
check "the ext4 checks clean" fsck_clean
check "the daemon restarts on its own command line" restart_with "$saved_cmdline"
# --- the guard under the hardened unit: end ------------------------------------

check "the package is removed" guest dpkg -r updater
check "removing leaves the administrator's sysctl settings alone" test "$(admin_sysctl)" = "$admin_values"
check "... and lets go of 127.0.0.1:1883" test "$(prop updater-broker-port.socket LoadState)" = not-found
check "the daemon has stopped" test "$(prop updater.service ActiveState)" != active -a "$(prop updater.service LoadState)" = not-found
broker_pid=$(prop mosquitto.service MainPID)
broker_cmd=$(guest cat "/proc/$broker_pid/cmdline" 2>/dev/null | tr '\0' ' ')
broker_on_its_own() { broker_active && ! grep -q updater <<< "$(prop mosquitto.service DropInPaths)$broker_cmd"; }
check "the broker runs on its own configuration again (${broker_cmd% })" broker_on_its_own
check "removing keeps the keys and the broker's files" test "$(digests)" = "$after_upgrade"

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
