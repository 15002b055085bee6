#!/usr/bin/env bash
# The package gate: builds the Debian packages (updater for the device,
# updater-tools for the host) from a copy of the source tree, checks them
# with lintian (no error, no warning), checks that they carry the build's
# version, and cross-builds the device package for armhf.
#   scripts/package.sh [OUT_DIR]   (the .deb files are left in OUT_DIR when given)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
packages=(debhelper dpkg-dev fakeroot lintian scdoc cmake pkg-config libmosquitto-dev nettle-dev
          g++-arm-linux-gnueabihf "pkgconf:armhf" "libmosquitto-dev:armhf" "nettle-dev:armhf"
          "libstdc++6:armhf")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || "${sudo[@]}" dpkg --add-architecture armhf
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/package.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The tree as git sees it (tracked and new files), without build folders:
# dpkg-buildpackage writes its results beside the source folder.
mkdir "$work/updater"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/updater"

version=$(sed -n 's/^project(Updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$version" != "$packaged" ]; then
  echo "FAIL: the build's version is $version, debian/changelog's $packaged"; exit 1
fi

status=0
build() {  # build [dpkg-buildpackage args...]
  (cd "$work/updater" && dpkg-buildpackage -us -uc -b -j"$(nproc)" "$@") > "$work/build.log" 2>&1 \
    || { tail -n 40 "$work/build.log"; echo "FAIL: dpkg-buildpackage $*"; exit 1; }
}
build
for arch in amd64 armhf; do
  [ "$arch" = armhf ] && { rm -rf "$work/updater/obj-"*; build -a armhf; }
  changes=$work/updater_${version}_$arch.changes
  echo "=== lintian $arch"
  if ! lintian --fail-on error,warning "$changes"; then echo "FAIL: lintian on the $arch packages"; status=1; fi
  for deb in "$work/updater_${version}_$arch.deb" "$work/updater-tools_${version}_$arch.deb"; do
    [ -f "$deb" ] || { echo "FAIL: $(basename "$deb") was not built"; status=1; continue; }
    echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
  done
done
if [ -n "$out" ]; then mkdir -p "$out"; cp "$work"/*.deb "$out"/; fi
exit $status
