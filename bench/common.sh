# Pieces shared by the benchmark scripts; sourced, not run. The caller sets
# SCRIPT_NAME (for its messages) and INSTALL (0: never call apt-get).

say() { printf '== %s\n' "$*" >&2; }

# install_missing PACKAGE...: installs the packages from Debian's archive;
# their own services are kept from starting (the peers run only as the
# scripts start them, never on port 80).
install_missing() {
  (($#)) || return 0
  if ((INSTALL == 0)); then
    echo "$SCRIPT_NAME: missing: $*" >&2
    exit 1
  fi
  say "installing $*"
  local sudo="" policy_added=0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    policy_added=1
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
  if ((policy_added)); then $sudo rm -f /usr/sbin/policy-rc.d; fi
}

# A port on which nothing answers, from a range the kernel does not hand out
# for outgoing connections.
NEXT_PORT=$((20000 + RANDOM % 20000))
free_port() {  # sets FREE_PORT
  local tries=0
  while ((tries < 200)); do
    NEXT_PORT=$((NEXT_PORT + 1))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$NEXT_PORT") 2>/dev/null; then
      FREE_PORT=$NEXT_PORT
      return 0
    fi
    tries=$((tries + 1))
  done
  echo "$SCRIPT_NAME: no free port" >&2
  return 1
}

wait_port() {  # port: waits up to 10 s for it to accept
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
