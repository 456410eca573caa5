#!/bin/sh
# The reference check on pages made for it (fixture/): it fails and names
# exactly the call without a heading, the heading of a call that is gone,
# the options without their heading (a wrong letter counts), and the
# heading of an option that is gone; calls named only in comments, the
# table's commented rows and the header's types are no fault.
#   check_reference_test.sh CHECK_SCRIPT
set -u
export LC_ALL=C
here="$(dirname "$0")"
f="$here/fixture"

. "$here/../link/expect.sh"

out="$(python3 "$1" "$f/tornel.h" "$f/options.cc" "$f/api.md" "$f/options.md")"
check "exit status" 1 "$?"
want="$f/api.md: no heading for tornel_undocumented
$f/api.md: a heading for tornel_removed, which the header does not declare
$f/options.md: no heading for -p listen_port
$f/options.md: no heading for -k keep_alive
$f/options.md: a heading for old_option, which the options table lacks"
check "the faults, each once" "$want" "$out"

finish
