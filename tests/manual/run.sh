#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the tool's manual page and bash completion against the tool: the page renders without
# warnings and names every command, action and option that the tool's help lists; the completion
# offers each of them. Arguments: the tool, the manual page, the completion script.
set -e
tool=$1 page=$2 completion=$3
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

if command -v man > /dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
  [ -z "$warnings" ] || fail "man --warnings -l $page warns (edit src/tools/kvarutil/kvarutil.1):
$warnings"
else
  fail "man is not installed: run scripts/install-deps.sh --test"
fi

# The page's text with roff's escaped hyphens plain.
text=$(sed 's/\\-/-/g' "$page")
complete() { HOME=$work bash "$here/complete.bash" "$completion" "$tool" "$@"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarutil-manual-XXXXXX")
trap 'rm -rf "$work"' EXIT

commands=$("$tool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in '$tool --help'"
offered=$(complete "")
for command in $commands; do
  printf '%s\n' "$text" | grep -qx -- "\.SS $command" ||
    fail "command '$command' has no section '.SS $command' in the manual page: edit src/tools/kvarutil/kvarutil.1"
  printf '%s\n' "$offered" | grep -qx -- "$command" ||
    fail "command '$command' is not completed: see src/tools/kvarutil/kvarutil.bash"
  help=$("$tool" "$command" --help)
  options=$(printf '%s\n' "$help" | sed -n '/^options:/,/^$/p' | grep -o -- '--\{0,1\}-[A-Za-z0-9][A-Za-z0-9-]*' | sort -u)
  offered_options=$(complete "$command" -)
  for option in $options; do
    printf '%s\n' "$text" | grep -q -- "$option\([^A-Za-z0-9-]\|\$\)" ||
      fail "option '$option' of '$command' is not in the manual page: edit src/tools/kvarutil/kvarutil.1"
    printf '%s\n' "$offered_options" | grep -qx -- "$option" ||
      fail "option '$option' of '$command' is not completed: see src/tools/kvarutil/kvarutil.bash"
  done
  actions=$(printf '%s\n' "$help" | sed -n '1,/^$/p' | sed -e 's/^usage: //' -e 's/^ *//' -e 's/\[-[^]]*\]//g' \
    -e "s/^[^ ]* $command *//" | sed -n 's/^\([a-z][a-z0-9-]*\).*/\1/p' | sort -u)
  offered_actions=$(complete "$command" "")
  for action in $actions; do
    printf '%s\n' "$text" | grep -q -- "^\.BI* $action\b" ||
      fail "action '$command $action' has no entry '.BI $action ...' in the manual page: edit src/tools/kvarutil/kvarutil.1"
    printf '%s\n' "$offered_actions" | grep -qx -- "$action" ||
      fail "action '$command $action' is not completed: see src/tools/kvarutil/kvarutil.bash"
  done
done
[ "$failures" -eq 0 ]
