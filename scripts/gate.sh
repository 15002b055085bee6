#!/usr/bin/env bash
# Runs one gate of the test run by itself (the packages must be installed:
# scripts/install-deps.sh):
#   plain  the build and the whole suite
#   asan   the whole suite built with AddressSanitizer and UBSan
#   tsan   the threaded tests (timer, connection, handler, service, daemon,
#          end to end) built with ThreadSanitizer
#   fuzz   each libFuzzer target for FUZZ_SECONDS (default 20)
#   arm    the daemon and the unit tests cross-built for arm-linux-gnueabihf
#          (the device's target) and run under qemu user emulation
#   arm64  the same for aarch64-linux-gnu
#   package  the Debian 12 packages for this machine, armhf and arm64, built
#          from a copy of the tree and checked by lintian (scripts/package.sh)
#          With UPDATER_DEBS set (scripts/test.sh sets it), the packages
#          stay there for the gates below, with a later build for units.
#   package13  the same for Debian 13, each built in a Debian 13 root and
#          checked by Debian 13's lintian (scripts/package.sh --release trixie)
#   "shellcheck"  the scripts' linters: every shell script of the tree (by
#          its name or its #! line) clean under shellcheck with .shellcheckrc,
#          each exception commented where it stands; every Python file (by
#          its name or its #! line: the board's) clean under pyflakes
#   units  the packages installed in a Debian 12 container booted by
#          systemd, and their upgrade, removal and purge (tests/units/units.sh; root)
#   units13  the same with the Debian 13 packages in a Debian 13 container
#   board  the Debian 12 armhf package booted twice on an emulated board
#          with Debian 12, with the A/B round trip (tests/board/board.sh; root)
#   board13  the same with Debian 13 and its armhf package, the board's
#          clock past 2038 (tests/board/board.sh --release trixie)
#   powercut  on the Debian 13 board, its clock past 2038: the board's power
#          cut at points spread over installs, the
#          disk's volatile cache dropped or torn; what the cut disk boots is
#          checked, and three cut disks boot and install again
#          (tests/board/board.sh --release trixie --power-cuts; root;
#          POWERCUT_POINTS, POWERCUT_JOBS)
#          units, board and powercut (and their 13s) take UPDATER_DEBS's
#          packages when the package gates left them there, and hold the
#          lock of the file UPDATER_VM_LOCK names, if any (developers
#          sharing a machine)
#   stress [N]  for developers, not CI: the plain, tsan and arm64 gates N
#          times (default 5) while a CPU hog per core (STRESS_HOGS) keeps the
#          machine busy; prints each test that failed at least once, with
#          how often, and fails when one did. Logs stay in $STRESS_LOGS
#          (default build-stress/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# shellcheck source=scripts/lib/test-jobs.sh
source scripts/lib/test-jobs.sh

# The container and board gates, under the lock of UPDATER_VM_LOCK when it
# names a file: for developers whose checkouts share a machine, so that two
# never boot the same container at once (CI runs one checkout).
# The wait is printed: it is not the gate's own time.
vm() {
  [ -n "${UPDATER_VM_LOCK:-}" ] || { "$@"; return; }
  local fd since
  since=$(date +%s)
  exec {fd}>> "$UPDATER_VM_LOCK"
  flock "$fd"
  echo "gate: waited $(( $(date +%s) - since )) s for the lock $UPDATER_VM_LOCK"
  # The gate's own processes (a qemu, a container) do not hold it.
  "$@" {fd}>&-
}

# The tests CTest names under "The following tests FAILED:", one a line.
failedTests() {  # failedTests LOG
  awk '/^The following tests FAILED:/ { on = 1; next }
       on && /^[[:space:]]*$/ { on = 0 }
       on && /^[[:space:]]*[0-9]+ - / { sub(/^[[:space:]]*[0-9]+ - /, ""); print }' "$1"
}

stress() {  # stress ROUNDS
  local rounds=$1 logs=${STRESS_LOGS:-build-stress} gate round log i
  hogs=()  # global: the trap runs after this function has returned
  [[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/gate.sh stress [N]" >&2; exit 2; }
  mkdir -p "$logs"
  # Each hog is a shell busy loop; the trap ends exactly these.
  # Under set -e the killed hogs' status (143) from wait would end the
  # script with it, a clean run too: the run's own status must stay.
  trap 'kill "${hogs[@]}" 2>/dev/null || true; wait "${hogs[@]}" 2>/dev/null || true' EXIT
  trap "exit 130" INT
  trap "exit 143" TERM
  for ((i = 0; i < ${STRESS_HOGS:-$jobs}; ++i)); do
    bash -c 'while :; do :; done' &
    hogs+=($!)
  done
  echo "stress: $rounds rounds of plain, tsan, arm64 beside ${#hogs[@]} CPU hogs; logs in $logs/"
  : > "$logs/failures"
  for ((round = 1; round <= rounds; ++round)); do
    for gate in plain tsan arm64; do
      log=$logs/$gate-$round.log
      start=$(date +%s)
      if scripts/gate.sh "$gate" > "$log" 2>&1; then
        echo "stress: round $round $gate passed ($(( $(date +%s) - start )) s)"
      else
        echo "stress: round $round $gate FAILED ($(( $(date +%s) - start )) s, $log)"
        # A gate that failed with no test named (a build error, say) counts as itself.
        { failedTests "$log" | grep . || echo "(gate failed, no test named)"; } |
          sed "s/^/$gate: /" >> "$logs/failures"
      fi
    done
  done
  if [ -s "$logs/failures" ]; then
    echo "stress: tests that failed at least once (times, of $rounds rounds):"
    sort "$logs/failures" | uniq -c | sort -rn
    exit 1
  fi
  echo "stress: no test failed in $rounds rounds"
}

case "${1:-}" in
  plain|asan|tsan)
    # The presets of these names (CMakePresets.json) give each its build
    # folder, its sanitizer, the tests it runs and their environment.
    BUILD_DIR="" scripts/build.sh --preset "$1" > /dev/null
    ctest --preset "$1" -j"$(test_jobs)" ;;
  fuzz)
    scripts/fuzz.sh "${FUZZ_SECONDS:-20}" ;;
  arm)
    scripts/arm.sh armhf ;;
  arm64)
    scripts/arm.sh arm64 ;;
  package|package13)
    # Debian 12's in UPDATER_DEBS/ARCH, Debian 13's in UPDATER_DEBS/trixie-ARCH.
    release=bookworm prefix=""
    [ "$1" = package ] || release=trixie prefix=trixie-
    native=$(dpkg --print-architecture)
    if [ -n "${UPDATER_DEBS:-}" ]; then
      # Kept for the units, board and powercut gates of the same run
      # (scripts/test.sh): ARCH/ once built and checked, with this
      # machine's later build in ARCH/newer/ for the upgrade.
      for arch in "$native" armhf arm64; do
        dir=$UPDATER_DEBS/$prefix$arch
        rm -rf "${dir:?}" "$dir.part"
        newer=(); [ "$arch" != "$native" ] || newer=(--newer)
        scripts/package.sh --release "$release" --lintian "${newer[@]}" --arch "$arch" "$dir.part"
        mv "$dir.part" "$dir"
      done
    else
      out=$(mktemp -d)
      trap 'rm -rf "$out"' EXIT
      for arch in "$native" armhf arm64; do scripts/package.sh --release "$release" --lintian --arch "$arch" "$out"; done
    fi ;;
  shellcheck)
    # By name or by #! line: "sh FILE" for a shell script, "py FILE" for Python.
    mapfile -t sources < <(git ls-files -co --exclude-standard | while read -r f; do
      [ -f "$f" ] || continue
      case "$f" in
        *.sh) echo "sh $f" ;;
        *.py) echo "py $f" ;;
        *) line=""; IFS= read -r line < "$f" || true
           if grep -qE '^#!.*[/ ](ba|da)?sh\b' <<< "$line"; then echo "sh $f"
           elif grep -qE '^#!.*[/ ]python3?\b' <<< "$line"; then echo "py $f"; fi ;;
      esac
    done)
    mapfile -t scripts < <(printf '%s\n' "${sources[@]}" | sed -n 's/^sh //p')
    mapfile -t python < <(printf '%s\n' "${sources[@]}" | sed -n 's/^py //p')
    # Both linters run, so that one run names every finding.
    lint=0
    echo "shellcheck: ${#scripts[@]} scripts"
    shellcheck "${scripts[@]}" || lint=1
    echo "pyflakes: ${#python[@]} Python files"
    pyflakes3 "${python[@]}" || lint=1
    exit $lint ;;
  units|units13)
    native=$(dpkg --print-architecture) release=bookworm prefix=""
    [ "$1" = units ] || release=trixie prefix=trixie-
    [ -z "${UPDATER_DEBS:-}" ] || [ ! -d "$UPDATER_DEBS/$prefix$native" ] ||
      export UNITS_DEBS=${UNITS_DEBS:-$UPDATER_DEBS/$prefix$native}
    vm tests/units/units.sh --release "$release" ;;
  board|board13|powercut)
    # The power cuts run on Debian 13 alone, its clock past 2038: the
    # 2-CPU budget has no room for them twice (doc/testing.md).
    release=trixie prefix=trixie-
    [ "$1" != board ] || release=bookworm prefix=""
    [ -z "${UPDATER_DEBS:-}" ] || [ ! -d "$UPDATER_DEBS/${prefix}armhf" ] ||
      export BOARD_DEBS=${BOARD_DEBS:-$UPDATER_DEBS/${prefix}armhf}
    if [ "$1" = powercut ]; then vm tests/board/board.sh --release "$release" --power-cuts
    else vm tests/board/board.sh --release "$release"; fi ;;
  stress)
    stress "${2:-5}" ;;
  *)
    echo "usage: scripts/gate.sh plain|asan|tsan|fuzz|arm|arm64|package|package13|shellcheck|units|units13|board|board13|powercut|stress [N]" >&2; exit 2 ;;
esac
