#!/bin/sh
# SPDX-License-Identifier: MIT
# The layer check (cmake/check_layers.cmake) against a small folder of its own: a C unit of the
# string core that includes a class header fails it, naming both files and their layers, and the
# same folder without that include passes.
#   run.sh CMAKE CHECK_SCRIPT
set -u
cmake=$1 check=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarutil-layers-XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '0 core c_core.h\n0 core c_core.cpp\n3 classes tclass.h\n' > "$work/layers.txt"
printf '#include "kvarutil/c_core.h"\n' > "$work/tclass.h"
: > "$work/c_core.h"
printf '#include "kvarutil/c_core.h"\n#include "kvarutil/tclass.h"\n' > "$work/c_core.cpp"
if out=$("$cmake" "-DMANIFEST=$work/layers.txt" "-DSOURCE_DIR=$work" -P "$check" 2>&1); then
  echo "a core unit that includes a class header passed the check"; exit 1
fi
case $out in
  *"c_core.cpp (core) includes kvarutil/tclass.h (classes), a layer above its own"*) ;;
  *) echo "the check failed without naming the include:"; echo "$out"; exit 1 ;;
esac
printf '#include "kvarutil/c_core.h"\n' > "$work/c_core.cpp"
if ! out=$("$cmake" "-DMANIFEST=$work/layers.txt" "-DSOURCE_DIR=$work" -P "$check" 2>&1); then
  echo "a folder that keeps its layers failed the check:"; echo "$out"; exit 1
fi
echo "the layer check refuses an include from a layer above and passes the rest"
