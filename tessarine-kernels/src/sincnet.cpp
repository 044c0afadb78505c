// The convolutional front's kernels: 1-D convolution (lowered to tiles of the packed product, or
// direct), absolute value, max-pooling by three, instance normalisation and leaky ReLU.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "isa_forms.h"
#include "sincnet_kernels.h"
#include "tessarine_kernels/sincnet.h"

namespace tessarine_kernels {
namespace {

// Kernel width of the front's two later stages, the other lowered shape.
constexpr std::size_t kLoweredTaps = 5;
// Instance-norm epsilon of the segmentation network.
constexpr float kNormEpsilon = 1e-5f;
// Leaky ReLU slope of the segmentation network.
constexpr float kLeakySlope = 0.01f;

// Grows a per-thread scratch buffer; it is kept for the next call on the same thread.
template <typename T>
T* grow(std::vector<T>& buffer, std::size_t values) {
  if (buffer.size() < values) buffer.resize(values);
  return buffer.data();
}

// The larger of a and b; a NaN operand loses to a number, and two NaNs give NaN (as fmax, which the
// compiler would call here instead of comparing in registers).
inline float max_ignoring_nan(float a, float b) { return (a < b || a != a) ? b : a; }

// Column matrix rows are shifted copies of the input: row (c, j), column q holds x(c, (p0 + q) s + j),
// which is element p0 + q + j / s of phase j % s of channel c (x(c, m s + j % s) over m). With the
// phases laid out once per window every row is one contiguous copy instead of a strided gather.
// What the lowered way stores: the convolution, or (vector ways only) its max-pool by three (of its
// absolute values).
enum class Pool { None, Max, AbsoluteMax };

// Positions of the 256-bit way's pooled blocks: a multiple of 3 (whole pools) and of 16 (whole tiles);
// one block of the product (channels x 192 values) stays in the core's cache until it is pooled.
constexpr std::size_t kPooledBlock = 192;

// max_pool3 (of the absolute values when `absolute`) of cout rows of `width` values (a multiple of 3),
// row o's pools at out + o x out_stride.
void pool3_block(const float* values, std::size_t cout, std::size_t width, bool absolute, float* out,
                 std::size_t out_stride) {
  for (std::size_t o = 0; o < cout; ++o) {
    const float* v = values + o * width;
    float* dst = out + o * out_stride;
    for (std::size_t i = 0; i < width / 3; ++i) {
      float a = v[3 * i], b = v[3 * i + 1], c = v[3 * i + 2];
      if (absolute) a = std::fabs(a), b = std::fabs(b), c = std::fabs(c);
      dst[i] = max_ignoring_nan(max_ignoring_nan(a, b), c);
    }
  }
}

// The 256-bit way with a pool: the product in blocks of positions into `block`, each block pooled from
// there, so the window's whole convolution is never written out. Only the positions that a pool uses
// are computed; every value is the product's and every maximum max_pool3's.
void rows_product_pool3_blocks(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                               std::size_t cout, std::size_t conv_len, bool absolute, float* out, std::size_t out_stride,
                               std::vector<float>& block, std::vector<const float*>& shifted) {
  const std::size_t pooled = conv_len / 3;
  float* values = grow(block, cout * kPooledBlock);
  const float** at = grow(shifted, row_count);
  for (std::size_t q = 0; q < 3 * pooled; q += kPooledBlock) {
    const std::size_t width = std::min(kPooledBlock, 3 * pooled - q);
    for (std::size_t r = 0; r < row_count; ++r) at[r] = rows[r] + q;
    detail::rows_product_avx2(at, row_count, w_t, bias, cout, width, values, width, true);
    pool3_block(values, cout, width, absolute, out + q / 3, out_stride);
  }
}

// Scratch of the in-place products, kept per thread for the next call: the pooled forms' values and row
// pointers (one form runs in a process), and the folded rows.
struct InPlaceScratch {
  std::vector<float> values;
  std::vector<const float*> rows;
  std::vector<float> folded;
  std::vector<const float*> folded_rows;
  std::vector<float> span_values;  // the last pools' positions, computed before they are pooled
  std::vector<const float*> span_rows;
};

// The processor's in-place product of `width` positions (conv_len when pooled): its convolution into
// out, or with a pool its pooled rows.
void rows_product_in_place(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                           std::size_t cout, std::size_t width, Pool pool, bool wide, float* out,
                           std::size_t out_stride, InPlaceScratch& s) {
  if (!wide && pool == Pool::None) {
    detail::rows_product_avx2(rows, row_count, w_t, bias, cout, width, out, out_stride, true);
  } else if (!wide) {
    rows_product_pool3_blocks(rows, row_count, w_t, bias, cout, width, pool == Pool::AbsoluteMax, out, out_stride,
                              s.values, s.rows);
  } else if (pool == Pool::None) {
    detail::rows_product_avx512(rows, row_count, w_t, bias, cout, width, out, out_stride);
  } else {
    detail::rows_product_pool3_avx512(rows, row_count, w_t, bias, cout, width, pool == Pool::AbsoluteMax, out,
                                      out_stride, s.values, s.rows);
  }
}

// Whether every filter of a one-channel convolution is even about its centre, bit for bit: w(o, j) and
// w(o, k - 1 - j) equal, as the sinc band-pass filters are.
bool even_filters(std::span<const float> weights, std::size_t cout, std::size_t k) {
  for (std::size_t o = 0; o < cout; ++o) {
    const float* w = weights.data() + o * k;
    for (std::size_t j = 0; j < k / 2; ++j) {
      if (std::bit_cast<std::uint32_t>(w[j]) != std::bit_cast<std::uint32_t>(w[k - 1 - j])) return false;
    }
  }
  return true;
}

// Positions per block of the folded rows: whole pools (a multiple of 3) of whole 512-bit blocks (of 96) and
// 256-bit tiles (of 16); the sinc stage's 125 summed rows of 192 values (96 KB) stay in the second-level cache.
constexpr std::size_t kFoldedBlock = 192;

// Even filters, folded: each pair of equal taps j and k - 1 - j takes one row, the sum of its two input
// rows, so the product multiplies half as often; the centre tap (odd k) keeps its own row. The sum order
// is bias, the pairs from the outside in, then the centre. w_t holds the (k + 1) / 2 first taps, [rows, cout].
void rows_product_folded(const float* const* rows, std::size_t k, const float* w_t, const float* bias,
                         std::size_t cout, std::size_t conv_len, Pool pool, bool wide, float* out,
                         std::size_t out_stride, InPlaceScratch& s) {
  const std::size_t pairs = k / 2, folded_rows = (k + 1) / 2;
  const std::size_t end = pool == Pool::None ? conv_len : conv_len / 3 * 3;
  float* sums = grow(s.folded, pairs * kFoldedBlock);
  const float** at = grow(s.folded_rows, folded_rows);
  for (std::size_t q = 0; q < end; q += kFoldedBlock) {
    const std::size_t width = std::min(kFoldedBlock, end - q);
    for (std::size_t j = 0; j < pairs; ++j) {
      const float* __restrict a = rows[j] + q;
      const float* __restrict b = rows[k - 1 - j] + q;
      float* __restrict sum = sums + j * kFoldedBlock;
      for (std::size_t i = 0; i < width; ++i) sum[i] = a[i] + b[i];
      at[j] = sum;
    }
    if (k % 2 == 1) at[pairs] = rows[pairs] + q;
    float* dst = out + (pool == Pool::None ? q : q / 3);
    rows_product_in_place(at, folded_rows, w_t, bias, cout, width, pool, wide, dst, out_stride, s);
  }
}

// One window's rows where they lie in the input, with the weights transposed ([rows, cout]) and, for
// filters even about their centre, their first (k + 1) / 2 taps for the folded product.
struct InPlaceRows {
  const float* const* rows;
  std::size_t row_count, k;
  const float* w_t;
  const float* w_t_folded;  // nullptr: the filters are not folded
  const float* bias;
  std::size_t cout;
  bool wide;
};

// The rows from position q on.
const float* const* rows_from(const InPlaceRows& r, std::size_t q, InPlaceScratch& s) {
  const float** at = grow(s.span_rows, r.row_count);
  for (std::size_t i = 0; i < r.row_count; ++i) at[i] = r.rows[i] + q;
  return at;
}

// The product of `width` positions from `rows`, pooled or not, in the fastest order the processor has:
// the positions the tiles would leave to the library.
void library_positions(const InPlaceRows& r, const float* const* rows, std::size_t width, Pool pool, float* out,
                       std::size_t out_stride, InPlaceScratch& s) {
  if (r.w_t_folded != nullptr) {
    rows_product_folded(rows, r.k, r.w_t_folded, r.bias, r.cout, width, pool, r.wide, out, out_stride, s);
  } else {
    rows_product_in_place(rows, r.row_count, r.w_t, r.bias, r.cout, width, pool, r.wide, out, out_stride, s);
  }
}

// The direct product's order (bias, then each row's product rounded before its addition), never folded:
// the positions of the tiles that take the direct way.
void direct_positions(const InPlaceRows& r, const float* const* rows, std::size_t width, float* out,
                      std::size_t out_stride) {
  if (r.wide) {
    detail::rows_product_avx512(rows, r.row_count, r.w_t, r.bias, r.cout, width, out, out_stride);
  } else {
    detail::rows_product_avx2(rows, r.row_count, r.w_t, r.bias, r.cout, width, out, out_stride, false);
  }
}

// One window's convolution of conv_len positions (or its pools) into out, the positions from direct_from
// on in the direct product's order. Pooled, the pools that reach those positions are formed from the
// values computed into scratch.
void window_in_place(const InPlaceRows& r, std::size_t conv_len, std::size_t direct_from, Pool pool, float* out,
                     std::size_t out_stride, InPlaceScratch& s) {
  if (pool == Pool::None) {
    if (direct_from > 0) library_positions(r, r.rows, direct_from, pool, out, out_stride, s);
    if (direct_from < conv_len) {
      direct_positions(r, rows_from(r, direct_from, s), conv_len - direct_from, out + direct_from, out_stride);
    }
    return;
  }
  const std::size_t pools = conv_len / 3;
  const std::size_t whole = std::min(direct_from, 3 * pools) / 3;  // pools of library positions only
  if (whole > 0) library_positions(r, r.rows, 3 * whole, pool, out, out_stride, s);
  if (whole == pools) return;
  const std::size_t first = 3 * whole, width = 3 * pools - first;
  float* values = grow(s.span_values, r.cout * width);
  if (direct_from > first) {
    library_positions(r, rows_from(r, first, s), direct_from - first, Pool::None, values, width, s);
  }
  direct_positions(r, rows_from(r, direct_from, s), 3 * pools - direct_from, values + (direct_from - first), width);
  pool3_block(values, r.cout, width, pool == Pool::AbsoluteMax, out + whole, out_stride);
}

// `out` holds the convolution (conv_len positions), or with a pool (vector ways only) its pooled rows.
void conv1d_lowered(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                    std::size_t cout, std::size_t k, std::size_t stride, const WeightIdentity* weights_identity,
                    Pool pool, std::size_t conv_len, Tensor3& out) {
  thread_local std::vector<float> columns;
  thread_local std::vector<float> block;
  thread_local std::vector<float> phases;
  thread_local std::vector<const float*> row_pointers;
  thread_local std::vector<float> transposed;
  thread_local std::vector<float> transposed_folded;
  thread_local InPlaceScratch scratch;
  const detail::F32Form form = detail::f32_form();
  const bool wide = form == detail::F32Form::Avx512;
  const bool in_place = form != detail::F32Form::Portable;
  assert(in_place || pool == Pool::None);
  const std::size_t rows = input.c * k;
  const std::size_t phase_len = (input.l + stride - 1) / stride;
  const bool folded = in_place && input.c == 1 && even_filters(weights, cout, k);
  // The vector products keep the tiles' ways: positions from here on would be direct products of tiles
  // of kConv1dTilePositions, and keep that product's bits.
  const std::size_t direct_from = gemm_direct_tiles_from(cout, conv_len, kConv1dTilePositions, rows);
  const float* w_t = nullptr;
  const float* w_t_folded = nullptr;
  if (in_place) {
    float* t = grow(transposed, rows * cout);
    for (std::size_t o = 0; o < cout; ++o)
      for (std::size_t r = 0; r < rows; ++r) t[r * cout + o] = weights[o * rows + r];
    w_t = t;
  }
  if (folded) {
    // Folded, only the first (k + 1) / 2 taps are read.
    const std::size_t taken = (k + 1) / 2;
    float* t = grow(transposed_folded, taken * cout);
    for (std::size_t o = 0; o < cout; ++o)
      for (std::size_t r = 0; r < taken; ++r) t[r * cout + o] = weights[o * rows + r];
    w_t_folded = t;
  }
  for (std::size_t n = 0; n < input.n; ++n) {
    if (stride > 1) {
      float* ph = grow(phases, input.c * stride * phase_len);
      for (std::size_t c = 0; c < input.c; ++c) {
        const float* in_row = input.row(n, c);
        for (std::size_t p = 0; p < stride; ++p) {
          float* dst = ph + (c * stride + p) * phase_len;
          for (std::size_t m = 0; m * stride + p < input.l; ++m) dst[m] = in_row[m * stride + p];
        }
      }
    }
    if (in_place) {
      // The vector products read the rows in place: no column matrix and no tiles.
      const float** row_at = grow(row_pointers, rows);
      for (std::size_t c = 0; c < input.c; ++c) {
        for (std::size_t j = 0; j < k; ++j) {
          row_at[c * k + j] = stride == 1 ? input.row(n, c) + j
                                          : phases.data() + (c * stride + j % stride) * phase_len + j / stride;
        }
      }
      const InPlaceRows window{row_at, rows, k, w_t, w_t_folded, bias.data(), cout, wide};
      window_in_place(window, conv_len, direct_from, pool, out.row(n, 0), out.l, scratch);
      continue;
    }
    for (std::size_t p0 = 0; p0 < conv_len; p0 += kConv1dTilePositions) {
      const std::size_t width = std::min(kConv1dTilePositions, conv_len - p0);
      float* col = grow(columns, rows * width);
      for (std::size_t c = 0; c < input.c; ++c) {
        for (std::size_t j = 0; j < k; ++j) {
          const float* src = stride == 1
                                 ? input.row(n, c) + p0 + j
                                 : phases.data() + (c * stride + j % stride) * phase_len + p0 + j / stride;
          std::copy(src, src + width, col + (c * k + j) * width);
        }
      }
      float* result = grow(block, cout * width);
      packed_gemm_f32(weights, std::span<const float>(col, rows * width), bias,
                      std::span<float>(result, cout * width), cout, width, rows, weights_identity);
      for (std::size_t o = 0; o < cout; ++o) {
        std::copy(result + o * width, result + (o + 1) * width, out.row(n, o) + p0);
      }
    }
  }
}

void conv1d_direct(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                   std::size_t cout, std::size_t k, std::size_t stride, Tensor3& out) {
  const std::size_t full_taps = k - k % 4;
  for (std::size_t n = 0; n < input.n; ++n) {
    for (std::size_t o = 0; o < cout; ++o) {
      float* out_row = out.row(n, o);
      for (std::size_t t = 0; t < out.l; ++t) {
        float acc = bias.empty() ? 0.0f : bias[o];
        for (std::size_t c = 0; c < input.c; ++c) {
          const float* w = weights.data() + (o * input.c + c) * k;
          const float* x = input.row(n, c) + t * stride;
          float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          for (std::size_t j = 0; j < full_taps; ++j) partial[j % 4] = partial[j % 4] + w[j] * x[j];
          float dot = partial[0] + partial[1];
          dot = dot + partial[2];
          dot = dot + partial[3];
          for (std::size_t j = full_taps; j < k; ++j) dot = dot + w[j] * x[j];
          acc = acc + dot;
        }
        out_row[t] = acc;
      }
    }
  }
}

// Sizes `out` to [n, c, l]; its storage is kept when it already holds enough.
void reshape(Tensor3& out, std::size_t n, std::size_t c, std::size_t l) {
  out.n = n;
  out.c = c;
  out.l = l;
  out.values.resize(n * c * l);
}

}  // namespace

void conv1d_forward_into(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                         std::size_t cout, std::size_t k, std::size_t stride, const WeightIdentity* weights_identity,
                         Tensor3& out) {
  assert(k >= 1 && stride >= 1 && input.l >= k);
  assert(weights.size() == cout * input.c * k && (bias.empty() || bias.size() == cout));
  pin_pool_threads_once();
  reshape(out, input.n, cout, (input.l - k) / stride + 1);
  const bool lowered = input.c == 1 || (k == kLoweredTaps && input.c > 1);
  if (!lowered) {
    conv1d_direct(input, weights, bias, cout, k, stride, out);
    return;
  }
  if (!bias.empty()) {
    conv1d_lowered(input, weights, bias, cout, k, stride, weights_identity, Pool::None, out.l, out);
    return;
  }
  const std::vector<float> zeros(cout, 0.0f);
  conv1d_lowered(input, weights, zeros, cout, k, stride, weights_identity, Pool::None, out.l, out);
}

void conv1d_pool3_into(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                       std::size_t cout, std::size_t k, std::size_t stride, const WeightIdentity* weights_identity,
                       bool absolute, Tensor3& out) {
  assert(k >= 1 && stride >= 1 && input.l >= k);
  assert(weights.size() == cout * input.c * k && (bias.empty() || bias.size() == cout));
  const std::size_t conv_len = (input.l - k) / stride + 1;
  assert(conv_len >= 3);
  const bool vector = detail::f32_form() != detail::F32Form::Portable;
  const bool lowered = input.c == 1 || (k == kLoweredTaps && input.c > 1);
  if (vector && lowered) {
    // The convolution's values go straight from registers to the pool: no batch-sized intermediate.
    pin_pool_threads_once();
    reshape(out, input.n, cout, (conv_len - 3) / 3 + 1);
    const Pool pool = absolute ? Pool::AbsoluteMax : Pool::Max;
    const std::vector<float> zeros(bias.empty() ? cout : 0, 0.0f);
    conv1d_lowered(input, weights, bias.empty() ? std::span<const float>(zeros) : bias, cout, k, stride,
                   weights_identity, pool, conv_len, out);
    return;
  }
  thread_local Tensor3 full;
  conv1d_forward_into(input, weights, bias, cout, k, stride, weights_identity, full);
  if (absolute) abs_in_place(full);
  max_pool3_into(full, out);
}

Tensor3 conv1d_forward(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                       std::size_t cout, std::size_t k, std::size_t stride, const WeightIdentity* weights_identity) {
  Tensor3 out;
  conv1d_forward_into(input, weights, bias, cout, k, stride, weights_identity, out);
  return out;
}

void abs_in_place(Tensor3& x) {
  for (float& v : x.values) v = std::fabs(v);
}

void max_pool3_into(const Tensor3& input, Tensor3& out) {
  assert(input.l >= 3);
  reshape(out, input.n, input.c, (input.l - 3) / 3 + 1);
  for (std::size_t n = 0; n < input.n; ++n) {
    for (std::size_t c = 0; c < input.c; ++c) {
      const float* in_row = input.row(n, c);
      float* out_row = out.row(n, c);
      for (std::size_t i = 0; i < out.l; ++i) {
        out_row[i] = max_ignoring_nan(max_ignoring_nan(in_row[3 * i], in_row[3 * i + 1]), in_row[3 * i + 2]);
      }
    }
  }
}

Tensor3 max_pool3(const Tensor3& input) {
  Tensor3 out;
  max_pool3_into(input, out);
  return out;
}

namespace {

// Mean and 1 / sqrt(var + eps) of Rows rows of l values: each row's two sums in time order, the rows
// side by side so that their additions overlap instead of waiting on one another.
template <std::size_t Rows>
void row_moments(float* const* rows, std::size_t l, float* mean, float* inv) {
  const auto count = static_cast<float>(std::max<std::size_t>(l, 1));
  float sum[Rows] = {};
  for (std::size_t t = 0; t < l; ++t)
    for (std::size_t i = 0; i < Rows; ++i) sum[i] = sum[i] + rows[i][t];
  for (std::size_t i = 0; i < Rows; ++i) mean[i] = sum[i] / count;
  float squares[Rows] = {};
  for (std::size_t t = 0; t < l; ++t) {
    for (std::size_t i = 0; i < Rows; ++i) {
      const float d = rows[i][t] - mean[i];
      squares[i] = squares[i] + d * d;
    }
  }
  for (std::size_t i = 0; i < Rows; ++i) inv[i] = 1.0f / std::sqrt(squares[i] / count + kNormEpsilon);
}

void normalize(Tensor3& x, std::span<const float> scale, std::span<const float> shift, bool leaky) {
  assert(scale.size() >= x.c && shift.size() >= x.c);
  const detail::F32Form form = detail::f32_form();
  const bool wide = form == detail::F32Form::Avx512;
  const bool avx2 = form == detail::F32Form::Avx2;
  constexpr std::size_t kRows = 8;
  const std::size_t total = x.n * x.c;
  for (std::size_t r0 = 0; r0 < total; r0 += kRows) {
    const std::size_t rows = std::min(kRows, total - r0);
    float* row[kRows];
    for (std::size_t i = 0; i < rows; ++i) row[i] = x.values.data() + (r0 + i) * x.l;
    float mean[kRows], inv[kRows];
    if (rows == kRows) {
      row_moments<kRows>(row, x.l, mean, inv);
    } else {
      for (std::size_t i = 0; i < rows; ++i) row_moments<1>(row + i, x.l, mean + i, inv + i);
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t c = (r0 + i) % x.c;
      std::size_t t = 0;
      if (wide) t = detail::normalize_row_avx512(row[i], x.l, mean[i], inv[i], scale[c], shift[c], leaky);
      if (avx2) t = detail::normalize_row_avx2(row[i], x.l, mean[i], inv[i], scale[c], shift[c], leaky);
      for (; t < x.l; ++t) {
        float v = ((row[i][t] - mean[i]) * inv[i]) * scale[c] + shift[c];
        if (leaky && v < 0.0f) v = v * kLeakySlope;
        row[i][t] = v;
      }
    }
  }
}

}  // namespace

void instance_norm(Tensor3& x, std::span<const float> scale, std::span<const float> shift) {
  normalize(x, scale, shift, false);
}

void instance_norm_leaky_relu(Tensor3& x, std::span<const float> scale, std::span<const float> shift) {
  normalize(x, scale, shift, true);
}

void leaky_relu_in_place(Tensor3& x) {
  const detail::F32Form form = detail::f32_form();
  const bool wide = form == detail::F32Form::Avx512;
  const bool avx2 = form == detail::F32Form::Avx2;
  // The rest (all of it without a vector form) chosen by the sign bit with a mask, not a branch, so that the
  // compiler vectorises the loop (real signs do not predict). The sign bit picks the same values as
  // v < 0: -0 and a NaN stay what they are.
  float* values = x.values.data();
  const std::size_t n = x.values.size();
  const std::size_t done = wide ? detail::leaky_relu_avx512(values, n) : avx2 ? detail::leaky_relu_avx2(values, n) : 0;
  for (std::size_t i = done; i < n; ++i) {
    const float scaled = values[i] * kLeakySlope;
    std::uint32_t plain_bits, scaled_bits;
    std::memcpy(&plain_bits, &values[i], sizeof(plain_bits));
    std::memcpy(&scaled_bits, &scaled, sizeof(scaled_bits));
    const std::uint32_t negative = static_cast<std::uint32_t>(static_cast<std::int32_t>(plain_bits) >> 31);
    const std::uint32_t bits = (scaled_bits & negative) | (plain_bits & ~negative);
    std::memcpy(&values[i], &bits, sizeof(bits));
  }
}

}  // namespace tessarine_kernels
