# shellcheck shell=bash
# How many tests one ctest run starts at once, sourced by the gates.
#
#   test_jobs   one a core, and at least six: most of the suite waits (for
#               a broker, a reconnect period, a daemon's deadline) rather
#               than computes. Pinned to 2 CPUs, the plain gate's tests
#               kept a third of them busy at two at a time and took 175 s;
#               six at a time took 75 s. The tests' bounds are generous
#               for a busy machine (the stress run keeps every core busy
#               beside them), so more tests than cores make none fail.

test_jobs() {
  local cores
  cores=$(nproc)
  echo $(( cores < 6 ? 6 : cores ))
}
