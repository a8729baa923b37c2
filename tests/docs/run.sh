#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the docs target and checks what a reader meets first: no warning (Doxygen fails the build
# on one, an undocumented public class or member included), a brief beside every class in the class
# list, and the start page with its first program.
#   run.sh CMAKE BUILD_DIR
set -e
"$1" --build "$2" --target docs > /dev/null
html="$2/docs/html"
# A class's row links to its page; a namespace's (std) has no page and no brief.
if grep 'class="el"' "$html/annotated.html" | grep -q 'class="desc"></td>'; then
  echo "a class without a brief in the class list ($html/annotated.html)" >&2
  exit 1
fi
grep -q 'When to use it, and when not' "$html/index.html"
grep -q 'kept in %s' "$html/index.html"
