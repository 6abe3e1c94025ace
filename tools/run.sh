#!/bin/sh
# Sets up, builds and runs the host program. Without options it runs the
# default machine: Debian's SeaBIOS booting the boot disk built here, whose
# program greets on COM1 and the screen, reports the firmware's memory map
# and turns the machine off; the final screen is saved as a PNG file.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMON_TESTS=OFF >/dev/null
cmake --build build/release --target monhost monitor_img boot_disk
if [ $# -eq 0 ]; then
  set -- --firmware /usr/share/seabios/bios.bin --hd build/release/bootdisk/BootDisk.img,ro \
         --run-ms 120000 --debug-port --com1 stdio --screenshot build/release/screen.png
fi
exec build/release/monhost "$@"
