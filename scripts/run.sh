#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program: in its window when a display is available,
# otherwise in serve mode (open the printed address, which carries this start's token, in a local browser).
# Extra arguments go to the program, e.g. ./scripts/run.sh --serve --port 8420
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && " $* " != *" --serve "* ]]; then
  set -- --serve "$@"
fi
exec ./build/apps/desktop/taliven "$@"
