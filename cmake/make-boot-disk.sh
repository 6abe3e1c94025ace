#!/bin/sh
# Puts the boot disk together: the boot sector, the second stage padded to
# the sectors the boot sector reads, then zeros up to 1 MB.
# Usage: make-boot-disk.sh BOOT.bin STAGE2.bin STAGE2_SECTORS OUT.img
set -eu
boot=$1 stage2=$2 sectors=$3 out=$4
size=$(stat -c %s "$boot")
[ "$size" -eq 512 ] || { echo "make-boot-disk: the boot sector is $size bytes, not 512" >&2; exit 1; }
size=$(stat -c %s "$stage2")
room=$((sectors * 512))
[ "$size" -le "$room" ] || { echo "make-boot-disk: the second stage is $size bytes; the boot sector reads $room" >&2; exit 1; }
cat "$boot" "$stage2" > "$out.tmp"
truncate -s 1M "$out.tmp"
mv "$out.tmp" "$out"
