#!/usr/bin/env bash
# The message path piece by piece, in the daemon and in the bench's minimal
# receiver, during whole installs in a simulated device: per block, the
# times from the chunk's arrival to its acknowledgement leaving (the
# preloaded bench/libpathtimes.so), the system calls by name (strace -c -f)
# and the instructions of each function of the path, inclusive (callgrind:
# repeatable whatever the machine's load). Nothing of this is built into
# the daemon: both programs run as they are built, under the tools.
#   bench/pieces.sh [INSTALLS]   (INSTALLS default 3: the times and the
#                                 system calls; callgrind counts one)
# The functions called once an install (the verification, say) are shown
# per block all the same: their count over 227.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside" ]; then
  installs=${1:-3}
  for tool in valgrind callgrind_control callgrind_annotate strace; do
    command -v "$tool" > /dev/null || { echo "pieces: needs $tool" >&2; exit 2; }
  done
  BUILD_DIR=build scripts/build.sh > /dev/null
  loop=()
  [ "$(id -u)" -eq 0 ] && loop=(--loop)
  exec scripts/simulated-device.sh --build build "${loop[@]}" -- "$0" --inside "$installs"
fi

installs=$2
# shellcheck source=scripts/device-functions.sh
source "$DEVICE_FUNCTIONS"
bench=("$DEVICE_BIN/bench/updater-bench" "${device_send_broker[@]}")
image=$DEVICE_DIR/bench.img
device_image build -o "$image" --version 1.06.0 --seed 77 > /dev/null
out=$DEVICE_DIR/pieces
mkdir -p "$out"
blocks=227
echo "message path pieces, $(date -u '+%Y-%m-%d %H:%M') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"

install_once() { "${bench[@]}" install "$image" | awk '/^seconds:/ {s = $2} END {exit s == ""}'; }

# strace_installs PID NAME: the system calls of every thread of PID over
# $installs installs, per block.
strace_installs() {
  local pid=$1 name=$2 tracer
  install_once
  strace -c -f -p "$pid" -o "$out/$name.strace" 2> /dev/null &
  tracer=$!
  sleep 1  # attached to every thread
  for _ in $(seq "$installs"); do install_once; done
  kill -INT "$tracer"
  wait "$tracer" || true
  echo "  $name: system calls per block (strace -c -f, $installs installs of $blocks blocks):"
  # strace's table: % time, seconds, usecs/call, calls, [errors,] syscall;
  # its last line ("total") sums them.
  awk -v n=$((installs * blocks)) '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {printf "    %-18s %7.2f\n", $NF, $4 / n}
    $NF == "total" {printf "    %-18s %7.2f\n", "all", $4 / n}' "$out/$name.strace"
}

# callgrind_install NAME: one install counted by the program under
# callgrind (already started, its pid in callgrind_pid), after one warm-up.
callgrind_install() {
  local name=$1
  install_once
  callgrind_control -z "$callgrind_pid" > /dev/null 2>&1
  install_once
  callgrind_control -d "$callgrind_pid" > /dev/null 2>&1
  local dump
  dump=$(find "$out" -name "$name.cg.*" -newer "$out/$name.mark" | sort | tail -1)
  callgrind_annotate --inclusive=yes --threshold=100 "$dump" > "$out/$name.annotate" 2> /dev/null
  echo "  $name: instructions per block, inclusive (callgrind, one install):"
  # The summary's lines "COUNT (PERCENT) FILE:FUNCTION [OBJECT]", each
  # function once (its lines with and without the object), up to the
  # source listings.
  awk -v n="$blocks" -v pattern="$2" '
    /^-- Auto-annotated source/ {exit}
    /^ *[0-9,]+ +\([ 0-9.]+%\) +[^ ]+:/ {
      count = $1; gsub(",", "", count); line = $0; sub(/^ *[0-9,]+ +\([ 0-9.]+%\) +/, "", line)
      sub(/ \[[^]]*\]$/, "", line); function_name = line; sub(/^[^:]*:/, "", function_name)
      if (function_name ~ pattern && !(function_name in seen)) {
        seen[function_name] = 1; printf "    %10.0f  %s\n", count / n, substr(function_name, 1, 110)}}' "$out/$name.annotate"
}

# The functions of the path: the dispatch, the handler, its pieces, the
# burner and what the writer does around it.
daemon_pieces='^(\(anonymous namespace\)::(runNetwork|onMessage)|MqttConnection::(onMessage|publishRaw)|UpdaterHandler::|crc32$|Updater::|Storage::describe(Write|Dependencies)|notifyServiceManager|pthread_create@|pthread_join@|syslog$|__vdprintf|__memcpy|__memset|mosquitto_loop$|mosquitto_loop_(read|write)$|mosquitto_publish$|malloc$|free$|operator new|selectRelease)'
receiver_pieces='^(HostMqttClient::(runNetwork|onMessage|publish\()|\(anonymous namespace\)::receiver.*::operator|std::thread::_State_impl.*_M_run|crc32$|Updater::|Storage::describe(Write|Dependencies)|pthread_create@|pthread_join@|syslog$|__vdprintf|__memcpy|__memset|mosquitto_loop$|mosquitto_loop_(read|write)$|mosquitto_publish$|malloc$|free$|operator new)'

receiver_start() {  # [PREFIX...]: the minimal receiver, run through PREFIX
  rm -f "$DEVICE_DIR/receiver.pid"
  # shellcheck disable=SC2016 # the inner shell's expansions
  setsid -f bash -c 'echo $$ > "$1"; shift; exec "$@" receiver 2> /dev/null' _ "$DEVICE_DIR/receiver.pid" "$@" "${bench[@]}"
  device_wait 5 test -s "$DEVICE_DIR/receiver.pid"
  receiver_pid=$(cat "$DEVICE_DIR/receiver.pid")
}
receiver_stop() {
  kill "$receiver_pid"
  device_wait 60 not device_alive "$receiver_pid"
}

# 1: the times of the path, with libpathtimes preloaded: the daemon and
# the receiver in turn, $installs installs each.
shim=$DEVICE_BIN/bench/libpathtimes.so
device_daemon_stop > /dev/null
for _ in $(seq "$installs"); do
  DEVICE_DAEMON="env LD_PRELOAD=$shim PATH_TIMES_OUT=$out/daemon.times $DEVICE_BIN/service/updater"
  device_daemon_start
  device_wait 60 grep -qF "[I] OnConnect" "$DEVICE_LOG"
  install_once
  device_daemon_stop > /dev/null
  receiver_start env LD_PRELOAD="$shim" PATH_TIMES_OUT="$out/receiver.times"
  install_once
  receiver_stop
done
echo "  daemon: per block (libpathtimes, $installs installs, each line one install):"
sed 's/^/    /' "$out/daemon.times"
echo "  receiver: the same:"
sed 's/^/    /' "$out/receiver.times"
DEVICE_DAEMON=$DEVICE_BIN/service/updater
: > "$DEVICE_LOG"
device_daemon_start
device_wait 60 grep -qF "[I] OnConnect" "$DEVICE_LOG"

# 2: system calls, daemon then receiver.
strace_installs "$(device_daemon_pid)" daemon
device_daemon_stop > /dev/null
receiver_start
strace_installs "$receiver_pid" receiver
receiver_stop

# 3: instructions, the daemon then the receiver, each under callgrind.
touch "$out/daemon.mark" "$out/receiver.mark"
DEVICE_DAEMON="valgrind --tool=callgrind --callgrind-out-file=$out/daemon.cg.%p $DEVICE_BIN/service/updater"
device_daemon_start
device_wait 120 grep -qF "[I] OnConnect" "$DEVICE_LOG"
callgrind_pid=$(device_daemon_pid)
callgrind_install daemon "$daemon_pieces"
device_daemon_stop > /dev/null
receiver_start valgrind --tool=callgrind --callgrind-out-file="$out/receiver.cg.%p"
callgrind_pid=$receiver_pid
sleep 5  # connected under the emulation
callgrind_install receiver "$receiver_pieces"
receiver_stop
echo "  totals (callgrind, one install): $(grep -h '^ *[0-9,]* .*PROGRAM TOTALS' "$out"/*.annotate | tr -s ' ' | paste -sd' ')"
# PIECES_KEEP=DIR keeps the tools' own output (the full annotations).
[ -z "${PIECES_KEEP:-}" ] || cp -r "$out" "$PIECES_KEEP"
