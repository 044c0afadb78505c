#!/usr/bin/env bash
# Builds the diarization library's and the kernels' test suites with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build folder of their own, and runs them: the first report of either
# ends the test that made it, so a run passes only when neither reports anything. The program is not
# built here. OpenBLAS stays uninstrumented (its calls are plain calls on the calling thread).
# Usage: tools/sanitize/run.sh [suite ...]   suites: tessarine, kernels (default: both)
# Environment: SANITIZE_BUILD (the build folder, default build-sanitize beside the sources),
#              SANITIZE_JOBS (compile and test jobs, default the processor count).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${SANITIZE_BUILD:-$root/build-sanitize}"
jobs="${SANITIZE_JOBS:-$(nproc)}"
suites=("$@")
((${#suites[@]})) || suites=(tessarine kernels)

targets=()
dirs=()
for suite in "${suites[@]}"; do
  case "$suite" in
    tessarine) targets+=(tessarine_tests) dirs+=(tessarine) ;;
    kernels) targets+=(tessarine_kernels_tests) dirs+=(tessarine-kernels) ;;
    *) echo "unknown suite: $suite (tessarine or kernels)" >&2; exit 2 ;;
  esac
done

# The configure step fetches whisper.cpp's sources unless a checked copy is there; the normal build's copy
# serves (the configure step checks its digest again).
for seen in "$root/build/_deps/whisper"/*.tgz; do
  [[ -f "$seen" && ! -e "$out/_deps/whisper/$(basename "$seen")" ]] || continue
  mkdir -p "$out/_deps/whisper"
  cp "$seen" "$out/_deps/whisper/"
done

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# g++ 12 reads the sanitizers' own checks as uses of uninitialised values: warnings about nothing.
sanitize+=" -Wno-maybe-uninitialized"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALIVEN_BUILD_BENCH=OFF \
  "${launcher[@]}" -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$out" -j"$jobs" --target "${targets[@]}"

# Leaks count as failures too; a report's stack names the line.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for dir in "${dirs[@]}"; do
  ctest --test-dir "$out/$dir" --output-on-failure -j"$jobs" --timeout 3600 || status=1
done
((status == 0)) && echo "sanitizers: no reports in ${suites[*]}"
exit "$status"
