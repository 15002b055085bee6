#!/usr/bin/env bash
# The units gate: the project's Debian packages installed with apt in a
# Debian 12 container booted by systemd (systemd-nspawn --boot), with loop
# block devices as the running and the fallback partition. First on a plain
# root without the broker, whose apt takes it and its dependencies from the
# device's mirror (a local repository): every key as the identity table
# says, the broker on its sockets, the port held, the daemon connected, no
# alarming line in apt's output or the journal, an install by a member of
# updater-bus, and a later boot that mends keys made unlike the table. Then
# the same first install on today's root, with the broker installed first,
# and the rest on it: the provisioning that the install starts, the broker
# restarted with its drop-in and the generated configuration, the hardened
# daemon (no effective capabilities, no new privileges, a seccomp filter),
# readiness published by the package's own unit, an install by a member of
# updater-bus who is not root ending in "Success" with no step by hand (watched with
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
# gone), both with apt as doc/device.md says.
#
#   tests/units/units.sh [--release trixie]   (root: systemd-nspawn and loop devices)
#
# The packages come from scripts/package.sh, or from UNITS_DEBS (a folder
# with this machine's packages and their later build in newer/).
# --release trixie: the same in a Debian 13 container, with the Debian 13
# build of the packages.
#
# The containers' roots (mmdebstrap from the machine's own Debian sources)
# are cached in /var/cache/updater-units/root-KEY and, without the broker and
# with the mirror beside it, in /var/cache/updater-units/plain/root-KEY, KEY a
# digest of its package list and sources; the product goes into an overlay
# above each, thrown away with the run. Everything runs in a PID namespace of its own (unshare
# --kill-child), so that an interrupted run leaves no container behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD

release=bookworm
if [ "${1:-}" = --release ]; then release=${2:?--release needs bookworm or trixie}; shift 2; fi
if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "units: needs root (systemd-nspawn, loop devices)" >&2; exit 1; }
  source scripts/lib/packages.sh
  need_packages mmdebstrap systemd-container util-linux dpkg-dev

  # The product as a device gets it: its packages, and a later build of
  # them for the upgrade. Tests are not part of it.
  debs=$(mktemp -d "${TMPDIR:-/tmp}/units-debs.XXXXXX")
  trap 'rm -rf "$debs"' EXIT
  if [ -n "${UNITS_DEBS:-}" ]; then
    cp -r "$UNITS_DEBS"/. "$debs"/
  else
    scripts/package.sh --release "$release" --newer "$debs" > "$debs.log" 2>&1 || { cat "$debs.log"; rm -f "$debs.log"; exit 1; }
    rm -f "$debs.log"
  fi
  # The host's tools build the images and read the partitions afterwards.
  BUILD_DIR=build scripts/build.sh > /dev/null

  # The container's root: what the product needs at run time, and an init.
  source scripts/debian-root.sh
  # Debian 13 renamed nettle's library for its 64-bit time_t.
  nettle=libnettle8; [ "$release" = bookworm ] || nettle=libnettle8t64
  DEBIAN_RELEASE=$release debian_root /var/cache/updater-units "$(dpkg --print-architecture)" \
    systemd systemd-sysv mosquitto mosquitto-clients libmosquitto1 "$nettle"
  echo "units: a $release container ($ROOT)"
  export UNITS_LOWER=$ROOT UNITS_DEBS=$debs
  # A plain device: an init and no broker. apt brings the broker and its
  # dependencies from the device's mirror, a local repository of theirs.
  DEBIAN_RELEASE=$release debian_root --mirror "mosquitto mosquitto-clients" /var/cache/updater-units/plain "$(dpkg --print-architecture)" \
    systemd systemd-sysv
  export UNITS_PLAIN=$ROOT UNITS_MIRROR=$MIRROR
  rc=0
  unshare --mount --propagation private --pid --fork --mount-proc --kill-child -- "$0" --inside || rc=$?
  exit $rc
fi

# --- inside the PID and mount namespaces -----------------------------------
work=$(mktemp -d /tmp/units.XXXXXX)
loops=() roots=() nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  for r in "${roots[@]}"; do umount -R "$r" 2>/dev/null || true; done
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

# admin_sysctl: the administrator's two settings, as the container sees them.
admin_sysctl() { guest cat /proc/sys/net/ipv4/ip_unprivileged_port_start /proc/sys/net/ipv4/ip_local_port_range | tr -s '\t\n' '  '; }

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
# U has an image's size, so that the fallback's size lets the burn go as far
# as the guard; the running image's first MiB in the ext4 is enough to
# identify it.
truncate -s 14876672 "$work/under.img"
under=$(tests/loop-lock.sh losetup --find --show "$work/under.img"); loops+=("$under")
over_under=$(tests/loop-lock.sh losetup --find --show "$under"); loops+=("$over_under")
mkdir -p "$work/fs-content" "$work/fs"
running_image "$top/build/host/updater-image" "$work/fs-running.img"
head -c 1048576 "$work/fs-running.img" > "$work/fs-content/running"
mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -d "$work/fs-content" "$over_under"
mount -o noatime "$over_under" "$work/fs"
guard_binds=(--bind="$running" --bind="$over_running:/dev/updater-over-running" --bind="$under"
             --bind="$over_under" --bind-ro="$work/fs/running:/var/lib/updater-test/fs-running")
# --- the guard under the hardened unit: set-up end -----------------------------
# The host's view of the same partitions, for updater-status afterwards.
echo "header=$running fallback=$fallback" > "$work/host-cmdline"

# overlay_root NAME LOWER: sets root to a root of its own above LOWER (the
# product's changes are thrown away with the run), with what a device has
# beside the packages.
overlay_root() {
  mkdir -p "$work/$1/upper" "$work/$1/ovl" "$work/$1/root"
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$work/$1/upper,workdir=$work/$1/ovl" "$work/$1/root"
  root=$work/$1/root; roots+=("$root")
  # The packages wait in the container; they are installed once it runs, as
  # on a device that gets them.
  mkdir -p "$root/var/lib/updater-test/debs"
  cp -r "$UNITS_DEBS"/. "$root/var/lib/updater-test/debs/"
  # An administrator's sysctl settings, as for rootless containers and many
  # outgoing connections: ports from 80 up anybody's, ephemeral ports from
  # 1024. The package must neither change them nor depend on them.
  # (Debian 13's minimal root has no /etc/sysctl.d of its own.)
  mkdir -p "$root/etc/sysctl.d"
  printf '%s\n' "net.ipv4.ip_unprivileged_port_start = 80" "net.ipv4.ip_local_port_range = 1024 65535" \
    > "$root/etc/sysctl.d/99-admin.conf"
  # No logins on the container's console.
  local g
  for g in console-getty.service container-getty@.service getty@.service serial-getty@.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$g"
  done
  # The daemon's kernel command line names the partitions; the rest is as
  # on a device. The unit mounts a /proc of its own: a bind over
  # /proc/cmdline reaches the daemon only through its unit.
  mkdir -p "$root/etc/updater-test" "$root/etc/systemd/system/updater.service.d"
  echo "console=ttyS0 root=/dev/mmcblk0p2 rootwait header=/dev/updater-running fallback=/dev/updater-fallback" \
    > "$root/etc/updater-test/cmdline"
  printf '%s\n' "[Service]" "BindReadOnlyPaths=/etc/updater-test/cmdline:/proc/cmdline" \
    > "$root/etc/systemd/system/updater.service.d/test-cmdline.conf"
  "$top/build/host/updater-image" build -o "$root/var/lib/updater-test/fw.img" --version 1.06.0 --seed 7 >/dev/null
  "$top/build/host/updater-image" build -o "$root/var/lib/updater-test/fw2.img" --version 1.07.0 --seed 8 >/dev/null
  # The device's mirror (a local repository of the Debian packages that a
  # plain root lacks, bound in by boot) is its only apt source: the
  # container has no network.
  rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
  echo "deb [trusted=yes] file:/srv/mirror ./" > "$root/etc/apt/sources.list.d/mirror.list"
}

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
guest() { nsenter --target "$leader" --all -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SYSTEMD_PAGER= "$@"; }

# boot WHAT NSPAWN-OPTION...: boots $root with the partitions, until the
# system runs.
boot() {
  local what=$1 start state; shift
  start=$(date +%s%N) failures_at_boot=$failures
  systemd-nspawn --quiet --register=no --keep-unit --boot --directory="$root" --machine=updater-units \
    --private-network --console=read-only --link-journal=no \
    --bind="$running:/dev/updater-running" --bind="$fallback:/dev/updater-fallback" "${guard_binds[@]}" --bind-ro="$UNITS_MIRROR:/srv/mirror" "$@" \
    > "$work/console.log" 2>&1 &
  nspawn_pid=$!
  waits 30 find_leader || { echo "units: the container did not start; its console:"; cat "$work/console.log"; exit 1; }
  # systemd listens on its private socket early in the boot.
  waits 30 guest test -S /run/systemd/private || { echo "units: no systemd in the container; its console:"; cat "$work/console.log"; exit 1; }
  state=$(guest timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
  echo "units: $what: booted to \"$state\" in $(( ($(date +%s%N) - start) / 1000000 )) ms"
  check "$what: the system runs with no failed unit" test "$state" = running
  [ "$state" = running ] || guest systemctl --no-legend --failed || true
}
# power_off WHAT: the container powers off cleanly.
container_gone() { ! kill -0 "$nspawn_pid" 2>/dev/null; }
power_off() {
  local rc
  if [ "$failures" -gt "$failures_at_boot" ]; then
    echo "units: the container's journal:"
    guest journalctl --quiet --no-pager -o short-monotonic | tail -60
  fi
  # (systemctl says that it found no D-Bus, and goes on without it.)
  guest systemctl --no-block poweroff 2>/dev/null
  if waits 60 container_gone; then
    rc=0; wait "$nspawn_pid" || rc=$?; nspawn_pid=""
    check "$1: the container powers off cleanly" test $rc -eq 0
  else
    fail "$1: the container did not power off"
  fi
}

prop() { guest systemctl show -P "$2" "$1" || true; }
# shellcheck disable=SC2016 # a dpkg-query format
installed_version() { guest dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
# debs DIR: installs the packages in DIR (in the container) with dpkg.
debs() { guest sh -c "dpkg -i $1/*.deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }; }
journal() { guest journalctl --quiet -o cat -u updater.service "$@"; }
journal_has() { journal | grep -qF -- "$1"; }
status_line_is() { [ "$(prop updater.service StatusText)" = "$1" ]; }
journal_cursor() { guest journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
# The sending service: a member of updater-bus, not root, and nothing else.
as_sender() { guest setpriv --reuid=camera-sender --regid=camera-sender --init-groups "$@"; }

# --- the first install -----------------------------------------------------------
# What must never be read in apt's output or the journal of an install: the
# lines of a start in the wrong order or of a port taken twice, and any
# failure. The package's own warning (the port held by another process)
# counts too.
alarming='[Ff]ailed|Could not|[Nn]o such file|[Aa]ddress already in use|no group|WARNING|^[WE]: |\[E\] |[Pp]ermission denied'
# keys_as_table: each account key as the package's identity table says:
# owner, group, mode.
keys_as_table() {
  [ "$(guest stat -c '%n %U %G %a' /etc/mqtt-local/Updater.key /etc/mqtt-local/FirmwareSender.key \
        /etc/mqtt-local/Watcher.key 2>&1 | xargs)" = "/etc/mqtt-local/Updater.key root root 600 \
/etc/mqtt-local/FirmwareSender.key root updater-bus 640 /etc/mqtt-local/Watcher.key root root 600" ]
}
# ... and provisioning itself finds nothing to change (exit status 1).
nothing_to_provision() { local rc=0; guest updater-provision --check > /dev/null 2>&1 || rc=$?; [ $rc -eq 1 ]; }
# The broker's listeners, each a socket.
listeners() { guest sed -n 's/^listener 0 //p' /etc/mosquitto/updater/mosquitto.conf 2>/dev/null; }
broker_on_sockets() {
  local s n=0
  [ "$(prop mosquitto.service ActiveState)" = active ] || return 1
  grep -q -- "-c /etc/mosquitto/updater/mosquitto.conf" <<< "$(guest cat "/proc/$(prop mosquitto.service MainPID)/cmdline" | tr '\0' ' ')" || return 1
  for s in $(listeners); do guest test -S "$s" || return 1; n=$((n + 1)); done
  [ $n -ge 3 ]
}
# first_install WHAT: the packages installed as an integrator does, from
# apt, on a running system, and what must hold right after it.
first_install() {
  local what=$1 cursor rc=0 lines
  cursor=$(journal_cursor)
  # No terminal: apt's frontend is the non-interactive one, as in a
  # device's provisioning script.
  guest env DEBIAN_FRONTEND=noninteractive sh -c 'apt-get update && apt-get install --yes /var/lib/updater-test/debs/*.deb' \
    > "$work/apt.log" 2>&1 || rc=$?
  check "$what: apt installs both packages (exit status $rc)" test $rc -eq 0
  [ $rc -eq 0 ] || sed 's/^/  apt: /' "$work/apt.log"
  lines=$(grep -E "$alarming" "$work/apt.log" || true)
  check "$what: apt's output holds no alarming line${lines:+: $lines}" test -z "$lines"
  version=$(installed_version updater)
  check "$what: updater $version and updater-tools are installed" \
    test -n "$version" -a "$(installed_version updater-tools)" = "$version"
  check "$what: every account key is as the identity table says" keys_as_table
  [ "$failures" -eq 0 ] || guest stat -c '  %n %U %G %a' /etc/mqtt-local/Updater.key /etc/mqtt-local/FirmwareSender.key \
    /etc/mqtt-local/Watcher.key || true
  check "$what: ... and updater-provision --check finds nothing to change" nothing_to_provision
  check "$what: the broker runs on its configuration, each listener's socket there ($(listeners | xargs))" broker_on_sockets
  check "$what: 127.0.0.1:1883 is systemd's (updater-broker-port.socket)" \
    test "$(prop updater-broker-port.socket ActiveState)" = active
  check "$what: the daemon is connected" waits 60 status_line_is connected
  guest useradd --system --no-create-home --groups updater-bus camera-sender
  lines=$(guest journalctl --quiet --no-pager -o short-monotonic --after-cursor="$cursor" | grep -E "$alarming" || true)
  check "$what: the journal of the install holds no alarming line${lines:+:
$lines}" test -z "$lines"
}

# --- a plain device: no broker until apt brings it -----------------------------
# apt brings mosquitto and its dependencies from the device's mirror.
overlay_root plain "$UNITS_PLAIN"
boot "a root without the broker"
check "a root without the broker: there is none before the install" not guest test -e /usr/sbin/mosquitto
first_install "a root without the broker"
send_rc=0
send_out=$(as_sender timeout 120 updater-send --quiet --identity FirmwareSender /var/lib/updater-test/fw.img 2>&1) || send_rc=$?
check "a root without the broker: a member of updater-bus who is not root installs an image${send_out:+ ($send_out)}" \
  test $send_rc -eq 0
# A later boot mends what differs from the table: a key's mode, a key gone.
guest chmod 0600 /etc/mqtt-local/FirmwareSender.key
guest rm /etc/mqtt-local/Watcher.key
power_off "a root without the broker"
boot "its next boot, two keys unlike the table"
check "its next boot: provisioning ran" test "$(prop updater-provision.service Result)" = success -a \
  "$(prop updater-provision.service ActiveState)" = active
check "its next boot: every account key is as the identity table says" keys_as_table
check "its next boot: the member of updater-bus may read FirmwareSender's key" as_sender test -r /etc/mqtt-local/FirmwareSender.key
check "its next boot: the daemon is connected" waits 60 status_line_is connected
lines=$(guest journalctl -b --quiet --no-pager -o short-monotonic | grep -E "$alarming" || true)
check "its next boot: the journal holds no alarming line${lines:+:
$lines}" test -z "$lines"
power_off "its next boot"
# The fallback as it was, for the next root's first install.
dd if=/dev/zero of="$fallback" bs=64k count=227 oflag=direct conv=fsync status=none

# --- today's root: the broker installed before the package -----------------------
overlay_root broker "$UNITS_LOWER"
units=$root/usr/lib/systemd/system
boot "a root with the broker"
admin_values=$(admin_sysctl)
check "the administrator's sysctl settings hold before the install ($admin_values)" test "$admin_values" = "80 1024 65535 "
first_install "a root with the broker"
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
# connections N: the daemon has logged at least N connections this boot.
connections() { [ "$(journal | grep -cF "[I] OnConnect")" -ge "$1" ]; }
# Ready with no step by hand: the package's unit published it.
check "updater-system-ready.service published readiness" test "$(prop updater-system-ready.service Result)" = success -a \
  "$(prop updater-system-ready.service ActiveState)" = active
check "the daemon connects with no step by hand" waits 60 journal_has "[I] OnConnect"
backing_files_unseen() { ! guest test -e "$work/running.img" && ! guest test -e "$work/fallback.img"; }
check "the partitions' backing files are out of the container's sight" backing_files_unseen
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
# The daemon's last line reaches the journal through syslog, after the stop
# has returned: waited for, not read at once.
stopped_where() {
  journal | grep -F "[I] Stopped during an install: block" |
    grep -qE "block [0-9]+ \(blocks 0 to 226\) was the last one burned"
}
check "... and the journal says where the install stopped" waits 30 stopped_where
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

# --- the port 1883 on every address (broker-port): begin ------------------------
# Port 1883 of every address that "localhost" may mean is systemd's whatever
# the broker and the forwarder do (running, stopped, killed and restarting)
# and also while IPv6 is off on the loopback: an unprivileged user binds
# none of 127.0.0.1, 0.0.0.0, ::1 and :: (with and without IPV6_V6ONLY).
# Another user's Watcher reaches the broker over ::1 as over 127.0.0.1 and
# by the name localhost; an unprivileged user who holds 600 idle
# connections keeps it out nowhere, and those connections are closed once
# the login time (10 s) is up.
broker_port_every_address() {
  local targets=("4 127.0.0.1 0" "4 0.0.0.0 0" "6 ::1 0" "6 :: 1" "6 :: 0") t rc round states words a old listens
  local since; since=$(guest journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  # bind_as_nobody PORT FAMILY ADDRESS V6ONLY: exit 0 when nobody could
  # listen there, 3 when the bind failed, anything else when the probe did.
  bind_as_nobody() {
    # shellcheck disable=SC2016 # perl's variables
    guest setpriv --reuid=65534 --regid=65534 --clear-groups perl -MSocket=:all -e '
      my ($port, $family, $address, $v6only) = @ARGV;
      socket(my $s, $family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0) or exit 4;
      setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1) or exit 5;
      $family == 4 or setsockopt($s, IPPROTO_IPV6, IPV6_V6ONLY, $v6only + 0) or exit 5;
      my $where = $family == 6 ? pack_sockaddr_in6($port, inet_pton(AF_INET6, $address))
                               : pack_sockaddr_in($port, inet_aton($address));
      bind($s, $where) or exit 3;
      listen($s, 1) or exit 3;' "$@"
  }
  # none_bound WHEN: each address refused to nobody (the bind fails, exit 3).
  none_bound() {
    for t in "${targets[@]}"; do
      rc=0; read -r -a words <<< "$t"; bind_as_nobody 1883 "${words[@]}" || rc=$?
      check "$1: nobody is refused port 1883 of ${words[1]} (v6only ${words[2]}; exit $rc)" test $rc -eq 3
    done
  }
  # The probe itself works: port 1884 of each is anybody's.
  for t in "${targets[@]}"; do
    rc=0; read -r -a words <<< "$t"; bind_as_nobody 1884 "${words[@]}" || rc=$?
    check "(nobody may bind port 1884 of ${words[1]}, v6only ${words[2]}; exit $rc)" test $rc -eq 0
  done
  listens=$(prop updater-broker-port.socket Listen | tr '\n' ' ')
  check "the port's socket unit listens on 127.0.0.1:1883 and [::1]:1883 ($listens)" \
    grep -qF "127.0.0.1:1883 (Stream) [::1]:1883 (Stream)" <<< "$listens"
  port_broker_active() { [ "$(prop mosquitto.service ActiveState)" = active ]; }

  # Another user's Watcher, its password in its configuration file as the
  # manual shows: over 127.0.0.1, over ::1 and by the name localhost, which
  # means both in the /etc/hosts of Debian's installer (the container's root
  # has none).
  guest sh -c 'grep -qs localhost /etc/hosts || printf "%s\n" "127.0.0.1 localhost" \
    "::1 localhost ip6-localhost ip6-loopback" >> /etc/hosts'
  guest useradd --system --no-create-home port-watcher
  # shellcheck disable=SC2016 # the guest shell's expansions
  guest sh -c 'umask 077; pw=$(updater-provision --password Watcher)
    for a in 127.0.0.1 ::1 localhost; do mkdir -p /run/port-watch/$a
      { [ $a = localhost ] || echo "-h $a"; printf -- "-u Watcher\n-P %s\n" "$pw"; } > /run/port-watch/$a/mosquitto_sub
    done; chown -R port-watcher: /run/port-watch'
  echo "  localhost in the container: $(guest getent ahosts localhost | awk '{print $1}' | uniq | tr '\n' ' ')"
  # subscribes ADDRESS: the Watcher over ADDRESS logs in and subscribes.
  subscribes() {
    guest setpriv --reuid=port-watcher --regid=port-watcher --init-groups env XDG_CONFIG_HOME="/run/port-watch/$1" \
      timeout 60 mosquitto_sub -t updater/camera/status -E
  }
  for a in 127.0.0.1 ::1 localhost; do check "another user's Watcher subscribes over $a" subscribes "$a"; done
  # The hardened unit reads the identity table, the package's here.
  check "the forwarder protects the table's client ids" guest sh -c 'journalctl --quiet -o cat -u updater-broker-port.service |
    grep -qxF "updater-broker-port: client ids that only their own identity may take: FirmwareSender, Updater, Watcher (from /usr/share/updater/identities.conf)"'
  none_bound "the broker and the forwarder running"

  guest systemctl stop mosquitto.service
  none_bound "the broker stopped"
  guest systemctl stop updater-broker-port.service 2> /dev/null  # "... can still be activated by the socket"
  check "(the forwarder stopped, its socket unit listening)" \
    test "$(prop updater-broker-port.service ActiveState) $(prop updater-broker-port.socket ActiveState)" = "inactive active"
  none_bound "the broker and the forwarder stopped"
  guest systemctl start mosquitto.service
  check "the broker is active again" waits 30 port_broker_active
  # Killed: each state it passes through until it is back (auto-restart,
  # starting, active) is tried, as often as a round of binds takes.
  old=$(prop mosquitto.service MainPID)
  guest systemctl kill --signal=KILL --kill-whom=main mosquitto.service
  round=0 states=""
  while :; do
    t=$(prop mosquitto.service SubState); [ "${states##* }" = "$t" ] || states+=" $t"
    none_bound "the broker killed, round $round" > "$work/port-round.log"
    grep -v '^ok: ' "$work/port-round.log" || true
    round=$((round + 1))
    { port_broker_active && [ "$(prop mosquitto.service MainPID)" != "$old" ]; } && break
    [ $round -lt 100 ] || { fail "the killed broker did not come back"; break; }
  done
  pass "the broker killed and back: every address refused in each of $round rounds (states:$states)"
  for a in 127.0.0.1 ::1; do check "... and the Watcher subscribes over $a again" subscribes "$a"; done

  # 600 idle connections of nobody's, half on each address (on the other
  # one where that fails), held; the holder writes how many it opened, and
  # then how long it took until the far end had closed every one (in whole
  # seconds: Debian 13's perl-base has no Time::HiRes).
  guest install -d -o 65534 -g 65534 /run/port-idle
  # shellcheck disable=SC2016 # perl's variables; the guest shell's expansions
  guest sh -c 'exec setsid setpriv --reuid=65534 --regid=65534 --clear-groups perl -MSocket=:all -MIO::Select -e "
    my \$select = IO::Select->new; my \$start = time;
    for my \$i (1 .. 600) {
      for my \$v6 (\$i % 2, 1 - \$i % 2) {
        socket(my \$s, \$v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0) or next;
        connect(\$s, \$v6 ? pack_sockaddr_in6(1883, inet_pton(AF_INET6, q(::1))) : pack_sockaddr_in(1883, inet_aton(q(127.0.0.1))))
          or next;
        \$select->add(\$s); last;
      }
    }
    open(my \$f, q(>), q(/run/port-idle/held)); print \$f \$select->count, qq(\n); close \$f;
    while (\$select->count) { \$select->remove(\$_), close(\$_) for \$select->can_read(1); }
    open(\$f, q(>), q(/run/port-idle/closed)); printf \$f qq(%d\n), time - \$start; close \$f;" > /dev/null 2>&1 &'
  check "nobody opens 600 idle connections" waits 60 guest test -s /run/port-idle/held
  echo "  nobody opened $(guest cat /run/port-idle/held)"
  for a in 127.0.0.1 ::1; do check "... and the Watcher of another user still subscribes over $a" subscribes "$a"; done
  forwarder_said() { guest journalctl --quiet -o cat -u updater-broker-port.service | grep -qF -- "$1"; }
  check "... the forwarder refused nobody beyond 64" waits 30 forwarder_said "refused a client: user 65534 holds 64 connections"
  # Within 50 s (the login time is 10 s); the broker itself closes a
  # client that never sends CONNECT only after 90 s.
  check "... and closed all of nobody's once the login time was up" waits 120 guest test -s /run/port-idle/closed
  t=$(guest cat /run/port-idle/closed 2>/dev/null)
  check "... within 50 s of their opening (${t:-?} s)" test "${t:-99}" -lt 50

  # IPv6 off on the loopback (all interfaces, in the container's network
  # namespace): the socket unit starts anew and still holds every address.
  ipv6_off() { nsenter --target "$leader" --net -- sh -c "echo $1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 &&
    echo $1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6"; }
  has_ipv6_loopback() { guest grep -q '^0\{31\}1 .* lo$' /proc/net/if_inet6; }
  ipv6_off 1
  check "IPv6 is off on the loopback (no ::1)" waits 10 not has_ipv6_loopback
  guest systemctl stop updater-broker-port.socket
  check "the port's socket unit starts with IPv6 off" guest systemctl start updater-broker-port.socket
  check "... and is active" test "$(prop updater-broker-port.socket ActiveState)" = active
  none_bound "IPv6 off"
  check "the Watcher subscribes over 127.0.0.1 with IPv6 off" subscribes 127.0.0.1
  ipv6_off 0
  check "IPv6 is back on the loopback" waits 10 has_ipv6_loopback
  check "... and the Watcher subscribes over ::1, the socket unit as it was" subscribes ::1
  none_bound "IPv6 back"
  local warned
  warned=$(guest journalctl --quiet -o cat -p warning --after-cursor="$since" -u updater-broker-port.socket | sort -u)
  check "the port's socket unit logged no warning through all this (${warned:-none})" test -z "$warned"
}
# --- the port 1883 on every address (broker-port): end --------------------------
broker_port_every_address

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

# --- broker-config: the administrator's broker settings and a bridge: begin ----
# Under the real units: a settings file in /etc/mosquitto/conf.d that would
# open the broker and a bridge that would bring the update's topics in are
# left out with a line each; a bridge to a second broker (127.0.0.1:1885 in
# the container, through the administrator's drop-in that lets the broker
# reach it) carries the camera's events both ways and nothing of an
# install. Afterwards everything is as before (the digests of the broker's
# files included).
broker_settings_and_bridge() {
  local out rc=0 cursor
  # Its listeners are Unix sockets (127.0.0.1:1883 is systemd's): it sets
  # TCP_NODELAY on none, and warns of none, for all the connections so far.
  check "the broker never warned that it could not set TCP_NODELAY" \
    not guest sh -c 'journalctl -u mosquitto.service | grep -q "Unable to set TCP_NODELAY"'
  guest sh -c 'mkdir -p /run/remote && printf "listener 1885 127.0.0.1\nallow_anonymous true\npersistence false\n" \
    > /run/remote/mosquitto.conf'
  guest systemd-run --quiet --unit=updater-test-remote-broker /usr/sbin/mosquitto -c /run/remote/mosquitto.conf
  remote_listens() { guest bash -c 'exec 3<>/dev/tcp/127.0.0.1/1885' 2>/dev/null; }
  check "a second broker listens on 127.0.0.1:1885" waits 30 remote_listens
  guest sh -c 'printf "connection site\naddress 127.0.0.1:1885\ntopic events/camera both 1\n" \
    > /etc/mosquitto/conf.d/20-site.conf
    printf "connection steal\naddress 127.0.0.1:1885\ntopic updater/# in 1\n" > /etc/mosquitto/conf.d/30-steal.conf
    printf "listener 1886 0.0.0.0\nallow_anonymous true\n" > /etc/mosquitto/conf.d/40-open.conf
    mkdir -p /etc/systemd/system/mosquitto.service.d
    printf "[Service]\nRestrictAddressFamilies=AF_INET\n" > /etc/systemd/system/mosquitto.service.d/bridge.conf
    systemctl daemon-reload'
  out=$(guest updater-provision 2>&1) || rc=$?
  refused_both() { [ "$rc" -eq 0 ] && grep -qF "/etc/mosquitto/conf.d/30-steal.conf:3: topic:" <<< "$out" &&
    grep -qF "/etc/mosquitto/conf.d/40-open.conf:1: listener:" <<< "$out" &&
    [ "$(grep -c "is not applied" <<< "$out")" -eq 2 ]; }
  check "provisioning leaves out the stealing bridge and the open listener: $out" refused_both
  cursor=$(guest journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  guest systemctl restart mosquitto
  check "the broker restarts with the bridge" waits 60 broker_active
  reconnected() { journal --after-cursor="$cursor" | grep -qF "[I] OnConnect"; }
  check "... and the daemon connects again" waits 60 reconnected
  check "... nothing listens on 1886" not guest bash -c 'exec 3<>/dev/tcp/127.0.0.1/1886' 2>/dev/null
  # shellcheck disable=SC2016 # the guest shell's expansion
  guest sh -c 'exec setsid timeout 300 stdbuf -oL mosquitto_sub -h 127.0.0.1 -p 1885 -t "#" -v -d \
    > /run/remote/seen 2>&1 & echo $! > /run/remote/seen.pid'
  remote_subscribed() { guest grep -q "received SUBACK" /run/remote/seen; }
  check "a subscriber of the second broker subscribes" waits 30 remote_subscribed
  # The bridge connects in its own time: each try publishes again.
  to_remote() { camera mosquitto_pub -t events/camera -m from-device &&
    guest timeout 1 sh -c 'until grep -qx "events/camera from-device" /run/remote/seen; do sleep 0.1; done'; }
  check "the camera's events reach the second broker over the bridge" waits 60 to_remote
  # The recorder's session is persistent: whatever it holds comes first.
  from_remote() {
    local got
    guest mosquitto_pub -h 127.0.0.1 -p 1885 -q 1 -t events/camera -m from-site || return 1
    got=$(camera timeout 5 mosquitto_sub -t events/camera -W 2 2>/dev/null || true)
    grep -qx from-site <<< "$got"
  }
  check "... and the second broker's reach the recorder here" waits 60 from_remote
  out=$(guest timeout 120 updater-send --quiet /var/lib/updater-test/fw.img 2>&1) || rc=$?
  check "an install with the bridge up: $out" test "$rc" -eq 0
  to_remote_end() { camera mosquitto_pub -t events/camera -m end &&
    guest timeout 1 sh -c 'until grep -qx "events/camera end" /run/remote/seen; do sleep 0.1; done'; }
  waits 60 to_remote_end || true
  check "... the second broker saw none of the update's topics" \
    not guest grep -qE '^(updater/|migration/)' /run/remote/seen
  # shellcheck disable=SC2016 # the guest shell's expansion
  guest sh -c 'kill "$(cat /run/remote/seen.pid)"; systemctl stop updater-test-remote-broker
    rm -f /etc/mosquitto/conf.d/20-site.conf /etc/mosquitto/conf.d/30-steal.conf /etc/mosquitto/conf.d/40-open.conf \
      /etc/systemd/system/mosquitto.service.d/bridge.conf
    systemctl daemon-reload; updater-provision > /dev/null 2>&1'
  cursor=$(guest journalctl --quiet -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  guest systemctl restart mosquitto
  check "without the settings the broker and the daemon are back" waits 60 reconnected
}
broker_settings_and_bridge
# --- broker-config: the administrator's broker settings and a bridge: end ------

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

# Removed and purged as doc/device.md says: updater-tools, with no
# configuration files, is gone after its removal; updater is purged alone.
apt_get() { guest env DEBIAN_FRONTEND=noninteractive apt-get --yes "$@" > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; return 1; }; }
check "the packages are removed (apt-get remove updater updater-tools)" apt_get remove updater updater-tools
check "removing leaves the administrator's sysctl settings alone" test "$(admin_sysctl)" = "$admin_values"
check "... and lets go of 127.0.0.1:1883" test "$(prop updater-broker-port.socket LoadState)" = not-found
check "the daemon has stopped" test "$(prop updater.service ActiveState)" != active -a "$(prop updater.service LoadState)" = not-found
broker_pid=$(prop mosquitto.service MainPID)
broker_cmd=$(guest cat "/proc/$broker_pid/cmdline" 2>/dev/null | tr '\0' ' ')
broker_on_its_own() { broker_active && ! grep -q updater <<< "$(prop mosquitto.service DropInPaths)$broker_cmd"; }
check "the broker runs on its own configuration again (${broker_cmd% })" broker_on_its_own
check "removing keeps the keys and the broker's files" test "$(digests)" = "$after_upgrade"

check "... and updater is purged (apt-get purge updater)" apt_get purge updater
check "... and nothing of them is left for dpkg" not guest dpkg-query -W updater updater-tools
for path in /var/lib/updater /etc/mqtt-local /etc/mosquitto/updater; do
  check "purging removed $path" not guest test -e "$path"
done
check "the broker still runs" test "$(prop mosquitto.service ActiveState)" = active

power_off "a root with the broker"

if [ "$failures" -gt 0 ]; then
  echo "units: $failures check(s) failed"
  exit 1
fi
echo "units: all checks passed"
