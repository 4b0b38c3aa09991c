#!/usr/bin/env zsh -f
# Prints the matches that zsh's completion system offers for a command line, one per line.
# It types the line and a TAB into an interactive zsh on a pseudo-terminal, with compadd
# wrapped so that every match is printed instead of inserted.
# Usage: zsh_complete.zsh FPATH_DIR LINE
zmodload zsh/zpty || exit 2
local dir=$1 typed=$2 out

zpty capture zsh -f -i
zpty -w capture "PROMPT= RPROMPT= PS2=; fpath=(${(q)dir} \$fpath)"
zpty -w capture 'autoload -U compinit; compinit -u -D'
zpty -w capture 'bindkey "^I" complete-word'
zpty -w capture 'zstyle ":completion:*" list-grouped false; zstyle ":completion:*" insert-tab false'
# The markers are written split in two, so that the echo of these definitions holds none.
zpty -w capture 'marker() { print -r -- "<<""MARK>>" }'
zpty -w capture 'compprefuncs=(marker); comppostfuncs=(marker exit)'
zpty -w capture 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; builtin compadd -A __hits "$@"; local ret=$?
  (( $#__hits )) && print -r -l -- "<<""HIT>>"${^__hits}
  return ret
}'
zpty -w capture 'compdef _corvane corvane 2>/dev/null; autoload -Uz _corvane'
zpty -w -n capture "$typed"$'\t'

local -i marks=0
while zpty -r capture out; do
  out=${${out//$'\r'/}%$'\n'}
  [[ $out == *'<<MARK>>'* ]] && { (( ++marks >= 2 )) && break; continue; }
  (( marks == 1 )) && [[ $out == *'<<HIT>>'* ]] && print -r -- ${out#*<<HIT>>}
done
zpty -d capture
