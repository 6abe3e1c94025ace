#!/bin/sh
# Builds one libFuzzer target of fuzz/ with Clang (ASan, UBSan) and runs it:
#   tools/fuzz.sh TARGET [SECONDS [libFuzzer options...]]
# TARGET: decoder, execute, open, settings, pagewalk, sareload, sareconvert, ahci, lsi,
# buslogic, ne2k, pvnet, virtionet, e1000, e1000e, ac97, uhci, ehci, xhci or toolsgate;
# SECONDS defaults to 60. The corpus grows in build/fuzz/corpus/TARGET, and
# an input that crashes is written to build/fuzz/crashes/TARGET/. To replay one:
#   build/fuzz/fuzz_TARGET FILE
set -eu
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh TARGET [SECONDS [libFuzzer options...]]}
seconds=${2:-60}
shift
[ $# -gt 0 ] && shift
tools/setup.sh --clang
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMON_FUZZ=ON -DMON_TESTS=OFF >/dev/null
cmake --build build/fuzz --target "fuzz_$target"
mkdir -p "build/fuzz/corpus/$target" "build/fuzz/crashes/$target"
exec "build/fuzz/fuzz_$target" -max_total_time="$seconds" -artifact_prefix="build/fuzz/crashes/$target/" \
    "$@" "build/fuzz/corpus/$target"
