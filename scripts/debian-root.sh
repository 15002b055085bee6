# shellcheck shell=bash
# Sourced by the container and board scripts: a Debian 12 root made by
# mmdebstrap from this machine's own Debian sources, cached.
#
#   debian_root CACHE ARCH PACKAGE...
#
# Sets ROOT to CACHE/root-KEY/root, KEY a digest of the architecture, the
# packages and the sources, making it first when it is missing; older roots
# in CACHE are removed. A foreign ARCH needs qemu-user registered with
# binfmt_misc for the packages' maintainer scripts.
debian_root() {
  local cache=$1 arch=$2; shift 2
  local packages=("$@") sources=() f key dir start
  # Only the machine's Debian sources (other vendors' keys are not in the root).
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qE '^[^#]*(URIs:|deb ).*debian' "$f" && sources+=("$f")
  done
  [ ${#sources[@]} -gt 0 ] || { echo "no Debian apt sources on this machine" >&2; return 1; }
  key=$( { echo "bookworm $arch apt ${packages[*]}"; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
  dir=$cache/root-$key
  mkdir -p "$cache"
  # Two runs on one machine (two checkouts) share the cache: one makes the
  # root while the other waits, instead of removing the half-made root from
  # under it.
  local lock
  exec {lock}>"$cache/.lock"
  flock "$lock"
  if [ ! -d "$dir/root" ]; then
    echo "making the $arch root $dir (mmdebstrap)"
    start=$(date +%s)
    mkdir -p "$cache" && rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
    mmdebstrap --quiet --mode=root --variant=apt --architectures="$arch" \
      --include="$(IFS=,; echo "${packages[*]}")" bookworm "$dir.tmp/root" "${sources[@]}" || { exec {lock}>&-; return 1; }
    find "$cache" -mindepth 1 -maxdepth 1 -name 'root-*' ! -name "root-$key.tmp" -exec rm -rf {} +
    mv "$dir.tmp" "$dir"
    echo "the root was made in $(( $(date +%s) - start )) s"
  fi
  exec {lock}>&-
  # shellcheck disable=SC2034 # the caller's result
  ROOT=$dir/root
}
