#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs, with apt-get, whatever this Debian machine lacks of:
# - the build set: what `cmake -S . -B build && cmake --build build` needs at the top level (the
#   library, the tool, the tests, the fuzz replays and the examples);
# - with --test, also the test set: what scripts/test.sh needs beyond it (xmllint for the settings
#   tests, the benchmarks, the packages and their checks, the manual page check, the docs target,
#   the completion's test in a real bash, the library compiled for aarch64, i686 and armhf).
# The library and the tool alone need only g++, make, cmake, pkg-config and libtinyxml2-dev.
set -e
build_set="cmake make g++ pkg-config libtinyxml2-dev libgtest-dev libgmock-dev"
test_set="clang libbenchmark-dev libglib2.0-dev libuv1-dev libicu-dev libxml2-utils dpkg-dev debhelper lintian man-db doxygen bash-completion g++-aarch64-linux-gnu g++-i686-linux-gnu g++-arm-linux-gnueabihf"
needed=$build_set
case "${1:-}" in
  --test) needed="$build_set $test_set" ;;
  "") ;;
  *) echo "usage: install-deps.sh [--test]" >&2; exit 2 ;;
esac
missing=""
for package in $needed; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  # Another install running on this machine holds dpkg's lock: wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq $missing
fi
