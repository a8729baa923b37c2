#!/bin/sh
# SPDX-License-Identifier: MIT
# The main job: the kvarutil tool on its embedded defaults. It sets, reads back and lists a setting
# in the user-settings folder ($HOME/Kvar/) and shows the module's folders. It runs with a HOME of
# its own, on a settings file named after its process, and removes at its end what it made: that
# HOME, and the file's lock (its semaphore and holder table in /dev/shm).
set -e
tool="${1:-build}/src/tools/kvarutil/kvarutil"
home=$(mktemp -d "${TMPDIR:-/tmp}/kvarutil-demo-XXXXXX")
file="kvarutil-demo-$$.xml"
lock=""
cleanup() {
  rm -rf "$home"
  if [ -n "$lock" ]; then rm -f "/dev/shm/sem.${lock#/}" "/dev/shm/${lock#/}.lck"; fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT TERM
export HOME="$home"
unset BRENMOOR_KVAR_CUSTOM_ENV BRENMOOR_KVAR_THINCLIENT_ENV
lock=$("$tool" lock status "$file" | cut -f 2)
"$tool" version
"$tool" settings set "$file" General Greeting "Hello from kvarutil"
"$tool" settings get "$file" General Greeting
"$tool" settings list "$file"
"$tool" locations
