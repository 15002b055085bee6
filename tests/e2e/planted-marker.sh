#!/usr/bin/env bash
# /dev/shm is everyone's: a readiness marker that an unprivileged user
# plants keeps the daemon waiting (one line says why), and whatever that
# user leaves at the name (a file, a link, a FIFO, a folder tree of any
# depth) cannot keep system-ready from publishing the genuine marker,
# which opens the gate.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/unprivileged.sh
source "$(dirname "$0")/unprivileged.sh"
segment=/dev/shm/SystemAvailability
marker=$(sed -n 's/.*kSystemReadyMarker\[\] = "\([0-9A-F]*\)".*/\1/p' "$(dirname "$0")/../../platform/ipc/ReadinessMarker.h")
[ ${#marker} -eq 32 ] || { echo "cannot read the marker"; exit 1; }

holds_the_marker() { [ "$(head -c 32 "$segment")" = "$marker" ] && [ "$(stat -c %s "$segment")" -eq 33 ]; }

device_daemon_stop > /dev/null
device_ready down
# shellcheck disable=SC2016 # the inner shell's expansions
as_nobody sh -c 'printf "%s\0" "$1" > "$2"' _ "$marker" "$segment"
mark_log
device_daemon_start
check "a marker of nobody's is ignored, with one line" \
  device_wait 60 logged_since_mark "[E] SystemHelper. Segment SystemAvailability ignored: not root's, or writable by others"
device_wait 2 logged_since_mark "[I] OnConnect" && true
still_waiting() { ! logged_since_mark "[I] OnConnect" && device_alive "$(device_daemon_pid)"; }
check "... and the daemon keeps waiting" still_waiting
check "system-ready up replaces it" device_ready up
check "... and the genuine marker opens the gate" device_wait 60 logged_since_mark "[I] OnConnect"
check "there was one line about the planted one" test "$(count_log "[E] SystemHelper.")" -eq 1

# A FIFO at the name must not hold the waiting daemon in open(): a stop
# still ends it at once (255: before the system became available).
device_daemon_stop > /dev/null
device_ready down
as_nobody mkfifo "$segment"
mark_log
device_daemon_start
pid=$(device_daemon_pid)
device_wait 60 logged_since_mark "Updater start"
# Held in the FIFO's open, or (as it should be) still polling after 2 s.
device_wait 2 grep -q fifo "/proc/$pid/wchan" || true
kill -TERM "$pid"
check "a FIFO at the name: SIGTERM still stops the waiting daemon" device_wait 60 not device_alive "$pid"
check "... with 255, stopped before the system was ready" \
  device_wait 60 grep -sqx 255 "$DEVICE_DIR/daemon.status"
rm -f "$segment"
device_daemon_start

# A folder tree deeper than any bound (1000 levels, a path far beyond
# PATH_MAX), planted while the daemon waits, before system-ready runs:
# readiness is published all the same, the tree goes, the daemon connects.
device_daemon_stop > /dev/null
device_ready down
# shellcheck disable=SC2016 # the inner shell's expansions
as_nobody sh -c 'cd "$1" && mkdir SystemAvailability && cd SystemAvailability || exit 1
  i=0; while [ $i -lt 1000 ]; do mkdir d && cd d || exit 1; i=$((i + 1)); done
  mkfifo fifo && ln -s "$2/target" link' _ /dev/shm "$nobody_dir" 2> /dev/null
check "a tree 1000 folders deep was planted" test -d "$segment/d/d/d"
mark_log
device_daemon_start
device_wait 60 logged_since_mark "Updater start"
check "a tree 1000 folders deep: system-ready up publishes" device_ready up
check "... the daemon connects" device_wait 60 logged_since_mark "[I] OnConnect"
check "... a regular file of root's holds the marker" holds_the_marker
check "... and nothing of the tree is left in /dev/shm" \
  test "$(find /dev/shm -mindepth 1 -maxdepth 1 | wc -l)" -eq 1

# plant COMMAND WHAT: nobody leaves something at the name; system-ready up
# must still publish a segment of root's, mode 0644, holding the marker.
plant() {
  device_ready down
  as_nobody sh -c "$1"
  # shellcheck disable=SC2012 # shown to the reader, not parsed
  ls -ld "$segment" | sed 's/^/planted: /'
  check "$2: system-ready up publishes" device_ready up
  check "$2: ... a regular file of root's, mode 0644" test "$(stat -c %F:%u:%a "$segment")" = "regular file:0:644"
  check "$2: ... holding the marker and its NUL" holds_the_marker
}
as_nobody touch "$nobody_dir/target"
plant "ln -s '$nobody_dir/target' '$segment'" "a link"
check "a link: ... its target untouched" test ! -s "$nobody_dir/target"
plant "mkdir -p '$segment/inner' && ln -s '$nobody_dir/target' '$segment/inner/link'" "a folder"
plant "mkfifo '$segment'" "a FIFO"
check "a folder: ... nothing behind its links removed" test -e "$nobody_dir/target"
plant "printf 'not the marker' > '$segment'; chmod 0666 '$segment'" "a file others may write"
finish
