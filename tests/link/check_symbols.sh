#!/bin/sh
# Lists every name a static library defines for the linker outside
# namespace tornel and the tornel_ C functions, and fails when there is one:
# such a name would clash with a global of the program that embeds it.
# Given the public header too, it also fails for every tornel_ function the
# header declares that the library does not define with C linkage.
#   check_symbols.sh LIBRARY [HEADER]
set -u
export LC_ALL=C  # one sort order wherever it runs
lib="$1"
header="${2:-}"

all="$(nm -g --defined-only "$lib")" || { echo "nm failed on $lib"; exit 1; }
# "ADDRESS TYPE NAME" lines; member headers and blank lines have other shapes.
names="$(printf '%s\n' "$all" | awk 'NF == 3 { print $2, $3 }' | sort -u)"
if [ -z "$names" ]; then
  echo "no defined names in $lib"
  exit 1
fi

# What may stand outside, by its mangled (or plain C) name:
#  - the public C functions, plain names of defined code;
#  - anything in namespace tornel: functions and variables (_ZN6tornel,
#    _ZNK6tornel for const members), vtables and typeinfo (_ZTV, _ZTI,
#    _ZTS), guard variables (_ZGV) and the statics of functions (_ZZ);
#  - weak instantiations of standard library templates (their vtables and
#    typeinfo too: std::thread's and std::shared_ptr's records) and their inline
#    variables (std::vector<int> and the like; W, V or u), and the inline
#    placement forms of operator new and delete of <new>, which an
#    unoptimised build emits: every object that uses one carries the same
#    copy, the linker keeps one, and no C program can name them;
#  - the hidden DW.ref.* words that the compiler's exception tables use to
#    reach the personality routine and caught types: weak, merged by the
#    linker, and with a dot no C or C++ name can have;
#  - in a sanitizer build, AddressSanitizer's one-definition indicator
#    __odr_asan.NAME beside each of tornel's global variables: it is named
#    after the variable's tornel:: name, with a dot no C or C++ name can
#    have.
allowed='^T tornel_[a-z0-9_]+$'
allowed="$allowed|^[A-Za-z] _Z(T[VIST]|GV|GR)?Z?N[rVKRO]*6tornel"
allowed="$allowed|^[WVu] _Z(T[VIST])?Z?(N[rVKRO]*)?(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx)"
allowed="$allowed|^W _Z(nw|na)mPv$|^W _Z(dl|da)PvS_$"
allowed="$allowed|^V DW\.ref\."
allowed="$allowed|^[A-Za-z] __odr_asan\._ZN[rVKRO]*6tornel"

status=0
outside="$(printf '%s\n' "$names" | grep -Ev "$allowed" | c++filt)"
if [ -n "$outside" ]; then
  printf '%s\n' "$outside" | sed 's/^/outside namespace tornel: /'
  status=1
fi

if [ -n "$header" ]; then
  for fn in $(grep -o 'tornel_[a-z0-9_]*(' "$header" | tr -d '(' | sort -u); do
    if ! printf '%s\n' "$names" | grep -qx "T $fn"; then
      echo "not defined with C linkage: $fn"
      status=1
    fi
  done
fi

[ "$status" -eq 0 ] && echo "$(printf '%s\n' "$names" | wc -l) defined names, none outside namespace tornel"
exit "$status"
