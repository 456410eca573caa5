#!/bin/sh
# The manual page tornel(3) renders without a warning and names every call
# the public header declares (read from the header, as the reference check
# reads it). The same search, run on a copy of the page without one call,
# names that call: the check can fail.
#   check_library_man_page.sh HEADER MAN_PAGE
set -u
export LC_ALL=C.UTF-8
header="$1"
page="$2"
here="$(dirname "$0")"

. "$here/../link/expect.sh"

if ! command -v man >/dev/null 2>&1; then
  echo "FAILED: no man command (scripts/install-deps.sh installs man-db)"
  exit 1
fi
check "groff finds nothing to warn about" "" "$(groff -man -ww -z -Tutf8 "$page" 2>&1)"
text="$(MANWIDTH=200 man -l "$page" 2>&1)"
check "man -l renders the page" yes \
  "$(printf '%s\n' "$text" | grep -q '^ *tornel - a small embedded HTTP/1.1 server library$' && echo yes)"

calls="$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import check_reference as c
print("\n".join(sorted(c.header_names(sys.argv[2])[0])))' "$here/../docs" "$header")"
check "the header declares calls" yes "$([ "$(printf '%s\n' "$calls" | wc -l)" -gt 40 ] && echo yes)"

# The calls of the header that the rendered text lacks, as words.
missing() {
  for call in $calls; do
    printf '%s\n' "$1" | grep -qw -- "$call" || printf ' %s' "$call"
  done
}
check "every call is named" "" "$(missing "$text")"

without="$(mktemp /tmp/tornel-man3-XXXXXX)"
trap 'rm -f "$without"' EXIT
grep -vw 'tornel_wake' "$page" >"$without"
check "a page without tornel_wake is found to lack it" " tornel_wake" \
  "$(missing "$(MANWIDTH=200 man -l "$without" 2>&1)")"

finish
