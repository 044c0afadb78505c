// Weights by name over parsed initializers: f32 tensors as stored, int8/int32 ones dequantised with their scale
// and zero point, and the shape check with its one transposition. Reading the file lives in onnx_init.cpp.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {

namespace {

// Suffixes the exporting tool gives the parts of a quantised weight; the second name of each pair is tried
// when the first is absent or of an unusable element type.
constexpr const char* kQuantizedSuffix = "_quantized";
constexpr std::array<const char*, 2> kScaleSuffixes = {"_scale", "_quantized_scale"};
constexpr std::array<const char*, 2> kZeroPointSuffixes = {"_zero_point", "_quantized_zero_point"};

const InitTensor* find_tensor(const OnnxInitializers& inits, const std::string& name) {
  auto it = inits.find(name);
  return it == inits.end() ? nullptr : &it->second;
}

// The first zero-point tensor of a usable type (INT8 or INT32); a FLOAT one is passed over.
const InitTensor* find_zero_point(const OnnxInitializers& inits, const std::string& name) {
  for (const char* suffix : kZeroPointSuffixes) {
    const InitTensor* t = find_tensor(inits, name + suffix);
    if (t && (t->kind == InitKind::Int8 || t->kind == InitKind::Int32)) return t;
  }
  return nullptr;
}

// Zero points widened for an INT32 weight: INT32 as stored, INT8 sign-extended.
std::vector<std::int32_t> read_zero_point_i32(const OnnxInitializers& inits, const std::string& name,
                                              std::size_t scale_count) {
  const InitTensor* t = find_zero_point(inits, name);
  if (!t) return std::vector<std::int32_t>(std::max<std::size_t>(scale_count, 1), 0);
  if (t->kind == InitKind::Int32) return t->i32;
  return std::vector<std::int32_t>(t->i8.begin(), t->i8.end());
}

// Product of the sizes, or no value when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_product(const Shape& shape) {
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  std::uint64_t p = 1;
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(p, d, &p)) return std::nullopt;
  }
  return p;
}

// (q - z) * s for every value, the scale and zero-point entry chosen by the value's coordinates.
template <typename Q>
std::vector<float> dequantize(const std::vector<Q>& q, const Shape& dims, const ScaleTensor& scale,
                              const std::vector<std::int32_t>& zero_point) {
  const Shape scale_dims = scale.dims.empty() ? Shape{1} : scale.dims;
  const std::vector<std::size_t> axes = broadcast_axes(dims, scale.dims);
  std::vector<std::uint64_t> strides(axes.size(), 1);
  for (std::size_t j = 0; j < axes.size(); ++j) {
    for (std::size_t k = j + 1; k < scale_dims.size(); ++k) strides[j] *= scale_dims[k];
  }
  const std::size_t scale_count = scale.values.size();
  const std::size_t rank = dims.size();

  std::vector<float> out(q.size());
  std::vector<std::uint64_t> coord(rank, 0);  // unravel_index of i, advanced like an odometer
  for (std::size_t i = 0; i < q.size(); ++i) {
    std::uint64_t idx = 0;
    for (std::size_t j = 0; j < axes.size(); ++j) {
      const std::uint64_t c = axes[j] < rank ? coord[axes[j]] : 0;
      idx += c * strides[j];
    }
    idx = scale_count == 0 ? 0 : std::min<std::uint64_t>(idx, scale_count - 1);
    const std::int32_t z = idx < zero_point.size() ? zero_point[idx] : 0;
    const float s = idx < scale_count ? scale.values[idx] : 1.0f;
    const float diff = static_cast<float>(q[i]) - static_cast<float>(z);
    out[i] = diff * s;

    for (std::size_t k = rank; k-- > 0;) {
      if (++coord[k] < std::max<std::uint64_t>(dims[k], 1)) break;
      coord[k] = 0;
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> unravel_index(std::uint64_t flat, const Shape& dims) {
  std::vector<std::uint64_t> coord(dims.size(), 0);
  for (std::size_t k = dims.size(); k-- > 0;) {
    const std::uint64_t size = std::max<std::uint64_t>(dims[k], 1);
    coord[k] = flat % size;
    flat /= size;
  }
  return coord;
}

std::vector<std::size_t> broadcast_axes(const Shape& weight_dims, const Shape& scale_dims) {
  const std::size_t r = weight_dims.size();
  const std::size_t last = r == 0 ? 0 : r - 1;
  if (scale_dims.size() <= 1) {
    const std::uint64_t size = scale_dims.empty() ? 1 : scale_dims[0];
    for (std::size_t k = 0; k < r; ++k) {
      if (weight_dims[k] == size) return {k};
    }
    return {last};
  }
  std::vector<bool> used(r, false);
  std::vector<std::size_t> axes;
  for (std::uint64_t size : scale_dims) {
    std::size_t k = 0;
    while (k < r && (used[k] || weight_dims[k] != size)) ++k;
    if (k == r) {
      // Some scale axis has no partner: pair the leading axes instead.
      axes.clear();
      for (std::size_t j = 0; j < std::min(r, scale_dims.size()); ++j) axes.push_back(j);
      return axes;
    }
    used[k] = true;
    axes.push_back(k);
  }
  return axes;
}

KernelResult<std::vector<float>> check_initializer_shape(const std::string& name, const Shape& found,
                                                         std::vector<float> values, const Shape& expected) {
  // Sizes whose product wrapped past 64 bits cannot describe the values held.
  const std::optional<std::uint64_t> count = checked_product(found);
  if (!count || *count != values.size()) return kernel_fail(weight_shape_error(name, expected, found));
  if (found == expected) return values;
  const bool swapped_last_two = found.size() == 3 && expected.size() == 3 && found[0] == expected[0] &&
                                found[1] == expected[2] && found[2] == expected[1];
  if (!swapped_last_two) return kernel_fail(weight_shape_error(name, expected, found));

  // Walk the stored values, not the axes: an empty tensor may still have huge sizes on its other axes.
  const std::size_t b_n = found[1], c_n = found[2];
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t c = i % c_n, b = i / c_n % b_n, a = i / c_n / b_n;
    out[(a * c_n + c) * b_n + b] = values[i];
  }
  return out;
}

KernelResult<ScaleTensor> read_scale(const OnnxInitializers& inits, const std::string& name) {
  for (const char* suffix : kScaleSuffixes) {
    const InitTensor* t = find_tensor(inits, name + suffix);
    if (t && t->kind == InitKind::Float) return ScaleTensor{t->f32, t->dims};
  }
  return kernel_fail(weight_shape_error(name + kScaleSuffixes[0], {}, {}));
}

std::vector<std::int8_t> read_zero_point(const OnnxInitializers& inits, const std::string& name,
                                         std::size_t scale_count) {
  const InitTensor* t = find_zero_point(inits, name);
  if (!t) return std::vector<std::int8_t>(std::max<std::size_t>(scale_count, 1), 0);
  if (t->kind == InitKind::Int8) return t->i8;
  std::vector<std::int8_t> out;
  out.reserve(t->i32.size());
  for (std::int32_t v : t->i32) out.push_back(static_cast<std::int8_t>(v));  // low byte, two's complement
  return out;
}

KernelResult<std::vector<float>> get_initializer(const OnnxInitializers& inits, const std::string& name,
                                                 const Shape& expected) {
  const InitTensor* x = find_tensor(inits, name);
  if (x && x->kind == InitKind::Float) return check_initializer_shape(name, x->dims, x->f32, expected);

  const std::string qname = name + kQuantizedSuffix;
  const InitTensor* q = find_tensor(inits, qname);
  if (!q) return kernel_fail(weight_shape_error(name, expected, {}));
  if (q->kind == InitKind::Float) return kernel_fail(format_error(qname + " is float, not quantized"));

  KernelResult<ScaleTensor> scale = read_scale(inits, name);
  if (!scale) return kernel_fail(std::move(scale.error()));

  std::vector<float> values;
  if (q->kind == InitKind::Int8) {
    const std::vector<std::int8_t> zp8 = read_zero_point(inits, name, scale->values.size());
    const std::vector<std::int32_t> zp(zp8.begin(), zp8.end());
    values = dequantize(q->i8, q->dims, *scale, zp);
  } else {
    values = dequantize(q->i32, q->dims, *scale, read_zero_point_i32(inits, name, scale->values.size()));
  }
  return check_initializer_shape(name, q->dims, std::move(values), expected);
}

KernelResult<QuantizedWeight> get_quantized_weight(const OnnxInitializers& inits, const std::string& name,
                                                   const Shape& expected) {
  const std::string qname = name + kQuantizedSuffix;
  const InitTensor* q = find_tensor(inits, qname);
  if (!q) return kernel_fail(weight_shape_error(qname, expected, {}));
  if (q->dims != expected) return kernel_fail(weight_shape_error(qname, expected, q->dims));
  if (q->kind != InitKind::Int8) return kernel_fail(format_error(qname + " is not INT8"));

  KernelResult<ScaleTensor> scale = read_scale(inits, name);
  if (!scale) return kernel_fail(std::move(scale.error()));
  QuantizedWeight w;
  w.values = q->i8;
  w.zero_point = read_zero_point(inits, name, scale->values.size());
  w.scale = std::move(scale->values);
  return w;
}

}  // namespace tessarine_kernels
