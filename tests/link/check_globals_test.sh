#!/bin/sh
# The globals check on a small library made for it (globals_fixture.cc): it
# fails and lists exactly the writable variables, passing the constant
# tables and the allowed pointer.
#   check_globals_test.sh CHECK_SCRIPT FIXTURE_LIBRARY
set -u
export LC_ALL=C
check_script="$1"
fixture="$2"

. "$(dirname "$0")/expect.sh"

out="$(sh "$check_script" "$fixture")"
check "exit status" 1 "$?"
want="writable global: tornel::(anonymous namespace)::pass_number
writable global: tornel::connections_count
writable global: tornel::kept_text[abi:cxx11]()::text
writable global: tornel::next_serial()::serial
writable global: tornel::ready_list"
check "the writable variables, each once" "$want" "$out"
check "the allowed pointer passes" no "$(printf '%s\n' "$out" | grep -q default_server && echo yes || echo no)"
check "constant tables pass" no "$(printf '%s\n' "$out" | grep -qE 'kMonths|kNames' && echo yes || echo no)"

finish
