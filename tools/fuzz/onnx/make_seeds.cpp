// Writes the starting corpus of the ONNX fuzz target into the folder given as its one argument: small valid
// models in each encoding the reader accepts, so the fuzzer starts from inputs that reach the tensor walk.
#include <cstdio>
#include <string>
#include <vector>

#include "support/onnx_writer.h"

using namespace tessarine_kernels::test;

// Builds every model in memory before writing any, then stores each under its own name in the
// folder. A wrong argument count returns 2 before the disk is touched.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Creates missing parent folders too and accepts a folder that already exists, so a repeated run
  // works; a failure throws, and nothing here catches it.
  std::filesystem::create_directories(dir);

  // Each tensor's values must fill its dims: {2, 2, 3} takes 12, and empty dims mean a scalar with
  // one value. In float_data, two values from one call and one from float_data_fixed make up the
  // 3. The int8_int32_data entry carries 300, beyond the int8 range, and duplicates_and_dropped
  // uses the name d twice with different types and shapes.
  const std::vector<std::pair<const char*, std::string>> seeds = {
      {"float_raw", model_with({float_tensor("w", {2, 3}, {1, 2, 3, 4, 5, 6})})},
      {"float_data", model_with({TensorWriter().packed_dims({3}).data_type(kOnnxFloat).name("b").float_data({1, 2})
                                     .float_data_fixed(3).bytes()})},
      {"int8_per_channel",
       model_with({int8_tensor("w_quantized", {3, 2}, {1, 2, 3, 4, 5, 6}), float_tensor("w_scale", {2}, {0.5f, 2}),
                   int8_tensor("w_zero_point", {2}, {1, -1})})},
      {"int8_int32_data", model_with({TensorWriter().dims({2}).data_type(kOnnxInt8).name("q_quantized")
                                          .int32_data({300, -1}).bytes(),
                                      float_tensor("q_quantized_scale", {}, {0.25f}),
                                      int32_tensor("q_quantized_zero_point", {}, {129})})},
      {"int32_weight", model_with({int32_tensor("i_quantized", {2, 1}, {1000, -1000}), float_tensor("i_scale", {1}, {2}),
                                   int8_tensor("i_zero_point", {1}, {-2})})},
      {"rank3", model_with({float_tensor("r", {2, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                            int8_tensor("s_quantized", {1, 2, 3}, {1, 2, 3, 4, 5, 6}),
                            float_tensor("s_scale", {1, 3}, {1, 2, 3})})},
      {"duplicates_and_dropped",
       model_with({float_tensor("d", {1}, {1}), int8_tensor("d", {2}, {5, 6}),
                   TensorWriter().dims({2}).data_type(kOnnxInt64).name("i64").int32_data({1, 2}).bytes()})},
      {"two_graphs", ModelWriter().graph(GraphWriter().initializer(float_tensor("a", {}, {1})).bytes())
                         .graph(GraphWriter().initializer(float_tensor("b", {1}, {2})).bytes()).bytes()},
  };
  // The name becomes the file name, so it must be unique in the list; two equal names would share
  // one path.
  for (const auto& [name, bytes] : seeds) write_file(dir / (std::string(name) + ".onnx"), bytes);
  return 0;
}
