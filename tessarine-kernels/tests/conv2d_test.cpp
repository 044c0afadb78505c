// 2-D convolution: the f32 way against a direct double convolution over the network's shapes and
// small widths, the tiles of a wide batch, the padded-planes entry's epilogues, the layer's
// precomputed int8 fields, the quantisers' rules and the prequantised cache's tag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "conv2d_direct.h"
#include "support/isa_cap.h"
#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/intra.h"

namespace tk = tessarine_kernels;

namespace {

std::vector<float> values(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count);
  for (float& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return out;
}

tk::Conv2dLayer f32_layer(std::size_t out, std::size_t in, std::size_t k, std::size_t stride, std::uint32_t seed) {
  return tk::build_conv2d_layer(values(out, seed + 1), values(out * in * k * k, seed), out, in, k, stride, std::nullopt);
}

// Every output against the double sum, within the rounding bound of its terms.
// `relative` bounds the error against the sum of the terms' magnitudes.
void expect_convolution(const tk::Conv2dLayer& layer, const tk::Tensor4& x, const tk::Tensor4& y, const char* what,
                        double relative = 1e-6) {
  const std::size_t k = layer.k, s = layer.stride, pad = layer.padding;
  ASSERT_EQ(y.c, layer.out);
  for (std::size_t n = 0; n < x.n; ++n)
    for (std::size_t o = 0; o < layer.out; ++o)
      for (std::size_t oh = 0; oh < y.h; ++oh)
        for (std::size_t ow = 0; ow < y.w; ++ow) {
          double sum = layer.bias[o], magnitude = std::fabs(sum);
          for (std::size_t ci = 0; ci < layer.in; ++ci)
            for (std::size_t kh = 0; kh < k; ++kh)
              for (std::size_t kw = 0; kw < k; ++kw) {
                const long ih = long(oh * s + kh) - long(pad), iw = long(ow * s + kw) - long(pad);
                if (ih < 0 || iw < 0 || ih >= long(x.h) || iw >= long(x.w)) continue;
                const double term = double(layer.weights[((o * layer.in + ci) * k + kh) * k + kw]) * x.at(n, ci, ih, iw);
                sum += term, magnitude += std::fabs(term);
              }
          const double bound = relative * magnitude + 1e-7;
          ASSERT_NEAR(y.at(n, o, oh, ow), sum, bound) << what << " n=" << n << " o=" << o << " at " << oh << "," << ow;
        }
}

const char* form_name(tk::Conv2dF32Form form) { return form == tk::Conv2dF32Form::Direct ? "direct" : "columns"; }

// The f32 ways on one path: every test runs under that path's cap.
class Conv2dF32Path : public ::testing::TestWithParam<tk::IsaLevel> {
 protected:
  tk::test::ScopedIsaCap cap_{GetParam()};
};

// The paths that have the direct way (AVX2 and wider).
std::vector<tk::IsaLevel> direct_levels() {
  std::vector<tk::IsaLevel> levels = tk::test::available_isa_levels();
  levels.erase(levels.begin());  // the plain loops: the columns way only
  return levels;
}

class Conv2dDirectPath : public Conv2dF32Path {};

TEST_P(Conv2dF32Path, MatchesDirectDoubleConvolution) {
  struct Case {
    std::size_t k, stride, in, out, h;
  };
  // Channel counts on both sides of the direct kernel's groups of 8; the widths cross its 48-position
  // tiles and the extra grid column.
  const Case cases[] = {{3, 1, 3, 5, 6},  {3, 2, 4, 6, 7},  {1, 2, 4, 6, 7},
                        {1, 1, 3, 4, 5},  {3, 1, 2, 9, 5},  {3, 2, 3, 17, 4}};
  const std::size_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 47, 48, 49, 97};
  for (const tk::Conv2dF32Form form : {tk::Conv2dF32Form::Columns, tk::Conv2dF32Form::Direct}) {
    for (const Case& c : cases) {
      const tk::Conv2dLayer layer =
          f32_layer(c.out, c.in, c.k, c.stride, static_cast<std::uint32_t>(c.k * 10 + c.stride + c.out));
      for (const std::size_t n : {std::size_t{1}, std::size_t{3}}) {
        for (const std::size_t w : widths) {
          tk::Tensor4 x{n, c.in, c.h, w, values(n * c.in * c.h * w, static_cast<std::uint32_t>(w + 100 * n))};
          tk::Tensor4 y;
          tk::conv2d_f32_with(form, layer, x, layer.weights, y, false);
          const tk::Conv2dSize o = tk::conv2d_output_size(layer, c.h, w);
          ASSERT_EQ(y.h, o.h);
          ASSERT_EQ(y.w, o.w);
          const std::string what = std::string(form_name(form)) + " k=" + std::to_string(c.k) + " s=" +
                                   std::to_string(c.stride) + " out=" + std::to_string(c.out) + " N=" +
                                   std::to_string(n) + " W=" + std::to_string(w);
          expect_convolution(layer, x, y, what.c_str());
        }
      }
    }
  }
}

// The columns way's order for one output value: the bias, then the products in the column matrix's
// row order (input channel, kh, kw; 0 outside the image), each rounded before its addition.
float columns_order(const tk::Conv2dLayer& layer, const tk::Tensor4& x, std::size_t n, std::size_t o, std::size_t oh,
                    std::size_t ow) {
  const std::size_t k = layer.k;
  float sum = layer.bias[o];
  for (std::size_t ci = 0; ci < layer.in; ++ci)
    for (std::size_t kh = 0; kh < k; ++kh)
      for (std::size_t kw = 0; kw < k; ++kw) {
        const long ih = long(oh * layer.stride + kh) - long(layer.padding);
        const long iw = long(ow * layer.stride + kw) - long(layer.padding);
        const bool inside = ih >= 0 && iw >= 0 && ih < long(x.h) && iw < long(x.w);
        const float w = layer.weights[((o * layer.in + ci) * k + kh) * k + kw];
        const float product = w * (inside ? x.at(n, ci, ih, iw) : 0.0f);
        sum = sum + product;
      }
  return sum;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether output position p of an image of `positions` is in a column tile (4,096 positions; a 1x1
// unpadded stride-1 image is one product) that the packed product takes directly: N < 64, K < 32 or
// M x N x K < 16,384.
bool direct_position(const tk::Conv2dLayer& layer, std::size_t positions, std::size_t p) {
  const bool plain = layer.k == 1 && layer.padding == 0 && layer.stride == 1;
  const std::size_t tile = plain ? positions : tk::kConv2dTileColumns, start = p / tile * tile;
  const std::size_t width = std::min(tile, positions - start), kk = layer.in * layer.k * layer.k;
  return width < 64 || kk < 32 || layer.out * width * kk < 16384;
}

TEST_P(Conv2dF32Path, DirectProductsHaveTheColumnsOrdersBits) {
  // Shapes whose products, or whose last tile's, the packed product takes directly: the embedding's
  // stem (K = 9), other K < 32, and layers whose images end in a tile of fewer than 64 positions or
  // have fewer than 64 in all (Winograd layers among them). Every way the layer takes, and the direct
  // way asked for by form, give those positions the columns way's bits on every path; the library's
  // positions stay within the rounding bound.
  struct Case {
    std::size_t out, in, k, stride, h, w, n;
    bool int8 = false;  // int8 weights without input quantisation, as the network's stem: the f32 way
  };
  const Case cases[] = {
      {32, 1, 3, 1, 80, 200, 1, true},  // the stem of a 200-frame clip: 16,000 positions in four tiles
      {32, 1, 3, 1, 80, 7, 2},          // the stem's shape, two short clips
      {16, 3, 3, 2, 9, 30, 1},          // K = 27, strided
      {24, 16, 1, 2, 10, 40, 1},        // K = 16, 1x1 strided
      {24, 16, 1, 1, 10, 40, 1},        // K = 16, 1x1 unpadded: one product
      {32, 32, 3, 1, 8, 515, 1},        // 4,120 positions: a last tile of 24
      {64, 64, 3, 1, 10, 5, 2},         // 50 positions
      {64, 32, 3, 2, 10, 10, 1},        // 25 positions, strided
  };
  for (const Case& c : cases) {
    const auto seed = static_cast<std::uint32_t>(c.out + c.in + c.w);
    tk::Conv2dLayer layer = f32_layer(c.out, c.in, c.k, c.stride, seed);
    if (c.int8) {
      tk::QuantizedWeight q;
      for (const float v : values(c.out * c.in * c.k * c.k, seed)) {
        q.values.push_back(static_cast<std::int8_t>(v * 127));
      }
      q.scale = values(c.out, seed + 2);
      for (float& v : q.scale) v = 0.01f + std::fabs(v) * 0.02f;
      layer = tk::build_conv2d_layer(layer.bias, q, c.out, c.in, c.k, c.stride, std::nullopt);
    }
    const tk::Tensor4 x{c.n, c.in, c.h, c.w, values(c.n * c.in * c.h * c.w, static_cast<std::uint32_t>(c.h + c.w))};
    tk::Tensor4 chosen, direct;
    tk::conv2d_forward(layer, x, chosen, false);
    tk::conv2d_f32_with(tk::Conv2dF32Form::Direct, layer, x, layer.weights, direct, false);
    const std::string what = std::to_string(c.out) + " x " + std::to_string(c.in) + " k" + std::to_string(c.k) + " s" +
                             std::to_string(c.stride) + " " + std::to_string(c.h) + " x " + std::to_string(c.w);
    expect_convolution(layer, x, chosen, what.c_str());
    const std::size_t positions = chosen.h * chosen.w;
    for (std::size_t n = 0; n < c.n; ++n)
      for (std::size_t o = 0; o < c.out; ++o)
        for (std::size_t p = 0; p < positions; ++p) {
          if (!direct_position(layer, positions, p)) continue;
          const std::size_t oh = p / chosen.w, ow = p % chosen.w;
          const float expected = columns_order(layer, x, n, o, oh, ow);
          ASSERT_TRUE(same_bits(chosen.at(n, o, oh, ow), expected))
              << what << " n=" << n << " o=" << o << " at " << oh << "," << ow << ": " << chosen.at(n, o, oh, ow)
              << " against " << expected;
          ASSERT_TRUE(same_bits(direct.at(n, o, oh, ow), expected))
              << what << " by form, n=" << n << " o=" << o << " at " << oh << "," << ow;
        }
  }
}

TEST_P(Conv2dDirectPath, DirectWayGivesTheSameBitsSplitOrAlone) {
  // Layers large enough to be split over the pool, each cut its own way: along the positions (many
  // tiles), along the output channels (few tiles, many channels), a strided layer whose input layout
  // is split too, and a strided 1x1. One image alone on one thread against the same image inside a
  // batch on three, with the layer's own weights and with others (packed for the call).
  struct Case {
    std::size_t out, in, k, stride, h, w;
  };
  const Case cases[] = {
      {64, 32, 3, 1, 40, 150},
      {256, 32, 3, 1, 10, 38},
      {64, 32, 3, 2, 40, 150},
      {128, 64, 1, 2, 40, 150},
  };
  for (const Case& c : cases) {
    const tk::Conv2dLayer layer = f32_layer(c.out, c.in, c.k, c.stride, 5);
    const std::vector<float> other = values(layer.weights.size(), 77);
    const std::size_t per = c.in * c.h * c.w;
    tk::Tensor4 x{2, c.in, c.h, c.w, values(2 * per, 3)};
    tk::Tensor4 first{1, c.in, c.h, c.w, std::vector<float>(x.values.begin(), x.values.begin() + per)};
    for (const std::span<const float> weights : {std::span<const float>(layer.weights), std::span<const float>(other)}) {
      tk::set_default_conv_threads(1);
      tk::Tensor4 alone;
      tk::conv2d_f32_with(tk::Conv2dF32Form::Direct, layer, first, weights, alone, true);
      tk::set_default_conv_threads(3);
      tk::Tensor4 split;
      tk::conv2d_f32_with(tk::Conv2dF32Form::Direct, layer, x, weights, split, true);
      tk::set_default_conv_threads(1);
      ASSERT_EQ(0, std::memcmp(alone.values.data(), split.values.data(), alone.size() * sizeof(float)))
          << c.out << " x " << c.in << " k" << c.k << " s" << c.stride;
      {
        // Every path's direct way writes the widest one's bits.
        tk::test::ScopedIsaCap widest(tk::IsaLevel::Avx512);
        tk::Tensor4 top;
        tk::conv2d_f32_with(tk::Conv2dF32Form::Direct, layer, first, weights, top, true);
        ASSERT_EQ(0, std::memcmp(alone.values.data(), top.values.data(), alone.size() * sizeof(float)))
            << c.out << " x " << c.in << " k" << c.k << " s" << c.stride << " against the widest path";
      }
      tk::Tensor4 columns;
      tk::conv2d_f32_with(tk::Conv2dF32Form::Columns, layer, first, weights, columns, true);
      for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_NEAR(alone.values[i], columns.values[i], 2e-5f) << i;
    }
  }
}

TEST_P(Conv2dDirectPath, PlanesGiveTheTensorWaysBitsAfterEachEpilogueAndKeepTheirPaddingZero) {
  // The padded-planes entry stores its tiles at grid positions (skipping the padding column) where the
  // tensor entry squeezes them together: the same sums, then the epilogue, on every path and the
  // widest. One channel's bias is NaN, so each epilogue's NaN rule shows; the residual is mixed in
  // sign. Shapes: 3x3 of both strides and 1x1 strided and not, output channels off the groups of 8,
  // rows crossing the 48-position tiles, and images whose products are the columns way's direct ones.
  struct Case {
    std::size_t out, in, k, stride, h, w;
  };
  const Case cases[] = {{9, 3, 3, 1, 5, 7},   {16, 20, 3, 1, 6, 49}, {6, 4, 3, 2, 7, 9},
                        {24, 16, 1, 2, 10, 40}, {5, 3, 1, 1, 5, 48}, {64, 64, 3, 1, 10, 5}};
  using tk::detail::Epilogue;
  const auto finish = [](Epilogue e, float v, float residual) {
    switch (e) {
      case Epilogue::kNone: return v;
      case Epilogue::kRelu: return 0.0f > v ? 0.0f : v;
      case Epilogue::kReluZeroNan: return v > 0.0f ? v : 0.0f;
      case Epilogue::kAddRelu: break;
    }
    const float s = residual + v;
    return s > 0.0f ? s : 0.0f;
  };
  for (const Case& c : cases) {
    std::vector<float> bias = values(c.out, 3);
    bias[c.out / 2] = std::numeric_limits<float>::quiet_NaN();
    const tk::Conv2dLayer layer =
        tk::build_conv2d_layer(bias, values(c.out * c.in * c.k * c.k, 4), c.out, c.in, c.k, c.stride, std::nullopt);
    const std::vector<float> packed = tk::detail::pack_direct_weights(layer.weights, c.out, c.in, c.k);
    const tk::Tensor4 x{1, c.in, c.h, c.w, values(c.in * c.h * c.w, 5)};
    tk::Tensor4 sums;
    tk::conv2d_f32_with(tk::Conv2dF32Form::Direct, layer, x, layer.weights, sums, false);
    const tk::Tensor4 residual{1, c.out, sums.h, sums.w, values(sums.size(), 6)};
    tk::detail::PaddedPlanes in;
    tk::detail::planes_from_image(x, 0, in);
    for (const Epilogue e : {Epilogue::kNone, Epilogue::kRelu, Epilogue::kReluZeroNan, Epilogue::kAddRelu}) {
      const auto run = [&] {
        tk::detail::PaddedPlanes out;
        if (e == Epilogue::kAddRelu) tk::detail::planes_from_image(residual, 0, out);
        tk::detail::direct_conv_planes(layer, packed, layer.bias, in, out, e);
        return out;
      };
      const tk::detail::PaddedPlanes out = run();
      const std::string what = std::to_string(c.out) + " x " + std::to_string(c.in) + " k" + std::to_string(c.k) +
                               " s" + std::to_string(c.stride) + " W=" + std::to_string(c.w) + " epilogue " +
                               std::to_string(static_cast<int>(e));
      ASSERT_EQ(out.c, c.out);
      ASSERT_EQ(out.h, sums.h);
      ASSERT_EQ(out.w, sums.w);
      std::vector<bool> value_at(out.values.size(), false);
      for (std::size_t o = 0; o < out.c; ++o)
        for (std::size_t r = 0; r < out.h; ++r)
          for (std::size_t col = 0; col < out.w; ++col) {
            const std::size_t at = o * out.channel_stride + 1 + (r + 1) * (out.w + 1) + col;
            value_at[at] = true;
            const float expected = finish(e, sums.at(0, o, r, col), residual.at(0, o, r, col));
            ASSERT_TRUE(same_bits(out.values[at], expected))
                << what << " o=" << o << " at " << r << "," << col << ": " << out.values[at] << " against " << expected;
          }
      for (std::size_t i = 0; i < out.values.size(); ++i) {
        if (value_at[i]) continue;
        ASSERT_EQ(out.values[i], 0.0f) << what << ": padding or slack float " << i;
      }
      tk::test::ScopedIsaCap widest(tk::IsaLevel::Avx512);
      const tk::detail::PaddedPlanes top = run();
      ASSERT_EQ(0, std::memcmp(out.values.data(), top.values.data(), out.values.size() * sizeof(float)))
          << what << " against the widest path";
    }
  }
}

TEST_P(Conv2dDirectPath, WinogradMatchesDirectDoubleConvolutionAndTheWidestPath) {
  struct Case {
    std::size_t in, out, h;
    std::vector<std::size_t> widths, batches;
  };
  // The network's stage shapes (4 x 4 blocks leave partial ones at the bottom of H = 10 and at the
  // right of most widths), channel counts off the groups of 8, and widths whose runs of 48 blocks
  // cross block rows and need two or three vectors (of 16 blocks, or of 8 on AVX2).
  const std::vector<std::size_t> small = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {{32, 32, 80, small, {1, 3}},     {64, 64, 40, {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 33}, {1}},
                        {128, 128, 20, {1, 5, 9}, {1}},  {256, 256, 10, {1, 6, 9}, {1}},
                        {3, 9, 7, small, {1, 3}},        {16, 20, 13, {47, 64, 97}, {1, 3}}};
  for (const tk::Conv2dF32Form form : {tk::Conv2dF32Form::Winograd2, tk::Conv2dF32Form::Winograd4}) {
    const bool four = form == tk::Conv2dF32Form::Winograd4;
    for (const Case& c : cases) {
      const tk::Conv2dLayer layer = f32_layer(c.out, c.in, 3, 1, static_cast<std::uint32_t>(c.in + c.out));
      for (const std::size_t n : c.batches) {
        for (const std::size_t w : c.widths) {
          tk::Tensor4 x{n, c.in, c.h, w, values(n * c.in * c.h * w, static_cast<std::uint32_t>(w + 100 * n))};
          tk::Tensor4 y;
          tk::conv2d_f32_with(form, layer, x, layer.weights, y, false);
          const std::string what = std::string(four ? "F(4x4)" : "F(2x2)") + " in=" + std::to_string(c.in) +
                                   " out=" + std::to_string(c.out) + " N=" + std::to_string(n) +
                                   " W=" + std::to_string(w);
          // Measured worst: F(2x2) 2.1e-7, F(4x4) 2.7e-6 of the terms' magnitudes.
          expect_convolution(layer, x, y, what.c_str(), four ? 1e-5 : 1e-6);
          // Every path's Winograd way writes the widest one's bits.
          tk::test::ScopedIsaCap widest(tk::IsaLevel::Avx512);
          tk::Tensor4 top;
          tk::conv2d_f32_with(form, layer, x, layer.weights, top, false);
          ASSERT_EQ(0, std::memcmp(y.values.data(), top.values.data(), y.size() * sizeof(float)))
              << what << " against the widest path";
        }
      }
    }
  }
}

TEST_P(Conv2dDirectPath, WinogradGivesTheSameBitsSplitOrAlone) {
  // Stage 1 splits by runs of blocks; stage 4 of a short clip has 30 blocks, so it also splits by
  // output channels. A ReLU layer and a batch of two whose second image is the first.
  struct Case {
    std::size_t channels, h, w;
  };
  for (const Case& c : {Case{32, 80, 150}, Case{256, 10, 38}}) {
    const tk::Conv2dLayer layer = f32_layer(c.channels, c.channels, 3, 1, 11);
    ASSERT_NE(layer.winograd_tile, 0u);
    const std::size_t per = c.channels * c.h * c.w;
    tk::Tensor4 one{1, c.channels, c.h, c.w, values(per, 21)};
    tk::Tensor4 two{2, c.channels, c.h, c.w, one.values};
    two.values.insert(two.values.end(), one.values.begin(), one.values.end());
    tk::set_default_conv_threads(1);
    tk::Tensor4 alone;
    tk::conv2d_f32(layer, one, layer.weights, alone, true);
    tk::set_default_conv_threads(3);
    tk::Tensor4 split;
    tk::conv2d_f32(layer, two, layer.weights, split, true);
    tk::set_default_conv_threads(1);
    for (std::size_t i = 0; i < 2; ++i)
      ASSERT_EQ(0, std::memcmp(alone.values.data(), split.values.data() + i * per, per * sizeof(float)))
          << c.channels << " channels, image " << i;
  }
}

TEST(Conv2dF32, WideBatchRunsInTilesWithTheSameResult) {
  // 3 images of 30 x 70 positions: 6,300 columns, two tiles, the second crossing an image boundary.
  const tk::Conv2dLayer layer = f32_layer(8, 2, 3, 1, 7);
  tk::Tensor4 x{3, 2, 30, 70, values(3 * 2 * 30 * 70, 9)};
  tk::Tensor4 y;
  tk::conv2d_forward(layer, x, y, true);
  for (float v : std::span(y.values.data(), y.size())) ASSERT_GE(v, 0.0f);
  tk::Tensor4 plain;
  tk::conv2d_forward(layer, x, plain, false);
  expect_convolution(layer, x, plain, "tiled batch");
}

TEST(Conv2dLayerBuild, Int8FieldsAndFoldedBias) {
  tk::QuantizedWeight q;
  q.values = {1, -2, 3, 4, 5, -6, 7, -8, 9, 10, 11, 12, 13, 14, 15, 16, 17, -18};  // 2 x 1 x 3 x 3
  q.scale = {0.5f, 0.25f};
  q.zero_point = {3, 3};  // stored but unused: weights are symmetric
  const tk::Conv2dLayer layer =
      tk::build_conv2d_layer({1.0f, -1.0f}, q, 2, 1, 3, 1, tk::ActivationQuant{0.1f, -128});
  EXPECT_EQ(layer.kp, 16u);
  ASSERT_EQ(layer.padded_rows.size(), 32u);
  EXPECT_EQ(layer.padded_rows[8], 9);
  EXPECT_EQ(layer.padded_rows[9], 0);
  EXPECT_EQ(layer.padded_rows[15], 0);
  EXPECT_EQ(layer.padded_rows[16], 10);
  EXPECT_EQ(layer.row_sums, (std::vector<std::int32_t>{13, 90}));
  EXPECT_EQ(layer.weights[1], -1.0f);
  EXPECT_EQ(layer.weights[10], 2.75f);
  ASSERT_EQ(layer.combined_scales.size(), 2u);
  EXPECT_EQ(layer.combined_scales[1], 0.25f * 0.1f);
  const float w0 = 0.5f * 0.1f;
  EXPECT_EQ(layer.folded_bias[0], 1.0f - (w0 * -128.0f) * 13.0f);
  // An input scale below 1e-12 multiplies as 1.0.
  const tk::Conv2dLayer tiny = tk::build_conv2d_layer({0, 0}, q, 2, 1, 3, 1, tk::ActivationQuant{1e-13f, 0});
  EXPECT_EQ(tiny.combined_scales[0], 0.5f);
  EXPECT_EQ(tiny.input_scale, 1e-13f);
}

TEST(Conv2dTensor, ResizeSaturatesAndOutputSizes) {
  tk::Tensor4 t;
  tk::resize_tensor(t, 2, 3, 4, 5);
  EXPECT_EQ(t.values.size(), 120u);
  const tk::Conv2dLayer s2 = f32_layer(1, 1, 3, 2, 1);
  EXPECT_EQ(tk::conv2d_output_size(s2, 80, 1).w, 1u);
  EXPECT_EQ(tk::conv2d_output_size(s2, 80, 9).w, 5u);
  EXPECT_EQ(tk::conv2d_output_size(s2, 80, 9).h, 40u);
}

TEST(Conv2dQuantizers, ExactRule) {
  struct Case {
    float x, scale;
    int zero, level;
  };
  const Case cases[] = {
      {2.5f, 1.0f, 0, 3},   {-2.5f, 1.0f, 0, -3}, {0.25f, 0.1f, 0, 3},   {5.0f, 0.0f, 0, 5},
      {5.0f, 1e-13f, 0, 5}, {300.0f, 1.0f, 0, 127}, {-300.0f, 1.0f, 0, -128}, {1.0f, 0.5f, -128, -126},
      {NAN, 1.0f, 7, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tk::quantize_value_i8(c.x, c.scale, static_cast<std::int8_t>(c.zero)), c.level) << c.x << " / " << c.scale;
  }
  std::vector<float> v = {2.5f, -2.5f, 0.26f, 1000.0f};
  tk::fake_quantize(v, 0.5f, 0);
  EXPECT_EQ(v, (std::vector<float>{2.5f, -2.5f, 0.5f, 63.5f}));
}

// The quantiser loops on every path the processor has (16, 8 and 1 lanes).
class Conv2dQuantizerPath : public ::testing::TestWithParam<tk::IsaLevel> {};

TEST_P(Conv2dQuantizerPath, InputQuantiserKeepsTheExactRuleInEveryLane) {
  tk::test::ScopedIsaCap cap(GetParam());
  // Halves and the floats just beside them, saturation, infinities and NaN, in 16-wide loads and the
  // scalar tail alike.
  std::vector<float> x;
  for (const float h : {0.5f, 1.5f, 2.5f, 126.5f, 8388607.5f}) {
    for (const float v : {h, std::nextafter(h, 0.0f), std::nextafter(h, 1e9f)}) {
      x.push_back(v);
      x.push_back(-v);
    }
  }
  for (const float v : {0.0f, -0.0f, 1e30f, -1e30f, INFINITY, -INFINITY, NAN, 3e-39f, 127.0f, -129.0f}) x.push_back(v);
  for (const float scale : {1.0f, 0.37f, 0.0f, 1e-13f, -0.5f}) {
    for (const int zero : {0, -128, 77}) {
      std::vector<std::int8_t> q(x.size());
      tk::quantize_input_i8(x, scale, static_cast<std::int8_t>(zero), q);
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(q[i], tk::quantize_value_i8(x[i], scale, static_cast<std::int8_t>(zero)))
            << x[i] << " / " << scale << " + " << zero << " at " << i;
      }
    }
  }
}

TEST_P(Conv2dQuantizerPath, WideReluQuantiseDiffersOnlyNearHalves) {
  tk::test::ScopedIsaCap cap(GetParam());
  std::vector<float> x = values(1000, 3);
  for (float& v : x) v *= 20.0f;
  x[5] = NAN;
  const std::vector<float> before = x;
  const tk::ActivationQuant q{0.07f, -100};
  tk::relu_and_prequantize(x, q);
  const tk::PrequantCache& cache = tk::prequant_cache();
  ASSERT_TRUE(cache.valid);
  EXPECT_EQ(cache.length, x.size());
  EXPECT_EQ(x[5], 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float y = std::max(before[i], 0.0f);
    if (!std::isnan(before[i])) {
      ASSERT_EQ(x[i], y);
    }
    const int exact = tk::quantize_value_i8(std::isnan(before[i]) ? 0.0f : y, q.scale, q.zero_point);
    const float v = y / q.scale;
    const bool near_half = std::fabs(v - std::floor(v) - 0.5f) < 1e-5f * std::max(1.0f, v);
    if (!near_half) {
      ASSERT_EQ(cache.buffer[i], exact) << i;
    }
  }
}

TEST(Conv2dPrequantCache, TagMustMatchAndIsClearedByEveryRead) {
  const std::vector<float> x = {0.5f, 1.0f, 2.0f};
  struct Case {
    float scale;
    std::int8_t zero;
    std::size_t length;
    bool reused;
  };
  const Case cases[] = {{0.1f, 0, 3, true}, {0.1000001f, 0, 3, false}, {0.1f, 1, 3, false}, {0.1f, 0, 2, false}};
  for (const Case& c : cases) {
    std::vector<float> y = x;
    tk::relu_and_prequantize(y, tk::ActivationQuant{0.1f, 0});
    tk::prequant_cache().buffer[0] = 99;  // a mark: only a reused copy still holds it
    const std::span<const float> input(x.data(), c.length);
    const std::span<const std::int8_t> got = tk::take_prequantized_input(input, c.scale, c.zero);
    EXPECT_FALSE(tk::prequant_cache().valid);
    EXPECT_EQ(got[0] == 99, c.reused) << c.scale << " " << int(c.zero) << " " << c.length;
    if (!c.reused) {
      EXPECT_EQ(got[0], tk::quantize_value_i8(0.5f, c.scale, c.zero));
    }
    // A second read finds no valid tag.
    EXPECT_EQ(tk::take_prequantized_input(input, c.scale, c.zero)[0], tk::quantize_value_i8(0.5f, c.scale, c.zero));
  }
}

TEST(Conv2dResidual, AddReluWithAndWithoutSuccessor) {
  std::vector<float> x = {1.0f, -3.0f, NAN, 0.5f};
  const std::vector<float> r = {0.5f, 1.0f, 1.0f, -1.0f};
  tk::residual_add_relu(x, r, std::nullopt);
  EXPECT_EQ(x, (std::vector<float>{1.5f, 0.0f, 0.0f, 0.0f}));
  std::vector<float> z = {1.0f, 2.0f};
  tk::residual_add_relu(z, std::vector<float>{0.25f, 0.25f}, tk::ActivationQuant{0.25f, 0});
  EXPECT_TRUE(tk::prequant_cache().valid);
  EXPECT_EQ(tk::prequant_cache().buffer[0], 5);
  EXPECT_EQ(tk::prequant_cache().buffer[1], 9);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths, Conv2dQuantizerPath, ::testing::ValuesIn(tk::test::available_isa_levels()),
                         tk::test::isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);
INSTANTIATE_TEST_SUITE_P(Paths, Conv2dF32Path, ::testing::ValuesIn(tk::test::available_isa_levels()),
                         tk::test::isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);
INSTANTIATE_TEST_SUITE_P(Paths, Conv2dDirectPath, ::testing::ValuesIn(direct_levels()),
                         tk::test::isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);
// A processor without AVX2 has no direct way to compare.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Conv2dDirectPath);
