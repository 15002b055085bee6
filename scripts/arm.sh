#!/usr/bin/env bash
# The ARM gate: installs the cross compiler, qemu and the target's multiarch
# libraries (once), cross-builds the daemon, the tools and the tests, runs
# the tests under qemu user emulation, prints the stripped size of the
# daemon, and runs the end-to-end scripts with the cross-built daemon under
# the emulator beside the native tools and broker (the native build, made
# when missing).
#   scripts/arm.sh [armhf|arm64]   (default armhf, the device's target)
# Every ARM program runs through the emulator explicitly (the tests know it
# from the toolchain file): a fresh machine has no binfmt registration, and
# nothing here relies on one. The checks that read the host's view of a
# binary (ldd, nm) are left to the native gates.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-armhf}
case "$arch" in
  armhf) triplet=arm-linux-gnueabihf emulator=qemu-arm-static ;;
  arm64) triplet=aarch64-linux-gnu emulator=qemu-aarch64-static ;;
  *) echo "usage: scripts/arm.sh [armhf|arm64]" >&2; exit 2 ;;
esac
source scripts/lib/packages.sh
# shellcheck source=scripts/lib/test-jobs.sh
source scripts/lib/test-jobs.sh
need_packages "g++-$triplet" qemu-user-static "libmosquitto-dev:$arch" "nettle-dev:$arch" "libstdc++6:$arch" \
  "libgtest-dev:$arch" "zlib1g-dev:$arch"

# The preset of the same name (CMakePresets.json) builds into build-$arch.
build=build-$arch
BUILD_DIR="" scripts/build.sh --preset "$arch" > /dev/null
"$triplet-strip" -o "$build/updater.stripped" "$build/service/updater"
echo "$arch: stripped daemon: $(stat -c %s "$build/updater.stripped") bytes"
# The end-to-end scripts run even when a unit test failed: the gate reports both.
units=0
ctest --preset "$arch" -j"$(test_jobs)" || units=$?

BUILD_DIR="" scripts/build.sh > /dev/null
echo "$arch: end to end with the emulated daemon"
UPDATER_DEVICE_DAEMON="$emulator $PWD/$build/service/updater" \
  ctest --test-dir build --output-on-failure -j"$(test_jobs)" --timeout 300 -R 'e2e_'
exit "$units"
