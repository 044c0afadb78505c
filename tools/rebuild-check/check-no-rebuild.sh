#!/usr/bin/env bash
# Shows that what a test run leaves behind makes the next build compile nothing: no object of whisper.cpp,
# ggml or our own code, only the embedded page when the page was built again. It rebuilds, so it is a
# developer's check, not a test of the suite.
#
#   tools/rebuild-check/check-no-rebuild.sh          # the steps of a test run that touch the build's inputs
#   tools/rebuild-check/check-no-rebuild.sh --full   # the whole ./scripts/test.sh in between (long)
#
# By default it does not run the suites themselves: it runs what of ./scripts/test.sh can change what the
# build reads (a configure run, the page build that `npm test` makes), then ./scripts/build.sh's steps, and
# asks ninja to explain every step it would take. A commit or merge between two builds must not matter
# either: no compile command may name the checkout's commit (ggml once compiled ours into its base library).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
jobs=${JOBS:-4}

configure() { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; }
page() { if [[ -f web/package.json ]]; then (cd web && { [[ -d node_modules ]] || npm ci --no-audit --no-fund; } && npm run build >/dev/null); fi; }

echo "== settling: a full build"
page
configure
cmake --build "$build" -j"$jobs" >/dev/null

echo "== what a test run leaves behind"
if [[ "${1:-}" == "--full" ]]; then
  ./scripts/test.sh
else
  # ctest's run re-checks the configure globs; npm test builds the page again (new time stamps in web/dist)
  configure
  (cd web && npx vite build --logLevel warn >/dev/null)
fi

echo "== the next build, as ./scripts/build.sh makes it"
page
configure
explained=$(ninja -C "$build" -j"$jobs" -d explain 2>&1)
compiled=$(grep -E '^\[[0-9]+/[0-9]+\] Building' <<<"$explained" || true)
unexpected=$(grep -v 'embedded_assets_data' <<<"$compiled" || true)
echo "compiled: $(grep -c . <<<"$compiled" || true) object(s)"
if [[ -n "$unexpected" ]]; then
  echo "FAILED: the build compiled more than the embedded page:"
  echo "$unexpected" | head -20
  echo "ninja's reasons:"
  grep 'ninja explain' <<<"$explained" | grep -v ' is dirty$' | head -20
  exit 1
fi
commit=$(git rev-parse --short HEAD)
if grep -q -- "$commit" "$build/build.ninja"; then
  echo "FAILED: a compile command names the checkout's commit $commit, so the next commit recompiles it:"
  grep -o -- "-D[A-Z_]*=[^ ]*$commit[^ ]*" "$build/build.ninja" | sort -u | head -5
  exit 1
fi
echo "ok: nothing but the embedded page was compiled, and no compile command names the commit $commit"
