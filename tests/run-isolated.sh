#!/usr/bin/env bash
# Runs a command in private network and mount namespaces, so that it has a
# loopback of its own (a broker on 127.0.0.1:1883 there meets no other) and
# may replace files that the daemon reads, without touching the host.
#
#   tests/run-isolated.sh [--shm] [--cmdline FILE] [--keys DIR[:TARGET]]
#                         [--socket PATH] [--broker[=CONF]] [--emulator PROGRAM] [--] COMMAND [ARG...]
#
#   --shm            a private, empty /dev/shm
#   --cmdline FILE   FILE bound over /proc/cmdline
#   --keys DIR       DIR bound over the key folder TARGET (default
#                    $UPDATER_MQTT_KEY_DIR or /etc/mqtt-local); a missing
#                    TARGET is made inside a private overlay of its parent
#   --socket PATH    the folder of the broker's Unix socket PATH (the build
#                    setting UPDATER_MQTT_SOCKET) private and empty, mode
#                    0750, made like a missing key folder; may be given
#                    again for another socket (UPDATER_SERVICES_SOCKET)
#   --broker[=CONF]  a mosquitto on 127.0.0.1:1883 (and on the first --socket PATH)
#                    for the command's life, with CONF or a default
#                    configuration (anonymous clients)
#   --emulator PROGRAM  COMMAND is a program of another architecture: run it
#                    as PROGRAM COMMAND [ARG...] (e.g. qemu-arm-static)
#
# As root it uses unshare -n -m, otherwise unshare -r -n -m (a user namespace).
# Called from inside such a namespace (a test that runs the daemon), it
# shares the caller's network and /dev/shm and makes only a mount namespace
# of its own. SIGTERM and SIGINT are passed on to the command; the exit
# status is the command's.
set -euo pipefail

if [ -z "${UPDATER_ISOLATED:-}" ]; then
  flags=(--net --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  UPDATER_ISOLATED=1 UPDATER_OWN_MOUNTS=1 exec unshare "${flags[@]}" -- "$0" "$@"
fi
if [ -z "${UPDATER_OWN_MOUNTS:-}" ]; then
  UPDATER_OWN_MOUNTS=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
unset UPDATER_OWN_MOUNTS

shm=0 cmdline="" keys="" sockets=() broker="" broker_conf="" emulator=()
while [ $# -gt 0 ]; do
  case "$1" in
    --shm) shm=1 ;;
    --cmdline) cmdline=$2; shift ;;
    --keys) keys=$2; shift ;;
    --socket) sockets+=("$2"); shift ;;
    --broker) broker=1 ;;
    --broker=*) broker=1 broker_conf=${1#--broker=} ;;
    --emulator) emulator=("$2"); shift ;;
    --) shift; break ;;
    -*) echo "run-isolated: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "run-isolated: no command" >&2; exit 2; }

ip link set lo up 2>/dev/null || true
work=$(mktemp -d "${TMPDIR:-/tmp}/isolated.XXXXXX")
# The work folder may hold overlays' upper layers: unmount before removing.
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [ -n "${broker_pid:-}" ]; then kill "$broker_pid" 2>/dev/null; wait "$broker_pid" 2>/dev/null; fi
  for m in "$work"/mnt*; do umount -R "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# make_folder TARGET: TARGET exists afterwards; a missing one is made inside
# a private overlay of its nearest existing parent, so the host's file
# system is never written.
overlays=0
make_folder() {
  [ -d "$1" ] && return 0
  local parent upper=$work/mnt$overlays
  overlays=$((overlays + 1))
  parent=$(dirname "$1")
  while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
  mkdir -p "$upper"
  mount -t tmpfs tmpfs "$upper"
  mkdir -p "$upper/upper" "$upper/work"
  mount -t overlay overlay -o "lowerdir=$parent,upperdir=$upper/upper,workdir=$upper/work" "$parent"
  mkdir -p "$1"
}

[ "$shm" -eq 1 ] && mount -t tmpfs -o mode=1777 tmpfs /dev/shm
[ -n "$cmdline" ] && mount --bind "$cmdline" /proc/cmdline

if [ -n "$keys" ]; then
  src=${keys%%:*}
  target=${UPDATER_MQTT_KEY_DIR:-/etc/mqtt-local}
  [ "$src" != "$keys" ] && target=${keys#*:}
  make_folder "$target"
  mount --bind "$src" "$target"
fi

# Only root enters them, as only root and each socket's group do on a device.
# All folders first: a later one's overlay of a common parent would cover a
# folder's tmpfs.
for s in ${sockets[@]+"${sockets[@]}"}; do make_folder "$(dirname "$s")"; done
for s in ${sockets[@]+"${sockets[@]}"}; do mount -t tmpfs -o mode=0750 tmpfs "$(dirname "$s")"; done
socket=${sockets[0]:-}

if [ -n "$broker" ]; then
  if [ -z "$broker_conf" ]; then
    broker_conf=$work/mosquitto.conf
    { printf '%s\n' "listener 1883 127.0.0.1" "allow_anonymous true" "set_tcp_nodelay true" "user root" \
        "log_dest file $work/broker.log"
      [ -z "$socket" ] || printf '%s\n' "listener 0 $socket"; } > "$broker_conf"
  fi
  mosquitto -c "$broker_conf" >/dev/null 2>&1 &
  broker_pid=$!
  # A minute, for a loaded machine; a broker still not listening is an error.
  listening=
  for _ in $(seq 1200); do
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && { [ -z "$socket" ] || [ -S "$socket" ]; } && { listening=1; break; }
    kill -0 "$broker_pid" 2>/dev/null || { echo "run-isolated: broker did not start" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$listening" ] || { echo "run-isolated: broker not listening after a minute" >&2; exit 1; }
fi

set +e
# Job control, so that the command does not start with SIGINT ignored, as
# background commands of a script otherwise do.
set -m
${emulator[@]+"${emulator[@]}"} "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM
trap 'kill -INT "$child" 2>/dev/null' INT
while :; do
  wait "$child"
  rc=$?
  [ $rc -gt 128 ] || break
  # A trapped signal interrupts wait with 128 + its number: wait again, for
  # the end of the command or for the status it ended with.
  kill -0 "$child" 2>/dev/null && continue
  wait "$child" 2>/dev/null
  again=$?
  [ $again -ne 127 ] && rc=$again
  break
done
exit "$rc"
