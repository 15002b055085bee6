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
#   package  the Debian packages for this machine and for armhf, built from
#          a copy of the tree and checked by lintian (scripts/package.sh)
#   units  the packages installed in a Debian 12 container booted by
#          systemd, and their upgrade, removal and purge (scripts/units.sh; root)
#   board  the armhf package booted twice on an emulated board, with the A/B
#          round trip (scripts/board.sh; root)
#   powercut  the board's power cut at points spread over installs, the
#          disk's volatile cache dropped or torn; what the cut disk boots is
#          checked, and three cut disks boot and install again
#          (scripts/board.sh --power-cuts; root; POWERCUT_POINTS, POWERCUT_JOBS)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

suite() {  # suite BUILD_DIR [CTEST ARGS...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 "$@"
}

case "${1:-}" in
  plain)
    BUILD_DIR=build scripts/build.sh > /dev/null
    suite build ;;
  asan)
    BUILD_DIR=build-asan scripts/build.sh -DUPDATER_SANITIZE=address,undefined > /dev/null
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 suite build-asan ;;
  tsan)
    BUILD_DIR=build-tsan scripts/build.sh -DUPDATER_SANITIZE=thread > /dev/null
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      suite build-tsan -R 'Timer|Clock|ConnectionTest|HandlerTest|DaemonTest|Readiness|e2e_' ;;
  fuzz)
    scripts/fuzz.sh "${FUZZ_SECONDS:-20}" ;;
  arm)
    scripts/arm.sh armhf ;;
  arm64)
    scripts/arm.sh arm64 ;;
  package)
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    scripts/package.sh --lintian "$out"
    scripts/package.sh --lintian --arch armhf "$out" ;;
  units)
    scripts/units.sh ;;
  board)
    scripts/board.sh ;;
  powercut)
    scripts/board.sh --power-cuts ;;
  *)
    echo "usage: scripts/gate.sh plain|asan|tsan|fuzz|arm|arm64|package|units|board|powercut" >&2; exit 2 ;;
esac
