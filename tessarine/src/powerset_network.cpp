// The shipped window network: the kernels' powerset segmentation model behind the WindowNetwork interface.
#include "tessarine/segmenter.h"
#include "tessarine_kernels/segmentation.h"

namespace tessarine {
namespace {

// Runs the kernels' powerset model behind the segmenter's window interface. NativeSegmenter::load
// reads the model from disk, moves it into one shared const network and builds the segmenter on
// that; each forward call then hands a batch of windows to the kernels and returns their log
// probabilities with the frame count. Kernel errors leave both paths as display text.
class PowersetWindowNetwork final : public WindowNetwork {
 public:
  explicit PowersetWindowNetwork(tessarine_kernels::PowersetModel model) : model_(std::move(model)) {}

  std::expected<WindowLogits, std::string> forward(std::span<const float> samples, std::uint64_t windows,
                                                   std::uint64_t window_samples) const override {
    auto out = tessarine_kernels::segmentation_forward(model_, samples, windows, window_samples);
    if (!out) return std::unexpected(kernel_error_display(out.error()));
    return WindowLogits{std::move(out->log_probs), out->frames};
  }

 private:
  tessarine_kernels::PowersetModel model_;
};

}  // namespace

std::expected<std::unique_ptr<NativeSegmenter>, SegmentationError> NativeSegmenter::load(
    const std::filesystem::path& model_path, std::uint64_t processors) {
  auto model = tessarine_kernels::load_powerset_model(model_path);
  if (!model) {
    return std::unexpected(SegmentationError{SegmentationError::ModelIo{model_path, kernel_error_display(model.error())}});
  }
  // The network takes over the loaded weights, so *model is moved from after this line.
  auto network = std::make_shared<const PowersetWindowNetwork>(std::move(*model));
  return std::make_unique<NativeSegmenter>(std::move(network), model_path.string(), processors);
}

}  // namespace tessarine
