#!/bin/sh
# The folder-order check on a small library laid out as the real one
# (layers/clean), built here unoptimised so that the compiler's weak copies
# are there. It passes that library as it is. With the files of
# layers/against added (an upward call that no include shows, an upward
# include with no call, a peer included and called, a class of a folder
# above made below, a program including an inner header without saying why)
# it lists exactly those uses and fails. Small changes to the clean tree are
# each listed, or refused when the tree cannot be placed in the order.
#   check_layers_test.sh CHECK_SCRIPT FIXTURE_DIR CXX AR
set -u
export LC_ALL=C
check_script="$1"
fixture="$2"
cxx="$3"
ar="$4"

work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/expect.sh"

# Compiles each tornel/**/*.cc of TREE to NAME.cc.o, as CMake names them,
# unless that object is there already, and archives them in TREE/lib.a.
build() {  # TREE
  mkdir -p "$1/obj"
  for src in $(cd "$1" && find tornel -name '*.cc' | sort); do
    obj="$1/obj/$(basename "$src").o"
    [ -f "$obj" ] || "$cxx" -std=c++17 -O0 -I "$1" -c "$1/$src" -o "$obj" || return 1
  done
  rm -f "$1/lib.a" && "$ar" qcs "$1/lib.a" "$1"/obj/*.o
}

cp -R "$fixture/clean" "$work/clean" && build "$work/clean" || { echo "cannot build the clean fixture"; exit 1; }

# The case the fixture's templates are there for: reply.cc.o calls
# Box<int>::get, which only weak copies define, one in core below it and one
# in loop above it.
box='_ZNK6tornel3BoxIiE3getEv'
shape="$(nm -g "$work/clean/lib.a" | awk -v box="$box" '
  NF == 1 { member = $1 } $NF == box { print member, $(NF - 1) }' | sort)"
check "Box<int>::get in the fixture" "pass.cc.o: W
record.cc.o: W
reply.cc.o: U" "$shape"

out="$(python3 "$check_script" "$work/clean" "$work/clean/lib.a")"
check "clean: exit status" 0 "$?"
case "$out" in
  "no use against the order: "*) verdict=passes ;;
  *) verdict="$out" ;;
esac
check "clean: the only line" passes "$verdict"

cp -R "$work/clean" "$work/against" && cp -R "$fixture/against/." "$work/against" &&
  build "$work/against" ||
  { echo "cannot build the fixture with uses against the order"; exit 1; }
out="$(python3 "$check_script" "$work/against" "$work/against/lib.a")"
check "against: exit status" 1 "$?"
want="tornel/core/peek.cc:3 includes tornel/route/router.h (route is above core)
tornel/files/peer.cc:2 includes tornel/cgi/run.h (cgi is a peer of files)
tornel/http/hook.cc:2 includes tornel/loop/pass.h (loop is above http)
server/tool.cc:2 includes tornel/core/record.h without a comment naming why
files/peer.cc.o -> cgi/run.cc.o: tornel::run_script(int) (cgi is a peer of files)
http/hook.cc.o -> loop/pass.cc.o: vtable for tornel::Task (loop is above http)
http/late.cc.o -> loop/pass.cc.o: tornel_start (loop is above http)
7 uses against the order"
check "against: each use once" "$want" "$out"

# Small changes to the clean tree, each on a fresh copy of it with its
# library (rebuilt by the change when it adds code): LABEL|CHANGE|EXIT
# STATUS|A LINE THE CHECK MUST PRINT. Status 1 is a use against the order,
# 2 a tree the check cannot place in the order. The linker takes a strong
# definition over a weak one, so a weak default below must not hide the
# strong definition above.
while IFS='|' read -r label change status line; do
  rm -rf "$work/changed" && cp -R "$work/clean" "$work/changed" &&
    (cd "$work/changed" && eval "$change") || { echo "cannot prepare: $label"; exit 1; }
  out="$(python3 "$check_script" "$work/changed" "$work/changed/lib.a")"
  check "$label: exit status" "$status" "$?"
  check "$label: said" yes "$(printf '%s\n' "$out" | grep -qxF -- "$line" && echo yes)"
done <<'CASES'
a program comment that names nothing|echo '#include "tornel/core/record.h"  //' >> server/main.cc|1|server/main.cc:5 includes tornel/core/record.h without a comment naming why
the calculator's folder read too|mkdir app && echo '#include "tornel/http/reply.h"' > app/page.cc|1|app/page.cc:1 includes tornel/http/reply.h without a comment naming why
the public header including a folder|echo '#include "tornel/core/record.h"' >> tornel/tornel.h|1|tornel/tornel.h:14 includes tornel/core/record.h (the public header belongs to no folder)
a weak default below, the strong one above|echo 'extern "C" __attribute__((weak)) int tornel_start(void) { return 0; }' > tornel/core/fallback.cc && printf '#include "tornel/tornel.h"\nint late() { return tornel_start(); }\n' > tornel/http/late.cc && build .|1|http/late.cc.o -> loop/pass.cc.o: tornel_start (loop is above http)
a basename twice|: > tornel/cgi/reply.cc|2|cannot check: reply.cc.o: several source files named reply.cc: tornel/cgi/reply.cc tornel/http/reply.cc
an object without its source|rm tornel/files/send.cc|2|cannot check: send.cc.o: no source file named send.cc under tornel/
a folder not in the order|mkdir tornel/extra && : > tornel/extra/note.h|2|cannot check: tornel/extra/note.h: extra/ is not a folder of the order
a file outside the folders|: > tornel/loose.h|2|cannot check: tornel/loose.h: not in a folder of tornel/
CASES

finish
