#!/usr/bin/env bash
# The benchmark: builds, then measures in a simulated device (loop block
# devices when run as root) the daemon's install time beside the machine's
# floor, its memory beside a minimal receiver's, its idle cost, and the
# checksums' throughput beside zlib's. Prints one table.
#   bench/run.sh [RUNS]   (RUNS installs per median, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside" ]; then
  scripts/install-deps.sh
  BUILD_DIR=build scripts/build.sh > /dev/null
  loop=()
  [ "$(id -u)" -eq 0 ] && loop=(--loop)
  scripts/simulated-device.sh --build build "${loop[@]}" -- "$0" --inside "${1:-5}"
  echo
  echo "checksums (Google Benchmark; zlib's crc32_z beside ours):"
  build/bench/checksum-bench --benchmark_min_time=0.5 2>/dev/null | grep -E '^(crc|Bench|---)'
  exit 0
fi

runs=$2
source "$DEVICE_FUNCTIONS"
bench=$DEVICE_BIN/bench/updater-bench
image=$DEVICE_DIR/bench.img
device_image build -o "$image" --version 1.06.0 --seed 77 > /dev/null
seconds() { "$@" | awk '/^seconds:/ {print $2}'; }
median() { tr ' ' '\n' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peak() { "$bench" peak "$1" | awk '{print $2}'; }
repeat() { local n=$1 all=""; shift; for _ in $(seq "$n"); do all+="$(seconds "$@") "; done; echo "$all" | median; }

# installs RECEIVER_PID: $runs installs; sets median_seconds, and the
# receiver's peak RSS after the first (peak_first) and the last (peak_last).
installs() {
  local all
  all="$(seconds "$bench" install "$image") "
  peak_first=$(peak "$1")
  for _ in $(seq $((runs - 1))); do all+="$(seconds "$bench" install "$image") "; done
  median_seconds=$(echo "$all" | median)
  peak_last=$(peak "$1")
}

# 1, 3: the daemon's installs and its memory.
pid=$(device_daemon_pid)
installs "$pid"
install=$median_seconds daemon_peak1=$peak_first daemon_peak5=$peak_last
# 4: idle, after connecting and a second of quiet.
sleep 1
idle=$("$bench" usage "$pid" 10)
idle_cpu=$(awk '/cpu_ms/ {print $2}' <<< "$idle")
idle_switches=$(awk '/switches/ {print $2}' <<< "$idle")
device_daemon_stop > /dev/null

# 2: the floor, piece by piece, on the same partition and broker.
burn=$(repeat "$runs" "$bench" burn "$DEVICE_PARTITION")
readback=$(repeat "$runs" "$bench" readback "$DEVICE_PARTITION")
setsid -f bash -c 'echo $$ > "$1"; exec "$2" ack' _ "$DEVICE_DIR/ack.pid" "$bench"
device_wait 5 test -s "$DEVICE_DIR/ack.pid"
transfer=$(repeat "$runs" "$bench" transfer "$image")
kill "$(cat "$DEVICE_DIR/ack.pid")"
setsid -f bash -c 'echo $$ > "$1"; exec "$2" receiver "$3"' _ "$DEVICE_DIR/receiver.pid" "$bench" "$DEVICE_PARTITION"
device_wait 5 test -s "$DEVICE_DIR/receiver.pid"
receiver_pid=$(cat "$DEVICE_DIR/receiver.pid")
installs "$receiver_pid"
minimal=$median_seconds receiver_peak1=$peak_first receiver_peak5=$peak_last
kill "$receiver_pid"
device_daemon_start

floor=$(awk -v b="$burn" -v t="$transfer" -v r="$readback" 'BEGIN {print (b > t ? b : t) + r}')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
partition_kind=$([ -b "$DEVICE_PARTITION" ] && echo "loop block device" || echo "file")
cpu=$(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | xargs)
echo "updater benchmark, $(date -u +%Y-%m-%d), $cpu, $(nproc) cores, partition: $partition_kind, median of $runs"
printf '  %-44s %10s\n' \
  "install through the daemon (s)" "$install" \
  "burn pattern alone, 227 blocks (s)" "$burn" \
  "stop-and-wait transfer alone (s)" "$transfer" \
  "read-back with CRC-64 alone (s)" "$readback" \
  "floor = max(burn, transfer) + read-back (s)" "$floor" \
  "minimal receiver, the whole job (s)" "$minimal" \
  "install / floor (target <= 1.3)" "$(ratio "$install" "$floor")" \
  "install / minimal receiver" "$(ratio "$install" "$minimal")" \
  "daemon peak RSS after 1 install (KiB)" "$daemon_peak1" \
  "daemon peak RSS after $runs installs (KiB)" "$daemon_peak5" \
  "minimal receiver peak RSS, 1 / $runs installs (KiB)" "$receiver_peak1 / $receiver_peak5" \
  "daemon RSS / receiver RSS (target <= 1.3)" "$(ratio "$daemon_peak5" "$receiver_peak5")" \
  "idle: daemon CPU over 10 s (ms; target < 10)" "$idle_cpu" \
  "idle: context switches per second (target ~6)" "$(awk -v s="$idle_switches" 'BEGIN {printf "%.1f", s / 10}')"
