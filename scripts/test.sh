#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite twice: a normal build with warnings as errors, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Both include the fuzz corpus replays. Between
# them the Debian packages are built, checked with lintian and their files tested.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --test
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVARUTIL_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
sh scripts/test-packages.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVARUTIL_WERROR=ON -DKVARUTIL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
