#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test and gate: the whole
# suite on the plain build, again under AddressSanitizer and UBSan, the
# threaded tests under ThreadSanitizer, a bounded fuzzing run, and the ARM
# builds (32-bit, the device's, and 64-bit) under emulation with the
# end-to-end scripts, the Debian packages built and checked by lintian, every
# shell script checked by shellcheck, the
# packages installed, upgraded, removed and purged in a container booted by
# systemd, and the armhf package on an emulated board, there also with its
# power cut during installs. Prints the time each
# gate took; fails when any gate fails. One gate alone: scripts/gate.sh NAME. Run as root (CI does) for the
# tests on loop block devices.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
scripts/install-deps.sh || exit 1
failed=()
for gate in ${UPDATER_GATES:-plain asan tsan fuzz arm arm64 package shellcheck units board powercut}; do
  echo "=== gate $gate"
  start=$(date +%s)
  scripts/gate.sh "$gate" || failed+=("$gate")
  echo "=== gate $gate took $(( $(date +%s) - start )) s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED gates: ${failed[*]}"
  exit 1
fi
echo "all gates passed"
