#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs scripts/demo.sh against the build BUILD_DIR and checks that it leaves nothing behind: no
# folder in its temporary folder, no lock of its settings file in /dev/shm, nothing in HOME.
#   run.sh BUILD_DIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarutil-demo-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/home"
# The demo names its settings file after its process id, which exec keeps.
pid=$(HOME="$work/home" TMPDIR="$work/tmp" sh -c 'echo $$ > "$0/pid"; exec sh "$1" "$2" > "$0/out"' \
  "$work" "$here/../../scripts/demo.sh" "$1" && cat "$work/pid")
grep -q 'Hello from kvarutil' "$work/out"
failures=0
for left in "$work/tmp"/* "$work/home"/*; do
  [ -e "$left" ] && { echo "the demo left $left" >&2; failures=1; }
done
lock="$(id -u)kvarutil-demo-$pid.xml"
for left in "/dev/shm/sem.$lock" "/dev/shm/$lock.lck"; do
  [ -e "$left" ] && { echo "the demo left $left" >&2; failures=1; }
done
exit "$failures"
