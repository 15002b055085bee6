# shellcheck shell=bash
# Sourced by the container and board scripts: a Debian 12 root made by
# mmdebstrap from this machine's own Debian sources, cached.
#
#   debian_root [--mirror "PACKAGE..."] CACHE ARCH PACKAGE...
#
# DEBIAN_RELEASE=trixie makes a Debian 13 root instead, from the same
# mirrors (release_sources below), in CACHE/trixie; ARCH may list several
# (amd64,armhf: a multiarch root).
#
# Sets ROOT to CACHE/root-KEY/root, KEY a digest of the architecture, the
# packages and the sources, making it first when it is missing; older roots
# in CACHE are removed. A foreign ARCH needs qemu-user registered with
# binfmt_misc for the packages' maintainer scripts.
#
# --mirror: also sets MIRROR to CACHE/root-KEY/mirror, a flat repository
# (for "deb [trusted=yes] file:MIRROR ./") of those packages and each of
# their dependencies that the root lacks, as a device's mirror serves them.
debian_root() {
  local mirrored=""
  if [ "$1" = --mirror ]; then mirrored=$2; shift 2; fi
  local cache=$1 arch=$2; shift 2
  local packages=("$@") sources=() hooks=() key dir start
  mapfile -t sources < <(debian_sources)
  [ ${#sources[@]} -gt 0 ] || { echo "no Debian apt sources on this machine" >&2; return 1; }
  local release=${DEBIAN_RELEASE:-bookworm}
  # Another release's roots in a folder of their own: each release keeps
  # its newest root.
  [ "$release" = bookworm ] || cache=$cache/$release
  mkdir -p "$cache"
  # Two runs on one machine (two checkouts) share the cache: one makes the
  # root while the other waits, instead of removing the half-made root from
  # under it.
  local lock
  exec {lock}>"$cache/.lock"
  flock "$lock"
  if [ "$release" != bookworm ]; then
    release_sources "$release" "$cache/sources.sources" "${sources[@]}" || { exec {lock}>&-; return 1; }
    sources=("$cache/sources.sources")
  fi
  key=$( { echo "$release $arch apt ${packages[*]}"; [ -z "$mirrored" ] || echo "mirror with Release $mirrored"
           cat "${sources[@]}"; } | sha256sum | cut -c1-16)
  dir=$cache/root-$key
  if [ ! -d "$dir/root" ]; then
    echo "making the $release $arch root $dir (mmdebstrap)"
    start=$(date +%s)
    mkdir -p "$cache" && rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
    if [ -n "$mirrored" ]; then
      # What apt would download for them into this root, before mmdebstrap
      # empties its cache.
      mkdir -p "$dir.tmp/mirror"
      # shellcheck disable=SC2016 # expanded by the hook's shell
      hooks=(--customize-hook='APT_CONFIG=$MMDEBSTRAP_APT_CONFIG apt-get --quiet --yes --download-only install '"$mirrored"
             --customize-hook='cp "$1"/var/cache/apt/archives/*.deb '"$dir.tmp/mirror/")
    fi
    mmdebstrap --quiet --mode=root --variant=apt --architectures="$arch" "${hooks[@]}" \
      --include="$(IFS=,; echo "${packages[*]}")" "$release" "$dir.tmp/root" "${sources[@]}" || { exec {lock}>&-; return 1; }
    if [ -n "$mirrored" ]; then
      # A Release that lists the index, as a mirror's does: without one,
      # Debian 13's apt looks for translations there and says it found none.
      (cd "$dir.tmp/mirror" && dpkg-scanpackages --multiversion . > Packages 2>/dev/null &&
        { echo "Date: $(LC_ALL=C date -u -R)"; echo "SHA256:"
          printf ' %s %s Packages\n' "$(sha256sum < Packages | cut -d' ' -f1)" "$(stat -c %s Packages)"; } > Release) ||
        { exec {lock}>&-; return 1; }
    fi
    find "$cache" -mindepth 1 -maxdepth 1 -name 'root-*' ! -name "root-$key.tmp" -exec rm -rf {} +
    mv "$dir.tmp" "$dir"
    echo "the root was made in $(( $(date +%s) - start )) s"
  fi
  exec {lock}>&-
  # shellcheck disable=SC2034 # the caller's results
  ROOT=$dir/root MIRROR=""
  # shellcheck disable=SC2034
  [ -z "$mirrored" ] || MIRROR=$dir/mirror
}

# debian_sources: the machine's Debian apt sources files, one a line (other
# vendors' keys are not in the roots).
debian_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qE '^[^#]*(URIs:|deb ).*debian' "$f" && echo "$f"
  done
  return 0
}

# release_sources RELEASE OUT SOURCE...: the Debian sources given (this
# machine's, for Debian 12), their suites renamed for RELEASE, in OUT as
# one deb822 file: the same mirrors and keys, another release.
release_sources() {
  local release=$1 out=$2; shift 2
  local f
  for f in "$@"; do
    case "$f" in
      *.sources) cat "$f" ;;
      # One-line entries: "deb [options] URI SUITE COMPONENT...".
      *) sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+)[[:space:]]+(.*)$/Types: deb\nURIs: \2\nSuites: \3\nComponents: \4\n/p' "$f" ;;
    esac
    echo
  done | grep -v '^#' | sed -E "s/\bbookworm/$release/g" | cat -s > "$out.tmp"
  grep -q "^Suites:.*\b$release\b" "$out.tmp" || { echo "no $release suite from the Debian sources $*" >&2; return 1; }
  mv "$out.tmp" "$out"
}
