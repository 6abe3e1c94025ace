#!/bin/sh
# Sets up, builds and runs the host program on its default machine, a virtual
# machine of 2 VCPUs.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMON_TESTS=OFF >/dev/null
cmake --build build/release --target monhost monitor_img
exec build/release/monhost "$@"
