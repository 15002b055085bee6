# shellcheck shell=bash
# For the end-to-end tests that play an unprivileged local user: as_nobody
# COMMAND... runs COMMAND as uid and gid 65534 without groups; nobody_dir
# is a folder that user may use. Sourced after lib.sh.
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
if ! as_nobody true 2>/dev/null; then
  echo "skipped: no unprivileged user here (run as root)"
  exit 77
fi
nobody_dir=$(mktemp -d "${TMPDIR:-/tmp}/nobody.XXXXXX")
chmod 0755 "$nobody_dir"
chown 65534:65534 "$nobody_dir"
trap 'rm -rf "$nobody_dir"' EXIT
