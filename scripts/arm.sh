#!/usr/bin/env bash
# The ARM gate: installs the cross compiler, qemu and the armhf libraries
# (once), cross-builds the daemon, the tools and the tests for
# arm-linux-gnueabihf, runs the tests under qemu-arm-static, and prints the
# stripped size of the ARM daemon. Tests that start programs of the build
# (the image tool, the daemon, the end-to-end scripts) or read the host's
# view of a binary (ldd) are left to the native gates.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
packages=(g++-arm-linux-gnueabihf qemu-user-static libmosquitto-dev:armhf libssl-dev:armhf libstdc++6:armhf
          libgtest-dev:armhf zlib1g-dev:armhf)
if ! dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -c 'install ok installed' | grep -qx "${#packages[@]}"; then
  dpkg --print-foreign-architectures | grep -qx armhf || "${sudo[@]}" dpkg --add-architecture armhf
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
fi

build=${ARM_BUILD_DIR:-build-armhf}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)" > /dev/null
file "$build/service/updater" | sed 's/^/arm: /'
arm-linux-gnueabihf-strip -o "$build/updater.stripped" "$build/service/updater"
echo "arm: stripped daemon: $(stat -c %s "$build/updater.stripped") bytes"
# UPDATER_EMULATOR: the broker tests re-run themselves through the runner
# script, which is native; it starts them again under the emulator.
UPDATER_EMULATOR=qemu-arm-static ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 \
  -E 'ImageTool|DaemonTest|e2e_|install_into|daemon_exports'
