#!/bin/sh
# SPDX-License-Identifier: MIT
# The main job: the kvarutil tool on its embedded defaults. It sets, reads back and lists a setting
# in the user-settings folder ($HOME/Kvar/ unless a custom-environment file moves it) and shows the
# module's folders.
set -e
tool="${1:-build}/src/tools/kvarutil/kvarutil"
"$tool" version
"$tool" settings set kvarutil-demo.xml General Greeting "Hello from kvarutil"
"$tool" settings get kvarutil-demo.xml General Greeting
"$tool" settings list kvarutil-demo.xml
"$tool" locations
