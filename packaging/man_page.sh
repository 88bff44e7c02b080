#!/bin/sh
# man_page.sh HELP2MAN PROGRAM WHAT OUT: a man page from the program's --help and, for a program
# with commands, each command's own --help in a COMMANDS section.
set -eu
help2man=$1 what=$3 out=$4
# Run by its bare name, so that its usage lines say kelmo_flash and not the build folder.
PATH=$(dirname "$2"):$PATH
program=$(basename "$2")
include=$(mktemp)
trap 'rm -f "$include"' EXIT
commands=$("$program" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
if [ -n "$commands" ]; then
  echo '[COMMANDS]' > "$include"
  for command in $commands; do
    printf '.SS %s\n.nf\n' "$command" >> "$include"
    "$program" "$command" --help | sed 's/\\/\\\\/g; s/^\./\\\&./' >> "$include"
    printf '.fi\n' >> "$include"
  done
fi
[ -s "$include" ] && set -- -i "$include" || set --
"$help2man" -N --no-discard-stderr -n "$what" "$@" "$program" > "$out.tmp"
gzip -9n < "$out.tmp" > "$out"
rm -f "$out.tmp"
