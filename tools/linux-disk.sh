#!/bin/bash
# Builds the Linux test disk from Debian's packages alone: Debian's kernel
# (the one linux-image-amd64 depends on), a busybox-static initramfs and
# syslinux on a FAT16 partition of a 64 MiB disk with an MBR. The packages
# are downloaded with apt-get download, never installed; everything stays
# under the build folder given (default build/test).
#
#   tools/linux-disk.sh [BUILD_DIR]
#
# Prints the disk's path on success. Exits 0 at once when the disk is
# already built from the same script; exits 2, saying why, when the
# packages or the tools to unpack them cannot be had.
set -euo pipefail

BUILD_DIR=${1:-build/test}
mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
WORK=$BUILD_DIR/linux
DISK=$WORK/LinuxDisk.img
SCRIPT=$(readlink -f "${BASH_SOURCE[0]}")
# What the console shows once the initramfs's /init runs.
MARKER="LINUX-DISK: init started"

fail() {
    echo "linux-disk: cannot build the disk: $*" >&2
    exit 2
}

# The disk is up to date when it was built by this very script.
STAMP=$WORK/disk.stamp
SCRIPT_SUM=$(sha256sum "$SCRIPT" | cut -d' ' -f1)
if [ -f "$DISK" ] && [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$SCRIPT_SUM" ]; then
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
# folders the disk drivers and their dependencies live in.
KROOT=$ROOT/kernel-root
mkdir -p "$KROOT"
dpkg-deb --fsys-tarfile "$KDEB" | tar -x -C "$KROOT" --wildcards './boot/vmlinuz-*' \
    './lib/modules/*/kernel/drivers/ata/*' './lib/modules/*/kernel/drivers/scsi/*' \
    './lib/modules/*/kernel/drivers/cdrom/*' './lib/modules/*/kernel/block/*' './lib/modules/*/kernel/lib/*' \
    './lib/modules/*/kernel/crypto/*' || fail "cannot unpack $KDEB"
VMLINUZ=$(cd "$KROOT" && ls boot/vmlinuz-* 2>/dev/null | head -n1)
[ -n "$VMLINUZ" ] || fail "$KERNEL_PKG has no kernel image"

# The disk drivers and their dependencies, found by each module's own
# depends= line, in the order they load.
module_path() {
    local re
    re=$(printf '%s' "$1" | sed 's/[-_]/[-_]/g')
    (cd "$KROOT" && find lib/modules -name '*.ko' | grep -m1 -E "/$re\.ko\$") || true
}
WANTED=(ata_piix sd_mod sr_mod)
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
# /init that mounts /proc, prints the marker on the console and runs a
# shell there.
INITRD_ROOT=$WORK/initramfs
rm -rf "$INITRD_ROOT"
mkdir -p "$INITRD_ROOT"/{bin,dev,proc,sys,tmp,lib/modules}
cp "$BUSYBOX" "$INITRD_ROOT/bin/busybox"
ln -s busybox "$INITRD_ROOT/bin/sh"
MODLIST=
for path in "${ORDER[@]}"; do
    cp "$KROOT/$path" "$INITRD_ROOT/lib/modules/"
    MODLIST="$MODLIST $(basename "$path")"
done
cat >"$INITRD_ROOT/init" <<EOF
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "$MARKER"
for m in$MODLIST; do
    insmod /lib/modules/\$m
done
exec setsid cttyhack /bin/sh
EOF
chmod 755 "$INITRD_ROOT/init"
INITRD=$WORK/initrd.gz
(cd "$INITRD_ROOT" && find . | LC_ALL=C sort | "$BUSYBOX" cpio -o -H newc -R 0:0 2>/dev/null) | gzip -9 >"$INITRD" ||
    fail "cannot pack the initramfs"

# The FAT16 partition from sector 2048 to the disk's end, built as a file
# of its own and written into the disk: no loop device, no root.
DISK_MB=64
START=2048
SECTORS=$((DISK_MB * 2048))
PART_SECTORS=$((SECTORS - START))
PART=$WORK/partition.img
rm -f "$PART"
dd if=/dev/zero of="$PART" bs=512 count=0 seek=$PART_SECTORS status=none
"$MKFS" -F 16 -h $START -n LINUXDISK "$PART" >/dev/null || fail "mkfs.fat failed"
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
export PATH="$MTOOLS_BIN:$PATH" MTOOLS_SKIP_CHECK=1
mcopy -i "$PART" "$KROOT/$VMLINUZ" ::vmlinuz || fail "mcopy of the kernel failed"
mcopy -i "$PART" "$INITRD" ::initrd.gz || fail "mcopy of the initramfs failed"
mcopy -i "$PART" "$WORK/syslinux.cfg" ::syslinux.cfg || fail "mcopy of syslinux.cfg failed"
"$SYSLINUX" --install "$PART" || fail "syslinux --install failed"

# The disk: syslinux's MBR code, one active FAT16 (LBA) partition entry,
# the boot signature, the partition at its start.
TMP=$DISK.tmp
rm -f "$TMP"
dd if=/dev/zero of="$TMP" bs=512 count=0 seek=$SECTORS status=none
dd if="$MBR" of="$TMP" conv=notrunc bs=440 count=1 status=none
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# Active, CHS fields at their LBA-only maximum, type 0x0E (FAT16 LBA).
ENTRY="\\x80\\xfe\\xff\\xff\\x0e\\xfe\\xff\\xff$(le32 $START)$(le32 $PART_SECTORS)"
printf "$ENTRY" | dd of="$TMP" conv=notrunc bs=1 seek=446 status=none
printf '\x55\xaa' | dd of="$TMP" conv=notrunc bs=1 seek=510 status=none
dd if="$PART" of="$TMP" conv=notrunc bs=512 seek=$START status=none
rm -f "$PART"
mv "$TMP" "$DISK"
echo "$SCRIPT_SUM" >"$STAMP"
echo "$DISK"
