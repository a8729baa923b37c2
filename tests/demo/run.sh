#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs scripts/demo.sh against the build BUILD_DIR and checks that it leaves nothing behind: no
# folder in its temporary folder, no lock of its settings file in /dev/shm, nothing in HOME; and
# that a demo ended by a signal leaves no folder either.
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
# A demo ended by a signal (a closed terminal while it waits for a lock, for one) leaves nothing
# either: a tool in the build's place sends the signal from within the demo's first step after it
# made its HOME.
fake="$work/signal/src/tools/kvarutil"
mkdir -p "$fake"
printf '%s\n' '#!/bin/sh' 'case $1 in' \
  '  lock) printf "%s\t/0-no-lock\tfree\t-\n" "$3" ;;' \
  '  version) kill -"$DEMO_SIGNAL" "$PPID"; sleep 1 ;;' 'esac' > "$fake/kvarutil"
chmod +x "$fake/kvarutil"
for signal in HUP INT TERM; do
  mkdir "$work/tmp-$signal"
  DEMO_SIGNAL=$signal HOME="$work/home" TMPDIR="$work/tmp-$signal" \
    sh "$here/../../scripts/demo.sh" "$work/signal" > /dev/null 2>&1 || true
  for left in "$work/tmp-$signal"/*; do
    [ -e "$left" ] && { echo "the demo ended by SIG$signal left $left" >&2; failures=1; }
  done
done
exit "$failures"
