// AS-norm scored clustering and the NPY reader of its cohort matrix. The merging itself is ahc.cpp's.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "ahc_merge.h"
#include "file_bytes.h"
#include "tessarine/clustering.h"
#include "text_form.h"
#include "total_order.h"
#include "utf8.h"

namespace tessarine {
namespace {

using text_form::decimal;

// Cohort files are read whole; a few thousand 256-wide rows fit well below this.
constexpr std::uint64_t kMaxNpyBytes = 8388608;
constexpr unsigned char kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Below this spread the cohort says nothing about an embedding: it is scored as a plain cosine.
constexpr float kMinSpread = 1e-6f;

AsNormError io(const std::filesystem::path& path, std::string detail) {
  return AsNormError{AsNormError::Io{path.string(), std::move(detail)}};
}

// The text after the first `key` up to the next `end`, or nothing when either is missing.
std::optional<std::string_view> after_key(std::string_view header, std::string_view key, char end) {
  // The result is a view into `header`, hence into the file bytes, and is valid only while those
  // live.
  const auto at = header.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = header.substr(at + key.size());
  const auto stop = rest.find(end);
  if (stop == std::string_view::npos) return std::nullopt;
  return rest.substr(0, stop);
}

std::string_view strip(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// The whole text has to be a number: one leading plus is allowed, while "12a", a minus sign or a
// value beyond 64 bits gives nothing.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Receives the tuple without its closing bracket: " (300, 256" gives {300, 256}. For a
// one-dimensional "(300," the empty piece after the comma adds nothing, leaving {300}.
std::vector<std::uint64_t> parse_shape(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '(')) text.remove_prefix(1);
  std::vector<std::uint64_t> dims;
  for (;;) {
    const auto comma = text.find(',');
    const auto piece = strip(text.substr(0, comma), " \t\r\n\f\v");
    if (auto value = unsigned_decimal(piece)) dims.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return dims;
}

// Values in the file need not be aligned, so the bytes are copied instead of read through a cast
// pointer. T must be an integer because std::byteswap takes no floating-point type; callers turn
// the bits into floats afterwards.
template <typename T>
T little_endian_at(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

// The defaults turn the normalised score back into the plain cosine: (c - 0) / 1 for both sides,
// averaged, is c.
struct CohortStatistics {
  float mean = 0.0f;
  float spread = 1.0f;
};

// For each embedding, takes the `k` highest cosines against the cohort and returns their mean and
// standard deviation. Without a cohort the entries keep their defaults.
std::vector<CohortStatistics> cohort_statistics(std::span<const std::vector<float>> embeddings,
                                                std::span<const std::vector<float>> cohort, std::uint64_t top_n) {
  std::vector<CohortStatistics> stats(embeddings.size());
  if (cohort.empty()) return stats;
  // Lies between 1 and the number of rows, so a `top_n` of 0 acts as 1 and the divisions below
  // stay defined.
  const std::size_t k = std::min<std::uint64_t>(cohort.size(), std::max<std::uint64_t>(top_n, 1));
  std::vector<float> scores(cohort.size());
  for (std::size_t e = 0; e < embeddings.size(); ++e) {
    for (std::size_t r = 0; r < cohort.size(); ++r) scores[r] = cosine_similarity(embeddings[e], cohort[r]);
    if (scores.size() > 1) std::ranges::sort(scores, [](float a, float b) { return total_less(b, a); });
    float sum = 0.0f;
    for (std::size_t i = 0; i < k; ++i) sum += scores[i];
    const float mean = sum / static_cast<float>(k);
    float squares = 0.0f;
    for (std::size_t i = 0; i < k; ++i) squares += (scores[i] - mean) * (scores[i] - mean);
    // Divides by k, not k - 1: scores 0.6 and 0.4 give mean 0.5 and spread 0.1. With k = 1 the
    // spread is 0, so that embedding falls back to the plain cosine.
    const float spread = std::sqrt(squares / static_cast<float>(k));
    if (spread < kMinSpread) continue;  // keeps mean 0, spread 1
    stats[e] = {mean, spread};
  }
  return stats;
}

}  // namespace

std::string AsNormError::display() const {
  if (const auto* e = std::get_if<Io>(&value)) return "as-norm cohort io error on " + e->path + ": " + e->detail;
  const auto& r = std::get<RaggedRows>(value);
  return "as-norm cohort rows must share one dimension: row 0 has " + decimal(r.expected) + ", row " +
         decimal(r.row) + " has " + decimal(r.actual);
}

// Checks go from the outside in (size, prefix, header, element type, payload, shape), because
// later reads rely on the earlier ones. Each failure comes back as an Io error with the path.
std::expected<std::vector<std::vector<float>>, AsNormError> read_npy_matrix(const std::filesystem::path& path) {
  // The size is asked first so that an oversized file is refused without loading it.
  auto size = file_size_of(path);
  if (!size) return std::unexpected(io(path, size.error()));
  if (*size > kMaxNpyBytes) return std::unexpected(io(path, "npy file is " + decimal(*size) + " bytes; max is " + decimal(kMaxNpyBytes)));
  auto file = read_file_bytes(path);
  if (!file) return std::unexpected(io(path, file.error()));
  const std::vector<unsigned char>& bytes = *file;

  // Ten bytes are the magic, two version bytes and a 16-bit header length, the least that is read
  // below.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kNpyMagic, sizeof kNpyMagic) != 0) {
    return std::unexpected(io(path, "not an NPY file"));
  }
  std::size_t header_start = 10;
  std::uint64_t header_length = 0;
  // From major version 2 the length field has 32 bits, which moves the header start from 10 to 12.
  if (bytes[6] < 2) {
    header_length = little_endian_at<std::uint16_t>(bytes.data() + 8);
  } else {
    if (bytes.size() < 12) return std::unexpected(io(path, "truncated NPY header"));
    header_length = little_endian_at<std::uint32_t>(bytes.data() + 8);
    header_start = 12;
  }
  // `bytes` holds at least `header_start` bytes here, so the subtraction cannot wrap; passing this
  // test also keeps the payload size below from wrapping.
  if (bytes.size() - header_start < header_length) return std::unexpected(io(path, "truncated NPY header"));
  const std::string_view header(reinterpret_cast<const char*>(bytes.data()) + header_start, header_length);
  if (!valid_utf8(header)) return std::unexpected(io(path, "non-utf8 NPY header"));

  auto descr = after_key(header, "'descr':", ',');
  if (!descr) descr = after_key(header, "\"descr\":", ',');
  if (!descr) return std::unexpected(io(path, "no descr in NPY header"));
  // For 'descr': '<f4', the text up to the comma is " '<f4'", and stripping blanks and quotes
  // leaves <f4.
  const std::string_view dtype = strip(*descr, " '\"");
  // Fortran order stores column after column, so cutting the payload into rows as done below would
  // mix up the values.
  if (header.find("'fortran_order': True") != std::string_view::npos ||
      header.find("\"fortran_order\": True") != std::string_view::npos) {
    return std::unexpected(io(path, "fortran-order NPY unsupported"));
  }
  // Read up to the closing bracket, not the next comma, because the tuple itself contains commas.
  auto shape_text = after_key(header, "'shape':", ')');
  if (!shape_text) shape_text = after_key(header, "\"shape\":", ')');
  if (!shape_text) return std::unexpected(io(path, "no shape in NPY header"));
  const std::vector<std::uint64_t> shape = parse_shape(*shape_text);

  std::size_t element = 0;
  if (dtype == "<f4") {
    element = 4;
  } else if (dtype == "<f8" || dtype == "<i8") {
    element = 8;
  } else {
    return std::unexpected(io(path, "unsupported NPY dtype " + std::string(dtype) + " (expected <f4, <f8 or <i8)"));
  }
  const std::size_t payload_start = header_start + header_length;
  const std::size_t payload = bytes.size() - payload_start;
  if (payload % element != 0) {
    return std::unexpected(io(path, "NPY payload of " + decimal(payload) + " bytes is not a multiple of the " +
                                                decimal(element) + "-byte element size (" + std::string(dtype) + ")"));
  }
  const std::size_t count = payload / element;
  std::vector<float> values(count);
  const unsigned char* data = bytes.data() + payload_start;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* at = data + i * element;
    if (dtype == "<f4") {
      values[i] = static_cast<float>(static_cast<double>(std::bit_cast<float>(little_endian_at<std::uint32_t>(at))));
    } else if (dtype == "<f8") {
      values[i] = static_cast<float>(std::bit_cast<double>(little_endian_at<std::uint64_t>(at)));
    } else {
      values[i] = static_cast<float>(static_cast<double>(little_endian_at<std::int64_t>(at)));
    }
  }

  const std::string dims = text_form::integer_list(shape);
  if (shape.size() != 2) return std::unexpected(io(path, "expected a 2-D NPY matrix, got shape " + dims));
  const std::uint64_t rows = shape[0];
  const std::uint64_t columns = shape[1];
  std::uint64_t needed = 0;
  // A crafted shape whose product wraps could match the payload's count and send the cut past its end.
  if (__builtin_mul_overflow(rows, columns, &needed)) {
    return std::unexpected(io(path, "NPY shape " + dims + " is too large"));
  }
  // The exact match keeps the row cuts below inside `values`: 2 x 3 of <f4 needs 6 values, that is
  // 24 bytes.
  if (count != needed) {
    return std::unexpected(io(path, "NPY payload holds " + decimal(count) + " values but shape " + dims + " needs " + decimal(needed)));
  }
  // Rows of no values cannot be compared with any embedding.
  if (columns == 0 && rows > 0) return std::unexpected(io(path, "NPY shape " + dims + " has no columns"));

  std::vector<std::vector<float>> matrix;
  // If there are rows, each has at least one value, so `rows` cannot exceed `count` and the
  // reservation is bounded by the file's size. A matrix of no rows comes back empty.
  matrix.reserve(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    matrix.emplace_back(values.begin() + r * columns, values.begin() + (r + 1) * columns);
    l2_normalize(matrix.back());
  }
  return matrix;
}

// Both the first matrix and the later merges are rated by the normalised score, so `threshold`
// applies to that scale. With an empty cohort this becomes clustering on the plain cosine.
std::expected<std::vector<std::uint64_t>, ClusterError> AsNormAhcClusterer::cluster(
    std::span<const std::vector<float>> embeddings) const {
  if (embeddings.empty()) return std::unexpected(ClusterError{ClusterError::TooFewEmbeddings{0, 1}});
  if (embeddings.size() == 1) return std::vector<std::uint64_t>{0};
  if (auto mismatch = check_embedding_dims(embeddings)) return std::unexpected(*mismatch);
  if (!cohort_rows.empty() && cohort_rows[0].size() != embeddings[0].size()) {
    return std::unexpected(ClusterError{ClusterError::CohortMismatch{
        "as-norm cohort dim " + decimal(cohort_rows[0].size()) + " does not match embedding dim " +
        decimal(embeddings[0].size())}});
  }
  const auto stats = cohort_statistics(embeddings, cohort_rows, top_n);
  // Normalises the cosine once per side and averages. With c = 0.7, one side at mean 0.5 and
  // spread 0.1 and the other at mean 0.3 and spread 0.2, both terms are 2 and so is the score; it
  // is not limited to the range of a cosine.
  auto score = [&](float c, std::uint64_t a, std::uint64_t b) {
    const CohortStatistics sa = a < stats.size() ? stats[a] : CohortStatistics{};
    const CohortStatistics sb = b < stats.size() ? stats[b] : CohortStatistics{};
    return ((c - sb.mean) / sb.spread + (c - sa.mean) / sa.spread) * 0.5f;
  };
  const std::size_t n = embeddings.size();
  std::vector<float> matrix(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    matrix[i * n + i] = 1.0f;
    for (std::size_t j = i + 1; j < n; ++j) {
      // At the start each embedding is its own representative, so i and j select the statistics.
      const float s = score(cosine_similarity(embeddings[i], embeddings[j]), i, j);
      matrix[i * n + j] = s;
      matrix[j * n + i] = s;
    }
  }
  // A merged cluster is scored with the statistics of the embedding that represents it.
  auto asnorm_pair_similarity = [&](std::span<const float> a, std::uint64_t rep_a, std::span<const float> b,
                                    std::uint64_t rep_b) { return score(cosine_similarity(a, b), rep_a, rep_b); };
  return ahc_merge(embeddings, threshold, max_clusters, asnorm_pair_similarity, std::move(matrix));
}

}  // namespace tessarine
