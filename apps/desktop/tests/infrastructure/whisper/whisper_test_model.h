// Small Whisper model files in whisper.cpp's legacy ggml format, made by the tests (no real model can be
// downloaded here): magic, hyper-parameters, mel filters, vocabulary, then every tensor under whisper.cpp's
// names and shapes. English-only (51864 tokens) or multilingual (51865).
//
// Crafted weights make the real decoder emit a known segment for any non-silent input: attention, MLP and
// positional weights are zero, so each decoder step sees only its own token, and the token embeddings are made
// so that each token of the chain points to the next: the timestamp 0.00, three text tokens, the closing
// timestamp, end of text (whisper.cpp's own timestamp rules allow exactly this). A segment that ends in a single
// timestamp makes whisper.cpp skip the rest of its 30 s window, so input of up to 30 s gives exactly one
// segment [0, segment_end_ms], text " w1000 w2000 w3000". Random weights load and run (threads, benchmarks) but
// say nothing.
//
//   auto model = make_whisper_test_model({});              // bytes; sha256_hex(model) for a catalogue
//   write_binary(dir / "ggml-base.en-q5_1.bin", model);
#pragma once

#include <openssl/sha.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace taliven::testing {

enum class WhisperTestDims {
  narrow,  // tiny's layer counts at width 64 and one head: a few MB, fast
  tiny,    // whisper.cpp's tiny: width 384, 6 heads, 4 layers
  base,    // base: width 512, 8 heads, 6 layers
};
enum class WhisperTestWeights { crafted, random };

struct WhisperTestModelOptions {
  WhisperTestDims dims = WhisperTestDims::narrow;
  bool multilingual = false;
  WhisperTestWeights weights = WhisperTestWeights::crafted;
  int segment_end_ms = 1000;  // crafted: the closing timestamp, a multiple of 20 from 20 to 30000
  std::uint32_t seed = 1;
  bool bad_magic = false;     // a file whisper.cpp refuses at its first field
};

// Text tokens the crafted decoder emits, and their vocabulary strings.
inline constexpr int kWhisperTestTextTokens[3] = {1000, 2000, 3000};
inline std::string whisper_test_token_text(int id) { return " w" + std::to_string(id); }

namespace whisper_model_detail {

inline std::uint16_t f32_to_f16(float value) {
  std::uint32_t x;
  std::memcpy(&x, &value, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = x & 0x7FFFFFu;
  if (((x >> 23) & 0xFF) == 0) return static_cast<std::uint16_t>(sign);  // zero (and f32 subnormals)
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (exponent <= 0) {  // an f16 subnormal
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    mantissa |= 0x800000u;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;  // carries into the exponent correctly
  return static_cast<std::uint16_t>(sign | half);
}

class Writer {
 public:
  void i32(std::int32_t v) { raw(&v, 4); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void f32(float v) { raw(&v, 4); }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    out.append(b, n);
  }
  // One tensor: header, name, then f32 values or their f16 forms.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, const std::vector<float>& values, bool f16) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    for (auto n : ne) i32(n);
    raw(name.data(), name.size());
    if (f16) {
      std::string bytes(values.size() * 2, '\0');
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = f32_to_f16(values[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
      }
      out += bytes;
    } else {
      raw(values.data(), values.size() * 4);
    }
  }
  std::string out;
};

}  // namespace whisper_model_detail

inline std::string make_whisper_test_model(const WhisperTestModelOptions& options) {
  using whisper_model_detail::Writer;
  int width = 64, heads = 1, layers = 4;
  if (options.dims == WhisperTestDims::tiny) width = 384, heads = 6, layers = 4;
  if (options.dims == WhisperTestDims::base) width = 512, heads = 8, layers = 6;
  const int n_vocab = options.multilingual ? 51865 : 51864;
  const int audio_ctx = 1500, text_ctx = 448, mels = 80, n_fft = 201;
  const bool crafted = options.weights == WhisperTestWeights::crafted;

  std::mt19937 rng(options.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto filled = [](std::size_t n, float v) { return std::vector<float>(n, v); };
  auto noise = [&](std::size_t n, float scale) {
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng) * scale;
    return v;
  };
  // Weights of the blocks: zero when crafted (each block passes its input on), small noise when random.
  auto weight = [&](std::size_t n) { return crafted ? filled(n, 0.0f) : noise(n, 0.02f); };

  Writer w;
  w.u32(options.bad_magic ? 0x67676d6bu : 0x67676d6cu);  // "ggml"
  for (int v : {n_vocab, audio_ctx, width, heads, layers, text_ctx, width, heads, layers, mels, 1 /* f16 */}) {
    w.i32(v);
  }
  w.i32(mels);
  w.i32(n_fft);
  const auto filters = noise(static_cast<std::size_t>(mels) * n_fft, 0.01f);
  w.raw(filters.data(), filters.size() * 4);

  // Text tokens 0..50256 in the file (the last is end of text for English-only); whisper.cpp names the rest.
  const int text_count = 50257;
  w.i32(text_count);
  for (int i = 0; i < text_count; ++i) {
    // whisper.cpp suppresses the blank token by its text, as the real vocabulary has it at 220.
    const std::string word = i == 50256 ? "<|endoftext|>" : i == 220 ? " " : whisper_test_token_text(i);
    w.u32(static_cast<std::uint32_t>(word.size()));
    w.raw(word.data(), word.size());
  }

  const std::size_t n = static_cast<std::size_t>(width);
  auto layer_tensors = [&](const std::string& prefix, bool cross) {
    for (const char* ln : {"mlp_ln", "attn_ln"}) {
      w.tensor(prefix + ln + ".weight", {width}, filled(n, 1.0f), false);
      w.tensor(prefix + ln + ".bias", {width}, filled(n, 0.0f), false);
    }
    w.tensor(prefix + "mlp.0.weight", {width, 4 * width}, weight(4 * n * n), true);
    w.tensor(prefix + "mlp.0.bias", {4 * width}, filled(4 * n, 0.0f), false);
    w.tensor(prefix + "mlp.2.weight", {4 * width, width}, weight(4 * n * n), true);
    w.tensor(prefix + "mlp.2.bias", {width}, filled(n, 0.0f), false);
    std::vector<std::string> attentions = {"attn"};
    if (cross) {
      attentions.push_back("cross_attn");
      w.tensor(prefix + "cross_attn_ln.weight", {width}, filled(n, 1.0f), false);
      w.tensor(prefix + "cross_attn_ln.bias", {width}, filled(n, 0.0f), false);
    }
    for (const auto& a : attentions) {
      w.tensor(prefix + a + ".query.weight", {width, width}, weight(n * n), true);
      w.tensor(prefix + a + ".query.bias", {width}, filled(n, 0.0f), false);
      w.tensor(prefix + a + ".key.weight", {width, width}, weight(n * n), true);
      w.tensor(prefix + a + ".value.weight", {width, width}, weight(n * n), true);
      w.tensor(prefix + a + ".value.bias", {width}, filled(n, 0.0f), false);
      w.tensor(prefix + a + ".out.weight", {width, width}, weight(n * n), true);
      w.tensor(prefix + a + ".out.bias", {width}, filled(n, 0.0f), false);
    }
  };

  // encoder
  w.tensor("encoder.positional_embedding", {width, audio_ctx}, weight(n * audio_ctx), false);
  w.tensor("encoder.conv1.weight", {3, mels, width}, weight(3 * n * mels), true);
  w.tensor("encoder.conv1.bias", {1, width}, filled(n, 0.0f), false);
  w.tensor("encoder.conv2.weight", {3, width, width}, weight(3 * n * n), true);
  w.tensor("encoder.conv2.bias", {1, width}, filled(n, 0.0f), false);
  w.tensor("encoder.ln_post.weight", {width}, filled(n, 1.0f), false);
  w.tensor("encoder.ln_post.bias", {width}, filled(n, 0.0f), false);
  for (int l = 0; l < layers; ++l) layer_tensors("encoder.blocks." + std::to_string(l) + ".", false);

  // decoder: the token embedding is also the output projection
  std::vector<float> embedding;
  std::vector<float> positions(n * text_ctx, 0.0f);
  if (crafted) {
    // Each step's output depends on its input token alone (attention, MLP and positions are zero), so every
    // window decodes the same chain whatever came before it: start of transcript (or the task token) ->
    // timestamp 0.00 -> three text tokens -> closing timestamp -> end of text. Chain token k lies in the span of
    // orthonormal directions d[k-1], d[k] with a length that grows so its successor outscores it by 24 nats.
    const int sot = options.multilingual ? 50258 : 50257;
    const int transcribe = 50359;
    const int eot = options.multilingual ? 50257 : 50256;
    const int beg = options.multilingual ? 50364 : 50363;
    const std::vector<int> chain = {beg, kWhisperTestTextTokens[0], kWhisperTestTextTokens[1],
                                    kWhisperTestTextTokens[2], beg + options.segment_end_ms / 20, eot};
    std::vector<std::vector<double>> d;
    while (d.size() < chain.size() + 1) {
      std::vector<double> v(n);
      for (auto& x : v) x = normal(rng);
      double mean = 0;
      for (double x : v) mean += x / static_cast<double>(n);
      for (auto& x : v) x -= mean;  // zero mean: layer norm only rescales these vectors
      for (const auto& u : d) {
        double dot = 0;
        for (std::size_t i = 0; i < n; ++i) dot += v[i] * u[i];
        for (std::size_t i = 0; i < n; ++i) v[i] -= dot * u[i];
      }
      double norm = 0;
      for (double x : v) norm += x * x;
      for (auto& x : v) x /= std::sqrt(norm);
      d.push_back(std::move(v));
    }
    // Every other token points to end of text, so the beams that leave the chain end at once.
    embedding = noise(n * static_cast<std::size_t>(n_vocab), 0.1f);
    for (std::size_t t = 0; t < static_cast<std::size_t>(n_vocab); ++t) {
      for (std::size_t i = 0; i < n; ++i) embedding[t * n + i] += static_cast<float>(2.0 * d[chain.size()][i]);
    }
    auto set_row = [&](int token, double scale, std::size_t a, std::optional<std::size_t> b) {
      for (std::size_t i = 0; i < n; ++i) {
        const double value = b ? (d[a][i] + d[*b][i]) / std::sqrt(2.0) : d[a][i];
        embedding[static_cast<std::size_t>(token) * n + i] = static_cast<float>(scale * value);
      }
    };
    set_row(sot, 1.0, 0, std::nullopt);
    if (options.multilingual) set_row(transcribe, 1.0, 0, std::nullopt);
    double scale = 6.0;
    for (std::size_t k = 0; k < chain.size(); ++k) {
      set_row(chain[k], scale, k, k + 1);
      scale = 2.0 * scale + 6.0;
    }
  } else {
    embedding = noise(n * static_cast<std::size_t>(n_vocab), 1.0f);
    positions = noise(n * text_ctx, 0.02f);
  }
  w.tensor("decoder.positional_embedding", {width, text_ctx}, positions, false);
  w.tensor("decoder.token_embedding.weight", {width, n_vocab}, embedding, true);
  w.tensor("decoder.ln.weight", {width}, filled(n, 1.0f), false);
  w.tensor("decoder.ln.bias", {width}, filled(n, 0.0f), false);
  for (int l = 0; l < layers; ++l) layer_tensors("decoder.blocks." + std::to_string(l) + ".", true);
  return std::move(w.out);
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

inline void write_binary(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace taliven::testing
