#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libkvarutil31, libkvarutil-dev, kvarutil, libkvarutil-doc) from a copy
# of this tree with `dpkg-buildpackage -us -uc -b`, fails on any lintian error or warning, unpacks
# the packages into a throw-away root and runs the install-consumer test and the manual page check
# against their files. The test suite itself is not run again inside the package build (nocheck).
set -e
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarutil-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
source="$work/kvarutil"
mkdir "$source"
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$source"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$source"
fi

echo "building the packages (log: dpkg-buildpackage.log)"
if ! (cd "$source" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b -Pnocheck) \
    > "$work/dpkg-buildpackage.log" 2>&1; then
  tail -n 40 "$work/dpkg-buildpackage.log" >&2
  exit 1
fi
changes=$(ls "$work"/kvarutil_*.changes)
lintian --fail-on error,warning --info --pedantic "$changes"

root="$work/root"
for package in "$work"/*.deb; do
  dpkg-deb -x "$package" "$root"
  echo "$(basename "$package"):"
  dpkg-deb -c "$package" | awk '{print "  " $6}' | grep -v '/$'
done
sh tests/install/run.sh --prefix "$root/usr"
# The documentation package holds the HTML, with its start page, and the examples.
test -s "$root/usr/share/doc/libkvarutil-doc/html/index.html"
test -s "$root/usr/share/doc/libkvarutil-doc/examples/first.cpp"
# The packaged .pc file names /usr, so that pkg-config leaves the system's folders out of its flags.
pc=$(find "$root/usr/lib" -name kvarutil.pc)
if ! grep -qx 'prefix=/usr' "$pc"; then echo "kvarutil.pc does not name prefix=/usr:" >&2; cat "$pc" >&2; exit 1; fi
warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/kvarutil.1.gz" 2>&1 > /dev/null)
if [ -n "$warnings" ]; then echo "$warnings" >&2; exit 1; fi
echo "packages: built, lintian clean, installed files checked"
