#!/bin/bash
# Builds the Linux test disks from Debian's packages alone: Debian's kernel
# (the one linux-image-amd64 depends on), a busybox-static initramfs and
# syslinux on a FAT16 partition of a 64 MiB disk with an MBR
# (LinuxDisk.img), and a second 16 MiB disk with one FAT16 partition
# holding a data file (LinuxData.img; the host's copy of the file is
# data.bin beside it). The initramfs's /init prints the marker below on
# the console (ttyS0) and leaves a shell there. The packages are downloaded
# with apt-get download, never installed; everything stays under the build
# folder given (default build/test).
#
#   tools/linux-disk.sh [BUILD_DIR]
#
# Prints the boot disk's path on success. Exits 0 at once when the disks
# are already built from the same script; exits 2, saying why, when the
# packages or the tools to unpack them cannot be had.
set -euo pipefail

BUILD_DIR=${1:-build/test}
mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
WORK=$BUILD_DIR/linux
DISK=$WORK/LinuxDisk.img
DATA_DISK=$WORK/LinuxData.img
DATA_FILE=$WORK/data.bin
SCRIPT=$(readlink -f "${BASH_SOURCE[0]}")
# What the console shows once the initramfs's /init runs.
MARKER="LINUX-DISK: init started"

fail() {
    echo "linux-disk: cannot build the disk: $*" >&2
    exit 2
}

command -v flock >/dev/null || fail "'flock' is not installed"
mkdir -p "$WORK"
# Test processes run this at once; the first builds, the others wait.
exec 9>"$WORK/build.lock"
flock 9

# The disks are up to date when they were built by this very script.
STAMP=$WORK/disk.stamp
SCRIPT_SUM=$(sha256sum "$SCRIPT" | cut -d' ' -f1)
if [ -f "$DISK" ] && [ -f "$DATA_DISK" ] && [ -f "$DATA_FILE" ] && [ -f "$STAMP" ] &&
    [ "$(cat "$STAMP")" = "$SCRIPT_SUM" ]; then
    echo "$DISK"
    exit 0
fi

for tool in apt-get apt-cache dpkg-deb tar gzip dd; do
    command -v "$tool" >/dev/null || fail "'$tool' is not installed"
done

mkdir -p "$WORK/debs" "$WORK/unpacked"

KERNEL_PKG=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$KERNEL_PKG" ] || fail "apt-cache knows no kernel package that linux-image-amd64 depends on (run 'apt-get update' first?)"
PACKAGES=("$KERNEL_PKG" busybox-static syslinux syslinux-common mtools dosfstools)

# One .deb per package, downloaded once.
deb_of() { ls "$WORK/debs/$1"_*.deb 2>/dev/null | head -n1; }
(
    cd "$WORK/debs"
    missing=()
    for p in "${PACKAGES[@]}"; do
        [ -n "$(deb_of "$p")" ] || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        # apt's sandbox user may not write here; the download is the same.
        apt-get download -o APT::Sandbox::User=root "${missing[@]}" >"$WORK/download.log" 2>&1 ||
            fail "apt-get download ${missing[*]} failed (see $WORK/download.log)"
    fi
) || exit 2
for p in "${PACKAGES[@]}"; do
    [ -n "$(deb_of "$p")" ] || fail "the package $p was not downloaded"
done

# The small packages whole; of the kernel only the image and the modules
# the initramfs carries.
ROOT=$WORK/unpacked
rm -rf "$ROOT"
mkdir -p "$ROOT"
for p in busybox-static syslinux syslinux-common mtools dosfstools; do
    dpkg-deb -x "$(deb_of "$p")" "$ROOT" || fail "dpkg-deb cannot unpack $p"
done
KDEB=$(deb_of "$KERNEL_PKG")
# One pass over the kernel package (it is large): the image and the module
# folders the drivers below and their dependencies live in.
KROOT=$ROOT/kernel-root
mkdir -p "$KROOT"
dpkg-deb --fsys-tarfile "$KDEB" | tar -x -C "$KROOT" --wildcards './boot/vmlinuz-*' \
    './lib/modules/*/kernel/drivers/ata/*' './lib/modules/*/kernel/drivers/scsi/*' \
    './lib/modules/*/kernel/drivers/cdrom/*' './lib/modules/*/kernel/block/*' './lib/modules/*/kernel/lib/*' \
    './lib/modules/*/kernel/crypto/*' './lib/modules/*/kernel/fs/fat/*' './lib/modules/*/kernel/fs/nls/*' \
    './lib/modules/*/kernel/drivers/acpi/button.ko' './lib/modules/*/kernel/drivers/input/mouse/*' \
    './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/sound/*' './lib/modules/*/kernel/drivers/virtio/*' \
    './lib/modules/*/kernel/drivers/net/*' './lib/modules/*/kernel/net/core/*' || fail "cannot unpack $KDEB"
VMLINUZ=$(cd "$KROOT" && ls boot/vmlinuz-* 2>/dev/null | head -n1)
[ -n "$VMLINUZ" ] || fail "$KERNEL_PKG has no kernel image"

# The drivers and their dependencies, found by each module's own
# depends= line, in the order they load.
module_path() {
    local re
    re=$(printf '%s' "$1" | sed 's/[-_]/[-_]/g')
    (cd "$KROOT" && find lib/modules -name '*.ko' | grep -m1 -E "/$re\.ko\$") || true
}
# The FAT driver with the code page and character set its defaults name;
# the ACPI buttons and the PS/2 mouse, which Debian builds as modules.
WANTED=(ata_piix sd_mod sr_mod vfat nls_cp437 nls_ascii nls_utf8 button psmouse)
declare -A SEEN=()
ORDER=()
resolve() {
    local name=$1 path deps d
    [ -z "${SEEN[$name]:-}" ] || return 0
    SEEN[$name]=1
    path=$(module_path "$name")
    [ -n "$path" ] || fail "$KERNEL_PKG has no module $name where the script looks"
    deps=$(tr '\0' '\n' <"$KROOT/$path" | sed -n 's/^depends=//p' | head -n1)
    for d in ${deps//,/ }; do
        resolve "$d"
    done
    ORDER+=("$path")
}
for m in "${WANTED[@]}"; do
    resolve "$m"
done
# The USB host controllers', the AC'97 card's and the virtio network
# card's drivers, which /init leaves alone: a test loads them from the
# shell (/lib/modules/extra/load, a module's parameters in the variable of
# its name with "_args", e.g. snd_intel8x0_args=ac97_clock=48000), EHCI's
# before the companion UHCI's as the kernel asks.
EXTRA=(ehci_pci uhci_hcd xhci_pci snd_intel8x0 virtio_pci virtio_net)
BASE_COUNT=${#ORDER[@]}
for m in "${EXTRA[@]}"; do
    resolve "$m"
done
# The virtio balloon's driver, which neither /init nor the loader above
# touches: /lib/modules/extra/balloon inserts it with the PCI transport and
# their dependencies, in order, leaving the modules already in.
EXTRA_COUNT=${#ORDER[@]}
SEEN=()
resolve virtio_pci
resolve virtio_balloon

BUSYBOX=$ROOT/bin/busybox
[ -x "$BUSYBOX" ] || fail "busybox-static has no /bin/busybox"
MTOOLS_BIN=$ROOT/usr/bin
MKFS=$ROOT/sbin/mkfs.fat
SYSLINUX=$ROOT/usr/bin/syslinux
MBR=$ROOT/usr/lib/syslinux/mbr/mbr.bin
for f in "$MKFS" "$SYSLINUX" "$MBR" "$MTOOLS_BIN/mcopy"; do
    [ -e "$f" ] || fail "$f is missing from the unpacked packages"
done

# The initramfs: busybox, the modules (loaded in dependency order) and an
# /init that prints the marker on the console, mounts /proc, /sys and /dev
# and leaves a shell on the console for a test to drive.
INITRD_ROOT=$WORK/initramfs
rm -rf "$INITRD_ROOT"
mkdir -p "$INITRD_ROOT"/{bin,dev,proc,sys,tmp,mnt,lib/modules}
cp "$BUSYBOX" "$INITRD_ROOT/bin/busybox"
ln -s busybox "$INITRD_ROOT/bin/sh"
MODLIST=
for path in "${ORDER[@]:0:$BASE_COUNT}"; do
    cp "$KROOT/$path" "$INITRD_ROOT/lib/modules/"
    MODLIST="$MODLIST $(basename "$path")"
done
mkdir -p "$INITRD_ROOT/lib/modules/extra"
EXTRA_LIST=
for path in "${ORDER[@]:$BASE_COUNT:$((EXTRA_COUNT - BASE_COUNT))}"; do
    cp "$KROOT/$path" "$INITRD_ROOT/lib/modules/extra/"
    EXTRA_LIST="$EXTRA_LIST $(basename "$path")"
done
BALLOON_LIST=
for path in "${ORDER[@]:$EXTRA_COUNT}"; do
    cp "$KROOT/$path" "$INITRD_ROOT/lib/modules/extra/"
    BALLOON_LIST="$BALLOON_LIST $(basename "$path")"
done
cat >"$INITRD_ROOT/lib/modules/extra/balloon" <<EOF
#!/bin/sh
for m in$BALLOON_LIST; do
    grep -q "^\${m%.ko} " /proc/modules || insmod /lib/modules/extra/\$m
done
EOF
chmod 755 "$INITRD_ROOT/lib/modules/extra/balloon"
cat >"$INITRD_ROOT/lib/modules/extra/load" <<EOF
#!/bin/sh
for m in$EXTRA_LIST; do
    eval "args=\\\${\$(echo \${m%.ko} | tr - _)_args:-}"
    insmod /lib/modules/extra/\$m \$args
done
EOF
chmod 755 "$INITRD_ROOT/lib/modules/extra/load"
cat >"$INITRD_ROOT/init" <<EOF
#!/bin/sh
/bin/busybox --install -s /bin
echo "$MARKER"
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in$MODLIST; do
    insmod /lib/modules/\$m
done
exec setsid cttyhack /bin/sh
EOF
chmod 755 "$INITRD_ROOT/init"
INITRD=$WORK/initrd.gz
(cd "$INITRD_ROOT" && find . | LC_ALL=C sort | "$BUSYBOX" cpio -o -H newc -R 0:0 2>/dev/null) | gzip -9 >"$INITRD" ||
    fail "cannot pack the initramfs"

# A disk of SECTORS sectors holding one FAT16 partition from sector 2048 to
# its end: the partition is built as a file of its own and written into the
# disk, so no loop device and no root are needed.
START=2048
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
new_partition() {   # FILE DISK_SECTORS LABEL
    rm -f "$1"
    dd if=/dev/zero of="$1" bs=512 count=0 seek=$(($2 - START)) status=none
    "$MKFS" -F 16 -h $START -n "$3" "$1" >/dev/null || fail "mkfs.fat failed"
}
# MBR code (or none), one FAT16 (LBA) partition entry with the CHS fields
# at their LBA-only maximum, the boot signature, then the partition.
write_disk() {   # DISK DISK_SECTORS PARTITION MBR_CODE|"" STATUS(80: active, 00)
    local tmp=$1.tmp
    rm -f "$tmp"
    dd if=/dev/zero of="$tmp" bs=512 count=0 seek=$2 status=none
    [ -z "$4" ] || dd if="$4" of="$tmp" conv=notrunc bs=440 count=1 status=none
    printf "\\x$5\\xfe\\xff\\xff\\x0e\\xfe\\xff\\xff$(le32 $START)$(le32 $(($2 - START)))" |
        dd of="$tmp" conv=notrunc bs=1 seek=446 status=none
    printf '\x55\xaa' | dd of="$tmp" conv=notrunc bs=1 seek=510 status=none
    dd if="$3" of="$tmp" conv=notrunc bs=512 seek=$START status=none
    rm -f "$3"
    mv "$tmp" "$1"
}
export PATH="$MTOOLS_BIN:$PATH" MTOOLS_SKIP_CHECK=1

# The boot disk: syslinux's MBR code and its active partition.
SECTORS=$((64 * 2048))
PART=$WORK/partition.img
new_partition "$PART" $SECTORS LINUXDISK
cat >"$WORK/syslinux.cfg" <<EOF
SERIAL 0 115200
DEFAULT linux
PROMPT 0
TIMEOUT 0
LABEL linux
    KERNEL vmlinuz
    INITRD initrd.gz
    APPEND console=ttyS0
EOF
mcopy -i "$PART" "$KROOT/$VMLINUZ" ::vmlinuz || fail "mcopy of the kernel failed"
mcopy -i "$PART" "$INITRD" ::initrd.gz || fail "mcopy of the initramfs failed"
mcopy -i "$PART" "$WORK/syslinux.cfg" ::syslinux.cfg || fail "mcopy of syslinux.cfg failed"
"$SYSLINUX" --install "$PART" || fail "syslinux --install failed"
write_disk "$DISK" $SECTORS "$PART" "$MBR" 80

# The data disk: a file of random bytes, longer than one read request of
# the driver and not a whole number of sectors, whose md5sum a test
# compares with the host's copy.
DATA_SECTORS=$((16 * 2048))
head -c $((3 * 1024 * 1024 + 1234)) /dev/urandom >"$DATA_FILE.tmp" || fail "cannot make the data file"
mv "$DATA_FILE.tmp" "$DATA_FILE"
new_partition "$PART" $DATA_SECTORS LINUXDATA
mcopy -i "$PART" "$DATA_FILE" ::data.bin || fail "mcopy of the data file failed"
write_disk "$DATA_DISK" $DATA_SECTORS "$PART" "" 00

echo "$SCRIPT_SUM" >"$STAMP"
echo "$DISK"
