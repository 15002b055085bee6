#!/usr/bin/env bash
# The benchmark: builds, then measures in a simulated device (loop block
# devices when run as root) the daemon's install time beside the machine's
# floor and beside a minimal receiver, its memory beside the receiver's, its
# idle cost, and the checksums' throughput beside zlib's. Prints one table;
# every time is given as min / median / max over RUNS, ratios of medians.
#   bench/run.sh [--flash MIB_PER_S] [RUNS]   (RUNS default 5)
# --flash throttles the writes to the partition (a loop block device: root)
# to MIB_PER_S through the cgroup v1 blkio controller, for a device-like,
# flash-bound install; without the controller (or without root) it says so
# and measures unthrottled.
#
# Each timed piece starts after a sync (a clean page cache). The daemon's
# standard output and error go to /dev/null, as its unit has them: the copy
# of every log line that it writes to standard error costs each block's
# sync more where that is a file or a pipe (the copying receiver shows how
# much), which the device never pays. The receivers' own lines go to a
# tmpfs, and syslog's socket nowhere, so that the per-block sync flushes the
# partition alone and nothing of the bench's own.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside" ]; then
  flash=""
  if [ "${1:-}" = "--flash" ]; then
    flash=${2:?"--flash needs MiB/s"}; shift 2
    awk -v f="$flash" 'BEGIN {exit !(f + 0 > 0)}' || { echo "bench: --flash wants a positive MiB/s" >&2; exit 2; }
  fi
  runs=${1:-5}
  scripts/install-deps.sh
  BUILD_DIR=build scripts/build.sh > /dev/null
  loop=()
  [ "$(id -u)" -eq 0 ] && loop=(--loop)
  scripts/simulated-device.sh --build build "${loop[@]}" -- "$0" --inside "$runs" "$flash"
  echo
  echo "checksums (Google Benchmark; zlib's crc32_z beside ours; the running image's fingerprint, previous and keyed):"
  build/bench/checksum-bench --benchmark_min_time=0.5 2>/dev/null | grep -E '^(crc|fingerprint|Bench|---)' || true
  exit 0
fi

runs=$2 flash=${3:-}
# shellcheck source=scripts/device-functions.sh
source "$DEVICE_FUNCTIONS"
# Every client of the bench reaches the broker the way the daemon does: on
# its Unix socket (TCP only in a build without one).
bench=("$DEVICE_BIN/bench/updater-bench" "${device_send_broker[@]}")
broker_place=${DEVICE_SOCKET:+"the Unix socket $DEVICE_SOCKET"}
broker_place=${broker_place:-TCP 127.0.0.1:1883}
image=$DEVICE_DIR/bench.img
device_image build -o "$image" --version 1.06.0 --seed 77 > /dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# The receivers' logs off the synced disk: a tmpfs inside the device's
# mount namespace; and no syslog socket, for the daemon and the receivers
# alike.
ram=$DEVICE_DIR/ram
mkdir -p "$ram"
log_place="tmpfs"
mount -t tmpfs -o size=64m,mode=0700 tmpfs "$ram" 2>/dev/null || log_place="the work folder's disk (no tmpfs mount)"
[ -S /dev/log ] && { mount --bind /dev/null /dev/log 2>/dev/null || log_place+=", and syslog's socket"; }
device_daemon_stop > /dev/null
export DEVICE_LOG=/dev/null
# daemon_start: the daemon as its unit runs it; the sender's wake-up before
# its clock waits for the connection.
daemon_start() {
  device_daemon_start
  device_alive "$(device_daemon_pid)" || { echo "bench: the daemon did not start" >&2; exit 1; }
}
daemon_start

# --flash: every write to the partition throttled, whoever submits it. The
# rule goes on the blkio controller's root group: the system-wide sync
# writes the partition's pages from a context that is charged to the root
# group, so a rule on a group of the daemon's own would slow its fsync and
# miss the sync. The rule names only this device, and goes at the end.
throttle="" flash_note=""
rules=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
if [ -n "$flash" ]; then
  if [ ! -b "$DEVICE_PARTITION" ]; then
    flash_note="skipped: --flash needs the partition as a loop block device (run as root)"
  elif [ ! -w "$rules" ]; then
    flash_note="skipped: no cgroup v1 blkio controller with write throttling ($rules)"
  else
    throttle=$(printf '%d:%d' "0x$(stat -c %t "$DEVICE_PARTITION")" "0x$(stat -c %T "$DEVICE_PARTITION")")
    bps=$(awk -v f="$flash" 'BEGIN {printf "%d", f * 1048576}')
    if echo "$throttle $bps" > "$rules" 2>/dev/null; then
      flash_note="writes to $DEVICE_PARTITION ($throttle) throttled to $flash MiB/s"
    else
      throttle="" flash_note="skipped: the blkio controller refused a rule for $DEVICE_PARTITION"
    fi
  fi
  echo "bench: flash mode $flash_note" >&2
fi
unthrottle() {
  [ -n "$throttle" ] || return 0
  echo "$throttle 0" > "$rules" 2>/dev/null || true
}
trap unthrottle EXIT
trap 'exit 130' INT TERM

# times COMMAND...: runs COMMAND $runs times; prints its seconds, one a
# line, and an install's seconds over the blocks between its first
# acknowledgement and its last chunk as a second field.
times() {
  local i s
  for i in $(seq "$runs"); do
    s=$("$@" | awk '/^seconds:/ {s = $2} /^phases:/ {m = " " $3} END {if (s != "") print s m}')
    [ -n "$s" ] || { echo "bench: '$*' failed in run $i" >&2; return 1; }
    echo "$s"
  done
}
median() { awk NF | cut -d' ' -f1 | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# spread [FORMAT]: min / median / max of the numbers on standard input.
spread() {
  awk NF | cut -d' ' -f1 | sort -g | awk -v f="${1:-%.3f}" '{a[NR] = $1} END {printf f " / " f " / " f, a[1], a[int((NR + 1) / 2)], a[NR]}'
}
# between: the second fields of times' lines (the blocks between).
between() { awk 'NF > 1 {print $2}'; }
peak() { "${bench[@]}" peak "$1" | awk '{print $2}'; }
resident() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# installs PID: $runs installs through whoever listens as Updater (PID);
# sets install_times and its peak RSS after the first and the last.
installs() {
  install_times=$(runs=1 times "${bench[@]}" install "$image")
  peak_first=$(peak "$1") resident_first=$(resident "$1")
  [ "$runs" -gt 1 ] && install_times+=$'\n'$(runs=$((runs - 1)) times "${bench[@]}" install "$image")
  peak_last=$(peak "$1") resident_last=$(resident "$1")
}

# 1: the daemon's installs and its memory.
pid=$(device_daemon_pid)
installs "$pid"
daemon_times=$install_times daemon_peak1=$peak_first daemon_peakn=$peak_last
daemon_resident1=$resident_first daemon_residentn=$resident_last
# 2: idle, after a second of quiet: CPU and context switches over 10 s.
sleep 1
idle_runs=$(( runs < 3 ? runs : 3 ))
idle_cpu="" idle_switches=""
for _ in $(seq "$idle_runs"); do
  u=$("${bench[@]}" usage "$pid" 10)
  idle_cpu+="$(awk '/cpu_ms/ {print $2}' <<< "$u")"$'\n'
  idle_switches+="$(awk '/switches/ {print $2 / 10}' <<< "$u")"$'\n'
done
# 3: the floor, piece by piece, on the same partition and broker: the
# burner's read-back of the image the daemon installed, the burner's 227
# burns, and the stop-and-wait transfer to a trivial acknowledger.
readback_times=$(times "${bench[@]}" readback)
device_daemon_stop > /dev/null
burn_times=$(times "${bench[@]}" burn)
# shellcheck disable=SC2016 # the inner shell's expansions
setsid -f bash -c 'echo $$ > "$1"; shift; exec "$@" ack' _ "$DEVICE_DIR/ack.pid" "${bench[@]}"
device_wait 5 test -s "$DEVICE_DIR/ack.pid"
transfer_times=$(times "${bench[@]}" transfer "$image")
ack_pid=$(cat "$DEVICE_DIR/ack.pid")
kill "$ack_pid"
device_wait 10 not device_alive "$ack_pid"
# 4: the minimal receiver, the whole job on the same burner.
# receiver_start [COMMAND]: the receiver (or copying-receiver) in the
# background, its standard error to COMMAND.log on the tmpfs.
receiver_start() {
  local command=${1:-receiver}
  rm -f "$DEVICE_DIR/receiver.pid"
  # shellcheck disable=SC2016 # the inner shell's expansions
  setsid -f bash -c 'echo $$ > "$1"; log=$2; command=$3; shift 3; exec "$@" "$command" 2>> "$log"' _ \
    "$DEVICE_DIR/receiver.pid" "$ram/$command.log" "$command" "${bench[@]}"
  device_wait 5 test -s "$DEVICE_DIR/receiver.pid"
  receiver_pid=$(cat "$DEVICE_DIR/receiver.pid")
}
receiver_stop() {
  kill "$receiver_pid"
  device_wait 10 not device_alive "$receiver_pid"
}
receiver_start
installs "$receiver_pid"
receiver_times=$install_times receiver_peak1=$peak_first receiver_peakn=$peak_last
# 5: side by side: single installs by the receiver, by the receiver that
# copies its log lines to standard error (a file on the tmpfs) as the
# daemon would, and by the daemon, in turn, so that the machine's drift
# (other work on it) falls on all alike; the ratios are of these. Each
# waits for the other to be gone (both would take the chunks); the sender's
# wake-up before its clock waits for the newcomer's connection.
alternate_receiver="" alternate_copying="" alternate_daemon=""
for _ in $(seq "$runs"); do
  alternate_receiver+="$(runs=1 times "${bench[@]}" install "$image")"$'\n'
  receiver_stop
  receiver_start copying-receiver
  alternate_copying+="$(runs=1 times "${bench[@]}" install "$image")"$'\n'
  receiver_stop
  daemon_start
  alternate_daemon+="$(runs=1 times "${bench[@]}" install "$image")"$'\n'
  device_daemon_stop > /dev/null
  receiver_start
done
receiver_stop
daemon_start

install=$(median <<< "$alternate_daemon") minimal=$(median <<< "$alternate_receiver")
copying=$(median <<< "$alternate_copying")
burn=$(median <<< "$burn_times") transfer=$(median <<< "$transfer_times") readback=$(median <<< "$readback_times")
floor=$(awk -v b="$burn" -v t="$transfer" -v r="$readback" 'BEGIN {print (b > t ? b : t) + r}')
# ratio A B TARGET: A / B and whether it meets TARGET.
ratio() {
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN {r = a / b; printf "%.2f (%s)", r, (r <= t ? "met" : "missed")}'
}
partition_kind=$([ -b "$DEVICE_PARTITION" ] && echo "loop block device" || echo "file")
cpu=$(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | xargs)
floor_name="floor"
[ -n "$throttle" ] && floor_name="flash floor ($flash MiB/s)"
echo "updater benchmark, $(date -u '+%Y-%m-%d %H:%M') UTC, $cpu, $(nproc) cores, partition: $partition_kind"
echo "  $runs runs each, times min / median / max in seconds, ratios of medians (installs: of those in turn); load average before/after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  broker: $broker_place (the daemon's and the bench's clients); daemon's standard error: /dev/null, as its unit's; receivers' log: $log_place${flash:+; flash mode: $flash_note}"
printf '  %-50s %s\n' \
  "install through the daemon, $runs in a row" "$(spread <<< "$daemon_times")" \
  "minimal receiver, the whole job, $runs in a row" "$(spread <<< "$receiver_times")" \
  "install through the daemon, in turn" "$(spread <<< "$alternate_daemon")" \
  "minimal receiver, in turn" "$(spread <<< "$alternate_receiver")" \
  "  of which blocks 1 to 225, the daemon" "$(between <<< "$alternate_daemon" | spread)" \
  "  of which blocks 1 to 225, the receiver" "$(between <<< "$alternate_receiver" | spread)" \
  "receiver copying its log to a tmpfs file, in turn" "$(spread <<< "$alternate_copying")" \
  "burn alone, 227 blocks through the burner" "$(spread <<< "$burn_times")" \
  "stop-and-wait transfer alone" "$(spread <<< "$transfer_times")" \
  "read-back with CRC-64 alone (the burner's)" "$(spread <<< "$readback_times")" \
  "$floor_name = max(burn, transfer) + read-back" "$(awk -v f="$floor" 'BEGIN {printf "%.3f", f}')" \
  "install / minimal receiver (target <= 1.1)" "$(ratio "$install" "$minimal" 1.1)" \
  "install / $floor_name (target <= $([ -n "$throttle" ] && echo 1.05 || echo 1.3))" \
  "$(ratio "$install" "$floor" "$([ -n "$throttle" ] && echo 1.05 || echo 1.3)")" \
  "minimal receiver / $floor_name" "$(awk -v a="$minimal" -v b="$floor" 'BEGIN {printf "%.2f", a / b}')" \
  "copying receiver / minimal receiver" "$(awk -v a="$copying" -v b="$minimal" 'BEGIN {printf "%.2f", a / b}')" \
  "daemon peak RSS after 1 / $runs installs (KiB)" "$daemon_peak1 / $daemon_peakn" \
  "receiver peak RSS after 1 / $runs installs (KiB)" "$receiver_peak1 / $receiver_peakn" \
  "daemon RSS / receiver RSS (target <= 1.3)" "$(ratio "$daemon_peakn" "$receiver_peakn" 1.3)" \
  "daemon peak RSS growth from install 1 to $runs (KiB)" "$((daemon_peakn - daemon_peak1))" \
  "daemon RSS now after 1 / $runs installs (KiB)" "$daemon_resident1 / $daemon_residentn" \
  "idle: daemon CPU ms per 10 s ($idle_runs runs; target 0)" "$(spread %.2f <<< "$idle_cpu")" \
  "idle: context switches per second" "$(spread %.1f <<< "$idle_switches")"
echo "  the minimal receiver's last install, $(grep 'per block' "$ram/receiver.log" | tail -1)"
