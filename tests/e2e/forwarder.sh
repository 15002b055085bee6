# shellcheck shell=bash
# For the end-to-end tests of the broker's port: the forwarder as a device
# runs it, behind listening sockets that systemd-socket-activate passes it.
# Sourced after lib.sh and unprivileged.sh.
#   started COMMAND...       in the background, in a process group of its
#                            own, stopped at the end
#   forwarder_start ADDRESS... -- ARG...
#                            updater-broker-port on port 1883 of each
#                            ADDRESS (-l options), with ARGs; its standard
#                            error in $DEVICE_DIR/forwarder.log, stopped at
#                            the end
command -v systemd-socket-activate > /dev/null || { echo "skipped: no systemd-socket-activate (systemd)"; exit 77; }
pids=()
# shellcheck disable=SC2317 # run by the trap
forwarder_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null; done
  [ -s "$DEVICE_DIR/forwarder.pid" ] && kill "$(cat "$DEVICE_DIR/forwarder.pid")" 2>/dev/null
  # shellcheck disable=SC2154 # unprivileged.sh made it
  rm -rf "$nobody_dir"
}
trap forwarder_cleanup EXIT
started() { setsid "$@" & pids+=("$!"); }
forwarder_start() {
  local listen=()
  while [ "$1" != -- ]; do listen+=(-l "$1"); shift; done
  shift
  # shellcheck disable=SC2016 # the inner shell's expansions
  setsid -f sh -c 'echo $$ > "$1"; shift; exec "$@" 2> "$0"' "$DEVICE_DIR/forwarder.log" "$DEVICE_DIR/forwarder.pid" \
    systemd-socket-activate "${listen[@]}" "$DEVICE_BIN/device/updater-broker-port" "$@"
  device_wait 60 test -s "$DEVICE_DIR/forwarder.pid"
}
