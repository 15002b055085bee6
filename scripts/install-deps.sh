#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need:
# the package's Build-Depends (debian/control) and what the tests and gates
# add. Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

mapfile -t packages < <(build_depends)   # the build: cmake, pkg-config, libmosquitto-dev, nettle-dev, scdoc
packages+=(
  g++ make ccache                # the build; ccache for a build made anew (the presets)
  mosquitto mosquitto-clients    # the broker the bus tests start
  iproute2                       # "ip link" inside the tests' network namespaces
  libgtest-dev zlib1g-dev        # tests; zlib is the CRC-32 oracle
  nlohmann-json3-dev binutils    # tests parse the versions document; readelf
  util-linux mount fdisk         # unshare; losetup, mount, partx; sfdisk for the partition tests
  systemd                        # systemd-analyze: the unit's exposure check
  clang-14 libclang-rt-14-dev    # the fuzzing gate (libFuzzer)
  e2fsprogs bindfs               # the storage guard's tests: an ext4 made by mke2fs -d, FUSE over a file
  xfsprogs                       # the storage tests: reflinked copies on an XFS
  nbdkit nbdkit-plugin-python    # the board's disk with a volatile write cache (the powercut gate)
  shellcheck pyflakes3           # the shellcheck gate: the shell scripts, the board's Python
  python3                        # the board's crash-state test (unittest, in the plain gate)
)
need_packages "${packages[@]}"
