// The ResNet34 speaker-embedding network: the loader with its fixed table of convolutions, the
// forward pass by blocks, both statistics poolings and the embedding layer. Single convolutions and
// the quantisers live in conv2d.cpp and quantize.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessarine_kernels/resnet34.h"

#include "conv2d_direct.h"
#include "conv2d_winograd.h"
#include "isa_forms.h"
#include "tessarine_kernels/intra.h"

namespace tessarine_kernels {
namespace {

struct ConvRow {
  const char* weight;
  const char* bias;
  std::size_t out, in, k, stride;
  const char* input;  // nullptr: no input quantisation
};

// Every convolution of the network in order: the stem, then stage by stage, each downsampling block
// as conv1, conv2, shortcut.
constexpr ConvRow kConvTable[] = {
    {"onnx::Conv_367", "onnx::Conv_368", 32, 1, 3, 1, nullptr},
    {"onnx::Conv_370", "onnx::Conv_371", 32, 32, 3, 1, "input.3"},
    {"onnx::Conv_373", "onnx::Conv_374", 32, 32, 3, 1, "input.11"},
    {"onnx::Conv_376", "onnx::Conv_377", 32, 32, 3, 1, "input.19"},
    {"onnx::Conv_379", "onnx::Conv_380", 32, 32, 3, 1, "input.27"},
    {"onnx::Conv_382", "onnx::Conv_383", 32, 32, 3, 1, "input.35"},
    {"onnx::Conv_385", "onnx::Conv_386", 32, 32, 3, 1, "input.43"},
    {"onnx::Conv_388", "onnx::Conv_389", 64, 32, 3, 2, "input.51"},
    {"onnx::Conv_391", "onnx::Conv_392", 64, 64, 3, 1, "input.59"},
    {"onnx::Conv_394", "onnx::Conv_395", 64, 32, 1, 2, "input.51"},
    {"onnx::Conv_397", "onnx::Conv_398", 64, 64, 3, 1, "input.71"},
    {"onnx::Conv_400", "onnx::Conv_401", 64, 64, 3, 1, "input.79"},
    {"onnx::Conv_403", "onnx::Conv_404", 64, 64, 3, 1, "input.87"},
    {"onnx::Conv_406", "onnx::Conv_407", 64, 64, 3, 1, "input.95"},
    {"onnx::Conv_409", "onnx::Conv_410", 64, 64, 3, 1, "input.103"},
    {"onnx::Conv_412", "onnx::Conv_413", 64, 64, 3, 1, "input.111"},
    {"onnx::Conv_415", "onnx::Conv_416", 128, 64, 3, 2, "input.119"},
    {"onnx::Conv_418", "onnx::Conv_419", 128, 128, 3, 1, "input.127"},
    {"onnx::Conv_421", "onnx::Conv_422", 128, 64, 1, 2, "input.119"},
    {"onnx::Conv_424", "onnx::Conv_425", 128, 128, 3, 1, "input.139"},
    {"onnx::Conv_427", "onnx::Conv_428", 128, 128, 3, 1, "input.147"},
    {"onnx::Conv_430", "onnx::Conv_431", 128, 128, 3, 1, "input.155"},
    {"onnx::Conv_433", "onnx::Conv_434", 128, 128, 3, 1, "input.163"},
    {"onnx::Conv_436", "onnx::Conv_437", 128, 128, 3, 1, "input.171"},
    {"onnx::Conv_439", "onnx::Conv_440", 128, 128, 3, 1, "input.179"},
    {"onnx::Conv_442", "onnx::Conv_443", 128, 128, 3, 1, "input.187"},
    {"onnx::Conv_445", "onnx::Conv_446", 128, 128, 3, 1, "input.195"},
    {"onnx::Conv_448", "onnx::Conv_449", 128, 128, 3, 1, "input.203"},
    {"onnx::Conv_451", "onnx::Conv_452", 128, 128, 3, 1, "input.211"},
    {"onnx::Conv_454", "onnx::Conv_455", 256, 128, 3, 2, "input.219"},
    {"onnx::Conv_457", "onnx::Conv_458", 256, 256, 3, 1, "input.227"},
    {"onnx::Conv_460", "onnx::Conv_461", 256, 128, 1, 2, "input.219"},
    {"onnx::Conv_463", "onnx::Conv_464", 256, 256, 3, 1, "input.239"},
    {"onnx::Conv_466", "onnx::Conv_467", 256, 256, 3, 1, "input.247"},
    {"onnx::Conv_469", "onnx::Conv_470", 256, 256, 3, 1, "input.255"},
    {"onnx::Conv_472", "onnx::Conv_473", 256, 256, 3, 1, "input.263"},
};

// Blocks after the downsampling block of stages 2, 3 and 4 (stage 1 has three plain blocks).
constexpr std::size_t kStage1Blocks = 3;
constexpr std::size_t kPlainBlocksAfterDownsample[3] = {3, 5, 2};
// Added under the square root of every standard deviation.
constexpr float kStdEpsilon = 1e-7f;

KernelResult<Conv2dLayer> load_conv(const OnnxInitializers& inits, const ConvRow& row) {
  auto bias = get_initializer(inits, row.bias, {row.out});
  if (!bias) return kernel_fail(std::move(bias.error()));
  const Shape shape{row.out, row.in, row.k, row.k};
  ConvWeights weights;
  if (auto q = get_quantized_weight(inits, row.weight, shape)) {
    weights = std::move(*q);
  } else {
    auto f = get_initializer(inits, row.weight, shape);
    if (!f) return kernel_fail(std::move(f.error()));
    weights = std::move(*f);
  }
  std::optional<ActivationQuant> input;
  if (row.input) input = read_tensor_qparams(inits, row.input);
  return build_conv2d_layer(std::move(*bias), std::move(weights), row.out, row.in, row.k, row.stride, input);
}

// Hands out the loaded layers in table order.
class LayerSequence {
 public:
  explicit LayerSequence(std::vector<Conv2dLayer> layers) : layers_(std::move(layers)) {}
  KernelResult<Conv2dLayer> next() {
    if (at_ >= layers_.size()) return kernel_fail(format_error("internal: ran out of convs"));
    return std::move(layers_[at_++]);
  }

 private:
  std::vector<Conv2dLayer> layers_;
  std::size_t at_ = 0;
};

KernelStatus build_basic_blocks(LayerSequence& layers, std::size_t count, std::vector<BasicBlock>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    auto conv1 = layers.next();
    if (!conv1) return kernel_fail(std::move(conv1.error()));
    auto conv2 = layers.next();
    if (!conv2) return kernel_fail(std::move(conv2.error()));
    out.push_back(BasicBlock{std::move(*conv1), std::move(*conv2), std::nullopt});
  }
  return {};
}

KernelStatus build_downsample_stage(LayerSequence& layers, std::size_t count, std::vector<BasicBlock>& out) {
  auto conv1 = layers.next();
  if (!conv1) return kernel_fail(std::move(conv1.error()));
  auto conv2 = layers.next();
  if (!conv2) return kernel_fail(std::move(conv2.error()));
  auto shortcut = layers.next();
  if (!shortcut) return kernel_fail(std::move(shortcut.error()));
  out.push_back(BasicBlock{std::move(*conv1), std::move(*conv2), std::move(*shortcut)});
  return build_basic_blocks(layers, count, out);
}

std::optional<ActivationQuant> input_quant_of(const Conv2dLayer& layer) {
  if (!layer.has_input_quant) return std::nullopt;
  return ActivationQuant{layer.input_scale, layer.input_zero_point};
}

std::optional<ActivationQuant> first_conv1_quant(const std::vector<BasicBlock>& blocks) {
  if (blocks.empty()) return std::nullopt;
  return input_quant_of(blocks.front().conv1);
}

// The block by the f32 way: conv1 with ReLU, conv2 on the (fake-quantised) result, the identity or
// shortcut added, ReLU, and the int8 copy for the successor.
struct BlockScratch {
  Tensor4 t1, t2;  // reused block after block: every value is written before it is read
};
BlockScratch& block_scratch() {
  thread_local BlockScratch scratch;
  return scratch;
}

Tensor4 general_block(const BasicBlock& block, Tensor4 x, std::optional<ActivationQuant> successor) {
  BlockScratch& scratch = block_scratch();
  Tensor4& t1 = scratch.t1;
  conv2d_forward(block.conv1, x, t1, true);
  Tensor4& t2 = scratch.t2;
  const Conv2dSize o = conv2d_output_size(block.conv2, t1.h, t1.w);
  resize_tensor(t2, t1.n, block.conv2.out, o.h, o.w);
  if (!try_int8_conv(block.conv2, t1, t2, false)) {
    if (block.conv2.has_input_quant) {
      fake_quantize(std::span(t1.values.data(), t1.size()), block.conv2.input_scale, block.conv2.input_zero_point);
    }
    conv2d_f32(block.conv2, t1, block.conv2.weights, t2, false);
  }
  if (block.shortcut) {
    Tensor4 identity;
    conv2d_forward(*block.shortcut, x, identity, false);
    residual_add_relu(std::span(identity.values.data(), identity.size()), std::span(t2.values.data(), t2.size()),
                      successor);
    return identity;
  }
  residual_add_relu(std::span(x.values.data(), x.size()), std::span(t2.values.data(), t2.size()), successor);
  return x;
}

struct FusedScratch {
  std::vector<std::int8_t> levels;  // conv1's output, requantised for conv2
  Tensor4 out;                      // conv2's output
};
FusedScratch& fused_scratch() {
  thread_local FusedScratch scratch;
  return scratch;
}

bool fused_block_qualifies(const BasicBlock& block, const Tensor4& x) {
  const Conv2dLayer& c1 = block.conv1;
  const Conv2dLayer& c2 = block.conv2;
  return !block.shortcut && int8_conv_enabled() && c1.k == 3 && c1.stride == 1 && c1.padding == 1 && c1.has_int8() &&
         c2.has_int8() && c1.has_input_quant && !c1.combined_scales.empty() && c2.has_input_quant &&
         std::fabs(c2.input_scale) >= 1e-12f && x.n > 0;
}

// An identity block kept in int8 between its convolutions: conv1's output goes straight to conv2's
// input levels. false when the engine declines a convolution; x is then untouched.
bool fused_block(const BasicBlock& block, Tensor4& x, std::optional<ActivationQuant> successor) {
  const Conv2dLayer& c1 = block.conv1;
  const Conv2dLayer& c2 = block.conv2;
  const Conv2dSize o = conv2d_output_size(c1, x.h, x.w);
  const Conv2dSize o2 = conv2d_output_size(c2, o.h, o.w);
  const std::size_t levels = x.n * c1.out * o.h * o.w;
  // conv2 reads exactly conv1's levels, and its output adds onto x element by element.
  if (x.n * c2.in * o.h * o.w != levels || x.n * c2.out * o2.h * o2.w < x.size()) return false;
  FusedScratch& scratch = fused_scratch();
  if (scratch.levels.size() < levels) scratch.levels.resize(levels);
  const std::span<const std::int8_t> input =
      take_prequantized_input(std::span(x.values.data(), x.size()), c1.input_scale, c1.input_zero_point);
  const Int8OutputTarget target{std::span(scratch.levels.data(), levels), c2.input_scale, c2.input_zero_point};
  Tensor4& t2 = scratch.out;
  if (!int8_conv_forward(c1, x.n, x.h, x.w, input, t2, true, &target)) return false;
  resize_tensor(t2, x.n, c2.out, o2.h, o2.w);
  if (!int8_conv_forward(c2, x.n, o.h, o.w, target.levels, t2, false)) return false;
  residual_add_relu(std::span(x.values.data(), x.size()), std::span(t2.values.data(), t2.size()), successor);
  return true;
}

// A layer the planes path can run: f32 arithmetic (no input quantisation, never taken by the int8
// engine), a direct shape with its weights packed (direct or Winograd) for a way the processor runs
// under the cap of this call, and a bias for every channel.
bool planes_layer(const Conv2dLayer& l) {
  const bool engine = l.has_int8() && int8_conv_enabled();
  const bool packed = (!l.winograd_weights.empty() || !l.direct_weights.empty()) &&
                      detail::f32_form() != detail::F32Form::Portable;
  return !engine && !l.has_input_quant && packed &&
         l.bias.size() >= l.out &&
         l.weights.size() >= l.out * l.in * l.k * l.k && detail::direct_conv_shape(l.k, l.stride, l.padding);
}

// Whether a stage of one clip with `channels` input channels can run in planes.
bool planes_stage_qualifies(const std::vector<BasicBlock>& blocks, std::size_t channels,
                            std::optional<ActivationQuant> successor) {
  if (successor || blocks.empty()) return false;
  for (const BasicBlock& b : blocks) {
    if (!planes_layer(b.conv1) || !planes_layer(b.conv2) || (b.shortcut && !planes_layer(*b.shortcut))) return false;
    // Channels must chain; only a shortcut block changes them or the stride.
    if (b.conv1.in != channels || b.conv2.in != b.conv1.out) return false;
    if (b.shortcut ? b.shortcut->in != channels || b.shortcut->out != b.conv2.out || b.shortcut->stride != b.conv1.stride
                   : b.conv1.stride != 1 || b.conv2.out != channels)
      return false;
    if (b.conv2.stride != 1 || b.conv2.k != 3) return false;
    channels = b.conv2.out;
  }
  return true;
}

// The stages' output channels when stem and stages can all run in planes for a clip of `channels`
// input channels (no input quantisation anywhere, so the stem's ReLU quantises nothing either).
bool planes_network_qualifies(const ResNet34& net, std::size_t channels, bool with_stem) {
  if (with_stem) {
    if (!planes_layer(net.stem) || net.stem.in != channels || net.stem.k != 3 || net.stem.stride != 1) return false;
    channels = net.stem.out;
  }
  for (const auto& stage : net.stages) {
    if (!planes_stage_qualifies(stage, channels, std::nullopt)) return false;
    channels = stage.back().conv2.out;
  }
  return true;
}

// The planes of one thread: the input, then per stage its running value and conv1's output. One
// pair per stage, so that clips of one length find them sized and zeroed from the last call.
struct PlanesScratch {
  detail::PaddedPlanes raw, input, x[4], t1[4];
};
PlanesScratch& planes_scratch() {
  thread_local PlanesScratch scratch;
  return scratch;
}

// After a long clip the planes are let go: a thread keeps at most this much between calls.
constexpr std::size_t kKeptPlanesFloats = std::size_t{16} << 20;

void release_large_planes() {
  PlanesScratch& s = planes_scratch();
  std::size_t floats = s.raw.values.size() + s.input.values.size();
  for (std::size_t i = 0; i < 4; ++i) floats += s.x[i].values.size() + s.t1[i].values.size();
  if (floats > kKeptPlanesFloats) s = PlanesScratch{};
}

// Each layer the way conv2d_f32 gives it, so the planes and the general path keep the same bits.
void conv_planes(const Conv2dLayer& l, const detail::PaddedPlanes& in, detail::PaddedPlanes& out,
                 detail::Epilogue epilogue) {
  if (detail::winograd_serves(l, in.h, in.w)) {
    detail::winograd_conv_planes(l, l.winograd_tile, l.winograd_weights, l.bias, in, out, epilogue);
  } else if (!l.direct_weights.empty()) {
    detail::direct_conv_planes(l, l.direct_weights, l.bias, in, out, epilogue);
  } else {
    // A Winograd layer keeps no direct packing of its own: packed for this call, as conv2d_f32 does.
    const std::vector<float> packed = detail::pack_direct_weights(l.weights, l.out, l.in, l.k);
    detail::direct_conv_planes(l, packed, l.bias, in, out, epilogue);
  }
}

// The general path's arithmetic for a stage of one clip, kept in padded planes from layer to layer
// so that no convolution lays its input out again: conv1 into t1, the shortcut (or the block's input)
// into x, and conv2 adds its sums onto x and applies the ReLU as it stores them. `in` may be x itself
// when the first block has no shortcut.
void stage_in_planes(const std::vector<BasicBlock>& blocks, const detail::PaddedPlanes& in, detail::PaddedPlanes& x,
                     detail::PaddedPlanes& t1) {
  using detail::Epilogue;
  const detail::PaddedPlanes* from = &in;
  for (const BasicBlock& block : blocks) {
    conv_planes(block.conv1, *from, t1, Epilogue::kRelu);
    if (block.shortcut) {
      conv_planes(*block.shortcut, *from, x, Epilogue::kNone);
    } else if (from != &x) {
      x = *from;
    }
    conv_planes(block.conv2, t1, x, Epilogue::kAddRelu);
    from = &x;
  }
}

// A first stage from s.input into s.x[0]; without a shortcut it runs in place in the input's planes.
void first_stage_in_planes(const std::vector<BasicBlock>& blocks, PlanesScratch& s) {
  if (blocks.front().shortcut) {
    stage_in_planes(blocks, s.input, s.x[0], s.t1[0]);
  } else {
    std::swap(s.x[0], s.input);
    stage_in_planes(blocks, s.x[0], s.x[0], s.t1[0]);
  }
}

// The four stages of one clip, its input in s.input.
void stages_in_planes(const ResNet34& net, PlanesScratch& s) {
  first_stage_in_planes(net.stages[0], s);
  for (std::size_t i = 1; i < 4; ++i) stage_in_planes(net.stages[i], s.x[i - 1], s.x[i], s.t1[i]);
}

Tensor4 planes_stage(const std::vector<BasicBlock>& blocks, Tensor4 x) {
  PlanesScratch& s = planes_scratch();
  detail::planes_from_image(x, 0, s.input);
  x = {};  // a long clip's tile holds tens of megabytes here
  first_stage_in_planes(blocks, s);
  Tensor4 out;
  detail::image_from_planes(s.x[0], out);
  return out;
}

}  // namespace

std::optional<ActivationQuant> read_tensor_qparams(const OnnxInitializers& inits, const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto scale = get_initializer(inits, name + "_scale", {});
  if (!scale || scale->empty()) return std::nullopt;
  auto it = inits.find(name + "_zero_point");
  if (it == inits.end()) return std::nullopt;
  const InitTensor& z = it->second;
  std::int8_t zero = -128;  // FLOAT data or no elements
  if (z.kind == InitKind::Int8 && !z.i8.empty()) zero = z.i8[0];
  if (z.kind == InitKind::Int32 && !z.i32.empty()) zero = static_cast<std::int8_t>(z.i32[0] & 0xFF);
  return ActivationQuant{scale->front(), zero};
}

KernelResult<ResNet34> load_resnet34_model(const std::filesystem::path& path) {
  pin_pool_threads_once();
  KernelResult<OnnxInitializers> inits = parse_onnx_model(path);
  if (!inits) return kernel_fail(std::move(inits.error()));

  std::vector<Conv2dLayer> layers;
  layers.reserve(std::size(kConvTable));
  for (const ConvRow& row : kConvTable) {
    auto layer = load_conv(*inits, row);
    if (!layer) return kernel_fail(std::move(layer.error()));
    layers.push_back(std::move(*layer));
  }
  LayerSequence sequence(std::move(layers));
  ResNet34 net;
  net.path = path;
  auto stem = sequence.next();
  if (!stem) return kernel_fail(std::move(stem.error()));
  net.stem = std::move(*stem);
  if (auto s = build_basic_blocks(sequence, kStage1Blocks, net.stages[0]); !s) return kernel_fail(std::move(s.error()));
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = build_downsample_stage(sequence, kPlainBlocksAfterDownsample[i], net.stages[i + 1]);
    if (!s) return kernel_fail(std::move(s.error()));
  }

  auto weight = get_initializer(*inits, "model.seg_1.weight", {kEmbeddingSize, kPooledStatistics});
  if (!weight) return kernel_fail(std::move(weight.error()));
  auto bias = get_initializer(*inits, "model.seg_1.bias", {kEmbeddingSize});
  if (!bias) return kernel_fail(std::move(bias.error()));
  auto mean = get_initializer(*inits, "mean_vec", {kEmbeddingSize});
  if (!mean) return kernel_fail(std::move(mean.error()));
  net.embedding_weight = std::move(*weight);
  net.embedding_weight_t.resize(net.embedding_weight.size());
  for (std::size_t i = 0; i < kEmbeddingSize; ++i)
    for (std::size_t j = 0; j < kPooledStatistics; ++j)
      net.embedding_weight_t[j * kEmbeddingSize + i] = net.embedding_weight[i * kPooledStatistics + j];
  net.embedding_bias = std::move(*bias);
  net.mean_vector = std::move(*mean);

  net.gemm_363 = read_tensor_qparams(*inits, "onnx::Gemm_363");
  net.concat_361 = read_tensor_qparams(*inits, "onnx::Concat_361");
  net.concat_362 = read_tensor_qparams(*inits, "onnx::Concat_362");
  net.sub_364 = read_tensor_qparams(*inits, "onnx::Sub_364");
  const auto mul_350 = read_tensor_qparams(*inits, "onnx::Mul_350");
  const auto mul_352 = read_tensor_qparams(*inits, "onnx::Mul_352");
  const auto mul_353 = read_tensor_qparams(*inits, "onnx::Mul_353");
  const auto add_357 = read_tensor_qparams(*inits, "onnx::Add_357");
  const auto add_358 = read_tensor_qparams(*inits, "onnx::Add_358");
  if (mul_350 && mul_352 && mul_353 && add_357 && add_358) {
    net.pool_int8 = true;
    net.pooling = {*mul_350, *mul_352, *mul_353, *add_357, *add_358};
  }
  return net;
}

float fake_quantize_value(float v, ActivationQuant q) {
  const float s = sanitized_scale(q.scale);
  const std::int8_t r = quantize_value_i8(v, q.scale, q.zero_point);
  return static_cast<float>(static_cast<int>(r) - q.zero_point) * s;
}

Tensor4 resnet34_stem(const ResNet34& net, const Tensor4& x) {
  Tensor4 out;
  conv2d_forward(net.stem, x, out, false);
  return out;
}

void quantize_activations_i8(Tensor4& x, const std::vector<BasicBlock>& stage1) {
  relu_and_prequantize(std::span(x.values.data(), x.size()), first_conv1_quant(stage1));
}

Tensor4 resnet34_stage(const std::vector<BasicBlock>& blocks, Tensor4 x, std::optional<ActivationQuant> successor) {
  if (x.n == 1 && planes_stage_qualifies(blocks, x.c, successor)) {
    Tensor4 out = planes_stage(blocks, std::move(x));
    release_large_planes();
    return out;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::optional<ActivationQuant> next =
        i + 1 < blocks.size() ? input_quant_of(blocks[i + 1].conv1) : successor;
    if (fused_block_qualifies(blocks[i], x) && fused_block(blocks[i], x, next)) continue;
    x = general_block(blocks[i], std::move(x), next);
  }
  return x;
}

namespace {

Tensor4 image_of(const Tensor4& x, std::size_t i) {
  Tensor4 one;
  resize_tensor(one, 1, x.c, x.h, x.w);
  const std::size_t per = x.c * x.h * x.w;
  std::copy_n(x.values.data() + i * per, per, one.values.data());
  return one;
}

// Clip by clip: each clip's values are what it gets alone, and its tensors stay small enough for the
// caches, where a whole batch's would not. Where several threads may serve, whole rounds of clips run
// side by side over the pool, one clip per thread with its convolutions unsplit (a clip's data stays
// in its core's caches and no thread waits for another between layers); the clips left over, fewer
// than the threads, follow one by one with their convolutions split.
template <class OneImage>
Tensor4 image_by_image(const Tensor4& x, OneImage&& run) {
  std::vector<Tensor4> ys(x.n);
  std::size_t side_by_side = 0;
  const std::size_t threads = intra_split_threads();
  if (threads > 1 && x.n >= threads) {
    if (auto lock = try_lock_intra_pool(); lock.owns_lock()) {
      side_by_side = x.n / threads * threads;
      struct Clips {
        const Tensor4* x;
        std::remove_reference_t<OneImage>* run;
        std::vector<Tensor4>* ys;
      } clips{&x, &run, &ys};
      intra_pool_run(
          side_by_side,
          [](void* data, std::size_t i) {
            const Clips& c = *static_cast<const Clips*>(data);
            (*c.ys)[i] = (*c.run)(image_of(*c.x, i));
            release_large_planes();  // a worker's planes after a long clip
          },
          &clips);
    }
  }
  for (std::size_t i = side_by_side; i < x.n; ++i) ys[i] = run(image_of(x, i));
  Tensor4 out;
  for (std::size_t i = 0; i < x.n; ++i) {
    const Tensor4& y = ys[i];
    if (i == 0) resize_tensor(out, x.n, y.c, y.h, y.w);
    const std::size_t per = y.c * y.h * y.w;
    std::copy_n(y.values.data(), per, out.values.data() + i * per);
    ys[i] = {};
  }
  return out;
}

Tensor4 stages_of_one(const ResNet34& net, Tensor4 x) {
  if (x.n == 1 && planes_network_qualifies(net, x.c, false)) {
    PlanesScratch& s = planes_scratch();
    detail::planes_from_image(x, 0, s.input);
    x = {};
    stages_in_planes(net, s);
    Tensor4 out;
    detail::image_from_planes(s.x[3], out);
    return out;
  }
  for (std::size_t s = 0; s < 4; ++s) {
    const std::optional<ActivationQuant> successor = s + 1 < 4 ? first_conv1_quant(net.stages[s + 1]) : std::nullopt;
    x = resnet34_stage(net.stages[s], std::move(x), successor);
  }
  return x;
}

Tensor4 features_of_one(const ResNet34& net, const Tensor4& x) {
  if (x.n == 1 && planes_network_qualifies(net, x.c, true)) {
    // The stem's output with the ReLU that quantises nothing, straight into the first stage's planes.
    PlanesScratch& s = planes_scratch();
    detail::planes_from_image(x, 0, s.raw);
    conv_planes(net.stem, s.raw, s.input, detail::Epilogue::kReluZeroNan);
    stages_in_planes(net, s);
    Tensor4 out;
    detail::image_from_planes(s.x[3], out);
    return out;
  }
  Tensor4 y = resnet34_stem(net, x);
  quantize_activations_i8(y, net.stages[0]);
  return stages_of_one(net, std::move(y));
}

// Clip by clip for a batch.
Tensor4 features_of(const ResNet34& net, const Tensor4& x) {
  if (x.n <= 1) return features_of_one(net, x);
  return image_by_image(x, [&](const Tensor4& one) { return features_of_one(net, one); });
}

}  // namespace

Tensor4 resnet34_stages(const ResNet34& net, Tensor4 x) {
  Tensor4 out = x.n <= 1 ? stages_of_one(net, std::move(x))
                         : image_by_image(x, [&](Tensor4 one) { return stages_of_one(net, std::move(one)); });
  release_large_planes();
  return out;
}

std::vector<float> statistics_pooling(const Tensor4& x, std::size_t b, std::size_t count) {
  const std::size_t rows = x.c * x.h;
  const std::size_t k = std::min(std::max<std::size_t>(count, 1), x.w);
  std::vector<float> out(2 * rows, 0.0f);
  const float inv = k == 0 ? 0.0f : 1.0f / static_cast<float>(k);
  const float corr = k >= 2 ? static_cast<float>(k) / static_cast<float>(k - 1) : 0.0f;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* p = x.values.data() + (b * rows + r) * x.w;
    float sum = 0.0f;
    for (std::size_t t = 0; t < k; ++t) sum = sum + p[t];
    const float mean = sum * inv;
    float squares = 0.0f;
    for (std::size_t t = 0; t < k; ++t) {
      const float d = p[t] - mean;
      squares = squares + d * d;
    }
    const float var = squares * inv;
    out[r] = mean;
    out[rows + r] = std::sqrt(var * corr + kStdEpsilon);
  }
  return out;
}

std::vector<float> resnet34_pool_int8(const Tensor4& x, std::size_t b, std::size_t count, const PoolingQuant& q) {
  const std::size_t rows = x.c * x.h;
  const std::size_t k = std::min(std::max<std::size_t>(count, 1), x.w);
  const float f = static_cast<float>(k);
  float e = fake_quantize_value(f, q.mul_353);
  if (!(e > 1.0f)) e = f;
  const float eps = fake_quantize_value(kStdEpsilon, q.add_358);
  std::vector<float> out(2 * rows, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* p = x.values.data() + (b * rows + r) * x.w;
    float sum = -0.0f;
    for (std::size_t t = 0; t < k; ++t) sum = sum + p[t];
    const float mean = k == 0 ? 0.0f : sum / f;
    float ss = 0.0f;
    for (std::size_t t = 0; t < k; ++t) {
      const float d = fake_quantize_value(p[t] - mean, q.mul_350);
      ss = ss + d * d;
    }
    const float a = fake_quantize_value(k == 0 ? 0.0f : ss / f, q.mul_352);
    // With one frame e - 1 is 0 and the quotient has no value; its level is the zero point, so the
    // deviation is sqrt(eps) as in the plain pooling.
    const float corrected = a * e / (e - 1.0f);
    const float c = fake_quantize_value(corrected, q.add_357);
    out[r] = mean;
    out[rows + r] = std::sqrt(c + eps);
  }
  return out;
}

void quantize_pooled_statistics(const ResNet34& net, std::span<float> s) {
  const std::size_t n = s.size();
  if (net.concat_361 && n > 1) {
    for (std::size_t i = 0; i < n / 2; ++i) s[i] = fake_quantize_value(s[i], *net.concat_361);
  }
  if (net.concat_362 && n >= 1) {
    for (std::size_t i = n / 2; i < n; ++i) s[i] = fake_quantize_value(s[i], *net.concat_362);
  }
  if (net.gemm_363 && n >= 1) {
    for (float& v : s) v = fake_quantize_value(v, *net.gemm_363);
  }
}

std::vector<float> embedding_layer(const ResNet34& net, std::span<const float> statistics) {
  // Statistics past 5120 are not read; missing ones add nothing.
  std::vector<float> s(kPooledStatistics, 0.0f);
  std::copy_n(statistics.begin(), std::min(statistics.size(), kPooledStatistics), s.begin());
  std::vector<float> y(kEmbeddingSize);
  // One row: the bias, then every product W(i, j) s(j) added in order of j.
  gemm_f32_direct(s.data(), net.embedding_weight_t.data(), net.embedding_bias.data(), y.data(), 1, kEmbeddingSize,
                  kPooledStatistics);
  if (!net.sub_364) {
    for (std::size_t i = 0; i < kEmbeddingSize; ++i) y[i] = y[i] - net.mean_vector[i];
    return y;
  }
  for (float& v : y) v = fake_quantize_value(v, *net.sub_364);
  const std::size_t n = std::min(kEmbeddingSize, net.mean_vector.size());
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] - net.mean_vector[i];
  return y;
}

namespace {

// The layers on a time column's path, in order: the stem, then conv1 and conv2 of every block (a
// shortcut's field lies inside its block's).
template <class F>
void for_each_path_layer(const ResNet34& net, F&& f) {
  f(net.stem);
  for (const auto& stage : net.stages) {
    for (const BasicBlock& block : stage) {
      f(block.conv1);
      f(block.conv2);
    }
  }
}

}  // namespace

std::size_t resnet34_receptive_halo(const ResNet34& net) {
  // Each convolution widens the field by (k - 1) / 2 of its input's steps.
  std::size_t halo = 0, jump = 1;
  for_each_path_layer(net, [&](const Conv2dLayer& layer) {
    halo += (layer.k - 1) / 2 * jump;
    jump *= layer.stride;
  });
  return halo;
}

std::size_t resnet34_time_stride(const ResNet34& net) {
  std::size_t stride = net.stem.stride;
  for (const auto& stage : net.stages) {
    for (const BasicBlock& block : stage) stride *= block.conv1.stride * block.conv2.stride;
  }
  return stride;
}

namespace {

// What a time tile needs around its core for every core value to come out as in the untiled clip:
// a Winograd layer's value depends on its whole block's input, up to m columns away instead of 1, and
// every layer's blocks must start where the untiled clip's do, so tile starts (multiples of the tile
// length) and the halo are multiples of the time stride x the widest block.
std::size_t tile_halo(const ResNet34& net, std::size_t stride) {
  std::size_t halo = 0, jump = 1, widest = 1;
  for_each_path_layer(net, [&](const Conv2dLayer& layer) {
    const std::size_t block = layer.winograd_weights.empty() ? 1 : layer.winograd_tile;
    halo += (block == 1 ? (layer.k - 1) / 2 : block) * jump;
    widest = std::max(widest, block);
    jump *= layer.stride;
  });
  const std::size_t align = stride * widest;
  return (halo + align - 1) / align * align;
}

}  // namespace

Tensor4 resnet34_features(const ResNet34& net, const Tensor4& x, std::size_t tile_frames) {
  const std::size_t stride = resnet34_time_stride(net);
  if (tile_frames == 0 || stride == 0 || tile_frames % stride != 0 || x.w <= tile_frames) {
    Tensor4 out = features_of(net, x);
    release_large_planes();
    return out;
  }
  const std::size_t halo = tile_halo(net, stride);
  const std::size_t columns = (x.w + stride - 1) / stride;
  Tensor4 out;
  Tensor4 slice;
  for (std::size_t a = 0; a < x.w; a += tile_frames) {
    const std::size_t lo = a >= halo ? a - halo : 0;
    const std::size_t hi = std::min(x.w, a + tile_frames + halo);
    resize_tensor(slice, x.n, x.c, x.h, hi - lo);
    for (std::size_t row = 0; row < x.n * x.c * x.h; ++row) {
      std::copy_n(x.values.data() + row * x.w + lo, hi - lo, slice.values.data() + row * (hi - lo));
    }
    const Tensor4 z = features_of(net, slice);
    if (a == 0) resize_tensor(out, z.n, z.c, z.h, columns);
    // The core's columns: every input frame that reaches them lies inside the slice, or beyond the
    // clip's own edge, where the padding is the same.
    const std::size_t first = a / stride;
    const std::size_t last = std::min(columns, (a + tile_frames) / stride);
    const std::size_t offset = first - lo / stride;
    for (std::size_t row = 0; row < z.n * z.c * z.h; ++row) {
      std::copy_n(z.values.data() + row * z.w + offset, last - first, out.values.data() + row * columns + first);
    }
  }
  release_large_planes();
  return out;
}

KernelResult<std::vector<float>> resnet34_forward(const ResNet34& net, std::span<const float> fbank,
                                                  std::size_t frames) {
  if (frames == 0) return kernel_fail(no_frames_error());
  std::size_t expected = 0;
  if (__builtin_mul_overflow(frames, kFbankBands, &expected) || fbank.size() != expected) {
    return kernel_fail(fbank_shape_error(frames, fbank.size() / frames, kFbankBands));
  }
  Tensor4 x;
  resize_tensor(x, 1, 1, kFbankBands, frames);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t m = 0; m < kFbankBands; ++m) x.values[m * frames + t] = fbank[t * kFbankBands + m];
  const Tensor4 z = resnet34_features(net, x, frames > kTimeTileThreshold ? kTimeTileFrames : 0);
  x = {};
  std::vector<float> s = net.pool_int8 ? resnet34_pool_int8(z, 0, z.w, net.pooling) : statistics_pooling(z, 0, z.w);
  quantize_pooled_statistics(net, s);
  return embedding_layer(net, s);
}

}  // namespace tessarine_kernels
