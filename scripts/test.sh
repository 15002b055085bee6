#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test and gate: the whole
# suite on the plain build, again under AddressSanitizer and UBSan, the
# threaded tests under ThreadSanitizer, a bounded fuzzing run, and the ARM
# builds (32-bit, the device's, and 64-bit) under emulation with the
# end-to-end scripts, the Debian 12 and 13 packages built and checked by
# their release's lintian, every shell script checked by shellcheck and the
# board's Python by pyflakes, the packages installed, upgraded, removed and
# purged in a container of each release booted by systemd, and the armhf
# package on an emulated board of each release, Debian 13's also with its
# power cut during installs. Prints the time each
# gate took; fails when any gate fails. One gate alone: scripts/gate.sh NAME. Run as root (CI does) for the
# tests on loop block devices.
#
#   UPDATER_GATES  the gates to run (default all fourteen, in this order)
#   UPDATER_LANES  1: one gate after the other, each printing as it goes;
#                  3: three lanes side by side, the gates of a lane one
#                  after the other, each gate's output printed whole when
#                  it ends:
#                    plain asan tsan fuzz |
#                    package package13 arm arm64 shellcheck board |
#                    units (once package is done), then units13 board13
#                    powercut (once package13 is done)
#                  Default: 3 with 8 cores or more, else 1.
#   UPDATER_VM_LOCK  see scripts/gate.sh (developers sharing a machine)
# The package gates' packages serve the units, board and powercut gates of
# the same run (UPDATER_DEBS, a folder of this run's), which would otherwise
# build them again.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
scripts/install-deps.sh || exit 1
all="plain asan tsan fuzz arm arm64 package package13 shellcheck units units13 board board13 powercut"
read -r -a gates <<< "${UPDATER_GATES:-$all}"
lanes=${UPDATER_LANES:-1}
[ -n "${UPDATER_LANES:-}" ] || [ "$(nproc)" -lt 8 ] || lanes=3
logs=$(mktemp -d "${TMPDIR:-/tmp}/updater-test.XXXXXX")
pids=()
stop() {  # every lane's process group: the gates' own traps clean up
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  wait
  exit 130
}
trap 'rm -rf "$logs"' EXIT
trap stop INT TERM
chosen() { [[ " ${gates[*]} " == *" $1 "* ]]; }
if { chosen package || chosen package13; } &&
   { chosen units || chosen board || chosen units13 || chosen board13 || chosen powercut; }; then
  export UPDATER_DEBS=$logs/debs
fi
begin=$(date +%s)

gate() {  # gate NAME [quiet]: runs it; its status in $logs/NAME.status
  local name=$1 start rc=0
  start=$(date +%s)
  if [ -z "${2:-}" ]; then
    echo "=== gate $name"
    scripts/gate.sh "$name" || rc=$?
    echo "=== gate $name took $(( $(date +%s) - start )) s"
  else
    scripts/gate.sh "$name" > "$logs/$name.log" 2>&1 || rc=$?
    # One gate's output at a time, whole.
    { flock 9
      echo "=== gate $name"; cat "$logs/$name.log"
      echo "=== gate $name took $(( $(date +%s) - start )) s (at $(( $(date +%s) - begin )) s)"
    } 9> "$logs/print.lock"
  fi
  echo "$rc" > "$logs/$name.status"
}

if [ "$lanes" = 1 ]; then
  for g in "${gates[@]}"; do gate "$g"; done
else
  lane() { local g; for g in "$@"; do if chosen "$g"; then gate "$g" quiet; fi; done; }
  echo "=== ${#gates[@]} gates in three lanes side by side; each gate's output follows when it ends"
  set -m  # each lane in a process group of its own, for stop()
  lane plain asan tsan fuzz &
  pids+=($!)
  # The containers and the boards install the package gates' packages:
  # board after package in this lane, the third lane's after theirs.
  lane package package13 arm arm64 shellcheck board &
  pids+=($!)
  after() { if chosen "$1"; then until [ -e "$logs/$1.status" ]; do sleep 2; done; fi; }
  { after package; lane units
    after package13; lane units13 board13 powercut; } &
  pids+=($!)
  set +m
  # Any other name: scripts/gate.sh tells its usage.
  for g in "${gates[@]}"; do [[ " $all " == *" $g "* ]] || gate "$g" quiet; done
  wait
fi

failed=()
for g in "${gates[@]}"; do
  [ "$(cat "$logs/$g.status" 2>/dev/null)" = 0 ] || failed+=("$g")
done
echo "=== ${#gates[@]} gates took $(( $(date +%s) - begin )) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED gates: ${failed[*]}"
  exit 1
fi
echo "all gates passed"
