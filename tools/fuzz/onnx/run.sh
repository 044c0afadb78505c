#!/usr/bin/env bash
# Builds the ONNX reader's libFuzzer target (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs it.
#   tools/fuzz/onnx/run.sh [seconds]      default 600; build and corpus in build-fuzz-onnx/ beside the sources
# CXX picks another clang++; it must compile the library's C++23 headers (clang 16 does, see below).
set -euo pipefail

seconds="${1:-600}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-$repo/build-fuzz-onnx}"
cxx="${CXX:-clang++-16}"
kernels="$repo/tessarine-kernels"

mkdir -p "$out/corpus" "$out/findings"
# libstdc++ 12 offers std::expected only when __cpp_concepts says C++20 concepts are complete; clang 16
# implements what <expected> needs but still reports the older value.
flags=(-std=c++2b -O1 -g -Wall -Wextra -Wno-macro-redefined -D__cpp_concepts=202002L
       -I"$kernels/include" -I"$kernels/src" -I"$kernels/tests")
sources=("$kernels/src/onnx_init.cpp" "$kernels/src/onnx_lookup.cpp" "$kernels/src/error.cpp")

"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$here/onnx_fuzz.cpp" "${sources[@]}" -o "$out/onnx_fuzz"
"$cxx" "${flags[@]}" "$here/make_seeds.cpp" "$kernels/tests/support/onnx_writer.cpp" -o "$out/make_seeds"
"$out/make_seeds" "$out/corpus"

cd "$out/findings"
exec "$out/onnx_fuzz" "$out/corpus" -dict="$here/onnx.dict" -max_len=16384 -max_total_time="$seconds" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/findings/"
