#!/bin/sh
# Sets up, builds and runs every test, the image check among them:
#   tools/test.sh [BUILD_TYPE]
# Debug, the default, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/test; RelWithDebInfo and Release build
# without sanitizers in build/test-relwithdebinfo and build/test-release.
# The tests run in one-process shards, where a test which leaves monitor
# state behind fails; MON_TEST_PROCESS_EACH=ON runs each in a process of its
# own instead.
set -eu
cd "$(dirname "$0")/.."
type=${1:-Debug}
case $type in
  Debug) dir=build/test sanitize=ON ;;
  RelWithDebInfo|Release) dir=build/test-$(echo "$type" | tr 'A-Z' 'a-z') sanitize=OFF ;;
  *) echo "usage: tools/test.sh [Debug|RelWithDebInfo|Release]" >&2; exit 2 ;;
esac
tools/setup.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DMON_SANITIZE=$sanitize -DMON_TESTS=ON \
    -DMON_TEST_PROCESS_EACH="${MON_TEST_PROCESS_EACH:-OFF}" >/dev/null
cmake --build "$dir"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
