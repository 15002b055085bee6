# shellcheck shell=bash
# Installing Debian packages, sourced by the scripts that need some.
#
#   need_packages PACKAGE...   installs those that are not installed (apt-get
#                       runs only then), through sudo when not root. A
#                       PACKAGE:ARCH of a foreign ARCH adds ARCH to dpkg's
#                       architectures first. apt-get and dpkg wait up to ten
#                       minutes for a lock another installer holds.
#   build_depends       the packages debian/control's Build-Depends
#                       name (without versions; debhelper's own virtual
#                       names left out), one a line

packages_missing() {  # packages_missing PACKAGE...: those not installed, one a line
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

need_packages() {
  local missing=() sudo=() p arch native
  mapfile -t missing < <(packages_missing "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  native=$(dpkg --print-architecture)
  for p in "${missing[@]}"; do
    [[ "$p" == *:* ]] || continue
    arch=${p##*:}
    [ "$arch" = "$native" ] || [ "$arch" = all ] || dpkg --print-foreign-architectures | grep -qx "$arch" ||
      "${sudo[@]}" dpkg --add-architecture "$arch"
  done
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
}

build_depends() {
  sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://; /^[^ ]/d; p}' debian/control |
    tr ',' '\n' | sed 's/([^)]*)//; s/\[[^]]*\]//; s/^[[:space:]]*//; s/[[:space:]]*$//' |
    grep -vE '^$|^debhelper-compat$|^dh-sequence-'
}
