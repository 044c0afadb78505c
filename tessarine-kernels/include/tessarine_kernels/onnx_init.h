// Reads the named constant tensors (graph initializers) of an ONNX model file and hands them out as f32 weights,
// dequantising int8 ones on the way. No graph is run: the networks are built in code from these weights.
//
//   KernelResult<OnnxInitializers> inits = parse_onnx_model("powerset_int8.onnx");
//   KernelResult<std::vector<float>> w = get_initializer(*inits, "linear.0.weight", {128, 256});
//   KernelResult<QuantizedWeight> q = get_quantized_weight(*inits, "lstm.weight_ih_l0", {2, 512, 60});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessarine_kernels/error.h"

namespace tessarine_kernels {

// ONNX element types kept by the reader (numbers of the ONNX TensorProto.DataType enumeration).
enum class InitKind : std::int32_t {
  Float = 1,
  Int8 = 3,
  Int32 = 6,
};

// One initializer. Exactly the list of its kind is filled; its length is the product of dims (1 for no dims).
struct InitTensor {
  std::string name;
  Shape dims;
  InitKind kind = InitKind::Float;
  std::vector<float> f32;
  std::vector<std::int8_t> i8;
  std::vector<std::int32_t> i32;

  std::size_t value_count() const;
};

// Initializers by exact name; a later initializer of the same name replaces an earlier one.
using OnnxInitializers = std::map<std::string, InitTensor, std::less<>>;

// reading
KernelResult<OnnxInitializers> parse_onnx_model(const std::filesystem::path& path);

// lookup and dequantisation
struct QuantizedWeight {
  std::vector<std::int8_t> values;  // in file order, laid out in the expected shape
  std::vector<float> scale;
  std::vector<std::int8_t> zero_point;
};

struct ScaleTensor {
  std::vector<float> values;
  Shape dims;
};

// X itself when FLOAT, else dequantised from X + "_quantized"; row-major in `expected`.
KernelResult<std::vector<float>> get_initializer(const OnnxInitializers& inits, const std::string& name,
                                                 const Shape& expected);
// The INT8 tensor X + "_quantized" of exactly `expected`, with its scale and zero point.
KernelResult<QuantizedWeight> get_quantized_weight(const OnnxInitializers& inits, const std::string& name,
                                                   const Shape& expected);
KernelResult<ScaleTensor> read_scale(const OnnxInitializers& inits, const std::string& name);
// Never fails: max(scale_count, 1) zeros when no usable zero point is stored.
std::vector<std::int8_t> read_zero_point(const OnnxInitializers& inits, const std::string& name,
                                         std::size_t scale_count);
// The values as `expected` lays them out; a rank-3 [A, B, C] tensor is transposed when [A, C, B] is asked.
KernelResult<std::vector<float>> check_initializer_shape(const std::string& name, const Shape& found,
                                                         std::vector<float> values, const Shape& expected);

// index helpers of the per-channel dequantisation
std::vector<std::uint64_t> unravel_index(std::uint64_t flat, const Shape& dims);
std::vector<std::size_t> broadcast_axes(const Shape& weight_dims, const Shape& scale_dims);

}  // namespace tessarine_kernels
