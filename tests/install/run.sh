#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks an installed kvarutil and builds and runs the consumer against it twice: as a CMake
# package and through pkg-config.
#   run.sh BUILD_DIR       installs that build into a temporary prefix first;
#   run.sh --prefix PREFIX takes what is installed there (the files of the Debian packages, for one).
set -e
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarutil-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$1" = "--prefix" ]; then
  prefix=$2
else
  prefix="$work/prefix"
  cmake --install "$1" --prefix "$prefix" > "$work/install.log"
fi
libdir=$(dirname "$(find "$prefix" -name 'libkvarutil.so' | head -n 1)")
test -f "$libdir/cmake/kvarutil/kvarutilConfig.cmake"
test -f "$libdir/cmake/kvarutil/kvarutilConfigVersion.cmake"
test -f "$libdir/pkgconfig/kvarutil.pc"
# No public header includes another library's, so the .pc file asks consumers for none.
requires=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --print-requires --print-requires-private kvarutil)
if [ -n "$requires" ]; then echo "kvarutil.pc requires: $requires" >&2; exit 1; fi
# The .pc file names the prefix it was installed to; files unpacked elsewhere (a package's) are
# found by giving pkg-config their prefix.
if [ "$1" != "--prefix" ]; then
  named=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=prefix kvarutil)
  if [ "$named" != "$prefix" ]; then echo "kvarutil.pc names prefix $named, not $prefix" >&2; exit 1; fi
fi
test -L "$libdir/libkvarutil.so.31"
LD_LIBRARY_PATH="$libdir" "$prefix/bin/kvarutil" --help > /dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/bin/kvarutil-exec" --help > /dev/null
test -f "$prefix/include/kvarutil/KvarSettings.h"
test ! -e "$prefix/include/kvarutil/internal"
# The public header list of the library's build is complete: what is installed is every header of the
# library's folder (its internal/ folder holds the others), and nothing else.
(cd "$source_dir/../../src/libraries/kvarutil" && ls -- *.h) > "$work/public-headers"
(cd "$prefix/include/kvarutil" && ls) > "$work/installed-headers"
if ! cmp -s "$work/public-headers" "$work/installed-headers"; then
  echo "installed headers differ from the library's public headers (< public, > installed):" >&2
  diff "$work/public-headers" "$work/installed-headers" >&2 || true
  exit 1
fi
test -f "$prefix/share/man/man1/kvarutil.1" || test -f "$prefix/share/man/man1/kvarutil.1.gz"
test -f "$prefix/share/bash-completion/completions/kvarutil"
# Every name the installed library exports is in its one version node.
unversioned=$(nm -D --defined-only "$libdir/libkvarutil.so.31" | grep -v -e '@@KVARUTIL_31$' -e ' A KVARUTIL_31$' || true)
if [ -n "$unversioned" ]; then echo "not in version node KVARUTIL_31:" >&2; echo "$unversioned" >&2; exit 1; fi

cmake -S "$source_dir" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++17 "$source_dir/main.cpp" -o "$work/consumer-pc" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-variable=prefix="$prefix" --cflags --libs kvarutil)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
