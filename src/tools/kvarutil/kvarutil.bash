# SPDX-License-Identifier: MIT
# Bash completion of kvarutil. It reads what it offers from the tool itself: the commands from
# `kvarutil --help`, a command's options, actions and operands from `kvarutil COMMAND --help`
# (its "usage:" lines and "options:" lines), the encodings from `kvarutil convert -l`, and the
# sections and keys of a settings file from `kvarutil settings`. So it follows the tool's tables
# without an edit of its own. It needs nothing beyond bash.

# The commands that `kvarutil --help` lists.
_kvarutil_commands() {
  "$1" --help 2>/dev/null | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

# The options of command $2, one "NAME VALUE" line each (VALUE empty for a flag), for both the
# long and the short spelling.
_kvarutil_options() {
  "$1" "$2" --help 2>/dev/null | sed -n '/^options:/,/^$/p' | while read -r first second third _; do
    case $first in
      -?,) printf '%s %s\n' "${first%,}" "$(_kvarutil_value_name "$third")"
           printf '%s %s\n' "$second" "$(_kvarutil_value_name "$third")" ;;
      --*) printf '%s %s\n' "$first" "$(_kvarutil_value_name "$second")" ;;
    esac
  done
}

# $1 when it is the upper-case name of an option's value, else nothing.
_kvarutil_value_name() {
  case $1 in
    [A-Z]*) [ "$1" = "${1^^}" ] && printf '%s' "$1" ;;
  esac
}

# The usage lines of command $2 without the bracketed options: "ACTION OPERANDS..." or "OPERANDS...".
_kvarutil_usages() {
  "$1" "$2" --help 2>/dev/null | sed -n '1,/^$/p' | sed -e 's/^usage: //' -e 's/^ *//' \
    -e 's/\[-[^]]*\]//g' -e "s/^[^ ]* $2 *//" -e 's/  */ /g'
}

_kvarutil() {
  local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_kvarutil_commands "$tool") help --help --version" -- "$cur")
    return
  fi
  local command=${COMP_WORDS[1]} options usages
  options=$(_kvarutil_options "$tool" "$command")
  usages=$(_kvarutil_usages "$tool" "$command")

  # Walk the words before the current one: options (and their values) until the first operand,
  # then operands; an action's name counts as neither.
  local i word value_of="" ended="" action="" actions operands=() shared=""
  actions=$(printf '%s\n' "$usages" | sed -n 's/^\([a-z][a-z0-9-]*\)\( .*\)\{0,1\}$/\1/p')
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ -n "$value_of" ]; then
      value_of=""
    elif [ -z "$ended" ] && [ ${#operands[@]} -eq 0 ] && [ "$word" = "--" ]; then
      ended=1
    elif [ -z "$ended" ] && [ ${#operands[@]} -eq 0 ] && [[ $word == -* ]]; then
      [ "$word" = "--shared" ] && shared=1
      [[ $word == *=* ]] || value_of=$(printf '%s\n' "$options" | awk -v o="$word" '$1 == o {print $2}')
    elif [ -z "$action" ] && [ ${#operands[@]} -eq 0 ] && printf '%s\n' "$actions" | grep -qx -- "$word"; then
      action=$word
    else
      operands+=("$word")
    fi
  done

  if [ -n "$value_of" ]; then
    case $value_of in
      ENCODING) mapfile -t COMPREPLY < <(compgen -W "$("$tool" convert -l 2>/dev/null)" -- "$cur") ;;
      FILE | PATH) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    esac
    return
  fi
  if [ -z "$ended" ] && [ ${#operands[@]} -eq 0 ] && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(printf '%s\n' "$options" | cut -d' ' -f1) --" -- "$cur")
    return
  fi
  if [ -z "$action" ] && [ -n "$actions" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$actions" -- "$cur")
    return
  fi

  # The operand under the cursor, named as the usage line of the action names it.
  local line names
  line=$(printf '%s\n' "$usages" | awk -v a="$action" 'a == "" || $1 == a' | head -n 1)
  [ -n "$action" ] && line=${line#"$action"}
  read -r -a names <<< "${line//[\[\]]/}"
  local name=${names[${#operands[@]}]:-}
  [ -z "$name" ] && [ ${#names[@]} -gt 0 ] && [[ ${names[-1]} == *... ]] && name=${names[-1]}
  case $name in
    FILE | FILE... | PATH)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    SECTION | KEY)
      local found
      if [ "$name" = SECTION ]; then
        found=$("$tool" settings ${shared:+--shared} sections -- "${operands[0]}" 2>/dev/null)
      else
        found=$("$tool" settings ${shared:+--shared} list -- "${operands[0]}" "${operands[1]}" 2>/dev/null | cut -f2)
      fi
      local IFS=$'\n'
      mapfile -t COMPREPLY < <(compgen -W "$found" -- "$cur") ;;
  esac
}

complete -F _kvarutil kvarutil
