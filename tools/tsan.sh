#!/bin/sh
# Builds the hosted monitor, the stand-in, the host program and the tests
# with ThreadSanitizer (build/tsan, -DMON_TSAN=ON) and runs the tests under
# it with the suppressions of tools/tsan.supp, each test in a process of its
# own so that ctest options choose tests by name:
# tools/tsan.sh -R 'Locks|PhyMemSmpT'. Not part of the default test run.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMON_TSAN=ON -DMON_TESTS=ON \
    -DMON_TEST_PROCESS_EACH=ON >/dev/null
cmake --build build/tsan
TSAN_OPTIONS="suppressions=$(pwd)/tools/tsan.supp history_size=7 ${TSAN_OPTIONS:-}"
export TSAN_OPTIONS
cd build/tsan
exec ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
