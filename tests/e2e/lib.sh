# shellcheck shell=bash
# Shared by the end-to-end tests; each runs inside a fresh simulated device.
# shellcheck source=scripts/device-functions.sh
source "$DEVICE_FUNCTIONS"
set -uo pipefail
# check DESCRIPTION COMMAND..., not COMMAND... (and the waits behind device_wait).
# shellcheck source=scripts/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.sh"
# running_boot_sequence
# shellcheck source=scripts/lib/fixture.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/fixture.sh"

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "--- daemon log"; cat "$DEVICE_LOG"
    echo "$failures failed"; exit 1
  fi
  echo "all checks passed"
}

# new_image NAME ARGS...: builds $DEVICE_DIR/NAME with updater-image.
new_image() { local name=$1; shift; device_image build -o "$DEVICE_DIR/$name" "$@" >/dev/null; echo "$DEVICE_DIR/$name"; }

# The partition holds the image but for bootSequence (bytes 40..43, which
# cmp counts from 1 as 41..44), which is the running image's plus one.
installed_as() {
  local diff
  diff=$(cmp -l "$1" "$DEVICE_PARTITION" | awk '{print $1}' | xargs)
  [ -z "$diff" ] || [ "$diff" = "41" ] || [ "$diff" = "41 42" ] || [ "$diff" = "41 42 43" ] || [ "$diff" = "41 42 43 44" ] || return 1
  [ "$(od -An -tu4 -j40 -N4 "$DEVICE_PARTITION" | xargs)" = $((running_boot_sequence + 1)) ]
}

# After out=$(COMMAND 2>&1); rc=$?, what COMMAND did:
#   exited_saying STATUS GREP-ARGS...  its exit status, and grep finds its output
#   sent_and_installed IMAGE           exit 0, and the partition holds IMAGE
# shellcheck disable=SC2154 # rc is the caller's
exited_saying() { local status=$1; shift; [ "$rc" -eq "$status" ] && grep "$@" <<< "$out"; }
sent_and_installed() { [ "$rc" -eq 0 ] && installed_as "$1"; }

# mark_log: later waits and counts look only at what the daemon logs from now on.
log_from=1
mark_log() { log_from=$(( $(wc -l < "$DEVICE_LOG") + 1 )); }
new_log() { tail -n +"$log_from" "$DEVICE_LOG"; }
logged_since_mark() { new_log | grep -qF -- "$1"; }

# wait_for_block N: the daemon has burned block N since the mark.
wait_for_block() { device_wait 120 logged_since_mark "[I] Updater:burn offset:$(( $1 * 65536 )), size:65536"; }

# count_log TEXT: lines with TEXT since the mark.
count_log() { new_log | grep -cF -- "$1"; }
# logged_times OP N TEXT: the count of lines with TEXT since the mark, OP
# one of test's (-eq, -ge, ...), is N.
logged_times() { test "$(count_log "$3")" "$1" "$2"; }

# send_in_background OUTPUT ARGS...: updater-send as a background process of
# its own (its pid in $sender), its output in OUTPUT.
send_in_background() {
  local out=$1; shift
  (exec "$DEVICE_BIN/host/updater-send" "${device_send_broker[@]}" "$@" > "$out" 2>&1) &
  # shellcheck disable=SC2034 # for the caller
  sender=$!
}

# with_identity RULES: provisions the device again from the identity table
# with RULES (an identity and its topics) added and restarts the broker on
# it; the daemon has connected again when it returns.
with_identity() {
  local table more=$DEVICE_DIR/identities-more.conf
  table=$(dirname "${BASH_SOURCE[0]}")/../../deploy/identities.conf
  { cat "$table"; printf '\n%s\n' "$1"; } > "$more"
  "$DEVICE_BIN/device/updater-provision" --table "$more" --device-key "$DEVICE_DIR/device.key" \
    --keys "$DEVICE_KEYS" --broker-dir "$DEVICE_DIR/broker" --broker-settings "" > /dev/null
  device_broker_stop; device_broker_start
  mark_log
  device_wait 60 logged_since_mark "[I] OnConnect"
}
