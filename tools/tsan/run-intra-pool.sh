#!/usr/bin/env bash
# Builds the intra-op pool and its tests with ThreadSanitizer and runs them; not part of the normal
# test run. Usage: tools/tsan/run-intra-pool.sh [build-dir]   (default: build-tsan beside the sources)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$root/build-tsan}"
kernels="$root/tessarine-kernels"
mkdir -p "$out"

# Only the pool's own sources: the test needs nothing else, and uninstrumented BLAS stays out.
g++ -std=c++23 -O1 -g -fsanitize=thread -Wall -Wextra \
  -I "$kernels/include" \
  "$kernels/src/intra.cpp" "$kernels/src/env.cpp" "$kernels/src/cpu.cpp" "$kernels/src/processors.cpp" \
  "$kernels/tests/intra_test.cpp" \
  -lgtest -lgtest_main -pthread \
  -o "$out/intra_pool_tsan"

# Repeat the runs: races in wake-ups show only in some interleavings.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "$out/intra_pool_tsan" --gtest_filter='IntraOpPool.*' --gtest_repeat="${TSAN_REPEAT:-20}" --gtest_brief=1
echo "intra-op pool: no ThreadSanitizer reports"
