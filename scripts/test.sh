#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ suites through CTest,
# then the page's own tests when the page exists.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
jobs=$(nproc)
ctest --test-dir build --output-on-failure --timeout 600 -j"$jobs"
if [[ -f web/package.json ]]; then
  (cd web && npm test)
fi
