#!/bin/sh
# The shared library's dynamic symbols: the names it defines must be the
# tornel_ calls that the public header declares, every one of them and
# nothing else (no C++ name of its inside, no copy of the standard
# library's, no C function the header does not have).
#   check_exports.sh SHARED_LIBRARY HEADER
set -u
export LC_ALL=C
lib="$1"
header="$2"

. "$(dirname "$0")/../link/expect.sh"

# "ADDRESS TYPE NAME" lines; a versioned name would carry @VERSION.
defined="$(nm -D --defined-only "$lib")" || { echo "nm failed on $lib"; exit 1; }
names="$(printf '%s\n' "$defined" | awk 'NF == 3 { print $3 }' | sort -u)"
declared="$(grep -o 'tornel_[a-z0-9_]*(' "$header" | tr -d '(' | sort -u)"

check "the library defines names" yes "$([ -n "$names" ] && echo yes)"
check "names outside the tornel_ calls" "" "$(printf '%s\n' "$names" | grep -v '^tornel_[a-z0-9_]*$' | c++filt)"
check "tornel_ names the header does not declare" "" \
  "$(printf '%s\n' "$names" | grep '^tornel_' | grep -vxF "$declared")"
check "calls of the header the library does not export" "" \
  "$(printf '%s\n' "$declared" | grep -vxF "$names")"
# Code, not data or a weak copy: each is a function of the library's own.
check "every name is a defined function (T)" "" \
  "$(printf '%s\n' "$defined" | awk 'NF == 3 && $2 != "T" { print $2, $3 }')"

finish
