// The int8 convolution engine on every path this processor has: exact sums against an int64 reference
// over a table of layers that reaches every path and chunk edge, the two requantisation rules side by
// side, the same bits from every vector path, the int8 target, splits over the pool (also with the pool
// busy), and refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/isa_cap.h"
#include "support/scoped_env.h"
#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/intra.h"

namespace tk = tessarine_kernels;
using tessarine_kernels::test::ScopedEnv;

namespace {

struct Shape {
  std::size_t k, stride, pad;
};

std::uint32_t draw(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

std::vector<std::int8_t> levels(std::size_t count, std::uint32_t seed, int range) {
  std::vector<std::int8_t> out(count);
  for (auto& v : out) v = static_cast<std::int8_t>(static_cast<int>(draw(seed) % (2 * range + 1)) - range);
  return out;
}

// Exact scales make both requantisation rules exact: power-of-two combined scales and whole-number
// folded biases. Otherwise the scales are general.
tk::Conv2dLayer int8_layer(Shape s, std::size_t in, std::size_t out, std::uint32_t seed, bool exact) {
  tk::QuantizedWeight q;
  // Small weights keep every sum inside f32's exact integers.
  q.values = levels(out * in * s.k * s.k, seed, exact ? 16 : 127);
  std::vector<float> bias(out);
  for (std::size_t c = 0; c < out; ++c) {
    q.scale.push_back(exact ? 1.0f : 0.0005f + 0.0001f * static_cast<float>(c % 13));
    bias[c] = 0.01f * static_cast<float>(static_cast<int>(c % 9) - 4);
  }
  tk::Conv2dLayer layer =
      tk::build_conv2d_layer(bias, q, out, in, s.k, s.stride, tk::ActivationQuant{exact ? 1.0f : 0.037f, -3});
  layer.padding = s.pad;
  if (exact) {
    for (std::size_t c = 0; c < out; ++c) {
      layer.combined_scales[c] = std::ldexp(1.0f, -static_cast<int>(c % 3));
      layer.folded_bias[c] = static_cast<float>(static_cast<int>(c % 7) - 3);
    }
  }
  return layer;
}

// The exact signed sums, taps outside the image holding the input zero point.
std::vector<std::int64_t> reference_sums(const tk::Conv2dLayer& l, std::size_t n, std::size_t h, std::size_t w,
                                         const std::vector<std::int8_t>& x) {
  const tk::Conv2dSize o = tk::conv2d_output_size(l, h, w);
  std::vector<std::int64_t> sums(n * l.out * o.h * o.w);
  const std::size_t taps = l.in * l.k * l.k;
  std::vector<std::int64_t> column(taps);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t oh = 0; oh < o.h; ++oh)
      for (std::size_t ow = 0; ow < o.w; ++ow) {
        std::size_t r = 0;
        for (std::size_t ci = 0; ci < l.in; ++ci)
          for (std::size_t kh = 0; kh < l.k; ++kh)
            for (std::size_t kw = 0; kw < l.k; ++kw, ++r) {
              const long ih = long(oh * l.stride + kh) - long(l.padding);
              const long iw = long(ow * l.stride + kw) - long(l.padding);
              const bool inside = ih >= 0 && iw >= 0 && ih < long(h) && iw < long(w);
              column[r] = inside ? x[((i * l.in + ci) * h + ih) * w + iw] : l.input_zero_point;
            }
        for (std::size_t e = 0; e < l.out; ++e) {
          std::int64_t sum = 0;
          for (std::size_t t = 0; t < taps; ++t) sum += column[t] * l.int8_weights[e * taps + t];
          sums[((i * l.out + e) * o.h + oh) * o.w + ow] = sum;
        }
      }
  return sums;
}

// The two rules of requantisation for one sum.
float separate(std::int64_t acc, float c, float f, bool relu) {
  float v = static_cast<float>(acc) * c;
  v = v + f;
  return relu && v < 0.0f ? 0.0f : v;
}
float fused(std::int64_t acc, float c, float f, bool relu) {
  const float v = std::fmaf(static_cast<float>(acc), c, f);
  return relu && v < 0.0f ? 0.0f : v;
}

struct ConvRun {
  tk::Tensor4 out;
  std::vector<std::int8_t> target;
  bool handled = false;
};

ConvRun run(tk::Int8ConvForm form, const tk::Conv2dLayer& l, std::size_t n, std::size_t h, std::size_t w,
        const std::vector<std::int8_t>& x, bool relu, const tk::ActivationQuant* target_quant = nullptr) {
  ConvRun r;
  const tk::Conv2dSize o = tk::conv2d_output_size(l, h, w);
  tk::resize_tensor(r.out, n, l.out, o.h, o.w);
  std::fill(r.out.values.begin(), r.out.values.end(), -999.0f);
  if (target_quant) {
    r.target.assign(n * l.out * o.h * o.w, 99);
    const tk::Int8OutputTarget t{r.target, target_quant->scale, target_quant->zero_point};
    r.handled = tk::int8_conv_forward_with(form, l, n, h, w, x, r.out, relu, &t);
  } else {
    r.handled = tk::int8_conv_forward_with(form, l, n, h, w, x, r.out, relu);
  }
  return r;
}

// Input width giving output width `wo` for the shape.
std::size_t input_width(Shape s, std::size_t wo) {
  if (s.k == 1 && s.pad == 1) return std::max<std::size_t>(wo, 3) - 2;
  if (s.k == 5) return wo + 2;
  return (wo - 1) * s.stride + 1;
}

const Shape kShapes[] = {
    {1, 1, 0}, {1, 2, 0},  // pointwise
    {3, 1, 1}, {3, 2, 1},  // rolling rows
    {3, 3, 1},             // wide stride
    {5, 1, 1}, {1, 1, 1},  // everything else
};
// Output widths around the chunk edges: single columns below 16, 16/32 chunks, overlapping tails.
const std::size_t kWidths[] = {1, 2, 15, 16, 17, 24, 31, 32, 33, 40, 47, 48, 49, 63, 64, 65, 70};
struct Channels {
  std::size_t in, out;
};
// Remainder channels after groups of 4, many groups, and rows long enough for the chunk-outer order.
const Channels kChannels[] = {{1, 1}, {3, 6}, {16, 130}, {2, 260}, {260, 5}};

void expect_exact_table(tk::Int8ConvForm form) {
  const std::size_t h = 5;
  const tk::ActivationQuant target_quant{0.5f, 3};
  for (const Shape& s : kShapes) {
    for (const Channels& ch : kChannels) {
      const tk::Conv2dLayer l = int8_layer(s, ch.in, ch.out, static_cast<std::uint32_t>(s.k * 7 + s.stride + ch.out), true);
      for (std::size_t wi = 0; wi < std::size(kWidths); ++wi) {
        const std::size_t w = input_width(s, kWidths[wi]);
        const std::size_t n = wi % 4 == 1 ? 2 : 1;
        const bool relu = wi % 2 == 0;
        const std::vector<std::int8_t> x = levels(n * ch.in * h * w, static_cast<std::uint32_t>(w * 31 + n), 127);
        const std::vector<std::int64_t> sums = reference_sums(l, n, h, w, x);
        const bool with_target = s.k == 3 && s.stride == 1;
        const ConvRun r = run(form, l, n, h, w, x, relu, with_target ? &target_quant : nullptr);
        ASSERT_TRUE(r.handled);
        const std::size_t plane = r.out.h * r.out.w;
        for (std::size_t i = 0; i < sums.size(); ++i) {
          const std::size_t e = i / plane % l.out;
          const float want = separate(sums[i], l.combined_scales[e], l.folded_bias[e], relu);
          // Built only when an assertion fails.
          const auto at = [&] {
            return "k=" + std::to_string(s.k) + " s=" + std::to_string(s.stride) + " p=" + std::to_string(s.pad) +
                   " in=" + std::to_string(ch.in) + " out=" + std::to_string(ch.out) +
                   " Wo=" + std::to_string(kWidths[wi]) + " N=" + std::to_string(n) + " value " + std::to_string(i);
          };
          if (with_target) {
            ASSERT_EQ(r.target[i], tk::quantize_value_i8(want, target_quant.scale, target_quant.zero_point)) << at();
          } else {
            ASSERT_EQ(r.out.values[i], want) << at();
          }
        }
      }
    }
  }
}

// Each test runs under the cap of one path; the vector form then takes that path's tiles.
class Int8ConvPath : public ::testing::TestWithParam<tk::IsaLevel> {
 protected:
  tk::test::ScopedIsaCap cap_{GetParam()};
};

}  // namespace

TEST(Int8ConvEngine, PortableSumsEqualTheInt64Reference) { expect_exact_table(tk::Int8ConvForm::Portable); }

TEST_P(Int8ConvPath, VectorSumsEqualTheInt64Reference) { expect_exact_table(tk::Int8ConvForm::Vector); }

TEST_P(Int8ConvPath, GeneralScalesDifferOnlyByTheFusedRounding) {
  struct Case {
    Shape shape;
    std::size_t in, out, wo;
  };
  // 130 channels: 128 and 129 are never in a tile; 15 columns: every column single; 40 columns:
  // chunks 0..31 and 24..39.
  const Case cases[] = {
      {{3, 1, 1}, 16, 130, 15}, {{3, 1, 1}, 16, 130, 40}, {{3, 2, 1}, 8, 130, 40},
      {{1, 2, 0}, 32, 6, 33},   {{3, 3, 1}, 4, 9, 70},    {{3, 1, 1}, 300, 8, 20},
  };
  const std::size_t h = 4;
  const tk::ActivationQuant target_quant{0.043f, -5};
  for (const Case& c : cases) {
    const tk::Conv2dLayer l = int8_layer(c.shape, c.in, c.out, static_cast<std::uint32_t>(c.out + c.wo), false);
    const std::size_t w = input_width(c.shape, c.wo);
    const std::vector<std::int8_t> x = levels(c.in * h * w, 77, 127);
    const std::vector<std::int64_t> sums = reference_sums(l, 1, h, w, x);
    const ConvRun vec = run(tk::Int8ConvForm::Vector, l, 1, h, w, x, true);
    const ConvRun port = run(tk::Int8ConvForm::Portable, l, 1, h, w, x, true);
    if (GetParam() != tk::IsaLevel::Portable) {
      // Every vector path writes the widest one's bits.
      tk::test::ScopedIsaCap widest(tk::IsaLevel::Avx512);
      const ConvRun top = run(tk::Int8ConvForm::Vector, l, 1, h, w, x, true);
      ASSERT_EQ(0, std::memcmp(top.out.values.data(), vec.out.values.data(), vec.out.size() * sizeof(float)))
          << c.in << " x " << c.out << ", Wo " << c.wo;
    }
    const std::size_t plane = vec.out.h * vec.out.w;
    const bool tiled_path = c.shape.stride <= 2;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const std::size_t e = i / plane;
      const float two = separate(sums[i], l.combined_scales[e], l.folded_bias[e], true);
      const float one = fused(sums[i], l.combined_scales[e], l.folded_bias[e], true);
      ASSERT_EQ(port.out.values[i], two) << "portable, channel " << e << " value " << i;
      const float v = vec.out.values[i];
      ASSERT_TRUE(v == two || v == one) << "vector, channel " << e << " value " << i;
      if (tiled_path && (e >= l.out / 4 * 4 || c.wo < 16)) {
        ASSERT_EQ(v, two) << "scalar position " << i;
      }
    }
    if (c.shape.k == 3 && c.shape.stride == 1) {
      const ConvRun vq = run(tk::Int8ConvForm::Vector, l, 1, h, w, x, true, &target_quant);
      const ConvRun pq = run(tk::Int8ConvForm::Portable, l, 1, h, w, x, true, &target_quant);
      for (std::size_t i = 0; i < sums.size(); ++i) {
        const std::size_t e = i / plane;
        const float two = separate(sums[i], l.combined_scales[e], l.folded_bias[e], true);
        ASSERT_EQ(pq.target[i], tk::quantize_value_i8(two, target_quant.scale, target_quant.zero_point)) << i;
        ASSERT_LE(std::abs(vq.target[i] - pq.target[i]), 1) << i;
      }
    }
  }
}

// The value a position must hold: the fused rule where a vector tile would write it (channels below
// the last full group of 4, rows of at least 16 columns, 3x3 stride-1 layers on a vector path), else
// two roundings.
float position_value(const tk::Conv2dLayer& l, std::int64_t sum, std::size_t e, std::size_t wo, bool relu,
                     bool vector) {
  const bool fused_rule = vector && e < l.out / 4 * 4 && wo >= 16;
  return fused_rule ? fused(sum, l.combined_scales[e], l.folded_bias[e], relu)
                    : separate(sum, l.combined_scales[e], l.folded_bias[e], relu);
}

// 3x3 stride-1 shapes at the edges of 2x2 output tiles, of blocks of tiles and of channel pairs and
// groups: every value bit for bit the int64 reference under its position's rule. General scales for
// the f32 output (the two rules differ there); exact ones for the int8 target, whose levels then
// follow from either rule.
TEST_P(Int8ConvPath, ThreeByThreeEdgesEqualTheReferenceUnderEachRule) {
  const bool vector = GetParam() != tk::IsaLevel::Portable;
  const std::size_t heights[] = {1, 2, 5, 6};
  // Below 16 columns (scalar rule), 16, 17 and 40 (tile rows inside one block), 301 (blocks ending
  // inside tile rows).
  const std::size_t widths[] = {1, 3, 15, 16, 17, 40, 301};
  // Odd channel counts leave a pair half empty; 6 and 130 leave channels past the last group of 4.
  const Channels channels[] = {{1, 4}, {2, 6}, {3, 6}, {33, 130}};
  const tk::ActivationQuant target_quant{0.5f, 3};
  std::size_t run_index = 0;
  for (const Channels& ch : channels) {
    for (const bool exact : {false, true}) {
      const tk::Conv2dLayer l =
          int8_layer({3, 1, 1}, ch.in, ch.out, static_cast<std::uint32_t>(ch.in * 13 + ch.out), exact);
      for (const std::size_t h : heights) {
        for (const std::size_t w : widths) {
          if (ch.out == 130 && w == 301 && h > 2) continue;  // the reference's time, not new edges
          const bool relu = ++run_index % 2 == 0;
          const std::vector<std::int8_t> x = levels(ch.in * h * w, static_cast<std::uint32_t>(h * 1000 + w), 127);
          const std::vector<std::int64_t> sums = reference_sums(l, 1, h, w, x);
          const ConvRun r = run(tk::Int8ConvForm::Vector, l, 1, h, w, x, relu, exact ? &target_quant : nullptr);
          ASSERT_TRUE(r.handled);
          for (std::size_t i = 0; i < sums.size(); ++i) {
            const std::size_t e = i / (h * w);
            const float want = position_value(l, sums[i], e, w, relu, vector);
            const auto at = [&] {
              return "in=" + std::to_string(ch.in) + " out=" + std::to_string(ch.out) + " H=" + std::to_string(h) +
                     " W=" + std::to_string(w) + " relu=" + std::to_string(relu) + " channel " + std::to_string(e) +
                     " position " + std::to_string(i % (h * w));
            };
            if (exact) {
              ASSERT_EQ(r.target[i], tk::quantize_value_i8(want, target_quant.scale, target_quant.zero_point)) << at();
            } else {
              ASSERT_EQ(r.out.values[i], want) << at();
            }
          }
        }
      }
    }
  }
}

// The largest sums the int8 levels allow: inputs and weights at -128 and 127 (constant, checkerboard
// and random signs, the zero point at -128), at 256 input channels, at 404 (the most a 3x3 stride-1
// layer may have for the integer Winograd form's 32-bit intermediates) and at 405 (past it).
TEST_P(Int8ConvPath, ExtremeLevelsGiveExactSums) {
  struct Case {
    const char* what;
    std::size_t in;
    int input, weight;  // 0: checkerboard of -128 and 127; 1: random signs; else the constant
  };
  const Case cases[] = {
      {"all -128 by all -128", 256, -128, -128}, {"all 127 by all -128", 256, 127, -128},
      {"checkerboard by -128", 256, 0, -128},    {"random by random", 256, 1, 1},
      {"all -128 by all -128", 404, -128, -128}, {"checkerboard by checkerboard", 404, 0, 0},
      {"random by random", 404, 1, 1},           {"all -128 by all 127", 405, -128, 127},
  };
  const bool vector = GetParam() != tk::IsaLevel::Portable;
  const std::size_t h = 5, w = 18, out = 5;
  const auto fill = [](std::size_t count, int how, std::uint32_t seed) {
    std::vector<std::int8_t> v(count);
    for (std::size_t i = 0; i < count; ++i) {
      const bool low = how == 0 ? (i + i / w) % 2 == 0 : how == 1 ? draw(seed) % 2 == 0 : how == -128;
      v[i] = static_cast<std::int8_t>(low ? -128 : 127);
    }
    return v;
  };
  for (const Case& c : cases) {
    tk::QuantizedWeight q;
    q.values = fill(out * c.in * 9, c.weight, 7);
    q.scale.assign(out, 1.0f);
    const tk::Conv2dLayer l =
        tk::build_conv2d_layer(std::vector<float>(out, 0.5f), q, out, c.in, 3, 1, tk::ActivationQuant{0.001f, -128});
    const std::vector<std::int8_t> x = fill(c.in * h * w, c.input, 11);
    const std::vector<std::int64_t> sums = reference_sums(l, 1, h, w, x);
    const ConvRun r = run(tk::Int8ConvForm::Vector, l, 1, h, w, x, false);
    ASSERT_TRUE(r.handled);
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const std::size_t e = i / (h * w);
      ASSERT_EQ(r.out.values[i], position_value(l, sums[i], e, w, false, vector))
          << c.what << ", in=" << c.in << ", channel " << e << " position " << i % (h * w) << ", sum " << sums[i];
    }
  }
}

TEST_P(Int8ConvPath, SplitsGiveTheUnsplitValues) {
  struct Case {
    const char* what;
    Shape shape;
    std::size_t in, out, h, w;
  };
  const Case cases[] = {
      {"row split", {3, 1, 1}, 64, 64, 20, 100},
      {"channel split packed ahead", {3, 1, 1}, 32, 258, 10, 40},
      {"channel split, stride 2", {3, 2, 1}, 64, 256, 20, 80},
      {"odd sizes, blocks ending inside tile rows", {3, 1, 1}, 35, 70, 21, 77},
  };
  const tk::Int8ConvForm forms[] = {tk::Int8ConvForm::Portable, tk::Int8ConvForm::Vector};
  for (const Case& c : cases) {
    const tk::Conv2dLayer l = int8_layer(c.shape, c.in, c.out, 5, true);
    const std::vector<std::int8_t> x = levels(c.in * c.h * c.w, 91, 127);
    const std::vector<std::int64_t> sums = reference_sums(l, 1, c.h, c.w, x);
    const tk::Conv2dSize o = tk::conv2d_output_size(l, c.h, c.w);
    ASSERT_GE(c.in * c.out * o.h * o.w * 9, 20'000'000u) << c.what << " must be large enough to split";
    std::vector<float> want(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const std::size_t e = i / (o.h * o.w);
      want[i] = separate(sums[i], l.combined_scales[e], l.folded_bias[e], false);
    }
    for (const tk::Int8ConvForm form : forms) {
      const char* form_name = form == tk::Int8ConvForm::Vector ? "vector" : "portable";
      for (const char* threads : {"1", "3", "8"}) {
        ScopedEnv env("TESSARINE_CONV_THREADS", threads);
        const ConvRun r = run(form, l, 1, c.h, c.w, x, false);
        ASSERT_TRUE(r.handled);
        EXPECT_EQ(r.out.values, want) << c.what << ", " << form_name << ", " << threads << " threads";
      }
      ScopedEnv env("TESSARINE_CONV_THREADS", "3");
      {
        // The pool busy: the calling thread computes every part itself.
        auto lock = tk::try_lock_intra_pool();
        ASSERT_TRUE(lock.owns_lock());
        ConvRun r;
        std::thread([&] { r = run(form, l, 1, c.h, c.w, x, false); }).join();
        EXPECT_EQ(r.out.values, want) << c.what << ", " << form_name << ", pool busy";
      }
      // Two submitters at once: one of them finds the pool busy.
      ConvRun a, b;
      std::thread ta([&] {
        for (int i = 0; i < 3 && (a = run(form, l, 1, c.h, c.w, x, false)).out.values == want; ++i) {
        }
      });
      std::thread tb([&] {
        for (int i = 0; i < 3 && (b = run(form, l, 1, c.h, c.w, x, false)).out.values == want; ++i) {
        }
      });
      ta.join();
      tb.join();
      EXPECT_EQ(a.out.values, want) << c.what << ", " << form_name << ", first of two submitters";
      EXPECT_EQ(b.out.values, want) << c.what << ", " << form_name << ", second of two submitters";
    }
  }
}

TEST_P(Int8ConvPath, DeclinesWithoutWriting) {
  struct Case {
    const char* what;
    std::size_t in;
    std::size_t kp_cut;  // bytes taken off the padded row length
  };
  const Case cases[] = {{"no input channels", 0, 0}, {"padded rows shorter than K", 3, 16}};
  for (const Case& c : cases) {
    tk::Conv2dLayer l = int8_layer({3, 1, 1}, c.in, 4, 1, true);
    l.kp -= c.kp_cut;
    const std::vector<std::int8_t> x(std::max<std::size_t>(c.in, 1) * 4 * 4, 1);
    for (const tk::Int8ConvForm form : {tk::Int8ConvForm::Portable, tk::Int8ConvForm::Vector}) {
      const ConvRun r = run(form, l, 1, 4, 4, x, false);
      EXPECT_FALSE(r.handled) << c.what;
      for (const float v : r.out.values) ASSERT_EQ(v, -999.0f) << c.what;
    }
  }
}

namespace {

extern "C" char** environ;

// Runs this test program again with one test and the given switches (and the plain loops' cap from its
// start when `portable`); returns its report line.
std::string run_switch_child(const char* no_i8, const char* i8, bool portable) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("tk-int8-switch-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(report);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("TESSARINE_NO_I8_CONV=") && !entry.starts_with("TESSARINE_I8_CONV=")) env.emplace_back(entry);
  }
  env.push_back("TK_INT8_SWITCH_REPORT=" + report.string());
  if (portable) env.push_back("TK_INT8_SWITCH_PORTABLE=1");
  if (no_i8) env.push_back(std::string("TESSARINE_NO_I8_CONV=") + no_i8);
  if (i8) env.push_back(std::string("TESSARINE_I8_CONV=") + i8);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=Int8ConvSwitch.ChildReport";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  std::filesystem::remove(report);
  return line;
}

}  // namespace

// The child side of OncePerProcess: reports the switch and whether a layer ran on the engine.
TEST(Int8ConvSwitch, ChildReport) {
  const char* report = std::getenv("TK_INT8_SWITCH_REPORT");
  if (!report) GTEST_SKIP() << "runs only as the child of Int8ConvSwitch.OncePerProcess";
  std::optional<tk::test::ScopedIsaCap> cap;
  if (std::getenv("TK_INT8_SWITCH_PORTABLE")) cap.emplace(tk::IsaLevel::Portable);
  const tk::Conv2dLayer l = int8_layer({3, 1, 1}, 2, 4, 3, true);
  tk::Tensor4 x{1, 2, 3, 5, std::vector<float>(30, 1.0f)};
  tk::Tensor4 y;
  tk::resize_tensor(y, 1, 4, 3, 5);
  const bool handled = tk::try_int8_conv(l, x, y, false);
  std::ofstream(report) << "enabled=" << tk::int8_conv_enabled() << " handled=" << handled;
}

TEST(Int8ConvSwitch, OncePerProcess) {
  struct Case {
    const char* no_i8;
    const char* i8;
    bool portable;
    bool enabled;
  };
  // On by default wherever the processor has the engine's vector tiles (AVX2 and FMA at least), whatever
  // the cap when it is first asked (a capped process runs the portable form); forced on without them, it
  // runs its portable form.
  const bool vector = tk::cpu_probed_level() >= tk::IsaLevel::Avx2;
  const Case cases[] = {
      {"", nullptr, false, false},  {"1", "1", false, false},        {nullptr, "", false, true},
      {nullptr, "0", false, true}, {nullptr, nullptr, false, vector}, {nullptr, nullptr, true, vector},
  };
  for (const Case& c : cases) {
    const std::string want = c.enabled ? "enabled=1 handled=1" : "enabled=0 handled=0";
    EXPECT_EQ(run_switch_child(c.no_i8, c.i8, c.portable), want)
        << "TESSARINE_NO_I8_CONV " << (c.no_i8 ? c.no_i8 : "(unset)") << ", TESSARINE_I8_CONV "
        << (c.i8 ? c.i8 : "(unset)") << (c.portable ? ", capped at the plain loops" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Int8ConvPath, ::testing::ValuesIn(tk::test::available_isa_levels()),
                         tk::test::isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);
