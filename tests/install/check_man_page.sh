#!/bin/sh
# The manual page tornel(1) renders without a warning, and its OPTIONS
# describe exactly the options of the command's --help: each letter as an
# item, with its name, and no item for a letter the command does not have.
#   check_man_page.sh TORNEL_COMMAND MAN_PAGE
set -u
export LC_ALL=C.UTF-8
cmd="$1"
page="$2"

. "$(dirname "$0")/../link/expect.sh"

if ! command -v man >/dev/null 2>&1; then
  echo "FAILED: no man command (scripts/install-deps.sh installs man-db)"
  exit 1
fi
warnings="$(groff -man -ww -z -Tutf8 "$page" 2>&1)"
check "groff finds nothing to warn about" "" "$warnings"
text="$(MANWIDTH=80 man -l "$page" 2>&1)"
check "man -l renders the page" yes "$(printf '%s\n' "$text" | grep -q '^ *tornel - serve a folder over HTTP/1.1$' && echo yes)"

help="$("$cmd" --help)"
# "  -d      document_root   Web root directory   the current directory"
rows="$(printf '%s\n' "$help" | awk '$1 ~ /^-[A-Za-z]$/ && NF >= 2 { print substr($1, 2), $2 }')"
check "--help lists options" yes "$([ "$(printf '%s\n' "$rows" | wc -l)" -gt 20 ] && echo yes)"

# The OPTIONS section, from its heading to the next one.
options="$(printf '%s\n' "$text" | awk '/^OPTIONS$/ { on = 1; next } /^[A-Z]/ { on = 0 } on')"
# An item's tag starts at the seventh column: "-d folder", "-I, -u, -V, -g".
tags="$(printf '%s\n' "$options" | grep -E '^       -' | sed 's/^ *//')"
missing=""
while read -r letter name; do
  printf '%s\n' "$tags" | grep -qE "^(-[A-Za-z], )*-$letter( |,|$)" || missing="$missing -$letter"
  printf '%s\n' "$options" | grep -qE "[(, ]$name[,)]" || missing="$missing $name"
done <<ROWS
$rows
ROWS
check "every option of --help has its item and name" "" "$missing"

# Letters the page describes; -C and -h are the command's own.
known="$(printf '%s\n' "$rows" | cut -d' ' -f1) C h"
stray=""
for letter in $(printf '%s\n' "$tags" | grep -oE '(^|, )-[A-Za-z]( |,|$)' | tr -dc 'A-Za-z\n' | sort -u); do
  printf '%s\n' $known | grep -qx "$letter" || stray="$stray -$letter"
done
check "no item for a letter the command lacks" "" "$stray"

finish
