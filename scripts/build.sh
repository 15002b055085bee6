#!/usr/bin/env bash
# Configures and builds one variant of CMakePresets.json (default "plain",
# into build/), or into $BUILD_DIR when set; further arguments go to the
# configure step.
#   scripts/build.sh [--preset plain|asan|tsan|fuzz|armhf|arm64] [CMAKE ARGS...]
# By hand the same is: cmake --preset NAME && cmake --build --preset NAME
set -euo pipefail
cd "$(dirname "$0")/.."
preset=plain
if [ "${1:-}" = --preset ]; then preset=${2:?--preset needs a name}; shift 2; fi
# One build of a folder at a time: gates that run side by side
# (scripts/test.sh) build build/ for their tools; the second waits and finds
# it built. The presets' folders: build/ for plain, build-NAME otherwise.
dir=${BUILD_DIR:-build}
[ -n "${BUILD_DIR:-}" ] || [ "$preset" = plain ] || dir=build-$preset
mkdir -p "$dir"
exec {lock}> "$dir/.build-lock"
flock "$lock"
configure=(cmake --preset "$preset")
[ -z "${BUILD_TYPE:-}" ] || configure+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
if [ -n "${BUILD_DIR:-}" ]; then
  "${configure[@]}" -B "$BUILD_DIR" "$@"
  cmake --build "$BUILD_DIR" -j"$(nproc)"
else
  "${configure[@]}" "$@"
  cmake --build --preset "$preset" -j"$(nproc)"
fi
