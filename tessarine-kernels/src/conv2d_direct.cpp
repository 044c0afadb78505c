// The direct f32 convolution (see conv2d_direct.h). Output positions are numbered over a grid whose
// rows are a little wider than the output's (the padding column, or a phase plane's extra column),
// so that output (oh, ow) reads every tap at one fixed offset from position oh x row + ow in the laid
// out input; the extra column's values are computed and dropped as a tile is stored (into an NCHW
// tensor) or skipped (into padded planes, where that column is the zero padding). Here: the layouts,
// the splits over the pool, the scratch and the choice of form; the tiles, one file per instruction
// set, are in conv2d_direct_avx512.cpp and conv2d_direct_avx2.cpp.
#include "conv2d_direct.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "conv2d_direct_kernels.h"
#include "isa_forms.h"
#include "tessarine_kernels/gemm.h"
#include "tessarine_kernels/intra.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kRows = kDirectTileRows;
constexpr std::size_t kCols = kDirectTileCols;
// Tiles and row groups of 8 channels computed as one block: a block's input span and weights stay in
// the core's second-level cache.
constexpr std::size_t kItemTiles = 8;
constexpr std::size_t kItemRowGroups = 4;
// Multiply-adds of one image below which a convolution is not split over the pool, and products per
// output value below which it is not either: such a layer (the stem's single input channel) mostly
// stores, and its output moving between cores costs more than the split saves.
constexpr std::size_t kSplitWork = 4'000'000;
constexpr std::size_t kSplitDepth = 16;
// Items per thread of a split: a few, so that a late or slower thread is made up for by the others,
// and each one a contiguous run, so that neighbouring tiles' shared input rows are read once.
constexpr std::size_t kItemsPerThread = 2;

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
    // 1x1: the sampled positions themselves, in rows of Wo + 1 as the padded planes have them.
    p.grid_row = o.w + 1;
    p.channel_stride = round_up(o.h * p.grid_row + kCols, 16);
    p.tap_count = 1;
  }
  p.out_w = o.w;
  p.grid = o.h * p.grid_row;
  p.grid_padded = round_up(p.grid, kCols);
  return p;
}

// Where a convolution's input is read: value (c, h, w) at base[c x channel_stride + h x row + w].
struct Source {
  const float* base;
  std::size_t channel_stride, row;
};

// Every float a tile may read is written: the data, zero padding, and zero slack (past the grid a
// tile's values are dropped, but garbage there could be slow denormals).
void lay_out(const Conv2dLayer& l, Source x, std::size_t h, std::size_t w, Conv2dSize o, const Layout& p,
             float* dst, std::size_t c0, std::size_t c1) {
  for (std::size_t ci = c0; ci < c1; ++ci) {
    const float* src = x.base + ci * x.channel_stride;
    float* start = dst + ci * p.channel_stride;
    float* const end = start + p.channel_stride;
    float* c = start + p.lead;
    if (l.k == 3 && l.stride == 1) {
      std::fill(start, c + p.grid_row, 0.0f);
      for (std::size_t r = 0; r < h; ++r) {
        float* row = c + (r + 1) * p.grid_row;
        std::memcpy(row, src + r * x.row, w * sizeof(float));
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
            // out[j] = input column 2j + b - 1, zero outside the row: j0 <= j < j1 lie inside.
            const float* row = src + static_cast<std::size_t>(ih) * x.row;
            const std::size_t j0 = 1 - b, j1 = std::min(o.w + 1, b == 1 ? (w + 1) / 2 : w / 2 + 1);
            for (std::size_t j = 0; j < j0; ++j) out[j] = 0.0f;
            for (std::size_t j = j0; j < j1; ++j) out[j] = row[2 * j + b - 1];
            for (std::size_t j = std::max(j0, j1); j <= o.w; ++j) out[j] = 0.0f;
          }
          std::fill(ph + (o.h + 1) * p.grid_row, ph + plane, 0.0f);
        }
    } else {
      for (std::size_t r = 0; r < o.h; ++r) {
        float* row = c + r * p.grid_row;
        const float* in = src + r * l.stride * x.row;
        for (std::size_t j = 0; j < o.w; ++j) row[j] = in[j * l.stride];
        row[o.w] = 0.0f;
      }
      std::fill(c + o.h * p.grid_row, end, 0.0f);
    }
  }
}

// Where the tile from grid position q0 on stores its values.
DirectTileStore tile_store(const Layout& p, std::size_t q0, bool compress) {
  DirectTileStore t{};
  for (std::size_t v = 0; v < 3; ++v) {
    const std::size_t q = q0 + 16 * v;
    std::uint32_t keep = q >= p.grid ? 0u : p.grid - q >= 16 ? 0xFFFFu : (1u << (p.grid - q)) - 1u;
    for (std::size_t g = q / p.grid_row * p.grid_row + p.out_w; g < q + 16; g += p.grid_row) keep &= ~(1u << (g - q));
    t.keep[v] = static_cast<std::uint16_t>(keep);
    // Compressed, the dropped positions before q (one per grid row begun before it) are not counted.
    t.at[v] = compress ? q - q / p.grid_row : q;
  }
  return t;
}

struct LayOutJob {
  const Conv2dLayer* layer;
  Source x;
  std::size_t h, w;
  Conv2dSize o;
  const Layout* p;
  float* dst;
  std::size_t parts;
};

void lay_out_part(void* data, std::size_t part) {
  const LayOutJob& j = *static_cast<const LayOutJob*>(data);
  const std::size_t c = j.layer->in;
  lay_out(*j.layer, j.x, j.h, j.w, j.o, *j.p, j.dst, c * part / j.parts, c * (part + 1) / j.parts);
}

// Floats below which a layout is not split: waking the workers costs more than the copy.
constexpr std::size_t kSplitLayOut = 1 << 16;

// lay_out over the pool, by channel runs, when it is free and the layout is large.
void lay_out_split(const Conv2dLayer& l, Source x, std::size_t h, std::size_t w, Conv2dSize o, const Layout& p,
                   float* dst) {
  const std::size_t threads = l.in * p.channel_stride >= kSplitLayOut ? intra_split_threads() : 1;
  if (threads > 1 && l.in > 1) {
    if (auto lock = try_lock_intra_pool(); lock.owns_lock()) {
      LayOutJob job{&l, x, h, w, o, &p, dst, std::min(threads, l.in)};
      intra_pool_run(job.parts, lay_out_part, &job);
      return;
    }
  }
  lay_out(l, x, h, w, o, p, dst, 0, l.in);
}

struct Job {
  const Conv2dLayer* layer;
  const Layout* p;
  const float* input;  // laid out, past the lead
  const float* packed;
  const float* bias;  // padded to whole row groups
  float* out;                // channel 0's grid position 0
  std::size_t out_channel;   // floats from one output channel to the next
  std::size_t tiles, groups;
  Epilogue epilogue;
  bool compress;  // an NCHW output; else padded planes
  // Output positions from here on (oh x Wo + ow) are the columns way's direct products: their tiles
  // round every product before adding it.
  std::size_t exact_from = std::numeric_limits<std::size_t>::max();
  // Items: tile_parts contiguous runs of tiles by group_parts contiguous runs of row groups.
  std::size_t tile_parts = 1, group_parts = 1;
  bool wide = false;  // the 512-bit tile, else the 256-bit one
};

// The last output position (oh x Wo + ow) that tile t computes, its dropped grid columns aside.
std::size_t tile_last_position(const Layout& p, std::size_t t) {
  const std::size_t g = std::min(p.grid, (t + 1) * kCols) - 1;
  return g / p.grid_row * p.out_w + std::min(g % p.grid_row, p.out_w - 1);
}

// The form's tile for a layer of `taps` taps, fused or exact.
DirectTileFn tile_kernel(bool wide, std::size_t taps, bool exact) {
  return wide ? direct_tile_avx512(taps, exact) : direct_tile_avx2(taps, exact);
}

// Part `i` of `parts` near-equal contiguous pieces of 0..n-1.
std::size_t piece_begin(std::size_t n, std::size_t parts, std::size_t i) { return n * i / parts; }

// Blocks of at most kItemTiles tiles by kItemRowGroups row groups, row groups outer: a block's input
// span and weights stay in the core's second-level cache.
void run_range(const Job& j, std::size_t t0, std::size_t t1, std::size_t g0, std::size_t g1) {
  const Conv2dLayer& l = *j.layer;
  const std::size_t weights_per_group = kRows * l.in * j.p->tap_count;
  const std::size_t tile_blocks = (t1 - t0 + kItemTiles - 1) / kItemTiles;
  const DirectTileFn fused = tile_kernel(j.wide, j.p->tap_count, false);
  const DirectTileFn exact = tile_kernel(j.wide, j.p->tap_count, true);
  for (std::size_t gb = g0; gb < g1; gb += kItemRowGroups) {
    const std::size_t ge = std::min(g1, gb + kItemRowGroups);
    for (std::size_t b = 0; b < tile_blocks; ++b) {
      const std::size_t tb = t0 + piece_begin(t1 - t0, tile_blocks, b), te = t0 + piece_begin(t1 - t0, tile_blocks, b + 1);
      DirectTileStore stores[kItemTiles];
      for (std::size_t t = tb; t < te; ++t) stores[t - tb] = tile_store(*j.p, t * kCols, j.compress);
      for (std::size_t g = gb; g < ge; ++g) {
        const float* w = j.packed + g * weights_per_group;
        const std::size_t rows = std::min(kRows, l.out - g * kRows);
        float* out = j.out + g * kRows * j.out_channel;
        const float* bias = j.bias + g * kRows;
        for (std::size_t t = tb; t < te; ++t) {
          const float* in = j.input + t * kCols;
          const DirectTileStore& store = stores[t - tb];
          const DirectTileFn run = tile_last_position(*j.p, t) >= j.exact_from ? exact : fused;
          run(in, j.p->channel_stride, l.in, j.p->taps, w, bias, store, out, j.out_channel, rows, j.epilogue, j.compress);
        }
      }
    }
  }
}

void run_item(void* data, std::size_t item) {
  const Job& j = *static_cast<const Job*>(data);
  const std::size_t tp = item % j.tile_parts, gp = item / j.tile_parts;
  run_range(j, piece_begin(j.tiles, j.tile_parts, tp), piece_begin(j.tiles, j.tile_parts, tp + 1),
            piece_begin(j.groups, j.group_parts, gp), piece_begin(j.groups, j.group_parts, gp + 1));
}

// Cuts the layer into `parts` items (fewer when it has too few tiles and row groups), as tile runs by
// row-group runs. Every item reads the weights of its row groups and the input of its tiles (plus the
// rows around them), so the cut is the one that moves the fewest bytes: a x weights + b x input over
// the factor pairs a x b.
void plan_items(Job& j, std::size_t parts) {
  const double weights = static_cast<double>(j.layer->out) * j.layer->in * j.p->tap_count;
  const double input = static_cast<double>(j.layer->in) * j.tiles * kCols;
  j.tile_parts = j.group_parts = 1;
  for (; parts > 1; --parts) {
    double best = -1;
    for (std::size_t a = 1; a <= parts; ++a) {
      const std::size_t b = parts / a;
      if (a * b != parts || a > j.tiles || b > j.groups) continue;
      const double moved = a * weights + b * input;
      if (best < 0 || moved < best) best = moved, j.tile_parts = a, j.group_parts = b;
    }
    if (best >= 0) return;
  }
}

void run_job(Job& job, std::size_t work) {
  const std::size_t threads = intra_split_threads();
  if (work >= kSplitWork && job.layer->in * job.p->tap_count >= kSplitDepth && threads > 1) {
    if (auto lock = try_lock_intra_pool(); lock.owns_lock()) {
      plan_items(job, threads * kItemsPerThread);
      intra_pool_run(job.tile_parts * job.group_parts, run_item, &job);
      return;
    }
  }
  run_range(job, 0, job.tiles, 0, job.groups);
}

}  // namespace

std::size_t direct_product_from(const Conv2dLayer& layer, std::size_t positions) {
  // A 1x1 unpadded stride-1 image is one product; other images go in tiles.
  const bool plain = layer.k == 1 && layer.padding == 0 && layer.stride == 1;
  return gemm_direct_tiles_from(layer.out, positions, plain ? positions : kConv2dTileColumns,
                                layer.in * layer.k * layer.k);
}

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

namespace {

const float* padded_bias(const Conv2dLayer& layer, std::span<const float> bias) {
  DirectScratch& s = direct_scratch();
  s.bias.assign((layer.out + kRows - 1) / kRows * kRows, 0.0f);
  std::copy_n(bias.begin(), std::min(bias.size(), layer.out), s.bias.begin());
  return s.bias.data();
}

std::size_t work_of(const Conv2dLayer& layer, const Layout& p, Conv2dSize o) {
  return layer.out * layer.in * p.tap_count * o.h * o.w;
}

float* laid_out_input(const Conv2dLayer& layer, Source x, std::size_t h, std::size_t w, Conv2dSize o,
                      const Layout& p) {
  DirectScratch& s = direct_scratch();
  if (s.input.size() < layer.in * p.channel_stride) s.input.resize(layer.in * p.channel_stride);
  lay_out_split(layer, x, h, w, o, p, s.input.data());
  return s.input.data() + p.lead;
}

}  // namespace

void direct_conv_f32(const Conv2dLayer& layer, const Tensor4& x, std::span<const float> packed,
                     std::span<const float> bias, Tensor4& out, bool relu) {
  const Conv2dSize o = conv2d_output_size(layer, x.h, x.w);
  const Layout p = plan(layer, x.h, x.w, o);
  const float* b = padded_bias(layer, bias);
  const std::size_t per_in = x.c * x.h * x.w, plane = o.h * o.w;
  for (std::size_t n = 0; n < x.n; ++n) {
    const float* input = laid_out_input(layer, {x.values.data() + n * per_in, x.h * x.w, x.w}, x.h, x.w, o, p);
    Job job{&layer, &p, input, packed.data(), b, out.values.data() + n * layer.out * plane,
            plane, p.grid_padded / kCols, (layer.out + kRows - 1) / kRows, relu ? Epilogue::kRelu : Epilogue::kNone, true};
    job.exact_from = direct_product_from(layer, plane);
    job.wide = f32_form() == F32Form::Avx512;
    run_job(job, work_of(layer, p, o));
  }
}

void resize_planes(PaddedPlanes& planes, std::size_t c, std::size_t h, std::size_t w) {
  if (planes.c == c && planes.h == h && planes.w == w && !planes.values.empty()) return;
  planes.c = c, planes.h = h, planes.w = w;
  planes.channel_stride = round_up(1 + (h + 2) * (w + 1) + kCols, 16);
  // A fresh list: a stage's smaller planes must not keep an earlier stage's larger storage.
  planes.values = std::vector<float>(c * planes.channel_stride, 0.0f);
}

void planes_from_image(const Tensor4& x, std::size_t i, PaddedPlanes& planes) {
  resize_planes(planes, x.c, x.h, x.w);
  for (std::size_t c = 0; c < x.c; ++c)
    for (std::size_t r = 0; r < x.h; ++r)
      std::memcpy(planes.values.data() + c * planes.channel_stride + 1 + (r + 1) * (x.w + 1),
                  x.values.data() + ((i * x.c + c) * x.h + r) * x.w, x.w * sizeof(float));
}

void image_from_planes(const PaddedPlanes& planes, Tensor4& out) {
  resize_tensor(out, 1, planes.c, planes.h, planes.w);
  for (std::size_t c = 0; c < planes.c; ++c)
    for (std::size_t r = 0; r < planes.h; ++r)
      std::memcpy(out.values.data() + (c * planes.h + r) * planes.w,
                  planes.values.data() + c * planes.channel_stride + 1 + (r + 1) * (planes.w + 1),
                  planes.w * sizeof(float));
}

void direct_conv_planes(const Conv2dLayer& layer, std::span<const float> packed, std::span<const float> bias,
                        const PaddedPlanes& in, PaddedPlanes& out, Epilogue epilogue) {
  const Conv2dSize o = conv2d_output_size(layer, in.h, in.w);
  const Layout p = plan(layer, in.h, in.w, o);
  resize_planes(out, layer.out, o.h, o.w);
  const float* input = in.values.data() + 1;  // a stride-1 3x3 layer reads the planes as they are
  std::unique_ptr<float[]> laid;             // the others' layout lives only for this call
  if (layer.k != 3 || layer.stride != 1) {
    laid.reset(new float[layer.in * p.channel_stride]);
    lay_out_split(layer, {in.values.data() + 1 + (in.w + 1), in.channel_stride, in.w + 1}, in.h, in.w, o, p, laid.get());
    input = laid.get() + p.lead;
  }
  Job job{&layer, &p, input, packed.data(), padded_bias(layer, bias), out.values.data() + 1 + (o.w + 1),
          out.channel_stride, p.grid_padded / kCols, (layer.out + kRows - 1) / kRows, epilogue, false};
  job.exact_from = direct_product_from(layer, o.h * o.w);
  job.wide = f32_form() == F32Form::Avx512;
  run_job(job, work_of(layer, p, o));
}

}  // namespace tessarine_kernels::detail
