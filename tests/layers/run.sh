#!/bin/sh
# SPDX-License-Identifier: MIT
# The layer check (cmake/check_layers.cmake) against a small folder of its own: a C unit of the
# string core that includes a class header fails it, and so does a program that includes an
# internal header, each naming the file and the header; the same folder without them passes.
#   run.sh CMAKE CHECK_SCRIPT
set -u
cmake=$1 check=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarutil-layers-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/library"
printf '0 core c_core.h\n0 core c_core.cpp\n0 core core_internal.h\n3 classes tclass.h\n' > "$work/layers.txt"
printf -- '- public c_core.h\n- public tclass.h\n- program program.cpp\n' >> "$work/layers.txt"
printf '#include "kvarutil/c_core.h"\n' > "$work/library/tclass.h"
: > "$work/library/c_core.h"
: > "$work/library/core_internal.h"

check() {  # check WANT [FAULT]: WANT is "pass" or "fail"; a failure must name FAULT
  out=$("$cmake" "-DMANIFEST=$work/layers.txt" "-DSOURCE_DIR=$work/library" "-DPROJECT_DIR=$work" -P "$check" 2>&1)
  status=$?
  if [ "$1" = pass ] && [ $status -ne 0 ]; then echo "a folder that keeps its layers failed:"; echo "$out"; exit 1; fi
  if [ "$1" = fail ] && [ $status -eq 0 ]; then echo "passed, though: $2"; exit 1; fi
  if [ "$1" = fail ]; then
    case $out in *"$2"*) ;; *) echo "failed without naming: $2"; echo "$out"; exit 1 ;; esac
  fi
}

printf '#include "kvarutil/c_core.h"\n#include "kvarutil/tclass.h"\n' > "$work/library/c_core.cpp"
printf '#include "kvarutil/tclass.h"\n' > "$work/program.cpp"
check fail "c_core.cpp (core) includes kvarutil/tclass.h (classes), a layer above its own"

printf '#include "kvarutil/c_core.h"\n#include "kvarutil/core_internal.h"\n' > "$work/library/c_core.cpp"
printf '#include "kvarutil/tclass.h"\n#include "kvarutil/core_internal.h"\n' > "$work/program.cpp"
check fail "program.cpp includes kvarutil/core_internal.h, which is not a public header"

printf '#include "kvarutil/tclass.h"\n' > "$work/program.cpp"
check pass
echo "the layer check refuses an include from a layer above and an internal header in a program"
