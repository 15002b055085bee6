#!/usr/bin/env bash
# Builds the Debian packages (updater for the device, updater-tools for the
# host) from a copy of the source tree, so the clone stays clean.
#
#   scripts/package.sh [--arch ARCH] [--newer] [--lintian] OUT_DIR
#
#   --arch ARCH   the packages' architecture (default: this machine's);
#                 armhf and arm64 are cross-built
#   --newer       also a later build of the same source (version +1), for
#                 upgrade tests, in OUT_DIR/newer
#   --lintian     fail on any lintian error or warning
#
# It checks that the package carries the build's version (project() in
# CMakeLists.txt) and installs what it needs. The package gate
# (scripts/gate.sh package) runs it for this machine and for armhf with
# lintian, then the package's life in a booted container (scripts/units.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=$(dpkg --print-architecture) newer=0 lintian=0 out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift ;;
    --newer) newer=1 ;;
    --lintian) lintian=1 ;;
    -*) echo "package: unknown option $1" >&2; exit 2 ;;
    *) out=$1 ;;
  esac
  shift
done
[ -n "$out" ] || { echo "usage: scripts/package.sh [--arch ARCH] [--newer] [--lintian] OUT_DIR" >&2; exit 2; }
native=$(dpkg --print-architecture)

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
packages=(debhelper dpkg-dev fakeroot scdoc cmake pkg-config libmosquitto-dev nettle-dev)
[ $lintian -eq 1 ] && packages+=(lintian)
if [ "$arch" != "$native" ]; then
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  packages+=("g++-$triplet" "pkgconf:$arch" "libmosquitto-dev:$arch" "nettle-dev:$arch" "libstdc++6:$arch")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$arch" != "$native" ]; then
    dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
fi

version=$(sed -n 's/^project(Updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$version" != "$packaged" ]; then
  echo "FAIL: the build's version is $version, debian/changelog's $packaged"; exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/package.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The tree as git sees it (tracked and new files), without build folders:
# dpkg-buildpackage writes its results beside the source folder.
mkdir -p "$work/updater"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/updater"

build() {  # build DIR: the packages of the source in DIR/updater, into DIR
  local cross=()
  [ "$arch" = "$native" ] || cross=(-a "$arch")
  (cd "$1/updater" && dpkg-buildpackage -us -uc -b -j"$(nproc)" "${cross[@]}") > "$1/build.log" 2>&1 \
    || { tail -n 40 "$1/build.log"; echo "FAIL: dpkg-buildpackage ${cross[*]}"; exit 1; }
}
build "$work"
status=0
if [ $lintian -eq 1 ]; then
  echo "=== lintian $arch"
  lintian --fail-on error,warning "$work/updater_${version}_$arch.changes" || { echo "FAIL: lintian ($arch)"; status=1; }
fi
mkdir -p "$out"
# Each program's bash completion is in the package of the program, and only there.
declare -A programs=([updater]="updater-status updater-provision system-ready" [updater-tools]="updater-image updater-send")
for name in updater updater-tools; do
  deb=$work/${name}_${version}_$arch.deb
  [ -f "$deb" ] || { echo "FAIL: $(basename "$deb") was not built"; status=1; continue; }
  cp "$deb" "$out/"
  echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
  completions=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | sed -n 's|^\./usr/share/bash-completion/completions/\(.\+\)$|\1|p' | sort | xargs)
  wanted=$(tr ' ' '\n' <<< "${programs[$name]}" | sort | xargs)
  if [ "$completions" = "$wanted" ]; then echo "ok: $name holds the bash completion of $wanted"
  else echo "FAIL: $name holds the bash completion of '$completions', not of '$wanted'"; status=1; fi
done

if [ $newer -eq 1 ]; then
  # The same source, one build later: what an upgrade of the device installs.
  mkdir -p "$work/newer"
  mv "$work/updater" "$work/newer/updater"
  rm -rf "$work/newer/updater/obj-"*
  later="$version+1"
  { printf 'updater (%s) unstable; urgency=medium\n\n  * A later build, for the upgrade test.\n\n -- %s  %s\n\n' \
      "$later" "$(dpkg-parsechangelog -l debian/changelog -S Maintainer)" "$(date -R)"
    cat debian/changelog; } > "$work/newer/updater/debian/changelog"
  build "$work/newer"
  mkdir -p "$out/newer"
  cp "$work/newer/updater_${later}_$arch.deb" "$work/newer/updater-tools_${later}_$arch.deb" "$out/newer/"
  echo "ok: the later build $later"
fi
exit $status
