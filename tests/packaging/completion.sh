#!/usr/bin/env bash
# The generated completion script of one shell, loaded into that real shell, offers exactly
# the expected words for each command line of the table.
# Usage: completion.sh bash|zsh|fish DIR   (DIR holds corvane.bash, _corvane, corvane.fish)
set -euo pipefail
shell=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)

commands="init doctor models chat key proxy balance usage version help"
# command line (the cursor at its end) | the words offered, in any order
cases=(
  "corvane |$commands"
  "corvane mo|models"
  "corvane --|--base-url --help --key-stdin --version"
  "corvane --base-url https://gw.example/v1 ch|chat"
  "corvane models --|--base-url --filter --help --json --key-stdin --reverse --sort"
  "corvane models --sort |id input output context"
  "corvane models --json --sort in|input"
  "corvane init --tor |yes no"
  "corvane init --key-store |keychain file env"
  "corvane --key-stdin init --key-store f|file"
  "corvane help |$commands"
  "corvane help ch|chat"
  "corvane chat --max|--max-tokens"
  "corvane usage --key-stdin --li|--limit"
  "corvane proxy --listen |"
  "corvane models --sort=|id input output context"
)

complete_line() {
  local line=$1
  case $shell in
    bash)
      bash --norc --noprofile -c '
        source "$1"
        line=$2
        read -ra COMP_WORDS <<<"$line"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line COMP_POINT=${#line}
        _corvane corvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$dir/corvane.bash" "$line"
      ;;
    zsh)
      timeout 20 zsh -f "$here/zsh_complete.zsh" "$dir" "$line"
      ;;
    fish)
      fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$dir/corvane.fish" "$line" |
        cut -f1
      ;;
  esac
}

# "--sort=id" and "id" name the same offer.
normal() { tr -d '\r' | sed -E 's/[[:space:]]+$//; s/^-[-a-z]*=//' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

status=0
for entry in "${cases[@]}"; do
  line=${entry%%|*}
  want=$(tr ' ' '\n' <<<"${entry#*|}" | normal)
  got=$(complete_line "$line" | normal)
  if [ "$got" != "$want" ]; then
    echo "$shell: '$line' offered [$got], want [$want]" >&2
    status=1
  fi
done
exit $status
