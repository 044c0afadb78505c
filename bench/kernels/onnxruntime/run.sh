#!/bin/sh
# Our networks against onnxruntime on the same files and inputs, side by side in one run.
#   bench/kernels/onnxruntime/run.sh BUILD_BENCH_DIR [WORK_DIR [segmentation|embedding]]
# onnxruntime comes from the npm package onnxruntime-node@1.30.0, installed with --ignore-scripts into WORK_DIR
# (its prebuilt libonnxruntime.so; nothing is downloaded by the package itself). Never a build dependency.
# With TALIVEN_BENCH_ISA=avx2 or avx-vnni both sides are capped: ours by the dispatcher, onnxruntime by running it
# under gdb with cap_isa.py, which hides the wider instructions from its processor checks.
set -eu
build=$1
work=${2:-/tmp/taliven-ort-bench}
only=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if [ ! -d "$work/node_modules/onnxruntime-node" ]; then
  # A package file of its own, so npm installs here and not into a project further up.
  [ -f "$work/package.json" ] || echo '{"private": true}' > "$work/package.json"
  npm install --prefix "$work" --ignore-scripts --no-audit --no-fund onnxruntime-node@1.30.0 >/dev/null
fi
"$build/bench/kernels/networks_bench" write-f32 "$work"
/usr/bin/python3 "$here/add_graph_nodes.py" segmentation "$work/seg_f32.onnx" "$work/seg_f32_graph.onnx"
/usr/bin/python3 "$here/add_graph_nodes.py" segmentation-int8 "$work/seg_int8.onnx" "$work/seg_int8_graph.onnx"
/usr/bin/python3 "$here/add_graph_nodes.py" embedding "$work/res_f32.onnx" "$work/res_f32_graph.onnx"
/usr/bin/python3 "$here/add_graph_nodes.py" embedding-int8 "$work/res_int8.onnx" "$work/res_int8_graph.onnx"
set -- node "$here/ort_bench.mjs" "$work/node_modules/onnxruntime-node" "$work" "$build/bench/kernels/networks_bench" $only
case ${TALIVEN_BENCH_ISA:-} in
  avx2|avx-vnni)
    ORT_LIBRARY=$work/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1 \
      gdb -q -batch -x "$here/cap_isa.py" --args "$@" ;;
  *) "$@" ;;
esac
"$build/bench/kernels/networks_bench" $only
