#!/usr/bin/env bash
# Runs every benchmark program built into <build>/bench.
set -euo pipefail
dir=${1:-build/bench}
found=0
for b in "$dir"/bench/bench_*; do
  [[ -x $b ]] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
((found)) || echo "bench: no benchmarks built"
