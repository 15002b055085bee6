#!/usr/bin/env bash
# Older releases: recognised by the table, or older by their header words.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
known=$(new_image release5.img --release 5 --variant b)
doc=$(device_send --quiet "$known" 2>/dev/null); rc=$?
check "a known older release ends in Restart (exit 3)" test $rc -eq 3
check "its versions document carries row 5: $doc" grep -q '"settings":270730793' <<< "$doc"
check "... and the common values" grep -q '"callerAliasSettings":4045668609' <<< "$doc"
check "... and no reserved words" not grep -q reserved <<< "$doc"
check "a table match logs no auto downgrade" test "$(count_log "[I] Auto downgrade")" -eq 0
check "the partition holds the older image" installed_as "$known"

older=$(new_image older.img --set settings=0x10240722 --set digitalStates=9)
doc=$(device_send --quiet "$older" 2>/dev/null); rc=$?
check "an image older by its words ends in Restart (exit 3)" test $rc -eq 3
check "its document carries its own words: $doc" grep -q '"settings":270796578,.*"digitalStates":9' <<< "$doc"
check "the daemon logged the auto downgrade" test "$(count_log "[I] Auto downgrade")" -eq 1
finish
