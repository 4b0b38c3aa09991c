# bash completion for corvane
# SPDX-License-Identifier: Apache-2.0
# Generated from the program's command and flag tables; do not edit.

# _corvane_value COMMAND NAME: prints how the value of flag NAME of COMMAND ("" before the
# command) completes: "text", "file" or "choice WORD...". Fails for flags without a value.
_corvane_value() {
  case "$1:$2" in
    ':base-url') echo 'text' ;;
    'init:base-url') echo 'text' ;;
    'init:key-store') echo 'choice keychain file env' ;;
    'init:socks') echo 'text' ;;
    'init:tor') echo 'choice yes no' ;;
    'doctor:base-url') echo 'text' ;;
    'models:base-url') echo 'text' ;;
    'models:filter') echo 'text' ;;
    'models:sort') echo 'choice id input output context' ;;
    'chat:base-url') echo 'text' ;;
    'chat:m') echo 'text' ;;
    'chat:max-tokens') echo 'text' ;;
    'chat:model') echo 'text' ;;
    'chat:system') echo 'text' ;;
    'key:base-url') echo 'text' ;;
    'proxy:base-url') echo 'text' ;;
    'proxy:listen') echo 'text' ;;
    'balance:base-url') echo 'text' ;;
    'usage:base-url') echo 'text' ;;
    'usage:from') echo 'text' ;;
    'usage:limit') echo 'text' ;;
    'usage:offset') echo 'text' ;;
    'usage:to') echo 'text' ;;
    *) return 1 ;;
  esac
}

# _corvane_flags COMMAND: the flags COMMAND accepts ("" before the command).
_corvane_flags() {
  case "$1" in
    '') echo '--base-url --help --key-stdin --version' ;;
    'init') echo '--base-url --help --key-stdin --key-store --socks --tor' ;;
    'doctor') echo '--base-url --help --key-stdin' ;;
    'models') echo '--base-url --filter --help --json --key-stdin --reverse --sort' ;;
    'chat') echo '--base-url --help --history --interactive --key-stdin -m --max-tokens --model --no-markdown --sealed --stream --system' ;;
    'key') echo '--base-url --help --json --key-stdin --repin' ;;
    'proxy') echo '--base-url --help --key-stdin --listen' ;;
    'balance') echo '--base-url --help --json --key-stdin' ;;
    'usage') echo '--base-url --from --help --json --key-stdin --limit --offset --to' ;;
    'version') echo '--help' ;;
    'help') echo '' ;;
  esac
}

# _corvane_topics COMMAND: the words COMMAND takes as its one argument.
_corvane_topics() {
  case "$1" in
    '') echo 'init doctor models chat key proxy balance usage version help' ;;
    'help') echo 'init doctor models chat key proxy balance usage version help' ;;
  esac
}

# _corvane_values KIND PREFIX: fills COMPREPLY with the values of that kind.
_corvane_values() {
  case "$1" in
    choice\ *) COMPREPLY=($(compgen -W "${1#choice }" -- "$2")) ;;
    file)
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$2"))
      ;;
    *) COMPREPLY=() ;;
  esac
}

_corvane() {
  local cur words cword
  if declare -F _get_comp_words_by_ref >/dev/null; then
    _get_comp_words_by_ref -n =: cur words cword
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
  fi
  COMPREPLY=()
  # Flags may be written with one dash or two, before or after the command and between
  # arguments; "--" ends them. The command is the first word that is neither a flag nor a
  # flag's value.
  local cmd="" ended=0 args=0 i word name kind
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    if [[ $word == -- ]]; then
      [[ -n $cmd ]] && return 0  # only free arguments follow
      ended=1
      continue
    fi
    if ((ended)) || [[ $word != -?* ]]; then
      if [[ -z $cmd ]]; then cmd=$word; ended=0; else ((args++)); fi
      continue
    fi
    [[ $word == *=* ]] && continue
    name=${word#-}
    name=${name#-}
    if _corvane_value "$cmd" "$name" >/dev/null; then
      ((i++))
      # "--flag = value" when "=" breaks words: the value comes after the "=".
      [[ ${words[i]} == = ]] && ((i++))
    fi
  done
  if [[ -n $cmd ]] && ! _corvane_flags "$cmd" >/dev/null; then
    return 0  # not a command
  fi

  local prev=${words[cword - 1]}
  if [[ $prev == = && ${words[cword - 2]} == -?* ]]; then
    prev=${words[cword - 2]}
  elif [[ $cur == -?*=* ]]; then
    # "--flag=value" as one word
    prev=${cur%%=*}
    cur=${cur#*=}
  elif ((cword < 2)) || [[ $prev != -?* || $prev == *=* ]]; then
    prev=""
  fi
  if [[ -n $prev ]] && ((!ended)); then
    name=${prev#-}
    name=${name#-}
    if kind=$(_corvane_value "$cmd" "$name"); then
      _corvane_values "$kind" "$cur"
      return 0
    fi
  fi

  if [[ $cur == -* ]] && ((!ended)); then
    COMPREPLY=($(compgen -W "$(_corvane_flags "$cmd")" -- "$cur"))
  elif ((args == 0)); then
    COMPREPLY=($(compgen -W "$(_corvane_topics "$cmd")" -- "$cur"))
  fi
  return 0
}

complete -F _corvane corvane
