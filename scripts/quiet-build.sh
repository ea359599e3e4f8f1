#!/usr/bin/env bash
# Configures and builds one build folder, and fails when the compiler printed
# a warning, so that the builds stay quiet:
#   scripts/quiet-build.sh BUILD_DIR [cmake options...]
set -euo pipefail
dir=$1
shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
cmake --build "$dir" -j "${JOBS:-$(nproc)}" >"$log" 2>&1 || rc=$?
# What the build said besides its progress lines.
grep -v '^\[[0-9]*/[0-9]*\] ' "$log" || true
if grep -q 'warning:' "$log"; then
  echo "build: the compiler printed warnings in $dir" >&2
  exit 1
fi
exit "$rc"
