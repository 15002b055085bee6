#!/usr/bin/env bash
# The emulated board: the cross-built armhf product, installed with its units
# into a Debian 12 armhf root, booted twice on qemu-system-arm (-M virt,
# Cortex-A15, 2 CPUs, software emulation) from a virtio disk with three
# partitions: vda1 the root, vda2 and vda3 the two firmware partitions.
#
#   tests/board/board.sh [--release trixie] [--keep]     (root; --keep leaves the work folder)
#   tests/board/board.sh [--release trixie] --power-cuts [--keep]
#   tests/board/board.sh [--release trixie] --power-cut N [--seed S] [--keep]
#   tests/board/board.sh [--release trixie] --flash MIBS [--keep]
#
# --release trixie: a Debian 13 armhf root (64-bit time_t) with Debian 13's
# kernel and the Debian 13 armhf package.
# BOARD_RTC=2039-06-01T00:00:00 (Debian 13 only) sets the board's real-time
# clock at power-on past 2038. The kernel refuses to take such a time from
# it (CONFIG_RTC_HCTOSYS_TIME32_LIMIT, Debian 12's and 13's alike), so the
# root's first unit sets the system clock from it (util-linux's hwclock
# --hctosys, with Debian 13's 64-bit time_t) before provisioning and the
# daemon start; the checks then add that the clock and the dates read past
# 2038. Debian 13's mosquitto (2.0.21) crashes at every connection past
# 2038, so such a run fails at the broker (doc/board.md).
#
# --power-cuts cuts the board's power at points spread over an install and
# checks what the cut disk boots, then every state a cut can leave, from the
# write log of one install (powercut.py, states.py beside this script; the
# gate "powercut"); --power-cut replays one of those points and boots its
# disk; --flash times an install with the fallback's writes throttled to
# MIBS MiB/s, and with every write of the disk throttled so.
#
# Boot 1 runs firmware 1.05.3 from vda2 and installs 1.06.0 into vda3. The
# board powers off; a bootloader model here picks the partition to boot:
# the image with the later boot sequence among those whose checksum
# verifies (updater-status's rule, read off the disk by the host's
# updater-status). Boot 2 runs with "header=" and "fallback=" swapped,
# installs 1.07.0 into the other partition and then an older release, which
# ends in "Restart". The checks in the guest are check.sh beside this script;
# the summary shows both boots.
#
# Cached in /var/cache/updater-board (keyed by what they are made of): the
# armhf root (mmdebstrap, no kernel inside: about two minutes under
# emulation), and the kernel (Debian's linux-image-armmp-lpae, unpacked on
# the host) with a small busybox initrd that loads virtio and ext4 and
# switches to the root. The product and the disk are made afresh each run.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
keep=0 mode=roundtrip powercut_args=() release=bookworm
say() { echo "board: $*"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --release) release=${2:?--release needs bookworm or trixie}; shift ;;
    --power-cuts) mode=powercut powercut_args+=(--gate) ;;
    --power-cut) mode=powercut powercut_args+=(--cut "${2:?--power-cut needs an index}"); shift ;;
    --seed) powercut_args+=(--seed "${2:?--seed needs a number}"); shift ;;
    --flash) mode=powercut powercut_args+=(--flash "${2:?--flash needs MiB/s}"); shift ;;
    *) say "usage: tests/board/board.sh [--release trixie] [--keep] [--power-cuts | --power-cut N [--seed S] | --flash MIBS]" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { say "needs root (mmdebstrap, binfmt, overlay mounts)" >&2; exit 1; }
case "$release" in
  bookworm) rtc="" nettle=libnettle8 extra_packages=() ;;
  # Debian 13 renamed nettle's library for its 64-bit time_t; util-linux-extra
  # has hwclock.
  trixie) rtc=${BOARD_RTC:-} nettle=libnettle8t64 extra_packages=(util-linux-extra) ;;
  *) say "unknown release $release (bookworm or trixie)" >&2; exit 2 ;;
esac
say "Debian $release${rtc:+, the real-time clock at $rtc}"
source scripts/lib/packages.sh
source scripts/lib/fixture.sh

# --- the host's tools -------------------------------------------------------
triplet=arm-linux-gnueabihf
need_packages qemu-system-arm qemu-user-static mmdebstrap arch-test e2fsprogs fdisk cpio kmod xz-utils \
  nbdkit nbdkit-plugin-python python3 "g++-$triplet" libmosquitto-dev:armhf libssl-dev:armhf libstdc++6:armhf

work=$(mktemp -d /tmp/board.XXXXXX)
qemu_pid=""
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null; wait "$qemu_pid" 2>/dev/null || true; fi
  umount "$work/merged" 2>/dev/null || true
  if [ "$keep" -eq 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
stage_start=$(date +%s)
stage() { say "$* (at $(( $(date +%s) - stage_start )) s)"; }

# --- the product --------------------------------------------------------------
stage "building the armhf packages and the host's tools"
mkdir -p "$work/debs"
# BOARD_DEBS: a folder with the armhf packages built already (the package
# gate's, in a whole run).
if [ -n "${BOARD_DEBS:-}" ]; then
  cp "$BOARD_DEBS"/updater_*_armhf.deb "$BOARD_DEBS"/updater-tools_*_armhf.deb "$work/debs/"
else
  scripts/package.sh --release "$release" --arch armhf "$work/debs" > "$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
fi
BUILD_DIR=build scripts/build.sh > /dev/null
# The host's own build: updater-image makes the images, updater-status
# models the bootloader.
host_build=$top/build

cache=/var/cache/updater-board
source scripts/debian-root.sh
# apt_release apt-get|apt-cache ARG...: with the release's package lists:
# this machine's own for Debian 12; another release's are kept in the
# cache, from the same mirrors, refreshed at every run (a few seconds), so
# that the kernel named is one the mirror has.
apt_release() { "$@"; }
if [ "$release" != bookworm ]; then
  cache=$cache/$release
  mkdir -p "$cache/apt/sources.d" "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
  mapfile -t machine_sources < <(debian_sources)
  release_sources "$release" "$cache/apt/sources.d/debian.sources" "${machine_sources[@]}"
  apt_release() {
    local tool=$1; shift
    "$tool" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$cache/apt/sources.d" \
      -o Dir::State::Lists="$cache/apt/lists" -o Dir::Cache="$cache/apt/cache" \
      -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null "$@"
  }
  # One update at a time: two checkouts share the cache.
  exec {apt_lock}> "$cache/apt/.lock"
  flock "$apt_lock"
  apt_release apt-get update -q > "$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; exit 1; }
  exec {apt_lock}>&-
fi
mkdir -p "$cache"
# Keeps the newest entry of a kind, drops the older ones.
prune() { find "$cache" -mindepth 1 -maxdepth 1 -name "$1-*" ! -name "$1-$2" -exec rm -rf {} +; }

# --- the kernel and the initrd -------------------------------------------------
kernel_pkg=$(apt_release apt-cache depends linux-image-armmp-lpae:armhf | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
[ -n "$kernel_pkg" ] || { say "no linux-image-armmp-lpae:armhf in the apt sources" >&2; exit 1; }
modules=(virtio_mmio virtio_blk crc32c_generic ext4)
# The initrd's own script, expanded when it runs.
# shellcheck disable=SC2016 # its expansions are busybox's
initrd_init='#!/bin/busybox sh
/bin/busybox mkdir -p /proc /dev /newroot
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs devtmpfs /dev
while read -r m; do /bin/busybox insmod "/modules/$m" 2>/dev/null; done < /modules/order
root=""
for p in $(/bin/busybox cat /proc/cmdline); do case "$p" in root=*) root=${p#root=} ;; esac; done
i=0
while [ ! -b "$root" ] && [ $i -lt 300 ]; do /bin/busybox sleep 0.1; i=$((i + 1)); done
if ! /bin/busybox mount -t ext4 -o rw "$root" /newroot; then
  echo "initrd: cannot mount the root $root"; /bin/busybox poweroff -f
fi
/bin/busybox umount /proc
/bin/busybox mount --move /dev /newroot/dev
exec /bin/busybox switch_root /newroot /sbin/init'
versions=$(apt_release apt-cache show --no-all-versions "$kernel_pkg:armhf" busybox-static:armhf | sed -n 's/^Version: //p' | paste -sd ' ')
kkey=$( { echo "$kernel_pkg $versions ${modules[*]}"; echo "$initrd_init"; } | sha256sum | cut -c1-16)
kdir=$cache/kernel-$kkey
if [ ! -f "$kdir/initrd.img" ]; then
  stage "unpacking $kernel_pkg and making the initrd"
  rm -rf "$kdir.tmp" && mkdir -p "$kdir.tmp/debs" "$kdir.tmp/x" "$kdir.tmp/initrd/bin" "$kdir.tmp/initrd/modules"
  (cd "$kdir.tmp/debs" && apt_release apt-get download -q "$kernel_pkg:armhf" busybox-static:armhf 2>/dev/null)
  for d in "$kdir.tmp"/debs/*.deb; do dpkg-deb -x "$d" "$kdir.tmp/x"; done
  # Debian 13 ships the modules and busybox below /usr.
  mbase=$kdir.tmp/x; [ -d "$mbase/lib/modules" ] || mbase=$kdir.tmp/x/usr
  kver=$(ls "$mbase/lib/modules")
  depmod -b "$mbase" "$kver"
  for m in "${modules[@]}"; do modprobe -d "$mbase" -S "$kver" --show-depends "$m"; done |
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r ko; do
      # Debian 13's modules are xz-compressed: busybox's insmod takes them plain.
      name=$(basename "${ko%.xz}")
      case "$ko" in *.xz) xz -dc "$ko" ;; *) cat "$ko" ;; esac > "$kdir.tmp/initrd/modules/$name"
      echo "$name" >> "$kdir.tmp/initrd/modules/order"
    done
  for b in bin/busybox usr/bin/busybox; do
    [ -f "$kdir.tmp/x/$b" ] && cp "$kdir.tmp/x/$b" "$kdir.tmp/initrd/bin/busybox"
  done
  printf '%s\n' "$initrd_init" > "$kdir.tmp/initrd/init" && chmod 755 "$kdir.tmp/initrd/init"
  (cd "$kdir.tmp/initrd" && find . | cpio -o -H newc --quiet) | gzip -1 > "$kdir.tmp/initrd.img"
  cp "$kdir.tmp/x/boot/vmlinuz-$kver" "$kdir.tmp/vmlinuz"
  rm -rf "$kdir.tmp/debs" "$kdir.tmp/x" "$kdir.tmp/initrd"
  prune kernel "$kkey.tmp"
  mv "$kdir.tmp" "$kdir"
fi

# --- the armhf root -------------------------------------------------------------
# Its packages' maintainer scripts run under qemu-user: register the
# emulator with binfmt_misc (mmdebstrap and the dpkg run in the root need
# it; nothing else here does).
mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
[ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || update-binfmts --enable qemu-arm ||
  { need_packages binfmt-support && update-binfmts --enable qemu-arm; }
stage "the $release armhf root (made under emulation when missing: a few minutes)"
DEBIAN_RELEASE=$release debian_root /var/cache/updater-board armhf systemd systemd-sysv mosquitto libmosquitto1 "$nettle" \
  "${extra_packages[@]}"
rdir=${ROOT%/root}

# --- the disk -------------------------------------------------------------------
stage "making the disk"
mkdir -p "$work/upper" "$work/ovl" "$work/merged"
mount -t overlay overlay -o "lowerdir=$rdir/root,upperdir=$work/upper,workdir=$work/ovl" "$work/merged"
root=$work/merged
# The device package, installed the way an image builder does: dpkg in the
# root (under qemu-user), which enables the units; they start at boot.
mkdir -p "$root/tmp/debs" && cp "$work"/debs/updater_*.deb "$work"/debs/updater-tools_*.deb "$root/tmp/debs/"
chroot "$root" sh -c 'dpkg -i /tmp/debs/*.deb' > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
rm -rf "$root/tmp/debs"
for g in console-getty.service getty@.service serial-getty@.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$g"
done
echo board > "$root/etc/hostname"
# The harness's part on the board: the checks, run once the units are up.
install -D -m 0755 tests/board/check.sh "$root/usr/local/lib/board/check.sh"
install -D -m 0644 -t "$root/usr/local/lib/board/lib" scripts/lib/checks.sh scripts/lib/hardening.sh
cat > "$root/etc/systemd/system/board-check.service" <<'EOF'
[Unit]
Description=Board checks of the emulated board's harness
After=multi-user.target updater.service mosquitto.service updater-provision.service
[Service]
Type=oneshot
ExecStart=/usr/local/lib/board/check.sh
StandardOutput=journal+console
StandardError=journal+console
[Install]
WantedBy=multi-user.target
EOF
systemctl --root="$root" --quiet enable board-check.service
if [ -n "$rtc" ]; then
  # The board's clock past 2038: from its real-time clock, by userland, as
  # the first thing of the boot.
  cat > "$root/etc/systemd/system/board-clock.service" <<'EOF'
[Unit]
Description=The system clock from the board's real-time clock, past 2038 too
DefaultDependencies=no
Before=sysinit.target time-set.target
Wants=time-set.target
[Service]
Type=oneshot
ExecStart=/usr/sbin/hwclock --hctosys --utc --noadjfile
StandardOutput=journal+console
[Install]
WantedBy=sysinit.target
EOF
  systemctl --root="$root" --quiet enable board-clock.service
fi
mkdir -p "$root/var/lib/board"
"$host_build/host/updater-image" build -o "$root/var/lib/board/newer.img" --version 1.06.0 --seed 6 > /dev/null
cp "$root/var/lib/board/newer.img" "$work/newer.img"
echo 1.06.0 > "$root/var/lib/board/newer.version"
"$host_build/host/updater-image" build -o "$root/var/lib/board/further.img" --version 1.07.0 --seed 7 > /dev/null
echo 1.07.0 > "$root/var/lib/board/further.version"
"$host_build/host/updater-image" build -o "$root/var/lib/board/older.img" --release 5 --variant b > /dev/null

# Partitions of 512-byte sectors: the two firmware partitions are exactly an
# image (29056 sectors) each; the root takes what its files need and room.
image_sectors=29056
p2_start=2048 p3_start=$((2048 + 29056))
p1_start=$(( (p3_start + image_sectors + 2047) / 2048 * 2048 ))
root_mb=$(( $(du -sm "$root" | cut -f1) + 256 ))
p1_sectors=$(( root_mb * 2048 ))
disk=$work/disk.img
truncate -s $(( (p1_start + p1_sectors) * 512 )) "$disk"
sfdisk --quiet "$disk" <<EOF
label: dos
start=$p1_start, size=$p1_sectors, type=83
start=$p2_start, size=$image_sectors, type=da
start=$p3_start, size=$image_sectors, type=da
EOF
# 256-byte inodes: their times reach past 2038 (128-byte ones end there).
mke2fs -q -F -t ext4 -I 256 -L board-root -E offset=$((p1_start * 512)) -d "$root" "$disk" "$((root_mb * 1024))k"
umount "$work/merged"
running_image "$host_build/host/updater-image" "$work/running.img"
dd if="$work/running.img" of="$disk" bs=512 seek=$p2_start conv=notrunc status=none

if [ "$mode" = powercut ]; then
  stage "the board boots once, its running state is saved; each run starts from it"
  rc=0
  # In qemu_pid, so that a stop reaches it; it ends its own qemu and nbdkit.
  python3 tests/board/powercut.py "${powercut_args[@]}" --work "$work" --kernel "$kdir/vmlinuz" \
    --initrd "$kdir/initrd.img" --disk "$disk" --tools "$host_build/device" --running-image "$work/running.img" \
    --new-image "$work/newer.img" --plugin "$top/tests/board/disk.py" \
    --p2 $p2_start --p3 $p3_start --sectors $image_sectors ${rtc:+--rtc "$rtc"} &
  qemu_pid=$!
  wait "$qemu_pid" || rc=$?
  qemu_pid=""
  stage "done"
  if [ $rc -eq 0 ]; then say "passed"; else say "FAILED"; fi
  exit $rc
fi

# The firmware partitions as the host sees them on the powered-off disk.
partition_file() {  # partition_file N FILE
  local start=$p2_start; [ "$1" = 3 ] && start=$p3_start
  dd if="$disk" of="$2" bs=512 skip="$start" count=$image_sectors status=none
}
# The bootloader model: boots the partition updater-status would pick.
host_status() {  # host_status HEADER_N FALLBACK_N
  partition_file 2 "$work/vda2"; partition_file 3 "$work/vda3"
  echo "header=$work/vda$1 fallback=$work/vda$2" > "$work/host-cmdline"
  "$host_build/device/updater-status" --json --cmdline "$work/host-cmdline" | sed "s#$work/#/dev/#g"
}

# The guest's lines for the harness, from the console (after the journal's
# prefix).
board_lines() { { grep -ao 'BOARD .*' || true; } | sed 's/^BOARD /  /' | tr -d '\r'; }
boot_timeout=${BOARD_BOOT_TIMEOUT:-900}
summary=()
failed=0
boot() {  # boot N HEADER_N FALLBACK_N
  local n=$1 console=$work/console-$1.log shown=0 start
  stage "boot $n: header=/dev/vda$2 fallback=/dev/vda$3"
  : > "$console"
  start=$(date +%s)
  qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 1024 -accel tcg \
    -kernel "$kdir/vmlinuz" -initrd "$kdir/initrd.img" \
    -append "console=ttyAMA0 root=/dev/vda1 rw rootwait header=/dev/vda$2 fallback=/dev/vda$3 board.phase=$n${rtc:+ board.after2038=1}" \
    ${rtc:+-rtc base="$rtc"} \
    -drive if=none,file="$disk",format=raw,id=disk -device virtio-blk-device,drive=disk \
    -nic none -display none -monitor none -serial file:"$console" -no-reboot &
  qemu_pid=$!
  while kill -0 "$qemu_pid" 2>/dev/null; do
    local lines; lines=$(grep -c '' "$console" || true)
    if [ "$lines" -gt "$shown" ]; then
      sed -n "$((shown + 1)),${lines}p" "$console" | board_lines
      shown=$lines
    fi
    if [ $(( $(date +%s) - start )) -gt "$boot_timeout" ]; then
      say "boot $n: no power-off within $boot_timeout s; the console's end:"; tail -30 "$console"
      kill "$qemu_pid"; break
    fi
    sleep 1
  done
  wait "$qemu_pid" || true
  qemu_pid=""
  sed -n "$((shown + 1)),\$p" "$console" | board_lines
  local took=$(( $(date +%s) - start ))
  local result; result=$(grep -ao 'BOARD done: .*' "$console" | tail -1 | sed 's/^BOARD done: //' | tr -d '\r' || true)
  if [ "$result" != "0 failed" ]; then
    failed=1
    say "boot $n did not pass (${result:-no result}); the console's end:"; grep -av 'BOARD ' "$console" | tail -40
  fi
  summary+=("boot $n: header=/dev/vda$2 fallback=/dev/vda$3, ${took} s from power-on to power-off, checks: ${result:-none}")
  while read -r line; do summary+=("  $line"); done < <(grep -ao 'BOARD install of .*' "$console" | sed 's/^BOARD //' | tr -d '\r')
}

# After a boot: the partitions as the powered-off disk holds them, for the
# summary, and the bootloader model's choice.
after_boot() {  # after_boot HEADER_N FALLBACK_N
  local text line
  json=$(host_status "$1" "$2")
  summary+=("  the partitions afterwards (updater-status on the host, off the disk):")
  text=$("$host_build/device/updater-status" --cmdline "$work/host-cmdline" | sed "s#$work/#/dev/#g")
  while IFS= read -r line; do summary+=("    $line"); done <<< "$text"
}
boot 1 2 3
after_boot 2 3
next=$(sed -n 's/.*"nextBoot":"\([a-z]*\)".*/\1/p' <<< "$json")
if [ "$next" = fallback ]; then header=3 fallback=2; else header=2 fallback=3; fi
summary+=("the bootloader boots /dev/vda$header: the later boot sequence among the images whose checksum verifies")
[ "$next" = fallback ] || { failed=1; summary+=("  FAIL: the newly installed image should boot next"); }
boot 2 "$header" "$fallback"
after_boot "$header" "$fallback"
echo
say "summary"
printf '  %s\n' "${summary[@]}"
if ! grep -q '"fallback":{[^}]*"version":"1\.05\.0"' <<< "$json"; then
  say "FAIL: after boot 2 the fallback should hold the older release"; failed=1
fi
if [ "$failed" -eq 0 ]; then say "passed"; else say "FAILED"; exit 1; fi
