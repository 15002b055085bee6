# shellcheck shell=bash
# The daemon's hardening as its unit sets it up, read off its
# /proc/PID/status; sourced after checks.sh by the container gate
# (tests/units/) and by the checks on the emulated board (tests/board/).
#   check_daemon_hardening STATUS_TEXT
check_daemon_hardening() {
  check "the daemon has no effective capabilities" grep -qE '^CapEff:\s+0+$' <<< "$1"
  check "the daemon has no new privileges" grep -qE '^NoNewPrivs:\s+1$' <<< "$1"
  check "the daemon runs under a seccomp filter" grep -qE '^Seccomp:\s+2$' <<< "$1"
}
