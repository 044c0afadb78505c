// The int8 convolution engine: exact 32-bit sums of int8 inputs by int8 weights, one requantisation
// per output value. Paths by layer shape (pointwise, 3x3 stride 1, 3x3 stride 2, 3x3 wider strides,
// anything else), each in a vector form (AVX-512 VNNI tiles, conv2d_int8_vnni.cpp; AVX-VNNI tiles,
// conv2d_int8_avx_vnni.cpp; AVX2 tiles, conv2d_int8_avx2.cpp; chosen per call under the instruction-set
// cap by int8_form_for, isa_forms.h) and a portable form
// giving the same integers; on AVX2 and AVX-VNNI the 3x3 stride-1 path runs as exact integer Winograd
// (conv2d_int8_winograd_avx2.cpp). Large 3x3 layers are split over the intra-op pool by rows, by
// channels or by tile blocks; a split never changes a value.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "conv2d_int8_kernels.h"
#include "isa_forms.h"
#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/intra.h"

namespace tessarine_kernels {
namespace {

using detail::ConvRequant;
using detail::PackedChunk;
using detail::grow;

// Multiply-adds of one image below which a convolution is not split.
constexpr std::size_t kSplitWork = 20'000'000;
// Above this many output channels the stride-1 split goes by channels, else by rows.
constexpr std::size_t kChannelSplitAbove = 127;
constexpr std::size_t kRowBatchChunks = 32;
constexpr std::size_t kPointwiseBatchChunks = 256;
constexpr std::size_t kAheadChunks = 256;
// From this padded row length on, each chunk is packed and used before the next (chunk-outer).
constexpr std::size_t kChunkOuterKp = 1024;
constexpr std::size_t kChunkMax = 32;

struct Chunk {
  std::size_t ow0 = 0, width = 0;
};

struct EngineScratch {
  std::vector<std::int8_t> rows;    // three padded input rows
  std::vector<std::uint8_t> packed;  // one batch of packed chunks
  std::vector<std::uint8_t> ahead;   // every row of an image packed (channel split)
  std::vector<std::int8_t> block;   // gathered columns or a plain block
  std::vector<const std::int8_t*> taps;
  std::vector<PackedChunk> chunks;
  std::vector<Chunk> cut;
  std::vector<std::int32_t> row_sums;
};
EngineScratch& engine_scratch() {
  thread_local EngineScratch scratch;
  return scratch;
}

// 32-column chunks while 32 remain, one of 16 if 16 remain, then one 16-column chunk ending at the
// last column (overlapping its predecessor). Rows under 16 columns have none.
void cut_chunks(std::size_t wo, std::vector<Chunk>& out) {
  out.clear();
  if (wo < 16) return;
  std::size_t c = 0;
  for (; wo - c >= 32; c += 32) out.push_back({c, 32});
  if (wo - c >= 16) {
    out.push_back({c, 16});
    c += 16;
  }
  if (c < wo) out.push_back({wo - 16, 16});
}

// The vector tiles a call runs, or none (the portable form).
enum class Tiles { None, Avx2, AvxVnni, Avx512 };

// One image of one call.
struct Image {
  const Conv2dLayer* layer = nullptr;
  const std::int8_t* x = nullptr;
  std::size_t h = 0, w = 0, ho = 0, wo = 0, k_taps = 0;
  bool vector = false;  // tiles != None
  Tiles tiles = Tiles::None;
  ConvRequant rq;
};

// The tiles of the int8 products' form (isa_forms.h).
Tiles widest_tiles() {
  switch (detail::int8_form_for(detail::isa_features())) {
    case Int8Form::Vnni: return Tiles::Avx512;
    case Int8Form::AvxVnni: return Tiles::AvxVnni;
    case Int8Form::Avx2: return Tiles::Avx2;
    case Int8Form::Portable: break;
  }
  return Tiles::None;
}

void pack_chunk(const Image& img, const std::int8_t* const* rows, std::size_t offset, std::size_t stride,
                std::size_t width, std::uint8_t* packed) {
  detail::conv_pack_chunk(rows, img.k_taps, img.layer->kp, offset, stride, width, packed);
}

void run_tiles(const Image& img, const PackedChunk* chunks, std::size_t count, std::size_t c_begin,
               std::size_t c_end) {
  const Conv2dLayer& l = *img.layer;
  switch (img.tiles) {
    case Tiles::Avx512: detail::conv_tiles_vnni(img.rq, l.padded_rows.data(), l.kp, chunks, count, c_begin, c_end); break;
    case Tiles::AvxVnni:
      detail::conv_tiles_avx_vnni(img.rq, l.padded_rows.data(), l.kp, chunks, count, c_begin, c_end);
      break;
    case Tiles::Avx2: detail::conv_tiles_avx2(img.rq, l.padded_rows.data(), l.kp, chunks, count, c_begin, c_end); break;
    case Tiles::None: break;
  }
}

std::int32_t dot_portable(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * b[i];
  return sum;
}

std::int32_t int8_dot(const Image& img, const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  switch (img.tiles) {
    case Tiles::Avx512: return detail::int8_dot_vnni(a, b, n);
    case Tiles::AvxVnni:
    case Tiles::Avx2: return detail::int8_dot_avx2(a, b, n);
    case Tiles::None: break;
  }
  return dot_portable(a, b, n);
}

// Every value not produced by a vector tile: two roundings.
void store_scalar(const ConvRequant& rq, std::size_t e, std::size_t pos, std::int32_t acc) {
  detail::conv_store_scalar(rq, e, pos, acc);
}

// Output position (oh, ow)'s Kp taps: the zero point outside the image, 0 past K.
void gather_column(const Image& img, std::size_t oh, std::size_t ow, std::int8_t* col) {
  const Conv2dLayer& l = *img.layer;
  std::size_t r = 0;
  for (std::size_t ci = 0; ci < l.in; ++ci) {
    const std::int8_t* plane = img.x + ci * img.h * img.w;
    for (std::size_t kh = 0; kh < l.k; ++kh) {
      const long ih = static_cast<long>(oh * l.stride + kh) - static_cast<long>(l.padding);
      for (std::size_t kw = 0; kw < l.k; ++kw, ++r) {
        const long iw = static_cast<long>(ow * l.stride + kw) - static_cast<long>(l.padding);
        const bool inside = ih >= 0 && iw >= 0 && ih < static_cast<long>(img.h) && iw < static_cast<long>(img.w);
        col[r] = inside ? plane[static_cast<std::size_t>(ih) * img.w + static_cast<std::size_t>(iw)]
                        : l.input_zero_point;
      }
    }
  }
  std::fill(col + r, col + l.kp, std::int8_t{0});
}

void single_column(const Image& img, std::size_t oh, std::size_t ow, std::size_t c0, std::size_t c1) {
  const Conv2dLayer& l = *img.layer;
  std::int8_t* col = grow(engine_scratch().block, l.kp);
  gather_column(img, oh, ow, col);
  for (std::size_t e = c0; e < c1; ++e) {
    store_scalar(img.rq, e, oh * img.wo + ow, int8_dot(img, l.padded_rows.data() + e * l.kp, col, l.kp));
  }
}

// Columns [ow0, ow0 + width) of row oh gathered column by column (the transposed block), every value
// one dot product and the scalar requantisation.
void portable_block(const Image& img, std::size_t oh, std::size_t ow0, std::size_t width, std::size_t c0,
                    std::size_t c1) {
  const Conv2dLayer& l = *img.layer;
  std::int8_t* cols = grow(engine_scratch().block, l.kp * width);
  for (std::size_t c = 0; c < width; ++c) gather_column(img, oh, ow0 + c, cols + c * l.kp);
  for (std::size_t e = c0; e < c1; ++e) {
    const std::int8_t* row = l.padded_rows.data() + e * l.kp;
    for (std::size_t c = 0; c < width; ++c) {
      store_scalar(img.rq, e, oh * img.wo + ow0 + c, int8_dot(img, row, cols + c * l.kp, l.kp));
    }
  }
}

void portable_row(const Image& img, std::size_t oh, std::size_t c0, std::size_t c1) {
  for (std::size_t ow0 = 0; ow0 < img.wo; ow0 += kChunkMax) {
    portable_block(img, oh, ow0, std::min(kChunkMax, img.wo - ow0), c0, c1);
  }
}

// Channels a vector tile leaves (fewer than 4), from the packed chunk: the same integers as a dot
// product of the plain columns.
void scalar_from_packed(const Image& img, const PackedChunk& chunk, std::size_t c0, std::size_t c1) {
  const Conv2dLayer& l = *img.layer;
  for (std::size_t e = c0; e < c1; ++e) {
    const std::int8_t* row = l.padded_rows.data() + e * l.kp;
    for (std::size_t c = 0; c < chunk.width; ++c) {
      const std::uint8_t* p = chunk.data + (c / 16) * 64 + (c % 16) * 4;
      std::int32_t acc = 0;
      for (std::size_t j = 0; j < l.kp / 4; ++j, p += 4 * chunk.width) {
        for (std::size_t b = 0; b < 4; ++b) acc += (static_cast<std::int32_t>(p[b]) - 128) * row[4 * j + b];
      }
      store_scalar(img.rq, e, chunk.pos + c, acc);
    }
  }
}

// Packs the row's chunks in batches and runs the tiles; channels past the last full group of 4 go
// scalar. taps[r] is tap r's byte for output column `origin`; a column's taps follow every `stride`
// bytes.
void vector_row(const Image& img, std::size_t oh, const std::vector<Chunk>& chunks, const std::int8_t* const* taps,
                std::size_t origin, std::size_t stride, std::size_t batch_max, std::size_t c0, std::size_t c1) {
  const Conv2dLayer& l = *img.layer;
  EngineScratch& s = engine_scratch();
  const std::size_t batch = l.kp >= kChunkOuterKp ? 1 : batch_max;
  const std::size_t full_end = c0 + (c1 - c0) / 4 * 4;
  const std::size_t chunk_bytes = l.kp * kChunkMax;
  std::uint8_t* packed = grow(s.packed, chunk_bytes * std::min(batch, chunks.size()));
  PackedChunk* refs = grow(s.chunks, std::min(batch, chunks.size()));
  for (std::size_t first = 0; first < chunks.size(); first += batch) {
    const std::size_t count = std::min(batch, chunks.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      const Chunk& ch = chunks[first + i];
      std::uint8_t* dst = packed + i * chunk_bytes;
      pack_chunk(img, taps, (ch.ow0 - origin) * stride, stride, ch.width, dst);
      refs[i] = {dst, ch.width, oh * img.wo + ch.ow0};
    }
    run_tiles(img, refs, count, c0, full_end);
    for (std::size_t i = 0; i < count; ++i) scalar_from_packed(img, refs[i], full_end, c1);
  }
}

// Path 1: 1x1, no padding.
void pointwise(const Image& img) {
  const Conv2dLayer& l = *img.layer;
  EngineScratch& s = engine_scratch();
  for (std::size_t oh = 0; oh < img.ho; ++oh) {
    if (!img.vector || img.wo < 16) {
      portable_row(img, oh, 0, l.out);
      continue;
    }
    const std::int8_t** taps = grow(s.taps, img.k_taps);
    for (std::size_t ci = 0; ci < l.in; ++ci) taps[ci] = img.x + (ci * img.h + oh * l.stride) * img.w;
    cut_chunks(img.wo, s.cut);
    const std::vector<Chunk> chunks = s.cut;
    vector_row(img, oh, chunks, taps, 0, l.stride, kPointwiseBatchChunks, 0, l.out);
  }
}

// The rolling three-row buffer of the 3x3 paths: input row r lives in slot (r + 1) mod 3, each
// channel row padded with the zero point on both sides; rows outside the image are all zero point.
class RollingRows {
 public:
  explicit RollingRows(const Image& img) : img_(img), row_bytes_(img.layer->in * (img.w + 2)) {
    // Slack past the last slot for the full-width loads of the vector taps.
    base_ = grow(engine_scratch().rows, 3 * row_bytes_ + 64);
  }
  void ensure(long r) {
    const std::size_t slot = static_cast<std::size_t>(r + 1) % 3;
    if (loaded_[slot] == r) return;
    loaded_[slot] = r;
    std::int8_t* dst = base_ + slot * row_bytes_;
    const std::int8_t z = img_.layer->input_zero_point;
    if (r < 0 || r >= static_cast<long>(img_.h)) {
      std::fill(dst, dst + row_bytes_, z);
      return;
    }
    for (std::size_t ci = 0; ci < img_.layer->in; ++ci) {
      std::int8_t* row = dst + ci * (img_.w + 2);
      row[0] = z;
      std::memcpy(row + 1, img_.x + (ci * img_.h + static_cast<std::size_t>(r)) * img_.w, img_.w);
      row[img_.w + 1] = z;
    }
  }
  const std::int8_t* row(long r) const { return base_ + static_cast<std::size_t>(r + 1) % 3 * row_bytes_; }
  // Tap r's byte for output column 0 of output row oh.
  void taps(std::size_t oh, const std::int8_t** out) const {
    const std::size_t stride = img_.layer->stride;
    std::size_t r = 0;
    for (std::size_t ci = 0; ci < img_.layer->in; ++ci)
      for (std::size_t kh = 0; kh < 3; ++kh)
        for (std::size_t kw = 0; kw < 3; ++kw, ++r)
          out[r] = row(static_cast<long>(oh * stride + kh) - 1) + ci * (img_.w + 2) + kw;
  }

 private:
  const Image& img_;
  std::size_t row_bytes_;
  std::int8_t* base_;
  long loaded_[3] = {std::numeric_limits<long>::min(), std::numeric_limits<long>::min(),
                     std::numeric_limits<long>::min()};
};

// Paths 2 and 3 over output rows [oh_begin, oh_end) and channels [c0, c1), on this thread's buffers.
void rows_3x3(const Image& img, std::size_t oh_begin, std::size_t oh_end, std::size_t c0, std::size_t c1) {
  if (!img.vector) {
    for (std::size_t oh = oh_begin; oh < oh_end; ++oh) portable_row(img, oh, c0, c1);
    return;
  }
  EngineScratch& s = engine_scratch();
  RollingRows rows(img);
  cut_chunks(img.wo, s.cut);
  const std::vector<Chunk> chunks = s.cut;
  const std::size_t stride = img.layer->stride;
  for (std::size_t oh = oh_begin; oh < oh_end; ++oh) {
    if (chunks.empty()) {
      for (std::size_t ow = 0; ow < img.wo; ++ow) single_column(img, oh, ow, c0, c1);
      continue;
    }
    for (std::size_t kh = 0; kh < 3; ++kh) rows.ensure(static_cast<long>(oh * stride + kh) - 1);
    const std::int8_t** taps = grow(s.taps, img.k_taps);
    rows.taps(oh, taps);
    vector_row(img, oh, chunks, taps, 0, stride, kRowBatchChunks, c0, c1);
  }
}

// Path 4: 3x3 with a stride of 3 or more.
void strided_3x3(const Image& img) {
  const Conv2dLayer& l = *img.layer;
  if (!img.vector) {
    for (std::size_t oh = 0; oh < img.ho; ++oh) portable_row(img, oh, 0, l.out);
    return;
  }
  EngineScratch& s = engine_scratch();
  for (std::size_t oh = 0; oh < img.ho; ++oh) {
    const bool inside = oh * l.stride >= 1 && oh * l.stride + 1 < img.h;
    std::size_t ow = 0;
    if (inside) {
      single_column(img, oh, ow++, 0, l.out);
      for (;;) {
        std::size_t width = 0;
        for (const std::size_t b : {std::size_t{32}, std::size_t{16}, std::size_t{8}}) {
          if (ow + b <= img.wo && (ow + b - 1) * l.stride + 1 < img.w) {
            width = b;
            break;
          }
        }
        if (width == 0) break;
        if (width == 8) {
          portable_block(img, oh, ow, width, 0, l.out);
        } else {
          // The plain block: tap r of column c at r x width + c, straight from the input.
          std::int8_t* plain = grow(s.block, img.k_taps * width);
          const std::int8_t** taps = grow(s.taps, img.k_taps);
          std::size_t r = 0;
          for (std::size_t ci = 0; ci < l.in; ++ci)
            for (std::size_t kh = 0; kh < 3; ++kh)
              for (std::size_t kw = 0; kw < 3; ++kw, ++r) {
                // Inside rows and columns only: ih = oh x stride + kh - 1, iw = (ow + c) x stride + kw - 1.
                const std::int8_t* src = img.x + (ci * img.h + oh * l.stride + kh - 1) * img.w;
                for (std::size_t c = 0; c < width; ++c) plain[r * width + c] = src[(ow + c) * l.stride + kw - 1];
                taps[r] = plain + r * width;
              }
          vector_row(img, oh, {{ow, width}}, taps, ow, 1, 1, 0, l.out);
        }
        ow += width;
      }
    }
    for (; ow < img.wo; ++ow) single_column(img, oh, ow, 0, l.out);
  }
}

// Path 5: any other shape, column by column.
void general(const Image& img) {
  for (std::size_t oh = 0; oh < img.ho; ++oh)
    for (std::size_t ow = 0; ow < img.wo; ++ow) single_column(img, oh, ow, 0, img.layer->out);
}

// Part j of n over `out` channels: whole groups of 4 shared out evenly, the last part to `out`.
std::pair<std::size_t, std::size_t> channel_part(std::size_t out, std::size_t n, std::size_t j) {
  const std::size_t groups = out / 4, base = groups / n, extra = groups % n;
  const std::size_t first = j * base + std::min(extra, j);
  const std::size_t last = first + base + (j < extra ? 1 : 0);
  return {4 * first, j + 1 == n ? out : 4 * last};
}

void run_parts(std::size_t n, IntraJobFn fn, void* data) {
  IntraOpPool& pool = ensure_intra_pool();
  if (n > 1 && pool.workers() > 0) {
    if (auto lock = try_lock_intra_pool(); lock.owns_lock()) {
      intra_pool_run(n, fn, data);
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) fn(data, i);
}

struct SplitJob {
  const Image* img = nullptr;
  std::size_t parts = 1;
  const PackedChunk* chunks = nullptr;  // channel split ahead: every row's chunks
  std::size_t chunk_count = 0;
};

void row_part(void* data, std::size_t j) {
  const auto& job = *static_cast<const SplitJob*>(data);
  const std::size_t p = (job.img->ho + job.parts - 1) / job.parts;
  const std::size_t begin = std::min(job.img->ho, j * p), end = std::min(job.img->ho, (j + 1) * p);
  rows_3x3(*job.img, begin, end, 0, job.img->layer->out);
}

void channel_rows_part(void* data, std::size_t j) {
  const auto& job = *static_cast<const SplitJob*>(data);
  const auto [c0, c1] = channel_part(job.img->layer->out, job.parts, j);
  rows_3x3(*job.img, 0, job.img->ho, c0, c1);
}

void channel_tiles_part(void* data, std::size_t j) {
  const auto& job = *static_cast<const SplitJob*>(data);
  const Conv2dLayer& l = *job.img->layer;
  const auto [c0, c1] = channel_part(l.out, job.parts, j);
  run_tiles(*job.img, job.chunks, job.chunk_count, c0, c0 + (c1 - c0) / 4 * 4);
}

// Path 2's channel split: this thread packs every row ahead, the parts run the tiles of their
// channel groups over all of it, and this thread finishes the channels past the last group of 4.
void channel_split_ahead(const Image& img, std::size_t parts) {
  const Conv2dLayer& l = *img.layer;
  EngineScratch& s = engine_scratch();
  cut_chunks(img.wo, s.cut);
  std::vector<Chunk> chunks = s.cut;
  if (chunks.size() > kAheadChunks) chunks.resize(kAheadChunks);
  const std::size_t covered = chunks.empty() ? 0 : chunks.back().ow0 + chunks.back().width;
  const std::size_t row_bytes = l.kp * (std::max<std::size_t>(img.wo, 32) + 16);
  std::uint8_t* ahead = grow(s.ahead, row_bytes * img.ho);
  std::vector<PackedChunk> refs;
  refs.reserve(chunks.size() * img.ho);
  RollingRows rows(img);
  const std::int8_t** taps = grow(s.taps, img.k_taps);
  for (std::size_t oh = 0; oh < img.ho; ++oh) {
    if (!chunks.empty()) {
      for (std::size_t kh = 0; kh < 3; ++kh) rows.ensure(static_cast<long>(oh) + static_cast<long>(kh) - 1);
      rows.taps(oh, taps);
      std::uint8_t* dst = ahead + oh * row_bytes;
      for (const Chunk& ch : chunks) {
        pack_chunk(img, taps, ch.ow0, 1, ch.width, dst);
        refs.push_back({dst, ch.width, oh * img.wo + ch.ow0});
        dst += l.kp * ch.width;
      }
    }
    for (std::size_t ow = covered; ow < img.wo; ++ow) single_column(img, oh, ow, 0, l.out);
  }
  SplitJob job{&img, parts, refs.data(), refs.size()};
  run_parts(parts, channel_tiles_part, &job);
  const std::size_t full_end = l.out / 4 * 4;
  for (const PackedChunk& chunk : refs) scalar_from_packed(img, chunk, full_end, l.out);
}

struct WinogradJob {
  const Image* img = nullptr;
  detail::Int8WinogradImage wino;
  std::size_t tiles = 0, block = 0, blocks_per_part = 0;
};

void winograd_part(void* data, std::size_t j) {
  const auto& job = *static_cast<const WinogradJob*>(data);
  const std::size_t begin = std::min(job.tiles, j * job.blocks_per_part * job.block);
  const std::size_t end = std::min(job.tiles, (j + 1) * job.blocks_per_part * job.block);
  if (begin < end) detail::conv_winograd_avx2(job.img->rq, job.wino, begin, end, job.block);
}

// Path 2 as integer Winograd F(2x2, 3x3): the same integers as the direct tiles. A large layer is split
// by ranges of whole tile blocks: each part transforms only its own input and reads the shared weights,
// so no part repeats another's work.
void winograd_3x3(const Image& img, std::uint64_t threads, std::size_t work) {
  const Conv2dLayer& l = *img.layer;
  Int8WinogradWeights& holder = *l.int8_winograd;
  std::call_once(holder.built,
                 [&] { holder.u = detail::int8_winograd_weights(l.padded_rows.data(), l.kp, l.out, l.in); });
  WinogradJob job;
  job.img = &img;
  job.wino = {img.x, img.h, img.w, l.in, l.out, l.input_zero_point, holder.u.data(), img.tiles == Tiles::AvxVnni};
  job.tiles = (img.ho + 1) / 2 * ((img.wo + 1) / 2);
  job.block = detail::int8_winograd_block_tiles(l.in);
  std::size_t parts = 1;
  if (threads > 1 && work >= kSplitWork) {
    parts = static_cast<std::size_t>(std::min<std::uint64_t>(threads, (job.tiles + 15) / 16));
    // Blocks small enough that every part has one.
    const std::size_t share = (job.tiles + parts - 1) / parts;
    job.block = std::min(job.block, (share + 15) / 16 * 16);
  }
  const std::size_t blocks = (job.tiles + job.block - 1) / job.block;
  parts = std::min(parts, blocks);
  job.blocks_per_part = (blocks + parts - 1) / parts;
  if (parts <= 1) {
    detail::conv_winograd_avx2(img.rq, job.wino, 0, job.tiles, job.block);
    return;
  }
  run_parts(parts, winograd_part, &job);
}

void three_by_three(const Image& img) {
  const Conv2dLayer& l = *img.layer;
  const std::uint64_t t = conv_thread_count();
  const std::size_t work = l.in * l.out * img.ho * img.wo * 9;
  // Plain AVX2 multiplies 16 pairs an instruction: fewer multiplies win there, and on AVX-VNNI too,
  // whose 256-bit byte dot products ran 1.4x slower than the Winograd form. The 512-bit dot products
  // of AVX-512 VNNI keep the direct tiles.
  const bool ymm_tiles = img.tiles == Tiles::Avx2 || img.tiles == Tiles::AvxVnni;
  if (ymm_tiles && l.stride == 1 && l.int8_winograd && l.in <= detail::kInt8WinogradMaxIn) {
    winograd_3x3(img, t, work);
    return;
  }
  if (t <= 1 || work < kSplitWork) {
    rows_3x3(img, 0, img.ho, 0, l.out);
    return;
  }
  if (l.out > kChannelSplitAbove) {
    const std::size_t parts = static_cast<std::size_t>(std::min<std::uint64_t>(l.out / 4, t));
    if (l.stride == 1) {
      if (img.vector) {
        channel_split_ahead(img, parts);
      } else {
        rows_3x3(img, 0, img.ho, 0, l.out);
      }
    } else {
      SplitJob job{&img, parts, nullptr, 0};
      run_parts(parts, channel_rows_part, &job);
    }
    return;
  }
  if (l.stride != 1) {
    rows_3x3(img, 0, img.ho, 0, l.out);
    return;
  }
  const std::size_t parts = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(img.ho, 1), t));
  if (parts <= 1) {
    rows_3x3(img, 0, img.ho, 0, l.out);
    return;
  }
  SplitJob job{&img, parts, nullptr, 0};
  run_parts(parts, row_part, &job);
}

}  // namespace

Int8ConvForm int8_conv_best_form() { return widest_tiles() == Tiles::None ? Int8ConvForm::Portable : Int8ConvForm::Vector; }

bool int8_conv_forward(const Conv2dLayer& layer, std::size_t n, std::size_t h, std::size_t w,
                       std::span<const std::int8_t> input, Tensor4& out, bool relu, const Int8OutputTarget* target) {
  return int8_conv_forward_with(int8_conv_best_form(), layer, n, h, w, input, out, relu, target);
}

bool int8_conv_forward_with(Int8ConvForm form, const Conv2dLayer& layer, std::size_t n, std::size_t h,
                            std::size_t w, std::span<const std::int8_t> input, Tensor4& out, bool relu,
                            const Int8OutputTarget* target) {
  const std::size_t k_taps = layer.in * layer.k * layer.k;
  if (k_taps == 0 || layer.kp < k_taps || layer.stride == 0) return false;
  // Lists shorter than the call needs never reach the kernels.
  if (layer.padded_rows.size() < layer.out * layer.kp || layer.combined_scales.size() < layer.out ||
      layer.folded_bias.size() < layer.out)
    return false;
  const Conv2dSize o = conv2d_output_size(layer, h, w);
  const std::size_t in_image = layer.in * h * w, out_image = layer.out * o.h * o.w;
  if (input.size() < n * in_image) return false;
  if (target ? target->levels.size() < n * out_image
             : (out.n != n || out.c != layer.out || out.h != o.h || out.w != o.w || out.values.size() < n * out_image))
    return false;

  EngineScratch& s = engine_scratch();
  const std::int32_t* row_sums = layer.row_sums.data();
  if (layer.row_sums.size() < layer.out) {
    // A channel beyond the list sums its padded row.
    std::int32_t* sums = grow(s.row_sums, layer.out);
    for (std::size_t e = 0; e < layer.out; ++e) {
      std::int32_t sum = 0;
      for (std::size_t j = 0; j < layer.kp; ++j) sum += layer.padded_rows[e * layer.kp + j];
      sums[e] = e < layer.row_sums.size() ? layer.row_sums[e] : sum;
    }
    row_sums = sums;
  }
  for (std::size_t i = 0; i < n; ++i) {
    Image img;
    img.layer = &layer;
    img.x = input.data() + i * in_image;
    img.h = h, img.w = w, img.ho = o.h, img.wo = o.w, img.k_taps = k_taps;
    // The widest tiles the processor (under the cap) has; none: the portable form.
    img.tiles = form == Int8ConvForm::Vector ? widest_tiles() : Tiles::None;
    img.vector = img.tiles != Tiles::None;
    img.rq.combined = layer.combined_scales.data();
    img.rq.folded = layer.folded_bias.data();
    img.rq.row_sums = row_sums;
    img.rq.relu = relu;
    img.rq.plane = o.h * o.w;
    if (target) {
      img.rq.q = target->levels.data() + i * out_image;
      img.rq.q_scale = sanitized_scale(target->scale);
      img.rq.q_zero = target->zero_point;
    } else {
      img.rq.f32 = out.values.data() + i * out_image;
    }
    if (o.h == 0 || o.w == 0) continue;
    if (layer.k == 1 && layer.padding == 0) {
      pointwise(img);
    } else if (layer.k == 3 && layer.padding == 1 && layer.stride <= 2) {
      three_by_three(img);
    } else if (layer.k == 3 && layer.padding == 1) {
      strided_3x3(img);
    } else {
      general(img);
    }
  }
  return true;
}

}  // namespace tessarine_kernels
