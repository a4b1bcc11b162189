#!/usr/bin/env bash
# Builds into the folder given (default build/); extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
folder="${1:-build}"
shift || true
cmake -S . -B "$folder" "$@" >/dev/null
cmake --build "$folder" -j "$(nproc)"
