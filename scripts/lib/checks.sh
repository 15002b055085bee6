# shellcheck shell=bash
# Checks and waits, sourced by the container and board gates (tests/units/,
# tests/board/; on the board inside the emulated guest, where board.sh puts
# this folder beside check.sh), by the simulated device's functions and by
# the end-to-end tests.
#
#   check TEXT COMMAND...   runs COMMAND; prints "ok: TEXT" or "FAIL: TEXT"
#                           (after $check_prefix) and counts the failures in
#                           $failures
#   waits SECONDS COMMAND...  polls COMMAND every $wait_poll seconds until it
#                           succeeds; fails once SECONDS have passed
#   not COMMAND...          succeeds when COMMAND fails
#
# Every deadline is on one clock, nanoseconds since the epoch.

failures=${failures:-0}
check_prefix=${check_prefix:-}
wait_poll=${wait_poll:-0.1}

pass() { echo "${check_prefix}ok: $*"; }
fail() { echo "${check_prefix}FAIL: $*"; failures=$((failures + 1)); }
check() {
  local text=$1; shift
  if "$@"; then pass "$text"; else fail "$text"; fi
}

now_ns() { date +%s%N; }
waits() {
  local until=$(( $(now_ns) + $1 * 1000000000 )); shift
  until "$@"; do
    [ "$(now_ns)" -lt "$until" ] || return 1
    sleep "$wait_poll"
  done
}

not() { ! "$@"; }
