# shellcheck shell=bash
# Functions for commands that run inside the simulated device
# (scripts/simulated-device.sh); source "$DEVICE_FUNCTIONS". The device's
# processes are started detached (setsid), so that any command inside the
# device may stop and start them again.

# device_alive PID: the process exists and is not a zombie.
device_alive() {
  [ -r "/proc/$1/stat" ] && ! grep -qE '^[0-9]+ \(.*\) Z' "/proc/$1/stat" 2>/dev/null
}

# waits, not, check (scripts/lib/checks.sh).
# shellcheck source=scripts/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/checks.sh"

# device_wait SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds.
device_wait() { wait_poll=0.05 waits "$@"; }

# Every listener, the sockets first (the configuration's order).
device_broker_listens() {
  { [ -z "${DEVICE_SOCKET:-}" ] || [ -S "$DEVICE_SOCKET" ]; } &&
    { [ -z "${DEVICE_SERVICES_SOCKET:-}" ] || [ -S "$DEVICE_SERVICES_SOCKET" ]; } &&
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null
}

# The broker gets the descriptor limit and the umask of its unit's drop-in
# (LimitNOFILE=, UMask=).
device_broker_start() {
  # shellcheck disable=SC2016 # the inner shell's expansions
  setsid -f bash -c 'echo $$ > "$1"; ulimit -n 1024; umask 0007; exec mosquitto -c "$2" >/dev/null 2>&1' _ \
    "$DEVICE_DIR/broker.pid" "$DEVICE_DIR/mosquitto.conf"
  device_wait 60 device_broker_listens || { echo "device: the broker did not start" >&2; return 1; }
}

device_broker_stop() {
  local pid; pid=$(cat "$DEVICE_DIR/broker.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null
  device_wait 60 not device_alive "$pid"
  rm -f "$DEVICE_DIR/broker.pid"
}

# The daemon ($DEVICE_DAEMON, split at blanks: the program, or an emulator
# and the program) has its standard error in $DEVICE_LOG; its exit status,
# when it ends, goes to $DEVICE_DIR/daemon.status.
device_daemon_start() {
  local daemon; read -ra daemon <<< "${DEVICE_DAEMON:-$DEVICE_BIN/service/updater}"
  rm -f "$DEVICE_DIR/daemon.status" "$DEVICE_DIR/daemon.pid"
  # shellcheck disable=SC2016 # the inner shell's expansions
  setsid -f bash -c 'log=$1 pid=$2 status=$3; shift 3
    "$@" 2>>"$log" </dev/null >/dev/null & echo $! > "$pid"; wait $!; echo $? > "$status"' _ \
    "$DEVICE_LOG" "$DEVICE_DIR/daemon.pid" "$DEVICE_DIR/daemon.status" "${daemon[@]}"
  device_wait 60 test -s "$DEVICE_DIR/daemon.pid"
}

device_daemon_pid() { cat "$DEVICE_DIR/daemon.pid"; }

# device_daemon_stop [SIGNAL]: signals the daemon (TERM by default), waits
# for its end and prints its exit status.
device_daemon_stop() {
  [ -s "$DEVICE_DIR/daemon.pid" ] || return 0
  if [ ! -s "$DEVICE_DIR/daemon.status" ]; then
    kill -"${1:-TERM}" "$(device_daemon_pid)" 2>/dev/null
    device_wait 60 test -s "$DEVICE_DIR/daemon.status" || { echo "device: the daemon did not stop" >&2; return 1; }
  fi
  cat "$DEVICE_DIR/daemon.status"
}

# device_wait_log SECONDS TEXT: waits until the daemon has logged TEXT.
device_wait_log() { device_wait "$1" grep -qF -- "$2" "$DEVICE_LOG"; }

# How updater-send reaches the device's broker: its socket, as the device's
# own services do; TCP on the private loopback in a build without one.
if [ -n "${DEVICE_SOCKET:-}" ]; then
  device_send_broker=(--socket "$DEVICE_SOCKET")
else
  device_send_broker=(--host 127.0.0.1 --port 1883)
fi
# device_send ARGS...: updater-send with the sending service's identity.
device_send() { "$DEVICE_BIN/host/updater-send" "${device_send_broker[@]}" "$@"; }

device_image() { "$DEVICE_BIN/host/updater-image" "$@"; }

device_ready() { "$DEVICE_BIN/device/system-ready" "$1"; }
