// The speaker-embedding network on generated files: input checks, load failures, the quantisation
// tensors' rules, pooling edges, the f32 twin against the double reference, the fake-quantised int8
// file against its twin, the step entries for a batch, and threads sharing one network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "support/isa_cap.h"
#include "support/onnx_writer.h"
#include "support/resnet34_model.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/intra.h"
#include "tessarine_kernels/resnet34.h"

namespace tk = tessarine_kernels;
using namespace tessarine_kernels::test;

namespace {

class ResNetFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    twin_ = new GeneratedModel(make_resnet34_model({.seed = 3}));
    const GeneratedModel q = make_resnet34_model({.int8 = true, .seed = 3});
    dir_ = new TempDir;
    write_file(dir_->path() / "twin.onnx", twin_->bytes);
    write_file(dir_->path() / "int8.onnx", q.bytes);
    twin_net_ = new tk::ResNet34(*tk::load_resnet34_model(dir_->path() / "twin.onnx"));
    int8_net_ = new tk::ResNet34(*tk::load_resnet34_model(dir_->path() / "int8.onnx"));
  }
  static void TearDownTestSuite() {
    delete twin_net_;
    delete int8_net_;
    delete twin_;
    delete dir_;
  }
  static inline GeneratedModel* twin_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline tk::ResNet34* twin_net_ = nullptr;
  static inline tk::ResNet34* int8_net_ = nullptr;
};

// Whether a path has the direct and Winograd ways, whose arithmetic is fixed value by value.
bool fixed_arithmetic(tk::IsaLevel level) { return level >= tk::IsaLevel::Avx2; }

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
  return dot / std::sqrt(aa * bb);
}

TEST_F(ResNetFiles, InputChecksGiveTheirTexts) {
  struct Case {
    std::size_t values, frames;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "need at least 1 fbank frame"},
      {80, 0, "need at least 1 fbank frame"},  // frames are checked before the shape
      {81, 1, "fbank must be T×80 (got T=1, mels=81)"},
      {159, 2, "fbank must be T×80 (got T=2, mels=79)"},
  };
  for (const Case& c : cases) {
    const std::vector<float> fbank(c.values, 0.5f);
    auto out = tk::resnet34_forward(*twin_net_, fbank, c.frames);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().text(), c.text);
  }
}

TEST_F(ResNetFiles, TwinMatchesTheDoubleReference) {
  for (const std::size_t frames : {std::size_t{1}, std::size_t{8}, std::size_t{200}}) {
    const std::vector<float> fbank = test_fbank(frames, 17);
    auto out = tk::resnet34_forward(*twin_net_, fbank, frames);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), tk::kEmbeddingSize);
    const std::vector<double> ref = reference_resnet34(twin_->weights, fbank.data(), frames);
    double peak = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      peak = std::max(peak, std::fabs(ref[i]));
      worst = std::max(worst, std::fabs((*out)[i] - ref[i]));
    }
    EXPECT_LE(worst, 1e-4 * peak) << "frames " << frames;
  }
}

TEST_F(ResNetFiles, FakeQuantisedInt8FileAgreesWithItsTwin) {
  EXPECT_TRUE(int8_net_->pool_int8);
  EXPECT_TRUE(int8_net_->stages[0][0].conv1.has_int8());
  EXPECT_TRUE(int8_net_->stages[0][0].conv1.has_input_quant);
  EXPECT_FALSE(twin_net_->stages[0][0].conv1.has_int8());
  for (const std::size_t frames : {std::size_t{8}, std::size_t{200}}) {
    const std::vector<float> fbank = test_fbank(frames, 29);
    auto q = tk::resnet34_forward(*int8_net_, fbank, frames);
    auto f = tk::resnet34_forward(*twin_net_, fbank, frames);
    ASSERT_TRUE(q && f);
    EXPECT_GT(cosine(*q, *f), 0.999) << "frames " << frames;
  }
}

TEST_F(ResNetFiles, ShortClipsPoolOneFrame) {
  for (std::size_t frames = 1; frames <= 8; ++frames) {
    const std::vector<float> fbank = test_fbank(frames, 5);
    tk::Tensor4 x;
    tk::resize_tensor(x, 1, 1, tk::kFbankBands, frames);
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t m = 0; m < tk::kFbankBands; ++m) x.values[m * frames + t] = fbank[t * tk::kFbankBands + m];
    tk::Tensor4 y = tk::resnet34_stem(*twin_net_, x);
    tk::quantize_activations_i8(y, twin_net_->stages[0]);
    const tk::Tensor4 z = tk::resnet34_stages(*twin_net_, std::move(y));
    ASSERT_EQ(z.w, 1u);
    ASSERT_EQ(z.c * z.h, tk::kPooledStatistics / 2);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
      const std::vector<float> s = tk::statistics_pooling(z, 0, count);
      for (std::size_t i = s.size() / 2; i < s.size(); ++i) ASSERT_EQ(s[i], std::sqrt(1e-7f));
      const std::vector<float> q = tk::resnet34_pool_int8(z, 0, count, int8_net_->pooling);
      for (std::size_t i = q.size() / 2; i < q.size(); ++i) ASSERT_TRUE(std::isfinite(q[i])) << "one frame, int8 pooling";
    }
  }
}

TEST_F(ResNetFiles, BatchThroughTheStepsEqualsSingleForwards) {
  // A clip's embedding must not depend on its batch: every item equals its own forward on one thread
  // bit for bit (in the quantised file one rounding difference would move a value by a whole output
  // step). With three threads, three of the four clips run side by side over the pool and the fourth
  // alone with its convolutions split; the features entry gives the steps' values.
  constexpr std::size_t kClips = 4;
  for (const tk::IsaLevel level : available_isa_levels()) {
    ScopedIsaCap cap(level);
    for (const std::size_t frames : {std::size_t{37}, std::size_t{48}}) {
      std::vector<std::vector<float>> clips;
      for (std::uint32_t b = 0; b < kClips; ++b) clips.push_back(test_fbank(frames, b + 1));
      for (const tk::ResNet34* net : {twin_net_, int8_net_}) {
        const char* name = net == int8_net_ ? "int8" : "twin";
        std::vector<std::vector<float>> singles;
        for (const auto& clip : clips) {
          auto single = tk::resnet34_forward(*net, clip, frames);
          ASSERT_TRUE(single.has_value());
          singles.push_back(std::move(*single));
        }
        tk::Tensor4 x;
        tk::resize_tensor(x, kClips, 1, tk::kFbankBands, frames);
        for (std::size_t b = 0; b < kClips; ++b)
          for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t m = 0; m < tk::kFbankBands; ++m) x.at(b, 0, m, t) = clips[b][t * tk::kFbankBands + m];
        for (const unsigned threads : {1u, 3u}) {
          tk::set_default_conv_threads(threads);
          tk::Tensor4 y = tk::resnet34_stem(*net, x);
          tk::quantize_activations_i8(y, net->stages[0]);
          const tk::Tensor4 z = tk::resnet34_stages(*net, std::move(y));
          const tk::Tensor4 features = tk::resnet34_features(*net, x, 0);
          tk::set_default_conv_threads(1);
          ASSERT_EQ(features.size(), z.size());
          EXPECT_EQ(0, std::memcmp(features.values.data(), z.values.data(), z.size() * sizeof(float))) << name;
          for (std::size_t b = 0; b < kClips; ++b) {
            std::vector<float> s = net->pool_int8 ? tk::resnet34_pool_int8(z, b, z.w, net->pooling)
                                                  : tk::statistics_pooling(z, b, z.w);
            tk::quantize_pooled_statistics(*net, s);
            EXPECT_EQ(tk::embedding_layer(*net, s), singles[b])
                << name << " on " << isa_level_label(level) << ", frames " << frames << ", item " << b << ", "
                << threads << " threads";
          }
        }
      }
    }
  }
}

TEST_F(ResNetFiles, StagesInPaddedPlanesGiveTheGeneralPathsBits) {
  // A successor's quantisation sends a stage down the general path (its values unchanged); without
  // one the f32 twin's stages stay in padded planes. Both must agree bit for bit, through the
  // downsampling blocks, on widths that leave stage 4 with 1 to 5 columns.
  // The stages in planes one after the other, and the whole network so (the stem's output stored
  // straight into them), must agree too. One clip carries a NaN into stage 1: conv1's ReLU keeps
  // it, the residual sum's ReLU makes it 0, on both paths alike.
  // On every path; where the ways are fixed, the stages give the widest path's bits as well.
  const tk::ActivationQuant successor{0.05f, 0};
  for (const tk::IsaLevel level : available_isa_levels()) {
    ScopedIsaCap cap(level);
    for (const std::size_t frames : {std::size_t{1}, std::size_t{9}, std::size_t{37}}) {
      for (const bool nan : {false, true}) {
        if (nan && frames != 37) continue;
        const std::vector<float> f = test_fbank(frames, 5);
        tk::Tensor4 x;
        tk::resize_tensor(x, 1, 1, tk::kFbankBands, frames);
        for (std::size_t t = 0; t < frames; ++t)
          for (std::size_t m = 0; m < tk::kFbankBands; ++m) x.at(0, 0, m, t) = f[t * tk::kFbankBands + m];
        const auto same_bits = [](const tk::Tensor4& a, const tk::Tensor4& b) {
          return a.size() == b.size() && a.w == b.w &&
                 std::memcmp(a.values.data(), b.values.data(), a.size() * sizeof(float)) == 0;
        };
        tk::Tensor4 y = tk::resnet34_stem(*twin_net_, x);
        tk::quantize_activations_i8(y, twin_net_->stages[0]);
        if (nan) y.at(0, 3, 40, 20) = std::numeric_limits<float>::quiet_NaN();
        const tk::Tensor4 stage1_input = y;
        for (std::size_t s = 0; s < 4; ++s) {
          const tk::Tensor4 general = tk::resnet34_stage(twin_net_->stages[s], y, successor);
          tk::Tensor4 planes = tk::resnet34_stage(twin_net_->stages[s], y, std::nullopt);
          ASSERT_TRUE(same_bits(planes, general))
              << isa_level_label(level) << ", frames " << frames << ", stage " << s + 1 << ", NaN " << nan;
          y = std::move(planes);
        }
        ASSERT_TRUE(same_bits(tk::resnet34_stages(*twin_net_, stage1_input), y))
            << isa_level_label(level) << ", frames " << frames << ", NaN " << nan;
        if (!nan) {
          ASSERT_TRUE(same_bits(tk::resnet34_features(*twin_net_, x, 0), y)) << "frames " << frames;
        }
        if (fixed_arithmetic(level)) {
          ScopedIsaCap widest(tk::IsaLevel::Avx512);
          ASSERT_TRUE(same_bits(tk::resnet34_stages(*twin_net_, stage1_input), y))
              << isa_level_label(level) << " against the widest path, frames " << frames << ", NaN " << nan;
        }
      }
    }
  }
}

TEST_F(ResNetFiles, ThreadsSharingOneNetworkAgree) {
  // Eight callers on one network, each convolution on its caller's thread alone or split over the
  // pool (three threads: one caller holds the pool, the others find it busy): the values of one
  // call on one thread.
  const std::vector<float> fbank = test_fbank(50, 8);
  for (const tk::ResNet34* net : {twin_net_, int8_net_}) {
    auto one = tk::resnet34_forward(*net, fbank, 50);
    ASSERT_TRUE(one.has_value());
    for (const unsigned conv_threads : {1u, 3u}) {
      tk::set_default_conv_threads(conv_threads);
      auto split = tk::resnet34_forward(*net, fbank, 50);
      std::vector<std::vector<float>> results(8);
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
          auto out = tk::resnet34_forward(*net, fbank, 50);
          if (out) results[i] = std::move(*out);
        });
      }
      for (auto& th : threads) th.join();
      tk::set_default_conv_threads(1);
      ASSERT_TRUE(split.has_value());
      EXPECT_EQ(*split, *one) << conv_threads << " threads";
      for (const auto& r : results) EXPECT_EQ(r, *one) << conv_threads << " threads";
    }
  }
}

TEST(ResNetLoad, OptionalTensorsDecideTheArithmetic) {
  struct Case {
    ResNetFixture fixture;
    bool pool_int8, input_quant, int8_weights, statistics;
  };
  const Case cases[] = {
      {{.seed = 4}, false, false, false, false},  // plain FLOAT file
      {{.int8 = true, .seed = 4}, true, true, true, true},
      {{.int8 = true, .seed = 4, .pooling_tensors = false}, false, true, true, true},
      {{.int8 = true, .seed = 4, .input_scales = false}, true, false, true, true},
      {{.int8 = true, .seed = 4, .statistics_tensors = false}, true, true, true, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir.path() / "m.onnx", make_resnet34_model(c.fixture).bytes);
    auto net = tk::load_resnet34_model(dir.path() / "m.onnx");
    ASSERT_TRUE(net.has_value()) << net.error().text();
    EXPECT_EQ(net->pool_int8, c.pool_int8);
    EXPECT_EQ(net->stages[2][3].conv2.has_input_quant, c.input_quant);
    EXPECT_EQ(net->stages[3][0].shortcut->has_int8(), c.int8_weights);
    EXPECT_EQ(net->sub_364.has_value(), c.statistics);
    EXPECT_EQ(net->stem.has_input_quant, false);
    const std::vector<float> fbank = test_fbank(20, 1);
    auto e = tk::resnet34_forward(*net, fbank, 20);
    ASSERT_TRUE(e.has_value());
    for (float v : *e) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(ResNetLoad, BrokenFilesNameTheTensor) {
  struct Case {
    ResNetFixture fixture;
    const char* text;
  };
  const Case cases[] = {
      {{.omit = {"onnx::Conv_419"}}, "weight onnx::Conv_419 missing or has shape [], expected [128]"},
      {{.dims_override = {{"onnx::Conv_418", {128, 128, 3, 2}}}},
       "weight onnx::Conv_418 missing or has shape [128, 128, 3, 2], expected [128, 128, 3, 3]"},
      {{.int8 = true, .dims_override = {{"onnx::Conv_367_quantized", {32, 1, 9}}}},
       "weight onnx::Conv_367 missing or has shape [32, 1, 9], expected [32, 1, 3, 3]"},
      {{.omit = {"model.seg_1.bias"}}, "weight model.seg_1.bias missing or has shape [], expected [256]"},
      {{.dims_override = {{"model.seg_1.weight", {256, 5119}}}},
       "weight model.seg_1.weight missing or has shape [256, 5119], expected [256, 5120]"},
      {{.omit = {"mean_vec"}}, "weight mean_vec missing or has shape [], expected [256]"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir.path() / "broken.onnx", make_resnet34_model(c.fixture).bytes);
    auto net = tk::load_resnet34_model(dir.path() / "broken.onnx");
    ASSERT_FALSE(net.has_value()) << c.text;
    EXPECT_EQ(net.error().text(), c.text);
  }
  auto missing = tk::load_resnet34_model(dir.path() / "absent.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, tk::KernelErrorKind::Io);
}

TEST(ResNetLoad, TensorQuantisationParameters) {
  const auto f32 = [](const std::string& name, tk::Shape dims, std::vector<float> v) {
    tk::InitTensor t;
    t.name = name, t.dims = std::move(dims), t.kind = tk::InitKind::Float, t.f32 = std::move(v);
    return t;
  };
  tk::OnnxInitializers m;
  m["a_scale"] = f32("a_scale", {}, {0.5f});
  m["a_zero_point"] = f32("a_zero_point", {}, {3.0f});  // FLOAT data
  m["b_scale"] = f32("b_scale", {}, {0.25f});
  tk::InitTensor z32;
  z32.kind = tk::InitKind::Int32, z32.i32 = {0x1FF};
  m["b_zero_point"] = z32;
  m["c_scale"] = f32("c_scale", {1}, {0.5f});  // not a scalar
  m["c_zero_point"] = z32;
  m["d_scale"] = f32("d_scale", {}, {0.5f});  // no zero point
  struct Case {
    const char* name;
    bool found;
    float scale;
    int zero;
  };
  const Case cases[] = {{"a", true, 0.5f, -128}, {"b", true, 0.25f, -1}, {"c", false, 0, 0}, {"d", false, 0, 0},
                        {"e", false, 0, 0}, {"", false, 0, 0}};
  for (const Case& c : cases) {
    const auto q = tk::read_tensor_qparams(m, c.name);
    ASSERT_EQ(q.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(q->scale, c.scale);
      EXPECT_EQ(q->zero_point, c.zero);
    }
  }
}

TEST(ResNetLoad, F32LayerWithInputQuantisationRunsFakeQuantised) {
  // A FLOAT file with a scale for the first block's input: f32 weights, fake-quantised input, and
  // no combined scales, so the int8 side never takes it.
  const GeneratedModel twin = make_resnet34_model({.seed = 6});
  const GeneratedModel quantised_input =
      make_resnet34_model({.seed = 6, .extra_float = {{"input.3_scale", {{}, {0.05f}}}, {"input.3_zero_point", {{}, {0.0f}}}}});
  TempDir dir;
  write_file(dir.path() / "a.onnx", twin.bytes);
  write_file(dir.path() / "b.onnx", quantised_input.bytes);
  auto a = tk::load_resnet34_model(dir.path() / "a.onnx");
  auto b = tk::load_resnet34_model(dir.path() / "b.onnx");
  ASSERT_TRUE(a && b);
  const tk::Conv2dLayer& conv1 = b->stages[0][0].conv1;
  EXPECT_TRUE(conv1.has_input_quant);
  EXPECT_EQ(conv1.input_zero_point, -128);
  EXPECT_TRUE(conv1.combined_scales.empty());
  const std::vector<float> fbank = test_fbank(30, 2);
  auto ea = tk::resnet34_forward(*a, fbank, 30);
  auto eb = tk::resnet34_forward(*b, fbank, 30);
  ASSERT_TRUE(ea && eb);
  EXPECT_NE(*ea, *eb);
  EXPECT_GT(cosine(*ea, *eb), 0.99);
}

}  // namespace

namespace {

TEST_F(ResNetFiles, TimeTilesGiveTheUntiledStageOutput) {
  EXPECT_EQ(tk::resnet34_time_stride(*twin_net_), 8u);
  EXPECT_EQ(tk::resnet34_receptive_halo(*twin_net_), 112u);
  // Four tiles of 512 core frames and their halos, the inner ones starting inside the clip;
  // long clips take the same path with longer tiles.
  const std::size_t frames = 1600, tile = 512;
  const std::vector<float> fbank = test_fbank(frames, 12);
  tk::Tensor4 x;
  tk::resize_tensor(x, 1, 1, tk::kFbankBands, frames);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t m = 0; m < tk::kFbankBands; ++m) x.values[m * frames + t] = fbank[t * tk::kFbankBands + m];
  const std::vector<tk::IsaLevel> levels = available_isa_levels();
  const tk::Tensor4 widest = [&] {
    ScopedIsaCap cap(levels.back());
    return tk::resnet34_features(*twin_net_, x, 0);
  }();
  for (const tk::IsaLevel level : levels) {
    ScopedIsaCap cap(level);
    const tk::Tensor4 whole = tk::resnet34_features(*twin_net_, x, 0);
    const tk::Tensor4 tiled = tk::resnet34_features(*twin_net_, x, tile);
    ASSERT_EQ(tiled.w, whole.w);
    ASSERT_EQ(tiled.w, 200u);
    ASSERT_EQ(tiled.size(), whole.size());
    double peak = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      peak = std::max(peak, std::fabs(double(whole.values[i])));
      worst = std::max(worst, std::fabs(double(whole.values[i]) - tiled.values[i]));
    }
    EXPECT_LE(worst, 1e-5 * peak) << isa_level_label(level);
    // With the direct and Winograd ways every value's arithmetic is fixed: the tiles give the same bits
    // (a halo too narrow for the Winograd blocks, or tiles off their grid, would not), and so does
    // every such path.
    if (fixed_arithmetic(level)) {
      EXPECT_EQ(worst, 0.0) << isa_level_label(level);
      ASSERT_EQ(whole.size(), widest.size());
      EXPECT_EQ(0, std::memcmp(whole.values.data(), widest.values.data(), whole.size() * sizeof(float)))
          << isa_level_label(level) << " against the widest path";
    }
  }
}

// The same network with the int8 engine kept off every layer: the fake-quantised f32 forward.
tk::ResNet34 fake_quantised_copy(const tk::ResNet34& net) {
  tk::ResNet34 copy = net;
  copy.stem.combined_scales.clear();
  for (auto& stage : copy.stages) {
    for (tk::BasicBlock& block : stage) {
      block.conv1.combined_scales.clear();
      block.conv2.combined_scales.clear();
      if (block.shortcut) block.shortcut->combined_scales.clear();
    }
  }
  return copy;
}

std::vector<float> embed_batch_item(const tk::ResNet34& net, const tk::Tensor4& z, std::size_t b) {
  std::vector<float> s =
      net.pool_int8 ? tk::resnet34_pool_int8(z, b, z.w, net.pooling) : tk::statistics_pooling(z, b, z.w);
  tk::quantize_pooled_statistics(net, s);
  return tk::embedding_layer(net, s);
}

TEST_F(ResNetFiles, Int8EngineAgreesWithFakeQuantisationAndTheTwin) {
  if (!tk::int8_conv_enabled()) GTEST_SKIP() << "the int8 engine is off in this process (no AVX2)";
  for (const tk::IsaLevel level : tk::test::available_isa_levels()) {
    tk::test::ScopedIsaCap cap(level);
    SCOPED_TRACE(tk::test::isa_level_label(level));
    const tk::ResNet34 fake = fake_quantised_copy(*int8_net_);
    for (const std::size_t frames : {std::size_t{1}, std::size_t{8}, std::size_t{200}, std::size_t{998}}) {
      const std::vector<float> fbank = test_fbank(frames, 41);
      auto engine = tk::resnet34_forward(*int8_net_, fbank, frames);
      auto fq = tk::resnet34_forward(fake, fbank, frames);
      auto twin = tk::resnet34_forward(*twin_net_, fbank, frames);
      ASSERT_TRUE(engine && fq && twin);
      EXPECT_NE(*engine, *fq) << "the engine must have run, frames " << frames;
      EXPECT_GT(cosine(*engine, *fq), 0.999) << "against fake quantisation, frames " << frames;
      EXPECT_GT(cosine(*engine, *twin), 0.999) << "against the twin, frames " << frames;
    }
    // A batch of three through the steps.
    const std::size_t frames = 120;
    tk::Tensor4 x;
    tk::resize_tensor(x, 3, 1, tk::kFbankBands, frames);
    std::vector<std::vector<float>> clips;
    for (std::size_t b = 0; b < 3; ++b) {
      clips.push_back(test_fbank(frames, static_cast<std::uint32_t>(50 + b)));
      for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t m = 0; m < tk::kFbankBands; ++m) x.at(b, 0, m, t) = clips[b][t * tk::kFbankBands + m];
    }
    tk::Tensor4 y = tk::resnet34_stem(*int8_net_, x);
    tk::quantize_activations_i8(y, int8_net_->stages[0]);
    const tk::Tensor4 z = tk::resnet34_stages(*int8_net_, std::move(y));
    for (std::size_t b = 0; b < 3; ++b) {
      auto fq = tk::resnet34_forward(fake, clips[b], frames);
      auto twin = tk::resnet34_forward(*twin_net_, clips[b], frames);
      ASSERT_TRUE(fq && twin);
      const std::vector<float> e = embed_batch_item(*int8_net_, z, b);
      EXPECT_GT(cosine(e, *fq), 0.999) << "batch item " << b;
      EXPECT_GT(cosine(e, *twin), 0.999) << "batch item " << b;
    }
  }
}

TEST_F(ResNetFiles, Int8EmbeddingStartsFromTheStemsDirectProducts) {
  // The stem (K = 9) is a direct product on every path: bias, then its nine products in order, each
  // rounded before its addition. A 200-frame clip's int8 embedding is the engine's on that stem, bit
  // for bit: a last-bit difference in the stem flips int8 codes of the first stage.
  if (!tk::int8_conv_enabled()) GTEST_SKIP() << "the int8 engine is off in this process (no AVX2)";
  const std::size_t frames = 200;
  const std::vector<float> fbank = test_fbank(frames, 43);
  tk::Tensor4 x;
  tk::resize_tensor(x, 1, 1, tk::kFbankBands, frames);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t m = 0; m < tk::kFbankBands; ++m) x.values[m * frames + t] = fbank[t * tk::kFbankBands + m];
  const tk::Conv2dLayer& stem = int8_net_->stem;
  ASSERT_EQ(stem.in, 1u);
  ASSERT_EQ(stem.k, 3u);
  tk::Tensor4 specified;
  tk::resize_tensor(specified, 1, stem.out, tk::kFbankBands, frames);
  for (std::size_t o = 0; o < stem.out; ++o)
    for (std::size_t h = 0; h < tk::kFbankBands; ++h)
      for (std::size_t w = 0; w < frames; ++w) {
        float sum = stem.bias[o];
        for (std::size_t kh = 0; kh < 3; ++kh)
          for (std::size_t kw = 0; kw < 3; ++kw) {
            const long ih = long(h + kh) - 1, iw = long(w + kw) - 1;
            const bool inside = ih >= 0 && iw >= 0 && ih < long(tk::kFbankBands) && iw < long(frames);
            const float product = stem.weights[o * 9 + kh * 3 + kw] * (inside ? x.at(0, 0, ih, iw) : 0.0f);
            sum = sum + product;
          }
        specified.at(0, o, h, w) = sum;
      }
  const auto embedding_from = [&](tk::Tensor4 y) {
    tk::quantize_activations_i8(y, int8_net_->stages[0]);
    const tk::Tensor4 z = tk::resnet34_stages(*int8_net_, std::move(y));
    return embed_batch_item(*int8_net_, z, 0);
  };
  for (const tk::IsaLevel level : available_isa_levels()) {
    ScopedIsaCap cap(level);
    const tk::Tensor4 y = tk::resnet34_stem(*int8_net_, x);
    ASSERT_EQ(y.size(), specified.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      differing += std::memcmp(&y.values[i], &specified.values[i], sizeof(float)) != 0;
    }
    EXPECT_EQ(differing, 0u) << "stem values off the direct product's order on " << isa_level_label(level);
    auto forward = tk::resnet34_forward(*int8_net_, fbank, frames);
    ASSERT_TRUE(forward.has_value());
    EXPECT_EQ(*forward, embedding_from(specified)) << isa_level_label(level);
  }
}

// One identity block of 16 channels with int8 weights and input quantisation on both convolutions.
tk::BasicBlock identity_block(float conv2_scale, bool conv2_int8) {
  const std::size_t c = 16;
  std::uint32_t seed = 12345;
  auto draw = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 8);
  };
  auto conv = [&](std::optional<tk::ActivationQuant> input, bool int8) {
    tk::QuantizedWeight q;
    for (std::size_t i = 0; i < c * c * 9; ++i) q.values.push_back(static_cast<std::int8_t>(draw() % 255 - 127));
    q.scale.assign(c, 0.0004f);
    std::vector<float> bias(c);
    for (float& b : bias) b = 0.001f * static_cast<float>(draw() % 21 - 10);
    if (int8) return tk::build_conv2d_layer(bias, q, c, c, 3, 1, input);
    std::vector<float> f(q.values.size());
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = q.values[i] * q.scale[i / (c * 9)];
    return tk::build_conv2d_layer(bias, f, c, c, 3, 1, input);
  };
  return {conv(tk::ActivationQuant{0.02f, -128}, true), conv(tk::ActivationQuant{conv2_scale, -100}, conv2_int8),
          std::nullopt};
}

tk::Tensor4 block_input() {
  tk::Tensor4 x;
  tk::resize_tensor(x, 2, 16, 6, 40);
  std::uint32_t seed = 7;
  for (float& v : x.values) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.5f;  // post-ReLU range
  }
  return x;
}

// The general block by its steps: conv1 with ReLU, conv2 on its (re)quantised output, identity, ReLU.
tk::Tensor4 general_steps(const tk::BasicBlock& block, const tk::Tensor4& x) {
  tk::Tensor4 t1, t2;
  tk::conv2d_forward(block.conv1, x, t1, true);
  tk::conv2d_forward(block.conv2, t1, t2, false);
  tk::Tensor4 out = x;
  for (std::size_t i = 0; i < out.size(); ++i) out.values[i] = std::max(out.values[i] + t2.values[i], 0.0f);
  return out;
}

TEST(ResNetFusedBlock, StaysInInt8WithinOneStepOfTheGeneralPath) {
  if (!tk::int8_conv_enabled()) GTEST_SKIP() << "the int8 engine is off in this process (no AVX2)";
  for (const tk::IsaLevel level : tk::test::available_isa_levels()) {
    tk::test::ScopedIsaCap cap(level);
    SCOPED_TRACE(tk::test::isa_level_label(level));
    const tk::BasicBlock block = identity_block(0.05f, true);
    const tk::Tensor4 x = block_input();
    const tk::Tensor4 fused = tk::resnet34_stage({block}, x, std::nullopt);

    // conv1's levels straight from the engine against conv1's f32 output quantised afterwards.
    const std::size_t levels = x.size();
    std::vector<std::int8_t> direct(levels);
    std::vector<float> q8(levels);
    std::vector<std::int8_t> input(levels);
    tk::quantize_input_i8(std::span(x.values.data(), levels), 0.02f, -128, input);
    tk::Tensor4 unused;
    const tk::Int8OutputTarget target{direct, 0.05f, -100};
    ASSERT_TRUE(tk::int8_conv_forward(block.conv1, 2, 6, 40, input, unused, true, &target));
    tk::Tensor4 t1;
    tk::conv2d_forward(block.conv1, x, t1, true);
    std::vector<std::int8_t> requantised(levels);
    tk::quantize_input_i8(std::span(t1.values.data(), levels), 0.05f, -100, requantised);
    int moved = 0;
    for (std::size_t i = 0; i < levels; ++i) {
      ASSERT_LE(std::abs(direct[i] - requantised[i]), 1) << i;
      moved += direct[i] != requantised[i];
    }
    EXPECT_LT(moved, static_cast<int>(levels / 100)) << "only values at a level's edge may move";

    // The block's output is conv2 of exactly those levels, added onto x.
    tk::Tensor4 t2;
    tk::resize_tensor(t2, 2, 16, 6, 40);
    ASSERT_TRUE(tk::int8_conv_forward(block.conv2, 2, 6, 40, direct, t2, false));
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(fused.values[i], std::max(x.values[i] + t2.values[i], 0.0f)) << i;
    const tk::Tensor4 general = general_steps(block, x);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
      worst = std::max(worst, std::fabs(double(fused.values[i]) - general.values[i]));
    EXPECT_LT(worst, 0.05) << "a moved level changes conv2 by a few weight steps at most";
  }
}

TEST(ResNetFusedBlock, UnqualifiedBlocksRunTheGeneralPath) {
  struct Case {
    const char* what;
    float conv2_scale;
    bool conv2_int8;
  };
  const Case cases[] = {{"conv2 input scale below 1e-12", 1e-13f, true}, {"conv2 with f32 weights", 0.05f, false}};
  const tk::Tensor4 x = block_input();
  for (const Case& c : cases) {
    const tk::BasicBlock block = identity_block(c.conv2_scale, c.conv2_int8);
    const tk::Tensor4 out = tk::resnet34_stage({block}, x, std::nullopt);
    const tk::Tensor4 general = general_steps(block, x);
    ASSERT_EQ(out.size(), general.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out.values[i], general.values[i]) << c.what << " " << i;
  }
}

}  // namespace
