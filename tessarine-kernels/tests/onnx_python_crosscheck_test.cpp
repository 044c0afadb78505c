// Cross-check against the ONNX package for Python where Debian's python3-onnx is installed: a file written
// by it reads back with the same initializers, and the test writer's files load in it. Skipped without it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/onnx_writer.h"
#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {
namespace {

using namespace tessarine_kernels::test;

// The system interpreter, where Debian installs python3-onnx.
constexpr const char* kPython = "/usr/bin/python3";
// Exit status the script uses when the onnx module is missing.
constexpr int kSkipStatus = 77;

constexpr const char* kScript = R"PY(
import sys
try:
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
except ImportError:
    sys.exit(77)

out_path, ours_path = sys.argv[1], sys.argv[2]

inits = [
    numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3) * 0.25 - 0.5, name="fc.weight"),
    helper.make_tensor("fc.bias", TensorProto.FLOAT, [3], [0.5, -1.5, 2.0]),
    helper.make_tensor("conv.weight_quantized", TensorProto.INT8, [2, 2], [-128, -1, 0, 127]),
    helper.make_tensor("conv.weight_scale", TensorProto.FLOAT, [], [0.5]),
    numpy_helper.from_array(np.array(-1, dtype=np.int8), name="conv.weight_zero_point"),
    numpy_helper.from_array(np.array([1, -2, 300000], dtype=np.int32), name="idx"),
    helper.make_tensor("count", TensorProto.INT32, [], [7]),
    helper.make_tensor("empty", TensorProto.FLOAT, [0, 4], []),
    helper.make_tensor("steps", TensorProto.INT64, [2], [1, 2]),
    numpy_helper.from_array(np.array([1.5, 2.5], dtype=np.float16), name="half"),
]
node = helper.make_node("Gemm", ["x", "fc.weight", "fc.bias"], ["y"], transB=1)
graph = helper.make_graph(
    [node], "crosscheck",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
    initializer=inits, doc_string="made for the reader's cross-check")
model = helper.make_model(graph, producer_name="crosscheck", opset_imports=[helper.make_opsetid("", 17)])
helper.set_model_props(model, {"purpose": "test"})
onnx.checker.check_model(model)
onnx.save(model, out_path)

ours = onnx.load(ours_path)
got = {t.name: numpy_helper.to_array(t) for t in ours.graph.initializer}
want = {
    "a": np.array([[1, 2], [3, 4]], dtype=np.float32),
    "b": np.array([0.5, -0.25, 8], dtype=np.float32),
    "c": np.array([-128, 44, 127], dtype=np.int8),
    "d": np.array([-7, 2147483647], dtype=np.int32),
    "e": np.array(3.5, dtype=np.float32),
}
if sorted(got) != sorted(want):
    sys.exit("names differ: %s" % sorted(got))
for name, value in want.items():
    if got[name].dtype != value.dtype or got[name].shape != value.shape or not np.array_equal(got[name], value):
        sys.exit("%s differs: %r" % (name, got[name]))
)PY";

struct RunResult {
  int status = -1;
  std::string output;
};

RunResult run(const std::string& command) {
  RunResult r;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return r;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) r.output.append(buf, n);
  const int raw = pclose(pipe.release());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(OnnxPythonCrossCheck, ReadsWhatTheOnnxPackageWritesAndWritesWhatItReads) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  TempDir dir;
  const auto script = dir.path() / "crosscheck.py";
  const auto theirs = dir.path() / "theirs.onnx";
  const auto ours = dir.path() / "ours.onnx";
  write_file(script, kScript);
  write_file(ours, model_with({
                       float_tensor("a", {2, 2}, {1, 2, 3, 4}),
                       TensorWriter().dims({3}).data_type(kOnnxFloat).name("b").float_data({0.5f, -0.25f, 8}).bytes(),
                       TensorWriter().dims({3}).data_type(kOnnxInt8).name("c").int32_data({-128, 300, 127}).bytes(),
                       int32_tensor("d", {2}, {-7, 2147483647}),
                       float_tensor("e", {}, {3.5f}),
                   }));

  const RunResult py = run(std::string(kPython) + " '" + script.string() + "' '" + theirs.string() + "' '" +
                           ours.string() + "'");
  if (py.status == kSkipStatus) GTEST_SKIP() << "python3-onnx is not installed";
  ASSERT_EQ(py.status, 0) << py.output;

  auto inits = parse_onnx_model(theirs);
  ASSERT_TRUE(inits.has_value()) << inits.error().text();
  std::vector<std::string> names;
  for (const auto& [name, tensor] : *inits) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"conv.weight_quantized", "conv.weight_scale", "conv.weight_zero_point",
                                             "count", "empty", "fc.bias", "fc.weight", "idx"}));

  EXPECT_EQ(inits->at("fc.weight").dims, (Shape{2, 3}));
  EXPECT_EQ(inits->at("fc.weight").f32, (std::vector<float>{-0.5f, -0.25f, 0, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(inits->at("fc.bias").f32, (std::vector<float>{0.5f, -1.5f, 2}));
  EXPECT_EQ(inits->at("idx").i32, (std::vector<std::int32_t>{1, -2, 300000}));
  EXPECT_EQ(inits->at("count").dims, Shape{});
  EXPECT_EQ(inits->at("count").i32, std::vector<std::int32_t>{7});
  EXPECT_EQ(inits->at("empty").dims, (Shape{0, 4}));
  EXPECT_TRUE(inits->at("empty").f32.empty());

  auto conv = get_initializer(*inits, "conv.weight", {2, 2});
  ASSERT_TRUE(conv.has_value()) << conv.error().text();
  EXPECT_EQ(*conv, (std::vector<float>{-63.5f, 0, 0.5f, 64}));
}

}  // namespace
}  // namespace tessarine_kernels
