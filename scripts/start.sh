#!/usr/bin/env bash
# Installs what is missing, builds, and starts the calculator in the folder
# that holds its pages. Arguments go to kalmtr (e.g. a port number).
set -euo pipefail
repo_root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$repo_root/scripts/install-deps.sh" --build-only
cmake -S "$repo_root" -B "$repo_root/build-release" -DCMAKE_BUILD_TYPE=Release -DTORNEL_TESTS=OFF >/dev/null
cmake --build "$repo_root/build-release" -j"$(nproc)" --target kalmtr tornel_cmd
cd "$repo_root/app/site"
exec "$repo_root/build-release/kalmtr" "$@"
