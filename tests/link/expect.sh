# The checks of the link tests' own self-tests: `check LABEL WANT GOT`
# counts a pass or prints the difference; `finish` prints the count line and
# gives the exit status. Sourced, with the test's own shell.
passed=0
failed=0
check() {  # LABEL WANT GOT
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
