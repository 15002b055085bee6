#!/bin/bash
# Runs on the emulated board (scripts/board.sh), as a oneshot unit after the
# product's units have started: checks the daemon as the device runs it,
# installs the images the harness put in /var/lib/board, and powers the
# board off. Every line it prints starts with "BOARD " and reaches the
# harness through the serial console. The boot's part of the round trip
# comes from "board.phase=" on the kernel command line.
#   phase 1: the daemon, hardened, ready by the package's own unit; an
#            install of a newer image into the fallback partition
#   phase 2: after the swap: the newer image runs; a further image installs
#            into the other partition; an older release ends in "Restart"
#   phase wait: the daemon connected and waiting; "BOARD ready" tells the
#            harness to save the running state (scripts/board-powercut.py),
#            then commands come over the serial line: "install NAME" burns
#            /var/lib/board/NAME.img; every burn the daemon logs is echoed
#            as "BOARD burn OFFSET" at once
#   phase recover: booted from a disk whose power was cut during an install:
#            the image the bootloader chose runs ("board.expect=VERSION"),
#            a further image installs
set -u
phase="" fallback="" expect=""
read -ra params < /proc/cmdline
for p in "${params[@]}"; do
  case "$p" in
    board.phase=*) phase=${p#*=} ;; fallback=*) fallback=${p#*=} ;; board.expect=*) expect=${p#*=} ;;
  esac
done
say() { echo "BOARD $*"; }
# check, waits, not (board.sh puts the library beside this script), each
# line of a check starting with "BOARD "; polls every 200 ms, the emulated
# board being slow.
check_prefix="BOARD " wait_poll=0.2
lib=$(dirname "$0")/lib
# shellcheck source=scripts/lib/checks.sh
source "$lib/checks.sh"
# shellcheck source=scripts/lib/hardening.sh
source "$lib/hardening.sh"
journal() { journalctl --quiet -b -o cat -u updater.service; }
logged() { journal | grep -qF -- "$1"; }
prop() { systemctl show -P "$2" "$1"; }

say "phase $phase: $(cat /proc/cmdline)"
say "the units are up $(cut -d' ' -f1 /proc/uptime) s after power-on"
check "the device package is installed ($(dpkg-query -W -f='${Package} ${Version} ${Architecture}' updater 2>&1))" \
  test "$(dpkg-query -W -f='${Status} ${Architecture}' updater 2>/dev/null)" = "install ok installed armhf"
if [ "$phase" = 1 ] || [ "$phase" = wait ]; then
  check "first-boot provisioning has run" test "$(prop updater-provision.service ConditionResult)" = yes -a \
    "$(prop updater-provision.service Result)" = success
else
  check "provisioning is not run again (the accounts are there)" \
    test "$(prop updater-provision.service ConditionResult)" = no
fi
check "the broker runs" test "$(prop mosquitto.service ActiveState)" = active
# The broker's door: 127.0.0.1:1883 is systemd's from early boot, and the
# broker runs as its own user with no capability (it binds no port).
check "127.0.0.1:1883 is systemd's (updater-broker-port.socket)" \
  test "$(prop updater-broker-port.socket ActiveState)" = active
bst=$(cat "/proc/$(prop mosquitto.service MainPID)/status" 2>/dev/null)
broker_as_mosquitto() {
  [ "$(stat -c %U "/proc/$(prop mosquitto.service MainPID)")" = mosquitto ] && grep -qE '^CapEff:\s+0+$' <<< "$bst"
}
check "the broker runs as mosquitto with no capability" broker_as_mosquitto
check "the broker listens on both sockets" test -S /run/updater-bus/broker.sock -a -S /run/mqtt-local/broker.sock
check "updater.service runs" test "$(prop updater.service ActiveState)" = active
st=$(cat "/proc/$(prop updater.service MainPID)/status" 2>/dev/null)
check_daemon_hardening "$st"
readiness_published() { [ "$(prop updater-system-ready.service ActiveState)" = active ]; }
check "the package's unit published readiness once the units were up" waits 60 readiness_published
say "status before: $(updater-status --json)"
say "the daemon's device policy: $(prop updater.service DevicePolicy)"

check "it connects with no step by hand" waits 30 logged "[I] OnConnect"

install() {  # install IMAGE EXPECTED_EXIT WHAT
  local out rc=0 start
  start=$(date +%s%N)
  out=$(updater-send --identity FirmwareSender --quiet "$1" 2>/tmp/send.err) || rc=$?
  say "install of $3 took $(( ($(date +%s%N) - start) / 1000000 )) ms, exit $rc"
  [ -n "$out" ] && say "versions document: $out"
  check "$3 ends with exit $2" test $rc -eq "$2"
  [ $rc -eq "$2" ] || sed 's/^/BOARD   updater-send: /' /tmp/send.err
}

if [ "$phase" = wait ]; then
  # The serial line is the harness's only way in; no getty holds it.
  tty=/dev/ttyAMA0
  stty -F "$tty" clocal -echo icanon
  # -n 1: the first line shows that the journal is followed from here on.
  journalctl -f -n 1 -o cat -u updater.service | {
    read -r _ && : > /run/board-following
    while read -r line; do
      case "$line" in *"Updater:burn offset:"*) offset=${line#*offset:} && echo "BOARD burn ${offset%%,*}" ;; esac
    done > "$tty"
  } &
  check "the daemon's journal is followed" waits 30 test -e /run/board-following
  say "ready"
  while read -r command name < "$tty"; do
    [ "$command" = install ] || continue
    start=$(date +%s%N) rc=0
    updater-send --identity FirmwareSender --quiet "/var/lib/board/$name.img" > /dev/null 2>/tmp/send.err || rc=$?
    say "installed $name: exit $rc in $(( ($(date +%s%N) - start) / 1000000 )) ms"
  done
  exit 0
elif [ "$phase" = 1 ]; then
  install /var/lib/board/newer.img 0 "the newer image (Success)"
  check "the daemon logged the update as ok" logged "[I] Update is ok!"
  # The line follows the status publication that ended updater-send.
  status_line_is() { [ "$(prop updater.service StatusText)" = "$1" ]; }
  check "systemd's status line tells the last install" \
    waits 30 status_line_is "last install: Success, $(cat /var/lib/board/newer.version)"
elif [ "$phase" = recover ]; then
  running=$(updater-status --json | sed -n 's/.*"running":{[^}]*"version":"\([^"]*\)".*/\1/p')
  check "the image the bootloader chose runs ($running)" test "$running" = "$expect"
  install /var/lib/board/further.img 0 "a further image (Success)"
  check "the daemon logged the update as ok" logged "[I] Update is ok!"
else
  running=$(updater-status --json | sed -n 's/.*"running":{[^}]*"version":"\([^"]*\)".*/\1/p')
  check "the newer image runs now ($running)" test "$running" = "$(cat /var/lib/board/newer.version)"
  install /var/lib/board/further.img 0 "a further image (Success)"
  check "the daemon names the running version in its line" \
    logged "[I] Updater:current SW version: $running --> new SW version: $(cat /var/lib/board/further.version)"
  say "status after the further image: $(updater-status --json)"
  install /var/lib/board/older.img 3 "an older release (Restart)"
fi
info=$(updater-image info "$fallback")
check "updater-image info shows the checksum of $fallback ok" grep -q '^checksum:      ok' <<< "$info"
say "fallback: $(grep -E '^(version|checksum):' <<< "$info" | tr -s ' ' | paste -sd ';')"
say "status after: $(updater-status --json)"
updater-status | sed 's/^/BOARD   /'
systemctl stop updater.service
check "a stop ends the daemon cleanly (status $(prop updater.service ExecMainStatus))" \
  test "$(prop updater.service Result)" = success
say "done: $failures failed"
systemctl --no-block poweroff
