# SPDX-License-Identifier: MIT
# Runs the completion in $1 as bash would for the words after it (the last one is the word under the
# cursor; the first is the tool) and prints the candidates, one per line. It needs bash-completion,
# whose helpers the completion uses.
completion=$1
shift
# shellcheck disable=SC1091
. /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
. "$completion"
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
_kvarutil
printf '%s\n' "${COMPREPLY[@]}"
