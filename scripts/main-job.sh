#!/usr/bin/env bash
# The main job: builds a firmware image with the image tool and shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
out=${BUILD_DIR:-build}/demo
mkdir -p "$out"
"${BUILD_DIR:-build}"/tools/updater-image build -o "$out/firmware.img" --version 1.05.3 --seed 1 \
  --set settings=3 --set networkSettings=2
"${BUILD_DIR:-build}"/tools/updater-image info "$out/firmware.img"
