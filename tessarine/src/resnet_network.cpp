// The shipped speaker network: the kernels' ResNet34 behind the SpeakerNetwork interface, and the embedder built
// from its model file.
#include "tessarine/embedder.h"
#include "tessarine_kernels/resnet34.h"

namespace tessarine {
namespace {

// Turns a model file into an embedder and runs its network on filter-bank features. The builder
// loads the network, makes the feature extractor, then hands both to a NativeEmbedder; a failure
// of either step ends the build with an error value. At run time one clip goes through the
// kernels' complete forward, while a batch is taken through the same stages here. Both paths only
// read the loaded network.
class ResNet34SpeakerNetwork final : public SpeakerNetwork {
 public:
  explicit ResNet34SpeakerNetwork(tessarine_kernels::ResNet34 net) : net_(std::move(net)) {}

  std::expected<std::vector<float>, std::string> forward(std::span<const float> features,
                                                         std::uint64_t frames) const override {
    auto vector = tessarine_kernels::resnet34_forward(net_, features, frames);
    if (!vector) return std::unexpected(kernel_error_display(vector.error()));
    return std::move(*vector);
  }

  // The steps resnet34_forward takes for one clip, with the convolutions run once for all clips.
  std::expected<std::vector<std::vector<float>>, std::string> forward_batch(std::span<const float> tensor,
                                                                             std::uint64_t clips,
                                                                             std::uint64_t frames) const override {
    // The caller must pass clips x kFbankBands x frames values, since the sizes are set here
    // without checking them against the tensor.
    tessarine_kernels::Tensor4 x;
    x.n = clips;
    x.c = 1;
    x.h = tessarine_kernels::kFbankBands;
    x.w = frames;
    x.values.assign(tensor.begin(), tensor.end());
    tessarine_kernels::Tensor4 y = tessarine_kernels::resnet34_stem(net_, x);
    // Works in place with the first stage's parameters, so it has to run before y is moved into
    // the stages.
    tessarine_kernels::quantize_activations_i8(y, net_.stages[0]);
    const tessarine_kernels::Tensor4 z = tessarine_kernels::resnet34_stages(net_, std::move(y));
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < clips; ++i) {
      // Pools clip i alone, over z.w, the width the stages leave, which need not equal frames.
      std::vector<float> pooled = net_.pool_int8 ? tessarine_kernels::resnet34_pool_int8(z, i, z.w, net_.pooling)
                                                 : tessarine_kernels::statistics_pooling(z, i, z.w);
      // Also in place, and needed before the embedding layer reads the statistics.
      tessarine_kernels::quantize_pooled_statistics(net_, pooled);
      out.push_back(tessarine_kernels::embedding_layer(net_, pooled));
    }
    return out;
  }

  // Longer clips go through the single-clip forward, which runs them in bounded time tiles.
  std::uint64_t max_batch_frames() const override { return tessarine_kernels::kTimeTileThreshold; }

 private:
  tessarine_kernels::ResNet34 net_;
};

}  // namespace

std::expected<std::unique_ptr<NativeEmbedder>, DiarizationError> build_native_embedder(
    const std::filesystem::path& model_path, std::uint64_t processors) {
  auto net = tessarine_kernels::load_resnet34_model(model_path);
  if (!net) return std::unexpected(DiarizationError{DiarizationError::ModelIo{model_path, kernel_error_display(net.error())}});
  auto fbank = build_fbank_extractor(FbankConfig{});
  // Extractor failures are reported as ModelIo too, so callers see one error kind from this
  // function.
  if (!fbank) return std::unexpected(DiarizationError{DiarizationError::ModelIo{model_path, fbank.error().display()}});
  auto network = std::make_shared<const ResNet34SpeakerNetwork>(std::move(*net));
  return std::make_unique<NativeEmbedder>(std::move(network), std::move(*fbank), model_path.string(), processors);
}

}  // namespace tessarine
