// Kernel tensors: row-major f32 lists with their sizes carried beside them.
//
//   tessarine_kernels::Tensor3 x = tessarine_kernels::make_tensor3(n, c, l);
//   x.at(i, ch, t) = 1.0f;
#pragma once

#include <cstddef>
#include <vector>

namespace tessarine_kernels {

// A 1-D signal batch [N, C, L]: element (n, c, t) is at (n x C + c) x L + t.
struct Tensor3 {
  std::size_t n = 0;
  std::size_t c = 0;
  std::size_t l = 0;
  std::vector<float> values;

  float& at(std::size_t i, std::size_t ch, std::size_t t) { return values[(i * c + ch) * l + t]; }
  float at(std::size_t i, std::size_t ch, std::size_t t) const { return values[(i * c + ch) * l + t]; }
  // The L values of window i, channel ch.
  float* row(std::size_t i, std::size_t ch) { return values.data() + (i * c + ch) * l; }
  const float* row(std::size_t i, std::size_t ch) const { return values.data() + (i * c + ch) * l; }
};

// A zero-filled tensor of the given sizes.
inline Tensor3 make_tensor3(std::size_t n, std::size_t c, std::size_t l) {
  return Tensor3{n, c, l, std::vector<float>(n * c * l, 0.0f)};
}

}  // namespace tessarine_kernels
