#!/usr/bin/env bash
# Starts Gavelin from a build folder: the native window when a display exists,
# else the backend alone with its URL printed.
set -euo pipefail
dir=${1:-build/release}
bin=$dir/cmd/quillot-app/quillot-app
if [[ ! -x $bin ]]; then
  echo "run: $bin is not built yet; nothing to start" >&2
  exit 0
fi
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec "$bin"
fi
exec "$bin" -serve
