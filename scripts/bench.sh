#!/usr/bin/env bash
# Runs every benchmark program built into <build>/bench, each to its end, and
# names those that failed.
set -uo pipefail
dir=${1:-build/bench}
found=0
failed=()
for b in "$dir"/bench/bench_*; do
  [[ -x $b ]] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" || failed+=("$(basename "$b")")
done
((found)) || echo "bench: no benchmarks built"
if ((${#failed[@]})); then
  echo "bench: failed: ${failed[*]}"
  exit 1
fi
