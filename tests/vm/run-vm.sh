#!/usr/bin/env bash
# Boots Debian's own kernel (linux-image-amd64) under qemu with TCG, attaches
# klm-usbip-camera to vhci-hcd inside the guest and runs klm-tool there
# against the real uvcvideo driver, for every scenario in guest.sh, in one
# boot. Prints a line per scenario, the guest update's protocol and wall time
# beside the simulator's own figure, and the guest's kernel messages when a
# scenario fails.
#
#   run-vm.sh --tool KLM_TOOL --camera KLM_USBIP_CAMERA --work DIR --cache DIR [--file FILE]...
#
# Every --file is copied into the guest's /vm beside the scenarios.
#
# The kernel package is fetched with apt-get into the cache folder on first
# use; the tools it needs come from scripts/setup-deps.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="" camera="" work="" cache="" files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    --camera) camera="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    *) echo "run-vm.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
fail() { echo "vm: FAILED: $*" >&2; exit 1; }
[ -x "$tool" ] && [ -x "$camera" ] && [ -n "$work" ] && [ -n "$cache" ] || fail "usage: run-vm.sh --tool F --camera F --work DIR --cache DIR"
for cmd in qemu-system-x86_64 busybox cpio gzip dpkg-deb apt-get apt-cache depmod ldd; do
  command -v "$cmd" >/dev/null || fail "'$cmd' is missing (scripts/setup-deps installs qemu-system-x86, busybox-static, cpio, kmod)"
done
busybox_bin="$(command -v busybox)"
! ldd "$busybox_bin" >/dev/null 2>&1 || fail "$busybox_bin is not statically linked (install busybox-static)"

# --- the kernel: Debian's current linux-image-amd64, fetched once ---
kernel_abi() { apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: linux-image-\(.*\)$/\1/p' | head -1; }
abi="$(kernel_abi)"
if [ -z "$abi" ]; then
  # Package lists may have been cleaned since the setup installed what it needed.
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >/dev/null 2>&1 || true
  abi="$(kernel_abi)"
fi
[ -n "$abi" ] || fail "apt knows no package linux-image-amd64 (apt-get update failed or no Debian archive is configured)"
kroot="$cache/$abi"
if [ ! -f "$kroot/done" ]; then
  rm -rf "$kroot" && mkdir -p "$kroot/debs"
  echo "vm: fetching linux-image-$abi"
  (cd "$kroot/debs" && apt-get download -q "linux-image-$abi" >/dev/null 2>"$kroot/apt.log") \
    || { cat "$kroot/apt.log" >&2; fail "cannot fetch the kernel package linux-image-$abi with apt-get download"; }
  dpkg-deb -x "$kroot"/debs/linux-image-"${abi}"_*.deb "$kroot/root" || fail "cannot unpack linux-image-$abi"
  rm -rf "$kroot/debs"
  depmod -b "$kroot/root" "$abi" || fail "depmod failed on linux-image-$abi"
  touch "$kroot/done"
fi
kernel="$kroot/root/boot/vmlinuz-$abi"
moddir="$kroot/root/lib/modules/$abi"
[ -f "$kernel" ] || fail "$kernel is missing"

# --- the initramfs: busybox, the two drivers and what they need, our programs ---
rm -rf "$work" && mkdir -p "$work"
ird="$work/initramfs"
mkdir -p "$ird"/{bin,proc,sys,dev,tmp,vm,lib/modules/"$abi"}
cp "$busybox_bin" "$ird/bin/busybox"
mods=$(sed -n -E 's#^(kernel/drivers/(usb/usbip/vhci-hcd|media/usb/uvc/uvcvideo)\.ko[^:]*):(.*)$#\1 \3#p' "$moddir/modules.dep" | tr ' ' '\n' | sort -u)
[ -n "$mods" ] || fail "vhci-hcd or uvcvideo is not in linux-image-$abi"
for m in $mods; do mkdir -p "$ird/lib/modules/$abi/$(dirname "$m")"; cp "$moddir/$m" "$ird/lib/modules/$abi/$m"; done
cp "$moddir"/modules.order "$moddir"/modules.builtin* "$ird/lib/modules/$abi/" 2>/dev/null || true
depmod -b "$ird" "$abi" || fail "depmod failed on the guest's modules"
copy_with_libs() {
  cp "$1" "$ird/bin/"
  ldd "$1" | grep -o '/[^ ]*' | while read -r lib; do
    mkdir -p "$ird$(dirname "$lib")"; cp -L "$lib" "$ird$lib"
  done
}
copy_with_libs "$tool"
copy_with_libs "$camera"
cp "$here/guest.sh" "$here"/scenarios/*.json "$ird/vm/"
for f in "${files[@]}"; do [ -f "$f" ] || fail "$f is missing"; cp "$f" "$ird/vm/"; done
cat > "$ird/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
sh /vm/guest.sh
poweroff -f
INIT
chmod +x "$ird/init"
(cd "$ird" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initramfs.cpio.gz")

# --- the simulator's own figure for the same update ---
sim_figure="$("$tool" --emulate --clock instant --stats update --yes 2>&1 | sed -n 's/^protocol time: //p' | tail -1)"

# --- one boot for every scenario ---
log="$work/console.log"
start=$(date +%s.%N)
timeout 400 qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 loglevel=4" > "$log" 2>&1 || true
wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
tr -d '\r' < "$log" > "$log.txt"

status=0
grep -q '^VM DONE' "$log.txt" || { echo "vm: the guest did not finish its scenarios"; status=1; }
grep '^VM RESULT' "$log.txt" | sed 's/^VM RESULT /vm: /' || true
if grep -Eq '^VM RESULT [^ ]+ FAIL' "$log.txt"; then status=1; fi
[ "$(grep -c '^VM RESULT' "$log.txt")" -gt 0 ] || status=1
guest_update="$(sed -n 's/^VM UPDATE //p' "$log.txt" | tail -1)"
echo "vm: default update in the guest: ${guest_update:-(no figure)}"
echo "vm: default update on the simulator: protocol time ${sim_figure:-(no figure)} (search included)"
echo "vm: one boot, every scenario: ${wall} s wall"
if [ $status -ne 0 ]; then
  echo "vm: guest output and kernel messages:"
  sed -n '/^VM /p; /^klm/p' "$log.txt" | grep -v '^VM RESULT' | tail -200
  sed -n '/^VM DMESG BEGIN/,/^VM DMESG END/p' "$log.txt"
  grep -q '^VM DMESG BEGIN' "$log.txt" || tail -80 "$log.txt"
fi
exit $status
