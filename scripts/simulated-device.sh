#!/usr/bin/env bash
# Runs the unmodified updater daemon in a simulated device and a command
# inside it, without touching the host:
#
#   scripts/simulated-device.sh [--build DIR] [--loop] [--fallback PATH]
#                               [--running-version V] [--table FILE] [--keep]
#                               -- COMMAND [ARG...]
#
# The device: private network and mount namespaces (tests/run-isolated.sh);
# /proc/cmdline replaced by a file with "header=" and "fallback="; a private
# /dev/shm where system-ready publishes readiness; mosquitto on the build's
# Unix sockets (UPDATER_MQTT_SOCKET, the daemon's and the sender's, and
# UPDATER_SERVICES_SOCKET, the other services', each in a private folder
# only root may enter) and on 127.0.0.1:1883, with its unit's descriptor
# limit and umask; the running image (version 1.05.3 unless given) and the
# fallback partition as files in a work folder, or loop block devices with
# --loop (root only); accounts made by updater-provision from the identity
# table (deploy/identities.conf unless given) and a device key of the
# script's making: a private key folder with the identities' account keys,
# and the broker's password file and ACL (no anonymous clients); the
# daemon's syslog lines in a log file.
#
# COMMAND runs inside with these set: DEVICE_DIR, DEVICE_BIN (the build),
# DEVICE_LOG, DEVICE_RUNNING, DEVICE_PARTITION, DEVICE_KEYS, DEVICE_SOCKET
# (empty when the build uses TCP), DEVICE_SERVICES_SOCKET (empty when the
# build has none) and DEVICE_FUNCTIONS (source it for
# device_send, device_daemon_stop, ...).
# UPDATER_DEVICE_DAEMON, when set, is the command line (split at blanks) that
# runs the daemon in place of DIR/service/updater, e.g.
# "qemu-arm-static build-armhf/service/updater": a cross-built daemon beside
# the native tools and broker.
# The script's exit status is COMMAND's. Everything it started is stopped
# and the work folder removed (unless --keep), also when interrupted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

if [ "${1:-}" = "--inside" ]; then
  shift
  # shellcheck source=scripts/device-functions.sh
  source "$DEVICE_FUNCTIONS"
  # shellcheck disable=SC2317 # run by the trap
  stop_all() {
    device_daemon_stop >/dev/null 2>&1 || true
    device_broker_stop
  }
  trap stop_all EXIT
  trap 'exit 130' INT TERM
  device_broker_start
  device_ready up
  device_daemon_start
  device_wait_log 60 "[I] OnConnect" || { echo "device: the daemon did not connect; its log:" >&2; cat "$DEVICE_LOG" >&2; exit 1; }
  set +e
  "$@"
  exit $?
fi

build=$top/build loop=0 fallback="" running_version=1.05.3 keep=0 table=$top/deploy/identities.conf
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift ;;
    --loop) loop=1 ;;
    --fallback) fallback=$2; shift ;;
    --running-version) running_version=$2; shift ;;
    --table) table=$2; shift ;;
    --keep) keep=1 ;;
    --) shift; break ;;
    *) echo "simulated-device: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "simulated-device: no command" >&2; exit 2; }
read -ra daemon <<< "${UPDATER_DEVICE_DAEMON:-$build/service/updater}"
# shellcheck disable=SC2015 # any of the three failing is the same error
[ ${#daemon[@]} -gt 0 ] && command -v "${daemon[0]}" >/dev/null && [ -x "$(command -v "${daemon[-1]}")" ] ||
  { echo "simulated-device: no daemon to run (${daemon[*]}): build first (scripts/build.sh)" >&2; exit 2; }
for b in host/updater-image host/updater-send device/system-ready device/updater-provision; do
  [ -x "$build/$b" ] || { echo "simulated-device: $build/$b is missing: build first (scripts/build.sh)" >&2; exit 2; }
done

socket=$(sed -n 's/^UPDATER_MQTT_SOCKET:[A-Z]*=//p' "$build/CMakeCache.txt")
services_socket=$(sed -n 's/^UPDATER_SERVICES_SOCKET:[A-Z]*=//p' "$build/CMakeCache.txt")
loopback_socket=$(sed -n 's/^UPDATER_LOOPBACK_SOCKET:[A-Z]*=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/device.XXXXXX")
loops=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  if [ "$keep" -eq 1 ]; then echo "simulated-device: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=scripts/lib/fixture.sh
source "$here/lib/fixture.sh"
running_image "$build/host/updater-image" "$work/running.img" "$running_version"
truncate -s 14876672 "$work/fallback.img"
running=$work/running.img partition=$work/fallback.img
if [ "$loop" -eq 1 ]; then
  # 77: what test runners take for "skipped".
  [ "$(id -u)" -eq 0 ] || { echo "simulated-device: --loop needs root" >&2; exit 77; }
  running=$(losetup --find --show "$work/running.img"); loops+=("$running")
  partition=$(losetup --find --show "$work/fallback.img"); loops+=("$partition")
fi
[ -n "$fallback" ] && partition=$fallback
printf 'console=ttyS0,115200 root=/dev/mmcblk0p2 rootwait header=%s fallback=%s\n' "$running" "$partition" > "$work/cmdline"

"$build/device/updater-provision" --table "$table" --device-key "$work/device.key" --keys "$work/keys" \
  --broker-dir "$work/broker" --broker-settings "" > "$work/provision.log"
# The device's broker configuration, and what running in a user namespace
# and leaving nothing behind ask for.
# There is no systemd to hold 127.0.0.1:1883 and forward it: the broker
# listens there itself.
{ sed "s|^listener 0 $loopback_socket\$|listener 1883 127.0.0.1|" "$work/broker/mosquitto.conf"
  printf '%s\n' "user root" "persistence false" "log_dest file $work/broker.log"; } > "$work/mosquitto.conf"
touch "$work/daemon.log"

export DEVICE_DIR=$work DEVICE_BIN=$build DEVICE_LOG=$work/daemon.log DEVICE_RUNNING=$running \
  DEVICE_PARTITION=$partition DEVICE_KEYS=$work/keys DEVICE_SOCKET=$socket DEVICE_SERVICES_SOCKET=$services_socket \
  DEVICE_FUNCTIONS=$here/device-functions.sh \
  DEVICE_DAEMON="${daemon[*]}"
set +e
"$top/tests/run-isolated.sh" --shm --cmdline "$work/cmdline" --keys "$work/keys" ${socket:+--socket "$socket"} \
  ${services_socket:+--socket "$services_socket"} \
  -- "$0" --inside "$@"
exit $?
