// The direct f32 convolution (see conv2d_direct.h). Output positions are numbered over a grid whose
// rows are a little wider than the output's (the padding column, or a phase plane's extra column),
// so that output (oh, ow) reads every tap at one fixed offset from position oh x row + ow in the laid
// out input; the extra columns are computed and dropped when the grid is copied out.
#include "conv2d_direct.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tessarine_kernels/intra.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kRows = kDirectTileRows;
constexpr std::size_t kCols = kDirectTileCols;
// Tiles of one work item, and tile row groups of 8 channels per item: an item's input span and
// weights stay in the core's second-level cache.
constexpr std::size_t kItemTiles = 8;
constexpr std::size_t kItemRowGroups = 4;
// Multiply-adds of one image below which a convolution is not split over the pool.
constexpr std::size_t kSplitWork = 4'000'000;

// One image laid out for the kernel: channel c's planes start at base + c x channel_stride; tap t
// of grid position q reads base + c x channel_stride + q + taps[t].
struct Layout {
  std::size_t grid_row = 0;  // grid positions per output row: out_w, or out_w + 1 with a dropped column
  std::size_t out_w = 0;
  std::size_t grid = 0;         // output rows x grid_row
  std::size_t grid_padded = 0;  // rounded up to whole tiles
  std::size_t channel_stride = 0;
  std::size_t lead = 0;  // floats before a channel's first plane (reads left of it)
  std::ptrdiff_t taps[9] = {};
  std::size_t tap_count = 0;
};

struct DirectScratch {
  std::vector<float> input;
  std::vector<float> bias;
};
DirectScratch& direct_scratch() {
  thread_local DirectScratch scratch;
  return scratch;
}

std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }

// The slack past a plane covers the last tile's overrun and the largest tap offset's.
Layout plan(const Conv2dLayer& l, std::size_t h, std::size_t w, Conv2dSize o) {
  Layout p;
  if (l.k == 3 && l.stride == 1) {
    // One plane of H + 2 rows of W + 1: the data, then one zero shared as the right padding of this
    // row and the left padding of the next; the top and bottom rows are zero.
    p.grid_row = w + 1;
    p.lead = 1;
    p.channel_stride = round_up(p.lead + (h + 2) * p.grid_row + kCols, 16);
    p.tap_count = 9;
    for (std::size_t kh = 0; kh < 3; ++kh)
      for (std::size_t kw = 0; kw < 3; ++kw)
        p.taps[kh * 3 + kw] = static_cast<std::ptrdiff_t>(kh * p.grid_row + kw) - 1;
  } else if (l.k == 3) {
    // Stride 2: four phase planes (padded row parity, padded column parity) of Ho + 1 rows of Wo + 1.
    p.grid_row = o.w + 1;
    const std::size_t plane = round_up((o.h + 1) * p.grid_row + kCols, 16);
    p.channel_stride = 4 * plane;
    p.tap_count = 9;
    for (std::size_t kh = 0; kh < 3; ++kh)
      for (std::size_t kw = 0; kw < 3; ++kw) {
        const std::size_t phase = (kh == 1 ? 2 : 0) + (kw == 1 ? 1 : 0);
        p.taps[kh * 3 + kw] =
            static_cast<std::ptrdiff_t>(phase * plane + (kh == 2 ? p.grid_row : 0) + (kw == 2 ? 1 : 0));
      }
  } else {
    // 1x1: the sampled positions themselves.
    p.grid_row = o.w;
    p.channel_stride = round_up(o.h * o.w + kCols, 16);
    p.tap_count = 1;
  }
  p.out_w = o.w;
  p.grid = o.h * p.grid_row;
  p.grid_padded = round_up(p.grid, kCols);
  return p;
}

// Every float a tile may read is written: the data, zero padding, and zero slack (past the grid a
// tile's values are dropped, but garbage there could be slow denormals).
void lay_out(const Conv2dLayer& l, const float* x, std::size_t h, std::size_t w, Conv2dSize o, const Layout& p,
             float* dst) {
  for (std::size_t ci = 0; ci < l.in; ++ci) {
    const float* src = x + ci * h * w;
    float* start = dst + ci * p.channel_stride;
    float* const end = start + p.channel_stride;
    float* c = start + p.lead;
    if (l.k == 3 && l.stride == 1) {
      std::fill(start, c + p.grid_row, 0.0f);
      for (std::size_t r = 0; r < h; ++r) {
        float* row = c + (r + 1) * p.grid_row;
        std::memcpy(row, src + r * w, w * sizeof(float));
        row[w] = 0.0f;
      }
      std::fill(c + (h + 1) * p.grid_row, end, 0.0f);
    } else if (l.k == 3) {
      // Phase plane (a, b) holds padded (2r + a, 2j + b), which is input (2r + a - 1, 2j + b - 1).
      const std::size_t plane = p.channel_stride / 4;
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 2; ++b) {
          float* ph = c + (a * 2 + b) * plane;
          for (std::size_t r = 0; r <= o.h; ++r) {
            float* out = ph + r * p.grid_row;
            const long ih = static_cast<long>(2 * r + a) - 1;
            if (ih < 0 || ih >= static_cast<long>(h)) {
              std::fill(out, out + p.grid_row, 0.0f);
              continue;
            }
            const float* row = src + static_cast<std::size_t>(ih) * w;
            for (std::size_t j = 0; j <= o.w; ++j) {
              const long iw = static_cast<long>(2 * j + b) - 1;
              out[j] = iw >= 0 && iw < static_cast<long>(w) ? row[iw] : 0.0f;
            }
          }
          std::fill(ph + (o.h + 1) * p.grid_row, ph + plane, 0.0f);
        }
    } else {
      if (l.stride == 1) {
        std::memcpy(c, src, h * w * sizeof(float));
      } else {
        for (std::size_t r = 0; r < o.h; ++r)
          for (std::size_t j = 0; j < o.w; ++j) c[r * o.w + j] = src[r * l.stride * w + j * l.stride];
      }
      std::fill(c + o.h * o.w, end, 0.0f);
    }
  }
}

// Where one tile's values go: for each group of 16 grid positions, the lanes kept (inside the grid,
// not a dropped column) and the output index of the first kept one.
struct TileStore {
  __mmask16 keep[3];
  std::size_t at[3];
};

TileStore tile_store(const Layout& p, std::size_t q0) {
  TileStore t{};
  const bool dropped = p.grid_row != p.out_w;
  for (std::size_t v = 0; v < 3; ++v) {
    const std::size_t q = q0 + 16 * v;
    std::uint32_t keep = q >= p.grid ? 0u : p.grid - q >= 16 ? 0xFFFFu : (1u << (p.grid - q)) - 1u;
    if (dropped) {
      for (std::size_t g = q / p.grid_row * p.grid_row + p.out_w; g < q + 16; g += p.grid_row) keep &= ~(1u << (g - q));
    }
    t.keep[v] = static_cast<__mmask16>(keep);
    // Dropped positions before q: one per grid row begun before it.
    t.at[v] = q - (dropped ? q / p.grid_row : 0);
  }
  return t;
}

// 8 channels by 48 positions: acc(r) = bias(r), then for every channel and tap, in order,
// acc(r) += w(r) x input; stored (max(v, 0) when `relu`) without the dropped positions.
template <std::size_t Taps>
__attribute__((target("avx512f"))) void tile(const float* in, std::size_t channel_stride, std::size_t channels,
                                             const std::ptrdiff_t* taps, const float* w, const float* bias,
                                             const TileStore& store, float* out, std::size_t out_stride,
                                             std::size_t rows, bool relu) {
  __m512 acc[kRows][3];
  for (std::size_t r = 0; r < kRows; ++r) {
    const __m512 b = _mm512_set1_ps(bias[r]);
    acc[r][0] = b, acc[r][1] = b, acc[r][2] = b;
  }
  std::ptrdiff_t offset[Taps];
  for (std::size_t t = 0; t < Taps; ++t) offset[t] = taps[t];
  for (std::size_t ci = 0; ci < channels; ++ci) {
    const float* src = in + ci * channel_stride;
#pragma GCC unroll 9
    for (std::size_t t = 0; t < Taps; ++t) {
      const float* s = src + offset[t];
      const __m512 x0 = _mm512_loadu_ps(s);
      const __m512 x1 = _mm512_loadu_ps(s + 16);
      const __m512 x2 = _mm512_loadu_ps(s + 32);
      for (std::size_t r = 0; r < kRows; ++r) {
        const __m512 a = _mm512_set1_ps(w[r]);
        acc[r][0] = _mm512_fmadd_ps(a, x0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(a, x1, acc[r][1]);
        acc[r][2] = _mm512_fmadd_ps(a, x2, acc[r][2]);
      }
      w += kRows;
    }
  }
  const __m512 zero = _mm512_setzero_ps();
  for (std::size_t v = 0; v < 3; ++v) {
    const __mmask16 keep = store.keep[v];
    if (keep == 0) continue;
    const auto kept = static_cast<__mmask16>((1u << __builtin_popcount(keep)) - 1u);
    for (std::size_t r = 0; r < rows; ++r) {
      __m512 value = _mm512_maskz_compress_ps(keep, acc[r][v]);
      // max(0, v) keeps a NaN, as the scalar v < 0 ? 0 : v does.
      if (relu) value = _mm512_max_ps(zero, value);
      _mm512_mask_storeu_ps(out + r * out_stride + store.at[v], kept, value);
    }
  }
}

struct Job {
  const Conv2dLayer* layer;
  const Layout* p;
  const float* input;  // laid out, past the lead
  const float* packed;
  const float* bias;  // padded to whole row groups
  float* out;         // this image's output
  std::size_t out_plane;
  std::size_t tiles, groups;
  bool relu;
};

void run_item(void* data, std::size_t item) {
  const Job& j = *static_cast<const Job*>(data);
  const Conv2dLayer& l = *j.layer;
  const std::size_t tile_blocks = (j.tiles + kItemTiles - 1) / kItemTiles;
  const std::size_t t0 = item % tile_blocks * kItemTiles, t1 = std::min(j.tiles, t0 + kItemTiles);
  const std::size_t g0 = item / tile_blocks * kItemRowGroups, g1 = std::min(j.groups, g0 + kItemRowGroups);
  const std::size_t weights_per_group = kRows * l.in * j.p->tap_count;
  TileStore stores[kItemTiles];
  for (std::size_t t = t0; t < t1; ++t) stores[t - t0] = tile_store(*j.p, t * kCols);
  for (std::size_t g = g0; g < g1; ++g) {
    const float* w = j.packed + g * weights_per_group;
    const std::size_t rows = std::min(kRows, l.out - g * kRows);
    float* out = j.out + g * kRows * j.out_plane;
    for (std::size_t t = t0; t < t1; ++t) {
      const float* in = j.input + t * kCols;
      const float* bias = j.bias + g * kRows;
      if (j.p->tap_count == 9) {
        tile<9>(in, j.p->channel_stride, l.in, j.p->taps, w, bias, stores[t - t0], out, j.out_plane, rows, j.relu);
      } else {
        tile<1>(in, j.p->channel_stride, l.in, j.p->taps, w, bias, stores[t - t0], out, j.out_plane, rows, j.relu);
      }
    }
  }
}

void run_job(Job& job, std::size_t work) {
  const std::size_t items = (job.tiles + kItemTiles - 1) / kItemTiles * ((job.groups + kItemRowGroups - 1) / kItemRowGroups);
  if (items > 1 && work >= kSplitWork && conv_thread_count() > 1 && ensure_intra_pool().workers() > 0) {
    if (auto lock = try_lock_intra_pool(); lock.owns_lock()) {
      intra_pool_run(items, run_item, &job);
      return;
    }
  }
  for (std::size_t i = 0; i < items; ++i) run_item(&job, i);
}

}  // namespace

bool direct_conv_shape(std::size_t k, std::size_t stride, std::size_t padding) {
  return (k == 3 && padding == 1 && (stride == 1 || stride == 2)) || (k == 1 && padding == 0 && stride >= 1);
}

std::vector<float> pack_direct_weights(std::span<const float> weights, std::size_t out, std::size_t in,
                                       std::size_t k) {
  const std::size_t taps = k * k, groups = (out + kRows - 1) / kRows;
  std::vector<float> packed(groups * kRows * in * taps, 0.0f);
  if (weights.size() < out * in * taps) return packed;
  for (std::size_t c = 0; c < out; ++c)
    for (std::size_t ci = 0; ci < in; ++ci)
      for (std::size_t t = 0; t < taps; ++t)
        packed[((c / kRows * in + ci) * taps + t) * kRows + c % kRows] = weights[(c * in + ci) * taps + t];
  return packed;
}

void direct_conv_f32(const Conv2dLayer& layer, const Tensor4& x, std::span<const float> packed,
                     std::span<const float> bias, Tensor4& out, bool relu) {
  const Conv2dSize o = conv2d_output_size(layer, x.h, x.w);
  const Layout p = plan(layer, x.h, x.w, o);
  DirectScratch& s = direct_scratch();
  const std::size_t groups = (layer.out + kRows - 1) / kRows;
  s.bias.assign(groups * kRows, 0.0f);
  std::copy_n(bias.begin(), std::min(bias.size(), layer.out), s.bias.begin());
  if (s.input.size() < layer.in * p.channel_stride) s.input.resize(layer.in * p.channel_stride);
  const std::size_t per_in = x.c * x.h * x.w, plane = o.h * o.w;
  const std::size_t work = layer.out * layer.in * p.tap_count * plane;
  for (std::size_t n = 0; n < x.n; ++n) {
    lay_out(layer, x.values.data() + n * per_in, x.h, x.w, o, p, s.input.data());
    Job job{&layer, &p, s.input.data() + p.lead, packed.data(), s.bias.data(), out.values.data() + n * layer.out * plane,
            plane, p.grid_padded / kCols, groups, relu};
    run_job(job, work);
  }
}

}  // namespace tessarine_kernels::detail
