#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ suites through CTest, the
# diarization suite under the sanitizers, then the page's own tests when the page exists. Every part runs
# even when one before it failed, so one run shows every failure; the exit status is non-zero when any part
# failed, and the failed parts are named.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
jobs=$(nproc)
failed=()
# the per-test limit only ends a hung test: a slow or busy machine takes what it takes
ctest --test-dir build --output-on-failure --timeout 1800 -j"$jobs" || failed+=("the C++ tests (CTest)")
# The diarization library again, under AddressSanitizer and UBSan in a build folder of its own: undefined
# behaviour that the normal build survives by luck fails here.
./tools/sanitize/run.sh tessarine || failed+=("the diarization tests under the sanitizers (tools/sanitize/run.sh)")
if [[ -f web/package.json ]]; then
  (cd web && npm test) || failed+=("the page's tests (npm test in web/)")
fi
if (( ${#failed[@]} > 0 )); then
  printf 'Failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
