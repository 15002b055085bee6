#!/bin/bash
# Runs on the emulated board (board.sh), as a oneshot unit after the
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
#            harness to save the running state (powercut.py),
#            then commands come over the serial line: "install NAME" burns
#            /var/lib/board/NAME.img; every burn the daemon logs is echoed
#            as "BOARD burn OFFSET" at once
#   phase recover: booted from a disk whose power was cut during an install:
#            the image the bootloader chose runs ("board.expect=VERSION"),
#            a further image installs
# "board.after2038=1": the board's clock is past 2038 (board.sh --release
# trixie); the checks add that the clock, the files provisioning made, the
# journal's lines and the install's dates read so.
set -u
phase="" fallback="" expect="" after2038=0
read -ra params < /proc/cmdline
for p in "${params[@]}"; do
  case "$p" in
    board.phase=*) phase=${p#*=} ;; fallback=*) fallback=${p#*=} ;; board.expect=*) expect=${p#*=} ;;
    board.after2038=1) after2038=1 ;;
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
# Past 2038: more than a 32-bit time_t holds (2038-01-19 03:14:07 UTC).
past2038() { [ "$1" -gt 2147483647 ]; }
if [ "$after2038" = 1 ]; then
  say "the clock: $(date -u '+%F %T UTC') ($(date +%s) s since 1970)"
  say "the kernel: $(dmesg | grep -m1 -o 'hctosys: .*' || echo 'no hctosys line')"
  check "the clock reads past 2038 (set from the real-time clock by board-clock.service)" past2038 "$(date +%s)"
  key_time=$(stat -c %Y /etc/mqtt-local/Updater.key 2>/dev/null || echo 0)
  check "the daemon's account key, which it checks with fstat, is dated past 2038 ($(stat -c %y /etc/mqtt-local/Updater.key 2>&1))" \
    past2038 "$key_time"
fi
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
  [ "$after2038" = 0 ] || say "install of $3 ended at $(date -u '+%F %T UTC')"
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
if [ "$after2038" = 1 ] && [ "$phase" != wait ]; then
  # The journal's own dates of the daemon's lines (journald's clock).
  ok_line=$(journalctl --quiet -b -o short-iso-precise -u updater.service | grep -F "[I] Update is ok!" | tail -1)
  say "the journal: $ok_line"
  ok_time=0
  [ -z "$ok_line" ] || ok_time=$(date -d "$(cut -d' ' -f1 <<< "$ok_line")" +%s 2>/dev/null || echo 0)
  check "the journal dates the daemon's \"Update is ok!\" past 2038" past2038 "$ok_time"
fi
info=$(updater-image info "$fallback")
check "updater-image info shows the checksum of $fallback ok" grep -q '^checksum:      ok' <<< "$info"
say "fallback: $(grep -E '^(version|checksum):' <<< "$info" | tr -s ' ' | paste -sd ';')"
when=""; [ "$after2038" = 0 ] || when=" (at $(date -u '+%F %T UTC'))"
say "status after$when: $(updater-status --json)"
updater-status | sed 's/^/BOARD   /'
systemctl stop updater.service
check "a stop ends the daemon cleanly (status $(prop updater.service ExecMainStatus))" \
  test "$(prop updater.service Result)" = success
if [ "$failures" -gt 0 ]; then
  say "the broker's and the daemon's journal, for the failures:"
  journalctl --quiet -b -o short-iso -u mosquitto.service -u updater.service -u updater-provision.service | tail -40 | sed 's/^/BOARD   /'
fi
say "done: $failures failed"
systemctl --no-block poweroff
