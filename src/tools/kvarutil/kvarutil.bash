# SPDX-License-Identifier: MIT
# Bash completion of kvarutil, on bash-completion's helpers (it is loaded from bash-completion's
# folder). It reads what it offers from the tool itself: the commands from `kvarutil --help`, a
# command's options, actions and operands from `kvarutil COMMAND --help` (its "usage:" lines and
# "options:" lines), the encodings from `kvarutil convert -l`, the user-settings folder from
# `kvarutil locations`, and the sections and keys of a settings file from `kvarutil settings -z`
# (which gives up after a second of a lock that another process holds, rather than hang the shell).
# So it follows the tool's tables without an edit of its own. Files are completed by _filedir (which
# expands ~), a bare settings file name from the user-settings folder, where the tool looks for it,
# both quoted by readline (compopt -o filenames); sections and keys, which may hold spaces, tabs or
# quotes, are quoted with printf %q, a piece at a time.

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

# The word $1 as the tool gets it, printed: its quoting removed ('...', "...", $'...' and
# backslashes, without expanding anything else) and a leading ~ or ~/ made $HOME. Unlike
# bash-completion's dequote, it runs nothing that the word holds.
_kvarutil_operand() {
  local word=$1 out="" part quote="" c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [ "$quote" = "'" ]; then
      [ "$c" = "'" ] && quote="" || out+=$c
    elif [ "$quote" = '"' ]; then
      if [ "$c" = '"' ]; then
        quote=""
      elif [ "$c" = '\' ] && [[ ${word:i+1:1} == [\"\\\$\`] ]]; then
        out+=${word:i+1:1}
        ((i++))
      else
        out+=$c
      fi
    elif [ "$quote" = "\$'" ]; then
      if [ "$c" = '\' ]; then
        part+=$c${word:i+1:1}
        ((i++))
      elif [ "$c" = "'" ]; then
        printf -v part '%b' "$part"
        out+=$part
        quote=""
      else
        part+=$c
      fi
    elif [ "$c" = '\' ]; then
      out+=${word:i+1:1}
      ((i++))
    elif [ "$c" = '$' ] && [ "${word:i+1:1}" = "'" ]; then
      quote="\$'"
      part=""
      ((i++))
    elif [ "$c" = "'" ] || [ "$c" = '"' ]; then
      quote=$c
    else
      out+=$c
    fi
  done
  case $out in
    "~") out=$HOME ;;
    "~/"*) out=$HOME/${out#"~/"} ;;
  esac
  printf '%s' "$out"
}

# Settings files, as the tool names them: a word with a "/" (or a leading ~) is a path, which
# _filedir completes; a bare word is a name in the user-settings folder, or the start of a path
# through a folder of the working folder. Readline quotes the names (compopt -o filenames).
_kvarutil_files() {
  if [[ $cur == */* || $cur == \~* ]]; then
    _filedir
    return
  fi
  local folder name plain
  plain=$(_kvarutil_operand "$cur")
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$plain")
  folder=$("$1" locations 2>/dev/null | sed -n 's/^KVAR_USER_SETTINGS_FILE_LOCATION\t//p')
  [ -n "$folder" ] && [ -d "$folder" ] || return
  for name in "$folder"/"$plain"*; do
    [ -f "$name" ] && COMPREPLY+=("${name##*/}")
  done
}

# $1 quoted for the command line by printf %q, a control character on its own: %q would write the
# whole of a text that holds one as $'...', with a quote in it as \', which readline takes for the
# end of a quoted string (then the next word's completion finds no section, and the line a quote
# left open).
_kvarutil_quote() {
  local text=$1 run
  while [ -n "$text" ]; do
    run=${text%%[[:cntrl:]]*}
    [ -z "$run" ] && run=${text:0:1}
    printf '%q' "$run"
    text=${text:${#run}}
  done
}

# Completes the current word from the NUL-ended fields on standard input, each quoted for the
# command line.
_kvarutil_fields() {
  local plain field
  plain=$(_kvarutil_operand "$cur")
  while IFS= read -r -d '' field; do
    [[ $field == "$plain"* ]] && COMPREPLY+=("$(_kvarutil_quote "$field")")
  done
}

# The keys of `settings -z list` on standard input (section, key, value, each ended by a NUL), each
# ended by a NUL.
_kvarutil_keys() {
  local section key value
  while IFS= read -r -d '' section && IFS= read -r -d '' key && IFS= read -r -d '' value; do
    printf '%s\0' "$key"
  done
}

_kvarutil() {
  local cur prev words cword
  _init_completion -n =: || return
  local tool=${words[0]}
  if ((cword == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$(_kvarutil_commands "$tool") help --help --version" -- "$cur")
    return
  fi
  local command=${words[1]} options usages
  if [ "$command" = help ]; then
    ((cword == 2)) && mapfile -t COMPREPLY < <(compgen -W "$(_kvarutil_commands "$tool")" -- "$cur")
    return
  fi
  options=$(_kvarutil_options "$tool" "$command")
  usages=$(_kvarutil_usages "$tool" "$command")

  # Walk the words before the current one: options (and their values) until the first operand,
  # then operands; an action's name counts as neither.
  local i word value_of="" ended="" action="" actions operands=() shared=""
  actions=$(printf '%s\n' "$usages" | sed -n 's/^\([a-z][a-z0-9-]*\)\( .*\)\{0,1\}$/\1/p')
  for ((i = 2; i < cword; i++)); do
    word=${words[i]}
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
      operands+=("$(_kvarutil_operand "$word")")
    fi
  done

  if [ -n "$value_of" ]; then
    case $value_of in
      ENCODING) mapfile -t COMPREPLY < <(compgen -W "$("$tool" convert -l 2>/dev/null)" -- "$cur") ;;
      FILE | PATH) _filedir ;;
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
    FILE | FILE...)
      if [ "$command" = settings ] || [ "$command" = lock ]; then
        _kvarutil_files "$tool"
      else
        _filedir
      fi ;;
    PATH) _filedir ;;
    SECTION)
      _kvarutil_fields < <("$tool" settings ${shared:+--shared} --wait 1 -z sections -- "${operands[0]}" 2>/dev/null) ;;
    KEY)
      _kvarutil_fields < <("$tool" settings ${shared:+--shared} --wait 1 -z list -- "${operands[0]}" "${operands[1]}" 2>/dev/null |
        _kvarutil_keys) ;;
  esac
}

complete -F _kvarutil kvarutil
