#!/usr/bin/env bash
# Builds the Debian packages (updater for the device, updater-tools for the
# host) from a copy of the source tree, so the clone stays clean.
#
#   scripts/package.sh [--arch ARCH] [--release RELEASE] [--newer] [--lintian] OUT_DIR
#
#   --arch ARCH   the packages' architecture (default: this machine's);
#                 armhf and arm64 are cross-built
#   --release R   the Debian release built for: bookworm (12, this
#                 machine's, the default) or trixie (13), built in a root of
#                 that release (scripts/debian-root.sh, cached in
#                 /var/cache/updater-build) against its libraries, checked
#                 by its lintian. The version carries the release: ~deb12
#                 or ~deb13 after the build's (see the README)
#   --newer       also a later build of the same source (version +1), for
#                 upgrade tests, in OUT_DIR/newer
#   --lintian     fail on any lintian error or warning
#
# It checks that the package carries the build's version (project() in
# CMakeLists.txt) and installs what it needs. The package gate
# (scripts/gate.sh package) runs it for this machine and for armhf with
# lintian, then the package's life in a booted container (tests/units/units.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=$(dpkg --print-architecture) newer=0 lintian=0 out="" release=bookworm
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift ;;
    --newer) newer=1 ;;
    --lintian) lintian=1 ;;
    --release) release=$2; shift ;;
    -*) echo "package: unknown option $1" >&2; exit 2 ;;
    *) out=$1 ;;
  esac
  shift
done
[ -n "$out" ] || { echo "usage: scripts/package.sh [--arch ARCH] [--release RELEASE] [--newer] [--lintian] OUT_DIR" >&2; exit 2; }
native=$(dpkg --print-architecture)
case "$release" in
  bookworm) suffix=deb12 ;;
  trixie) suffix=deb13 ;;
  *) echo "package: unknown release $release (bookworm or trixie)" >&2; exit 2 ;;
esac

source scripts/lib/packages.sh
mapfile -t packages < <(build_depends)
packages+=(debhelper dpkg-dev fakeroot)
[ $lintian -eq 1 ] && packages+=(lintian)
if [ "$arch" != "$native" ]; then
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  packages+=("g++-$triplet" "pkgconf:$arch" "libmosquitto-dev:$arch" "nettle-dev:$arch" "libstdc++6:$arch")
fi
# Another release's build runs in a root of it (below): the host needs
# only what makes that root.
if [ "$release" = bookworm ]; then need_packages "${packages[@]}"; else need_packages mmdebstrap dpkg-dev; fi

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

# changelog_entry VERSION DISTRIBUTION TEXT CHANGELOG: a new top entry.
changelog_entry() {
  { printf 'updater (%s) %s; urgency=medium\n\n  * %s\n\n -- %s  %s\n\n' "$1" "$2" "$3" \
      "$(dpkg-parsechangelog -l debian/changelog -S Maintainer)" "$(date -R)"
    cat "$4"; } > "$4.new"
  mv "$4.new" "$4"
}
# The release's build of this version, against that release's libraries:
# its shlibs dependencies name them (libnettle8 on 12, libnettle8t64 on
# 13). "~" sorts it below the plain version, and deb12 below deb13: a
# device that moves from 12 to 13 moves to the 13 build of the same
# version, and any later version supersedes both.
version=$version~$suffix
changelog_entry "$version" "$release" "Built for Debian ${suffix#deb} ($release)." "$work/updater/debian/changelog"

# in_release COMMAND...: COMMAND in the work folder, for another release in
# its build root (cached, read-only under an overlay thrown away with the
# work folder), the work folder bound to the root's /work, in a private
# mount namespace.
release_root=""
in_release() {
  if [ -z "$release_root" ]; then (cd "$work" && "$@"); return; fi
  # shellcheck disable=SC2016 # expanded by the inner shells
  unshare --mount --propagation private -- sh -c '
    set -e
    lower=$1 work=$2; shift 2
    mkdir -p "$work.root/upper" "$work.root/ovl" "$work.root/merged"
    r=$work.root/merged
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work.root/upper,workdir=$work.root/ovl" "$r"
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mkdir -p "$r/work" && mount --bind "$work" "$r/work"
    exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
      sh -c "cd /work && exec \"\$@\"" sh "$@"' sh "$release_root" "$work" "$@"
}
if [ "$release" != bookworm ]; then
  [ "$(id -u)" -eq 0 ] || { echo "package: the $release build needs root (mmdebstrap, chroot)" >&2; exit 1; }
  [ "$native" = amd64 ] || { echo "package: the $release build root is made for amd64 machines" >&2; exit 1; }
  trap 'rm -rf "$work" "$work.root"' EXIT
  source scripts/debian-root.sh
  # One root builds all three: amd64 and, cross, armhf and arm64.
  mapfile -t release_packages < <(build_depends)
  release_packages+=(build-essential debhelper dpkg-dev fakeroot lintian)
  for a in armhf arm64; do
    release_packages+=("g++-$(dpkg-architecture -a "$a" -qDEB_HOST_GNU_TYPE 2>/dev/null)" "pkgconf:$a"
                       "libmosquitto-dev:$a" "nettle-dev:$a" "libstdc++6:$a")
  done
  DEBIAN_RELEASE=$release debian_root /var/cache/updater-build amd64,armhf,arm64 "${release_packages[@]}"
  release_root=$ROOT
fi

build() {  # build DIR: the packages of the source in DIR/updater, into DIR
  local cross=()
  [ "$arch" = "$native" ] || cross=(-a "$arch")
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_release sh -c 'cd "./$1/updater" && shift && exec dpkg-buildpackage -us -uc -b "$@"' sh "${1#"$work"}" \
    -j"$(nproc)" "${cross[@]}" > "$1/build.log" 2>&1 \
    || { tail -n 40 "$1/build.log"; echo "FAIL: dpkg-buildpackage ${cross[*]}"; exit 1; }
}
build "$work"
status=0
if [ $lintian -eq 1 ]; then
  echo "=== lintian $arch ($release)"
  in_release lintian --fail-on error,warning "updater_${version}_$arch.changes" || { echo "FAIL: lintian ($arch, $release)"; status=1; }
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
  changelog_entry "$later" "$release" "A later build, for the upgrade test." "$work/newer/updater/debian/changelog"
  build "$work/newer"
  mkdir -p "$out/newer"
  cp "$work/newer/updater_${later}_$arch.deb" "$work/newer/updater-tools_${later}_$arch.deb" "$out/newer/"
  echo "ok: the later build $later"
fi
exit $status
