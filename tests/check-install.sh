#!/usr/bin/env bash
# Installs the build into a staging folder and checks what lands there.
#   check-install.sh BUILD_DIR PREFIX   (PREFIX: the build's CMAKE_INSTALL_PREFIX)
set -euo pipefail
build=$1 prefix=${2#/}
stage=$(mktemp -d "${TMPDIR:-/tmp}/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" > "$stage.log" 2>&1 || { cat "$stage.log"; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
status=0
for f in sbin/updater bin/updater-image bin/updater-send bin/updater-provision bin/system-ready bin/updater-status \
         share/updater/identities.conf lib/systemd/system/updater.service \
         lib/systemd/system/updater-provision.service lib/systemd/system/mosquitto.service.d/updater.conf \
         lib/systemd/system/updater-system-ready.service lib/systemd/system/updater-broker-port.socket \
         lib/systemd/system/updater-broker-port.service \
         lib/sysusers.d/updater.conf lib/tmpfiles.d/updater.conf \
         share/bash-completion/completions/updater-image share/bash-completion/completions/updater-send \
         share/bash-completion/completions/updater-status share/bash-completion/completions/updater-provision \
         share/bash-completion/completions/system-ready; do
  if [ -e "$stage/$prefix/$f" ]; then echo "ok: /$prefix/$f"; else echo "FAIL: /$prefix/$f was not installed"; status=1; fi
done
units=$stage/$prefix/lib/systemd/system
grep -qx "ExecStart=/$prefix/sbin/updater" "$units/updater.service" \
  || { echo "FAIL: updater.service does not start /$prefix/sbin/updater"; status=1; }
grep -qx "ExecStart=/$prefix/bin/updater-provision" "$units/updater-provision.service" \
  || { echo "FAIL: updater-provision.service does not start /$prefix/bin/updater-provision"; status=1; }
if grep -rq '@[A-Z_]*@' "$units"; then echo "FAIL: a unit has an unfilled @VARIABLE@"; status=1; fi
for key in SuccessExitStatus=255 Restart=on-failure StandardError=null Wants=mosquitto.service; do
  grep -qx "$key" "$units/updater.service" || { echo "FAIL: updater.service lacks $key"; status=1; }
done
grep -qx "LimitNOFILE=1024" "$units/mosquitto.service.d/updater.conf" \
  || { echo "FAIL: the broker's drop-in does not bound its descriptors"; status=1; }
grep -qx "g device-services -" "$stage/$prefix/lib/sysusers.d/updater.conf" \
  || { echo "FAIL: sysusers.d does not make the device-services group"; status=1; }
grep -qx "g updater-bus -" "$stage/$prefix/lib/sysusers.d/updater.conf" \
  || { echo "FAIL: sysusers.d does not make the updater-bus group"; status=1; }
# The broker's port is systemd's, not a sysctl that changes every other
# port's rules: nothing may go to sysctl.d.
if [ -e "$stage/$prefix/lib/sysctl.d" ]; then echo "FAIL: something went to sysctl.d"; status=1; fi
for listen in "ListenStream=127.0.0.1:1883" "ListenStream=[::1]:1883" "FreeBind=yes"; do
  grep -qxF "$listen" "$units/updater-broker-port.socket" \
    || { echo "FAIL: updater-broker-port.socket lacks $listen"; status=1; }
done
forwarder=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$units/updater-broker-port.service")
if [ ! -x "$stage$forwarder" ] || [[ "$forwarder" != /$prefix/*/updater-broker-port ]]; then
  echo "FAIL: updater-broker-port.service starts $forwarder, which was not installed"; status=1
fi
grep -qx "ExecStart=/$prefix/bin/system-ready up" "$units/updater-system-ready.service" \
  || { echo "FAIL: updater-system-ready.service does not publish readiness"; status=1; }
for unit in updater.service updater-provision.service updater-system-ready.service updater-broker-port.socket \
            updater-broker-port.service mosquitto.service.d/updater.conf; do
  grep -q "^Documentation=man:" "$units/$unit" || { echo "FAIL: $unit names no Documentation="; status=1; }
done
for key in StartLimitIntervalSec=0 Restart=always User=mosquitto CapabilityBoundingSet= RestrictAddressFamilies=AF_UNIX; do
  grep -qx "$key" "$units/mosquitto.service.d/updater.conf" || { echo "FAIL: the broker's drop-in lacks $key"; status=1; }
done
exit $status
