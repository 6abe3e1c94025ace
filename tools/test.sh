#!/bin/sh
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test, the image check among them.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMON_SANITIZE=ON -DMON_TESTS=ON >/dev/null
cmake --build build/test
cd build/test
ctest --output-on-failure -j "$(nproc)" --timeout 600
