#!/usr/bin/env bash
# Builds the kernels library and the two networks' tests with ThreadSanitizer and runs the tests in
# which several threads share one loaded network or split one convolution; not part of the normal
# test run.
# Usage: tools/tsan/run-networks.sh [build-dir]   (default: build-tsan beside the sources)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$root/build-tsan}"
kernels="$root/tessarine-kernels"
mkdir -p "$out"
arch="$(gcc -print-multiarch)"
# The OpenBLAS build the kernels link (tessarine-kernels/CMakeLists.txt): the serial one.
blas_include="/usr/include/$arch/openblas-serial"
blas_library="/usr/lib/$arch/openblas-serial/libopenblas.a"

# OpenBLAS stays uninstrumented; its serial build has no threads of its own, so its calls are plain
# calls on the calling thread.
g++ -std=c++23 -O1 -g -fsanitize=thread -Wall -Wextra -ffp-contract=off \
  -I "$kernels/include" -I "$kernels/src" -I "$kernels/tests" -I "$blas_include" \
  "$kernels"/src/*.cpp \
  "$kernels/tests/segmentation_test.cpp" "$kernels/tests/resnet34_test.cpp" "$kernels/tests/conv2d_int8_test.cpp" \
  "$kernels/tests/conv2d_test.cpp" \
  "$kernels/tests/support/onnx_writer.cpp" "$kernels/tests/support/segmentation_model.cpp" \
  "$kernels/tests/support/resnet34_model.cpp" \
  "$blas_library" -lgtest -lgtest_main -pthread \
  -o "$out/networks_tsan"

TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "$out/networks_tsan" --gtest_filter='*Thread*:*Split*' --gtest_brief=1
echo "networks: no ThreadSanitizer reports"
