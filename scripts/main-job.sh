#!/usr/bin/env bash
# The main job: builds everything, makes a simulated device running firmware
# 1.05.3, installs a newer image through the real daemon and broker, then an
# older release, and shows what happened. Cleans up after itself.
#   scripts/main-job.sh            the simulated device
#   scripts/main-job.sh --board    the armhf product on an emulated board,
#                                  booted twice with the A/B round trip
#                                  (tests/board/board.sh; root)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ "${1:-}" = "--board" ]; then
  exec tests/board/board.sh
fi
scripts/build.sh > /dev/null
exec scripts/simulated-device.sh --build "${BUILD_DIR:-build}" -- scripts/demo-install.sh
