// The Winograd convolution's driver (see conv2d_winograd.h): the weight transform, the runs of tiles and
// their split over the pool. The transforms and products, one file per instruction set, are in
// conv2d_winograd_avx512.cpp and conv2d_winograd_avx2.cpp.
#include "conv2d_winograd.h"

#include <algorithm>

#include "conv2d_winograd_kernels.h"
#include "isa_forms.h"
#include "tessarine_kernels/intra.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kMaxBlock = 48;  // tiles of one run: three 512-bit vectors
constexpr std::size_t kBlockStep = 16;  // a split shortens runs by one 512-bit vector of tiles
// Multiply-adds of one convolution below which it is not split over the pool.
constexpr std::size_t kSplitWork = 4'000'000;
// Input channels from which the transforms cost less than the multiplications they save.
constexpr std::size_t kMinChannels = 16;
// From here on F(2x2): the widest layers' weights would take 36 instead of 16 floats per 9 with 4 x 4
// blocks (about 26 MB more for the network), and their reach widens every time tile's halo most.
constexpr std::size_t kSmallBlockChannels = 256;

// G of F(m x m, 3x3), the weights' transform.
constexpr double kG2[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
constexpr double kG4[6][3] = {{1.0 / 4, 0, 0},
                              {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                              {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                              {1.0 / 24, 1.0 / 12, 1.0 / 6},
                              {1.0 / 24, -1.0 / 12, 1.0 / 6},
                              {0, 0, 1}};

struct Scratch {
  std::vector<float> transformed, products;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

float* grown(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);  // new floats are zero: lanes past a run are read, never kept
  return v.data();
}

struct Job {
  std::size_t m;
  const float* packed;
  const float* bias;
  const PaddedPlanes* in;
  PaddedPlanes* out;
  WinogradGrid g;
  std::size_t channels_out, groups;
  std::size_t block, blocks;  // tiles per work item, and runs of them
  std::size_t chunk;          // groups of 8 output channels per work item
  Epilogue epilogue;
  bool wide;                  // the 512-bit form, else the AVX2 one
};

// A layer's output blocks ("tiles", m x m values) are numbered row by row and taken in runs of up to
// 48. For one run, the input transform lays out, per transform point, a channels x tiles matrix (tiles
// in vector lanes); the product multiplies it by the point's out x in weights; the output transform
// adds the bias, applies the epilogue and writes the m x m values straight into the output planes.
// Reads past the right edge are masked to zero, rows past the bottom are zero. The 512-bit form where
// AVX-512 F is allowed, else its AVX2 + FMA twin with the same bits.
void run_item(void* data, std::size_t item) {
  const Job& j = *static_cast<const Job*>(data);
  const std::size_t points = (j.m + 2) * (j.m + 2);
  const std::size_t cin = j.in->c;
  const std::size_t t0 = item % j.blocks * j.block, t1 = std::min(j.g.tiles, t0 + j.block);
  const std::size_t g0 = item / j.blocks * j.chunk, g1 = std::min(j.groups, g0 + j.chunk);
  const std::size_t rows = (g1 - g0) * kWinogradGroup;
  Scratch& s = scratch();
  float* v = grown(s.transformed, points * winograd_point_stride(cin));
  float* products = grown(s.products, points * winograd_point_stride(rows));
  const std::size_t co0 = g0 * kWinogradGroup, co1 = std::min(j.channels_out, g1 * kWinogradGroup);
  if (j.wide) {
    winograd_input_avx512(j.m, *j.in, j.g, t0, t1, v);
  } else {
    winograd_input_avx2(j.m, *j.in, j.g, t0, t1, v);
  }
  for (std::size_t p = 0; p < points; ++p) {
    const float* vp = v + p * winograd_point_stride(cin);
    for (std::size_t grp = g0; grp < g1; ++grp) {
      const float* u = j.packed + (p * j.groups + grp) * cin * kWinogradGroup;
      float* mp = products + p * winograd_point_stride(rows) + (grp - g0) * kWinogradGroup * kWinogradSlotPitch;
      if (j.wide) {
        winograd_product_avx512(vp, u, cin, t1 - t0, mp);
      } else {
        winograd_product_avx2(vp, u, cin, t1 - t0, mp);
      }
    }
  }
  if (j.wide) {
    winograd_output_avx512(j.m, products, rows, co0, co1, j.bias, j.g, t0, t1, j.epilogue, *j.out);
  } else {
    winograd_output_avx2(j.m, products, rows, co0, co1, j.bias, j.g, t0, t1, j.epilogue, *j.out);
  }
}

}  // namespace

std::size_t winograd_tile_for(std::size_t k, std::size_t stride, std::size_t padding, std::size_t in,
                              std::size_t out) {
  if (k != 3 || stride != 1 || padding != 1 || in < kMinChannels || out == 0) return 0;
  return in >= kSmallBlockChannels ? 2 : 4;
}

bool winograd_serves(const Conv2dLayer& layer, std::size_t h, std::size_t w) {
  if (layer.winograd_weights.empty()) return false;
  const Conv2dSize o = conv2d_output_size(layer, h, w);
  return direct_product_from(layer, o.h * o.w) == o.h * o.w;
}

std::vector<float> pack_winograd_weights(std::span<const float> weights, std::size_t out, std::size_t in,
                                         std::size_t m) {
  const std::size_t a = m + 2, groups = (out + kWinogradGroup - 1) / kWinogradGroup;
  std::vector<float> packed(a * a * groups * kWinogradGroup * in, 0.0f);
  if (weights.size() < out * in * 9 || (m != 2 && m != 4)) return packed;
  const auto g_at = [m](std::size_t i, std::size_t k) { return m == 2 ? kG2[i][k] : kG4[i][k]; };
  for (std::size_t co = 0; co < out; ++co)
    for (std::size_t ci = 0; ci < in; ++ci) {
      const float* w = weights.data() + (co * in + ci) * 9;
      double left[6][3] = {};  // G g
      for (std::size_t i = 0; i < a; ++i)
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t r = 0; r < 3; ++r) left[i][c] += g_at(i, r) * static_cast<double>(w[r * 3 + c]);
      for (std::size_t i = 0; i < a; ++i)
        for (std::size_t j = 0; j < a; ++j) {
          double u = 0.0;  // (G g G^T)(i, j)
          for (std::size_t c = 0; c < 3; ++c) u += left[i][c] * g_at(j, c);
          packed[(((i * a + j) * groups + co / kWinogradGroup) * in + ci) * kWinogradGroup + co % kWinogradGroup] =
              static_cast<float>(u);
        }
    }
  return packed;
}

void winograd_conv_planes(const Conv2dLayer& layer, std::size_t m, std::span<const float> packed,
                          std::span<const float> bias, const PaddedPlanes& in, PaddedPlanes& out, Epilogue epilogue) {
  if (epilogue != Epilogue::kAddRelu) {
    resize_planes(out, layer.out, in.h, in.w);
  } else if (out.c != layer.out || out.h != in.h || out.w != in.w || out.values.empty()) {
    return;
  }
  if (in.h == 0 || in.w == 0 || layer.out == 0) return;
  WinogradGrid g;
  g.h = in.h, g.w = in.w, g.row = in.w + 1;
  g.tiles_h = (in.h + m - 1) / m, g.tiles_w = (in.w + m - 1) / m, g.tiles = g.tiles_h * g.tiles_w;
  const std::size_t groups = (layer.out + kWinogradGroup - 1) / kWinogradGroup;
  Job job{m, packed.data(), bias.data(), &in, &out, g, layer.out, groups, kMaxBlock, 0, 0, epilogue,
          f32_form() == F32Form::Avx512};
  job.chunk = job.groups;
  const std::size_t threads = conv_thread_count();
  const bool split = threads > 1 && layer.out * layer.in * 9 * in.h * in.w >= kSplitWork;
  // Alone, one item per run of 48 tiles. Split, at least one item per thread where the layer
  // allows: shorter runs first, then runs cut by output channels (each cut transforms its input
  // again, which costs little next to its products). No more items than that: the deep layers' runs
  // of 16 tiles that four items a thread took cost more in products and transforms than the
  // balance gained.
  const auto runs = [&] { return (g.tiles + job.block - 1) / job.block; };
  if (split) {
    while (job.block > kBlockStep && runs() < threads) job.block -= kBlockStep;
    while (job.chunk > 1 && job.chunk % 2 == 0 && runs() * (job.groups / job.chunk) < threads) job.chunk /= 2;
  }
  job.blocks = runs();
  const std::size_t items = job.blocks * ((job.groups + job.chunk - 1) / job.chunk);
  if (split && items > 1 && ensure_intra_pool().workers() > 0) {
    if (auto lock = try_lock_intra_pool(); lock.owns_lock()) {
      intra_pool_run(items, run_item, &job);
      return;
    }
  }
  for (std::size_t i = 0; i < items; ++i) run_item(&job, i);
}

void winograd_conv_f32(const Conv2dLayer& layer, std::size_t m, const Tensor4& x, std::span<const float> packed,
                       std::span<const float> bias, Tensor4& out, bool relu) {
  PaddedPlanes in, result;  // for this call only: the general path must not keep a long clip's planes
  const std::size_t plane = x.h * x.w;
  for (std::size_t n = 0; n < x.n; ++n) {
    planes_from_image(x, n, in);
    winograd_conv_planes(layer, m, packed, bias, in, result, relu ? Epilogue::kRelu : Epilogue::kNone);
    for (std::size_t c = 0; c < layer.out; ++c)
      for (std::size_t r = 0; r < x.h; ++r)
        std::copy_n(result.values.data() + c * result.channel_stride + 1 + (r + 1) * (x.w + 1), x.w,
                    out.values.data() + (n * layer.out + c) * plane + r * x.w);
  }
}

}  // namespace tessarine_kernels::detail
