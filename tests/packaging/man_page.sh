#!/usr/bin/env bash
# The manual page renders without a single groff warning, and every help text the binary
# prints, the top-level one and each command's, appears in the rendered page.
# Usage: man_page.sh PAGE BINARY
set -euo pipefail
page=$1 binary=$2

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warnings:" >&2
  echo "$warnings" >&2
  exit 1
fi
# The same for a narrow terminal, where long lines must still break cleanly.
warnings=$(groff -man -ww -z -rLL=60n "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warnings at 60 columns:" >&2
  echo "$warnings" >&2
  exit 1
fi

# Plain text without overstrikes; white space runs become one space, so that filled
# paragraphs compare equal to the help's own line breaks.
flat() { tr -s ' \n\t' '   '; }
rendered=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | flat)

top=$("$binary" help)
commands=$(awk '/^Commands:/ {on = 1; next} on && /^$/ {exit} on && /^  [a-z]/ {print $1}' <<<"$top")
[ -n "$commands" ] || { echo "no commands found in the top-level help" >&2; exit 1; }
grep -qx chat <<<"$commands" || { echo "chat missing from the command list" >&2; exit 1; }

status=0
check() {
  local name=$1 text=$2 flat_text
  flat_text=$(flat <<<"$text")
  if [[ $rendered != *"$flat_text"* ]]; then
    echo "help text of $name is missing from the rendered page" >&2
    status=1
  fi
}
check "corvane" "$top"
for command in $commands; do
  check "$command" "$("$binary" help "$command")"
done
for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES "EXIT STATUS" SECURITY EXAMPLES; do
  grep -q "^\.SH $section\$" "$page" || { echo "section $section is missing" >&2; status=1; }
done
exit $status
