// The vector helpers shared by every stage, and the debug forms of the clustering and post-processing errors.
// The part implementations live in their own files.
#include <cmath>

#include "tessarine/parts.h"
#include "text_form.h"

namespace tessarine {
namespace {

using namespace text_form;

// Squared norms below this count as a zero vector.
constexpr float kMinSquaredNorm = 1e-8f;
// Norms at or below this leave a vector as it is.
constexpr float kMinNorm = 1e-8f;

std::string debug_of(const ClusterError::TooFewEmbeddings& v) {
  return with_fields("TooFewEmbeddings", {{"got", decimal(v.got)}, {"need", decimal(v.need)}});
}
std::string debug_of(const ClusterError::DimensionMismatch& v) {
  return with_fields("DimensionMismatch",
                     {{"expected", decimal(v.expected)}, {"actual", decimal(v.actual)}, {"index", decimal(v.index)}});
}
std::string debug_of(const ClusterError::CohortMismatch& v) {
  return with_fields("CohortMismatch", {{"message", debug_quoted(v.message)}});
}
std::string debug_of(const PostProcessError::CentroidDimMismatch& v) {
  return with_fields("CentroidDimMismatch",
                     {{"index", decimal(v.index)}, {"expected", decimal(v.expected)}, {"actual", decimal(v.actual)}});
}
std::string debug_of(const PostProcessError::RegionDimMismatch& v) {
  return with_fields("RegionDimMismatch",
                     {{"index", decimal(v.index)}, {"expected", decimal(v.expected)}, {"actual", decimal(v.actual)}});
}
std::string debug_of(const PostProcessError::UnknownSpeaker& v) {
  return with_fields("UnknownSpeaker", {{"speaker", decimal(v.speaker)}});
}

}  // namespace

std::string ClusterError::debug() const {
  return std::visit([](const auto& v) { return debug_of(v); }, value);
}

std::string PostProcessError::debug() const {
  return std::visit([](const auto& v) { return debug_of(v); }, value);
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (!std::isfinite(na) || !std::isfinite(nb)) return 0.0f;
  if (na < kMinSquaredNorm || nb < kMinSquaredNorm) return 0.0f;
  float r = dot / (std::sqrt(na) * std::sqrt(nb));
  return std::isfinite(r) ? r : 0.0f;
}

void l2_normalize(std::span<float> v) {
  if (v.empty()) return;
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  float n = std::sqrt(sum);
  if (!std::isfinite(n)) {
    for (float& x : v) x = 0.0f;
    return;
  }
  if (n <= kMinNorm) return;
  for (float& x : v) x /= n;
}

}  // namespace tessarine
