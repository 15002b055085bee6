#!/usr/bin/env bash
# Runs a test that binds loop devices while it holds the machine-wide lock
# of such tests, a lock on one file ($UPDATER_LOOP_LOCK, default
# /run/lock/updater-loop-devices.lock). The running image's guard needs a
# loop device that nobody binds while its test runs, and "losetup --find"
# hands out any unbound one. ctest's RESOURCE_LOCK holds within one ctest
# run only; gates that run side by side (scripts/test.sh), the units gate's
# container and another checkout's tests take this one as well.
#   tests/loop-lock.sh COMMAND [ARG...]
# The tests' discovery (--gtest_list_tests) binds nothing and takes no lock.
# Where the file cannot be opened (no root: the loop tests skip), it runs
# the command without the lock.
lock=${UPDATER_LOOP_LOCK:-/run/lock/updater-loop-devices.lock}
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
{ : >> "$lock"; } 2> /dev/null || exec "$@"
# -o: the command's own children (a broker, a daemon) do not hold it.
exec flock -o "$lock" "$@"
