#!/bin/sh
# The symbol check on a small library made for it (stray_names.cc, built
# unoptimised so that the compiler's weak copies are there): it fails and
# lists exactly the stray names, and passes names it must allow.
#   check_symbols_test.sh CHECK_SCRIPT FIXTURE_LIBRARY
set -u
export LC_ALL=C
check_script="$1"
fixture="$2"

. "$(dirname "$0")/expect.sh"

out="$(sh "$check_script" "$fixture")"
check "exit status" 1 "$?"
want="outside namespace tornel: B connections
outside namespace tornel: D options
outside namespace tornel: R kStrayText
outside namespace tornel: T logmsg(int)
outside namespace tornel: T Stray::run()
outside namespace tornel: T io_consume"
check "the stray names, each once" "$want" "$out"

# Names the fixture defines and the check must let pass: present in nm's
# list, absent from the check's.
defined="$(nm -g --defined-only -C "$fixture")"
while IFS= read -r name; do
  check "defined: $name" yes "$(printf '%s\n' "$defined" | grep -qF -- "$name" && echo yes)"
  check "passed: $name" no "$(printf '%s\n' "$out" | grep -qF -- "$name" && echo yes || echo no)"
done <<'NAMES'
T tornel_fixture
D tornel::kept
T tornel::kept_too()
V vtable for tornel::Widget
V typeinfo for tornel::Widget
u tornel::shared_count()::n
W std::vector<int, std::allocator<int> >::~vector()
W operator new(unsigned long, void*)
V DW.ref.__gxx_personality_v0
NAMES

finish
