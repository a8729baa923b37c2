#!/bin/sh
# Installs, with apt-get, whatever the build and the tests need that this Debian machine lacks.
set -e
needed="cmake make g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev libtinyxml2-dev libicu-dev libxml2-utils"
missing=""
for package in $needed; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing
fi
