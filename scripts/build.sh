#!/usr/bin/env bash
# Builds the page (when present) and the native program into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -f web/package.json ]]; then
  (cd web && { [[ -d node_modules ]] || npm ci --no-audit --no-fund; } && npm run build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
