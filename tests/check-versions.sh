#!/usr/bin/env bash
# Every program of the product answers --version with its name and the
# build's version, and exits 0.
#   check-versions.sh BUILD_DIR VERSION [EMULATOR]   (EMULATOR: for a cross build)
set -uo pipefail
build=$1 version=$2 emulator=${3:-}
status=0
for program in service/updater host/updater-send host/updater-image device/updater-provision device/system-ready \
               device/updater-status device/updater-broker-port; do
  name=$(basename "$program")
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program was not built"; status=1; continue; }
  out=$($emulator "$build/$program" --version 2>&1); rc=$?
  if [ $rc -eq 0 ] && [ "$out" = "$name $version" ]; then echo "ok: $out"
  else echo "FAIL: $name --version gave status $rc and '$out', not '$name $version'"; status=1; fi
done
exit $status
