#!/bin/sh
# Lists the writable variables a static library defines (objects in its
# writable sections, local or global), by their demangled names, and
# fails for every one the list below does not allow. State that belongs to a
# server or to one of its loops lives in that record: a variable of the
# library would be shared by every server and every thread of the process.
# A function's static counts as what it is (its guard variable with it).
#   check_globals.sh LIBRARY
set -u
export LC_ALL=C
lib="$1"

listing="$(objdump -t -C "$lib")" || { echo "objdump failed on $lib"; exit 1; }

# What may stay, each with why (patterns on the demangled name, anchored):
#  - the default server's pointer: the short calls (tornel_init,
#    tornel_poll, ...) act on that one server;
#  - the table of the TLS library's functions, looked up once when the
#    library is loaded, read-only afterwards;
#  - process-wide by nature, on the platform's side: the terminal's saved
#    mode while a password is typed, the signal dispositions saved to be
#    put back, whether SIGPIPE is ignored (set once at start), and the
#    children that await reaping (waitpid answers for the whole process;
#    the list has its own lock).
# AddressSanitizer's one-definition indicators ("__odr_asan." and the
# variable's name, which objdump leaves mangled) are its run-time's bytes,
# one for every global, read-only ones too: they are not listed, and the
# variable each stands for is judged on its own.
allowed='^tornel::default_server$'
allowed="$allowed|^tornel::\(anonymous namespace\)::tls_functions$"
allowed="$allowed|^tornel::platform::\(anonymous namespace\)::(saved_termios|echo_is_off|saved_actions|pipe_ignored|unreaped|unreaped_lock)$"

# "ADDRESS FLAGS SECTION<tab>SIZE NAME" lines of objects in writable
# sections: .bss and .data (and their thread-local forms), with or without
# a suffix of their own, but not .data.rel.ro, which is read-only once the
# program is loaded. The compiler's own DW.ref words and a guard variable
# (which stands for the static it guards) are not listed apart.
names="$(printf '%s\n' "$listing" |
  awk -F '\t' '{
    split($1, head, " "); section = head[length(head)]
    if ($1 !~ / O / || section ~ /^\.data\.rel\.ro/ || section !~ /^\.(bss|data|tbss|tdata)(\.|$)/) next
    name = $2; sub(/^[0-9a-f]+ /, "", name); sub(/^\.hidden /, "", name); print name }' |
  grep -v -e '^DW\.ref\.' -e '^__odr_asan\.' |
  sed -e 's/^guard variable for //' | sort -u)"

status=0
stray="$(printf '%s\n' "$names" | grep -v '^$' | grep -Ev "$allowed")"
if [ -n "$stray" ]; then
  printf '%s\n' "$stray" | sed 's/^/writable global: /'
  status=1
fi
[ "$status" -eq 0 ] && echo "$(printf '%s\n' "$names" | grep -c .) writable globals, each allowed"
exit "$status"
