#!/usr/bin/env bash
# Boots Debian's arm64 kernel under QEMU with the drivers, the framework
# stand-in and the simulated chips, then lets the log checker judge the
# console log.
#
# Debian's arm64 kernel, its headers and busybox-static come by package name
# through scripts/fetch-arm64 (a private apt state: nothing of the host
# changes), in the version of the host's kbuild, whose tools the headers
# use.  The modules are built for arm64 by bookworm's cross compiler (the
# compiler that kernel was built with), warnings as errors, from the tree as
# it stands: the build folder mirrors the tree's layout with links to its
# files, so each Kbuild finds its neighbours' headers as in the tree.
#
#   kernel_boot_test.sh <source root> <work dir> <log checker>
# Exits 77 (skip) only when QEMU, the cross tools or the packages cannot be
# had.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
checker=$3

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}

for tool in qemu-system-aarch64 aarch64-linux-gnu-gcc-12 dtc cpio; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
kbuild=/usr/lib/linux-kbuild-6.1
[ -d "$kbuild/scripts" ] || skip "linux-kbuild-6.1 is not installed (scripts/setup installs linux-headers-amd64)"
kver=$(dpkg-query -W -f '${Version}' linux-kbuild-6.1) || skip "linux-kbuild-6.1 is not installed"
# the kernel ABI of that version, as the host's headers name it
abi=$(dpkg-query -W -f '${Depends}' linux-headers-amd64 2>/dev/null |
  sed -n "s/.*linux-headers-\([0-9.]*-[0-9]*\)-amd64 (= $kver).*/\1/p")
[ -n "$abi" ] || skip "no linux-headers-amd64 of version $kver beside linux-kbuild-6.1"

mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
headers=$root/usr/src/linux-headers-$abi-arm64
if [ ! -f "$root/.fetched-$kver" ]; then
  rm -rf "$root"
  if ! ARM64_APT_DIR=$work/apt "$src/scripts/fetch-arm64" "$root" \
    "linux-image-$abi-arm64=$kver" "linux-headers-$abi-arm64=$kver" \
    "linux-headers-$abi-common=$kver" busybox-static >"$work/fetch.log" 2>&1; then
    cat "$work/fetch.log"
    skip "Debian's arm64 kernel $abi ($kver) or busybox-static cannot be had"
  fi
  touch "$root/.fetched-$kver"
fi
# The headers reach the tools through the kbuild package, which is the
# host's here, and name their common part by its absolute path.
for h in "$headers" "$root/usr/src/linux-headers-$abi-common"; do
  ln -sfn "$kbuild/scripts" "$h/scripts"
  ln -sfn "$kbuild/tools" "$h/tools"
done
sed -i "s|^include /usr/src/|include $root/usr/src/|" "$headers/Makefile"
kernel=$root/boot/vmlinuz-$abi-arm64
busybox=$root/usr/bin/busybox
[ -f "$busybox" ] || busybox=$root/bin/busybox
[ -f "$kernel" ] && [ -f "$busybox" ] || fail "the fetched packages hold no kernel or busybox"

echo "packages ready after ${SECONDS}s"

# ---- modules -------------------------------------------------------------------------
mods=$work/src
rm -rf "$mods"
mkdir -p "$mods/sim/kernel"
ln -s "$src/devif" "$mods/devif"
ln -s "$src/sim/kernel/vendor" "$mods/sim/kernel/vendor"
for d in drivers/corvelink drivers/lumdrake drivers/spindrel sim/kernel/kbuild sim/kernel/kchips; do
  mkdir -p "$mods/$d"
  ln -s "$src/$d"/* "$mods/$d/"
done
# one kbuild run for all, so that modpost sees every module's exports
cat >"$mods/Kbuild" <<'EOF'
obj-m += sim/kernel/kbuild/ sim/kernel/kchips/
obj-m += drivers/corvelink/ drivers/lumdrake/ drivers/spindrel/
EOF
if ! make -C "$headers" M="$mods" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- KCFLAGS=-Werror \
  -j"$(nproc)" modules >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  fail "the modules do not build for arm64"
fi
if grep -i 'warning' "$work/build.log"; then
  fail "warnings building the modules for arm64"
fi

echo "modules built after ${SECONDS}s"

# ---- initramfs and device tree -----------------------------------------------------------
initrd=$work/initrd
rm -rf "$initrd"
mkdir -p "$initrd/bin" "$initrd/lib/modules" "$initrd/dev"
cp "$busybox" "$initrd/bin/busybox"
cp "$src/tests/drivers/qemu/init" "$initrd/init"
find "$mods" -name '*.ko' -exec cp {} "$initrd/lib/modules/" \;
(cd "$initrd" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"

machine=(-M virt -cpu cortex-a57 -m 512 -smp 1 -nic none)
rm -f "$work/virt.dtb"
qemu-system-aarch64 "${machine[@]}" -machine dumpdtb="$work/virt.dtb" -display none >/dev/null 2>&1 || true
[ -f "$work/virt.dtb" ] || fail "qemu-system-aarch64 does not give its virt machine's device tree"
{
  dtc -q -I dtb -O dts "$work/virt.dtb"
  cat "$src/tests/drivers/qemu/sim-chips.dtsi"
} >"$work/board.dts"
dtc -q -I dts -O dtb -o "$work/board.dtb" "$work/board.dts"

# ---- boot ------------------------------------------------------------------------------
log=$work/console.log
rm -f "$log"
set +e
timeout 100 qemu-system-aarch64 "${machine[@]}" -display none -monitor none -no-reboot \
  -serial "file:$log" -kernel "$kernel" -initrd "$work/initrd.cpio" -dtb "$work/board.dtb" \
  -append "console=ttyAMA0 rdinit=/init panic=-1 loglevel=3" </dev/null
status=$?
set -e
echo "booted and powered off after ${SECONDS}s"
[ $status = 0 ] || echo "qemu-system-aarch64 ended with $status"
[ -f "$log" ] || fail "no console log"
KERNEL_BOOT_LOG=$log exec "$checker"
