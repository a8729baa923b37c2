#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite: a normal build with warnings as errors under Debian's
# default build flags, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build, both with the fuzz corpus replays; between
# them the Debian packages are built, checked with lintian and their files tested. Then the programs
# whose units run several threads under ThreadSanitizer, the process tests on the launch's route for
# other architectures, the library compiled for aarch64, and the whole suite built with clang.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --test
jobs=$(nproc)

# The first build takes Debian's default build flags (the preprocessor's added, as debhelper adds
# them), so that the package build meets no warning either.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVARUTIL_WERROR=ON \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)"
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
sh scripts/test-packages.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVARUTIL_WERROR=ON -DKVARUTIL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKVARUTIL_WERROR=ON -DKVARUTIL_TSAN=ON \
  -DKVARUTIL_FUZZ=OFF -DKVARUTIL_EXAMPLES=OFF
cmake --build build-tsan -j "$jobs" --target kvtest_threaded
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" -L threads --output-on-failure

# The launch's route for architectures other than x86-64 (c_process_internal.h), run here through
# the tests of the process units; and every unit of the library compiles for aarch64 and for the
# 32-bit i686 and armhf.
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVARUTIL_WERROR=ON \
  -DKVARUTIL_PORTABLE_LAUNCH=ON -DKVARUTIL_FUZZ=OFF -DKVARUTIL_EXAMPLES=OFF
cmake --build build-portable -j "$jobs" --target c_process_test tprocess_test kvarutil_cli_test
build-portable/tests/c_process_test
build-portable/tests/tprocess_test
build-portable/tests/kvarutil_cli_test --gtest_filter=ToolTest.InvocationsGiveTheirOutputAndStatus
for compiler in aarch64-linux-gnu-g++ i686-linux-gnu-g++ arm-linux-gnueabihf-g++; do
  for unit in src/libraries/kvarutil/*.cpp; do
    "$compiler" -std=c++17 -D_FILE_OFFSET_BITS=64 -fsyntax-only -Wall -Wextra -Werror \
      -Isrc/libraries -Ibuild/src/libraries/kvarutil/generated -idirafter /usr/include "$unit"
  done
done

CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVARUTIL_WERROR=ON
cmake --build build-clang -j "$jobs"
ctest --test-dir build-clang -j "$jobs" --output-on-failure
