// Activation quantisers of the convolutions: the exact rule, fake quantisation, and the ReLU-and-
// quantise loops that leave the int8 copy in the thread's prequantised cache. The 16-wide form of
// those loops lives in quantize_avx512.cpp, the 8-wide one in quantize_avx2.cpp.
#include <algorithm>
#include <cmath>

#include "isa_forms.h"
#include "quantize_kernels.h"
#include "tessarine_kernels/conv2d.h"

namespace tessarine_kernels {

// The reference rule that the scalar loops here apply. roundf takes halves away from zero, so a
// quotient of 2.5 with zero point 3 gives level 6.
std::int8_t quantize_value_i8(float x, float scale, std::int8_t zero_point) {
  const float v = x / sanitized_scale(scale);
  const float level = std::roundf(v) + static_cast<float>(zero_point);
  // Clamping lets NaN through and casting it to an integer is undefined, so it becomes the zero
  // point, the level that stands for 0.
  if (std::isnan(level)) return zero_point;
  return static_cast<std::int8_t>(std::clamp(level, -128.0f, 127.0f));
}

void quantize_input_i8(std::span<const float> values, float scale, std::int8_t zero_point,
                       std::span<std::int8_t> dest) {
  const std::size_t n = std::min(values.size(), dest.size());
  std::size_t i = 0;
  // The vector forms return how many leading values they finished, and the loop below completes
  // the rest. They take the scale already sanitised, while quantize_value_i8 does that itself.
  switch (detail::quantize_form()) {
    case detail::QuantizeForm::Avx512:
      i = detail::quantize_exact_wide(values.data(), n, sanitized_scale(scale), zero_point, dest.data());
      break;
    case detail::QuantizeForm::Avx2:
      i = detail::quantize_exact_avx2(values.data(), n, sanitized_scale(scale), zero_point, dest.data());
      break;
    case detail::QuantizeForm::Portable: break;
  }
  for (; i < n; ++i) dest[i] = quantize_value_i8(values[i], scale, zero_point);
}

void fake_quantize(std::span<float> values, float scale, std::int8_t zero_point) {
  const float s = sanitized_scale(scale);
  for (float& v : values) {
    const std::int8_t r = quantize_value_i8(v, scale, zero_point);
    // Subtracts as int because the difference can leave the int8 range: -128 - 127 is -255. With s
    // at 0.5 and zero point 3, level 6 becomes 1.5.
    v = static_cast<float>(static_cast<int>(r) - zero_point) * s;
  }
}

// Each thread has its own cache, so no lock is needed, but the next quantising call on the same
// thread overwrites it.
PrequantCache& prequant_cache() {
  thread_local PrequantCache cache;
  return cache;
}

namespace {

// y = max(x (+ r), 0) with NaN to 0, and its level into dest from `first` on, by the exact rule.
void relu_quantize_exact(float* x, const float* r, std::size_t first, std::size_t n, float scale, std::int8_t z,
                         std::int8_t* dest) {
  for (std::size_t i = first; i < n; ++i) {
    const float sum = r ? x[i] + r[i] : x[i];
    // NaN fails the comparison and so becomes 0.
    const float y = sum > 0.0f ? sum : 0.0f;
    x[i] = y;
    if (dest) dest[i] = quantize_value_i8(y, scale, z);
  }
}

void relu_quantize(std::span<float> x, const float* r, std::optional<ActivationQuant> q) {
  const std::size_t n = x.size();
  if (!q) {
    // The scale and zero point are placeholders, unread because dest is null.
    relu_quantize_exact(x.data(), r, 0, n, 1.0f, 0, nullptr);
    return;
  }
  PrequantCache& cache = prequant_cache();
  // The buffer grows but never shrinks, so readers must go by length, not by the buffer's size.
  if (cache.buffer.size() < n) cache.buffer.resize(n);
  std::size_t done = 0;
  switch (detail::quantize_form()) {
    case detail::QuantizeForm::Avx512:
      done = detail::relu_quantize_wide(x.data(), r, n, sanitized_scale(q->scale), q->zero_point, cache.buffer.data());
      break;
    case detail::QuantizeForm::Avx2:
      done = detail::relu_quantize_avx2(x.data(), r, n, sanitized_scale(q->scale), q->zero_point, cache.buffer.data());
      break;
    case detail::QuantizeForm::Portable: break;
  }
  relu_quantize_exact(x.data(), r, done, n, q->scale, q->zero_point, cache.buffer.data());
  cache.valid = true;
  // Stored as the caller gave it, not sanitised, so a comparison must use the raw scale.
  cache.scale = q->scale;
  cache.zero_point = q->zero_point;
  cache.length = n;
}

}  // namespace

void relu_and_prequantize(std::span<float> x, std::optional<ActivationQuant> next_input) {
  relu_quantize(x, nullptr, next_input);
}

void residual_add_relu(std::span<float> x, std::span<const float> r, std::optional<ActivationQuant> successor) {
  if (!successor) {
    const std::size_t n = std::min(x.size(), r.size());
    relu_quantize(x.first(n), r.data(), std::nullopt);
    return;
  }
  relu_quantize(x, r.data(), successor);
}

}  // namespace tessarine_kernels
