#!/usr/bin/env bash
# Brings a Debian 12 machine up to what the build, the unit tests and the
# browser walk need. It installs only what is missing, so a second run on a
# ready machine does no network work and finishes in well under a second.
# Runs as root (as on the developers' machines and in CI); elsewhere it uses
# sudo when that is available.
set -euo pipefail

# --build-only: only what building and running the programs needs (no
# browser, no test clients).
build_only=0
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
fi

repo_root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
browser_dir="$repo_root/tests/browser"

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

missing=()

# dpkg -s also answers for packages that were removed but left their
# configuration behind, so the status line has to say "installed".
need_pkg() {
    local pkg="$1"
    local status
    status="$(dpkg -s "$pkg" 2>/dev/null || true)"
    if ! grep -qx 'Status: install ok installed' <<<"$status"; then
        missing+=("$pkg")
    fi
}

# For tools that may come from outside Debian's packages (pyenv's python3,
# a node from another source), the command on PATH is what counts.
need_cmd() {
    local cmd="$1" pkg="$2"
    if ! command -v "$cmd" >/dev/null 2>&1; then
        missing+=("$pkg")
    fi
}

need_pkg cmake
need_pkg g++
need_pkg make
need_pkg libgtest-dev
need_pkg libssl-dev
need_pkg zlib1g-dev     # gzip and deflate answers (compression)
need_pkg libbrotli-dev  # brotli answers
need_cmd iconv libc-bin
if [ "$build_only" -eq 0 ]; then
    need_pkg curl
    need_pkg clang              # the fuzz targets (libFuzzer)
    need_pkg libclang-rt-14-dev # libFuzzer and clang's sanitizer run-times
    need_pkg openssl         # test certificates and the s_client peer
    need_pkg perl
    need_pkg chromium
    need_pkg apache2-utils   # htdigest: passwords files made by another tool
    need_pkg pkg-config      # programs built against an installed copy
    need_pkg python3-brotli  # the compression tests decode brotli as a client would
    need_pkg dpkg-dev        # the Debian packages' dependencies (dpkg-shlibdeps)
    need_pkg file            # which CPack uses to find the packages' binaries
    need_pkg man-db          # the manual page rendered
    # The Windows build: MinGW-w64's 64-bit compilers with posix threads
    # (only these, not all of Debian's mingw-w64), and Wine to run it.
    need_pkg g++-mingw-w64-x86-64-posix
    need_pkg wine
    need_pkg wine64
    need_cmd python3 python3
    if ! command -v node >/dev/null 2>&1; then
        missing+=(nodejs npm)
    fi
fi

if [ "${#missing[@]}" -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    echo "install-deps: system packages already present"
fi

if [ "$build_only" -eq 1 ]; then
    exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: node is present but npm is not; install npm for this node" >&2
    exit 1
fi

# npm writes node_modules/.package-lock.json on every install, so it tells
# whether the installed tree is at least as new as the committed lock file.
stamp="$browser_dir/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$browser_dir/package-lock.json" -nt "$stamp" ]; then
    echo "install-deps: npm ci in tests/browser"
    (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
else
    echo "install-deps: tests/browser/node_modules up to date"
fi
