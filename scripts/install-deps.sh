#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need.
# Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail

packages=(
  cmake g++ make pkg-config      # the build
  libmosquitto-dev nettle-dev    # the MQTT client facade and its credentials (HMAC-SHA256)
  mosquitto mosquitto-clients    # the broker the bus tests start
  iproute2                       # "ip link" inside the tests' network namespaces
  libgtest-dev zlib1g-dev        # tests; zlib is the CRC-32 oracle
  nlohmann-json3-dev binutils    # tests parse the versions document; readelf
  util-linux mount fdisk         # unshare; losetup, mount, partx; sfdisk for the partition tests
  systemd                        # systemd-analyze: the unit's exposure check
  clang-14 libclang-rt-14-dev    # the fuzzing gate (libFuzzer)
  scdoc                          # the manual pages
  e2fsprogs bindfs               # the storage guard's tests: an ext4 made by mke2fs -d, FUSE over a file
  nbdkit nbdkit-plugin-python    # the board's disk with a volatile write cache (the powercut gate)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
