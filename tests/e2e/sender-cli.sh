#!/usr/bin/env bash
# updater-send's refusals: bad usage, a file that is no image, no
# credentials, no broker. None of them sends anything.
source "$(dirname "$0")/lib.sh"
send() { out=$("$DEVICE_BIN/tools/updater-send" "$@" 2>&1); rc=$?; }
head -c 1000 /dev/zero > "$DEVICE_DIR/small.img"
image=$(new_image new.img)

send; check "no image: usage (2)" test $rc -eq 2
send --password secret "$image"; check "a password on the command line is refused (2): $out" test $rc -eq 2
send --user someone "$image"; check "--user without --password-file (2)" test $rc -eq 2
send --from 227 "$image"; check "--from past the last block (2)" test $rc -eq 2
send "$DEVICE_DIR/small.img"; check "a file of the wrong size (1): $out" eval '[ $rc -eq 1 ] && grep -q "exactly 14876672" <<< "$out"'
send --identity Nobody "$image"; check "an identity without a key (1): $out" eval '[ $rc -eq 1 ] && grep -q "no credentials" <<< "$out"'
send --port 1884 --connect-time 1 "$image"; check "no broker (1): $out" eval '[ $rc -eq 1 ] && grep -q "no broker answered" <<< "$out"'
check "nothing reached the daemon" test "$(count_log "burn offset")" -eq 0
finish
