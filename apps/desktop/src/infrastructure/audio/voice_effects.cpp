// The local voice effects applied to a synthesised file: soft, timbre, whisper, compression, local emphasis and
// breath, all in single precision so a file comes out the same on every run. The transform is in real_fft.cpp.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/real_fft.h"
#include "records/synthesis_records.h"

namespace taliven {

using audio_detail::kFftBins;
using audio_detail::kFftSize;

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTinyAmount = 1.0f / 8388608.0f;  // 2^-23: smaller amounts, peaks and weights count as zero

constexpr float kSoftCutHz = 4800.0f;     // soft: low-pass corner
constexpr float kSoftDry = 0.08f;         // soft: share of the untouched sample
constexpr float kSoftWet = 0.78f;         // soft: share of the low-passed sample
constexpr float kTimbreCutHz = 2800.0f;   // timbre: split between the low and the high band
constexpr float kTimbreBright = 0.9f;     // timbre: weight of the high band when brightening
constexpr float kDrcAttackS = 0.008f;     // compressor attack, 8 ms
constexpr float kDrcReleaseS = 0.12f;     // compressor release, 120 ms
constexpr float kDrcThreshold = 0.16f;    // compressor threshold
constexpr float kDrcSlope = 0.25f;        // 4:1 above the threshold
constexpr float kDrcMakeup = 1.35f;       // make-up gain after compression
constexpr float kEmphasisHeadroom = 0.98f;  // loudest sample after an emphasis gain above 1
constexpr std::uint32_t kNoiseMul = 1664525u;      // linear congruential noise (Numerical Recipes constants)
constexpr std::uint32_t kNoiseAdd = 1013904223u;
constexpr std::uint32_t kBreathSeed = 2738958700u;   // fixed seeds: the same file gives the same breath
constexpr std::uint32_t kWhisperSeed = 1297702388u;  // and the same whisper noise
constexpr float kBreathLowHz = 350.0f;    // breath noise: band-pass from 350 Hz
constexpr float kBreathHighHz = 5500.0f;  // to 5.5 kHz
constexpr float kBreathLevel = 0.14f;     // breath loudness
constexpr float kBreathShape = 1.4f;      // sharpness of the breath's sine envelope
constexpr std::size_t kWhisperHop = 256;  // quarter-frame hop of the overlap-add
constexpr float kWhisperFloor = 1e-7f;    // keeps the log magnitude finite
constexpr float kWhisperSilence = 1e-8f;  // frame energy below which a frame is skipped
constexpr float kWhisperLowCutHz = 120.0f;  // rumble cut of the whisper's spectral envelope
constexpr float kWhisperOutput = 0.88f;   // level of the whispered signal

float clamp1(float x) { return std::clamp(x, -1.0f, 1.0f); }

// The filters keep one state per channel for at most two channels.
bool usable_channels(const SampleBuffer& b) { return b.channels == 1 || b.channels == 2; }

float pole(float cut_hz, float rate) { return std::exp(-2.0f * kPi * cut_hz / rate); }

struct Noise {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * kNoiseMul + kNoiseAdd;
    return state >> 8;  // the top 24 bits
  }
};

std::optional<float> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  float value = 0.0f;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
  return value;
}

int local_emphasis_level(std::string_view value) {
  if (value == "local:reduced") return 1;
  if (value == "local:moderate") return 2;
  if (value == "local:strong") return 3;
  return 0;
}

// Runs every whole frame's samples through a one-pole low-pass at cut_hz, one state per channel, and
// replaces each sample with mix(sample, its low-passed value).
template <typename Mix>
void mix_with_low_pass(SampleBuffer& b, float cut_hz, Mix mix) {
  const float a = pole(cut_hz, static_cast<float>(b.sample_rate));
  const std::size_t ch = b.channels;
  std::array<float, 2> lp{};
  const std::size_t used = b.samples.size() / ch * ch;
  for (std::size_t i = 0; i < used; ++i) {
    float& x = b.samples[i];
    float& state = lp[i % ch];
    state = state + (x - state) * (1.0f - a);
    x = mix(x, state);
  }
}

void apply_soft(SampleBuffer& b) {
  mix_with_low_pass(b, kSoftCutHz, [](float x, float low) { return clamp1(kSoftWet * low + kSoftDry * x); });
}

float largest_magnitude(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  return peak;
}

void apply_emphasis(SampleBuffer& b, int level) {
  static constexpr float kTimbre[] = {0.0f, -0.24f, 0.16f, 0.38f};  // darker for reduced, brighter for strong
  static constexpr float kGain[] = {1.0f, 0.62f, 1.18f, 1.32f};     // quieter for reduced, louder for strong
  apply_timbre(b, kTimbre[level]);
  if (level == 3) apply_drc(b);
  float gain = kGain[level];
  const float peak = largest_magnitude(b.samples);
  if (gain > 1.0f && peak > kTinyAmount) gain = std::min(gain, kEmphasisHeadroom / peak);
  for (float& x : b.samples) x = clamp1(x * gain);
}

Status apply_breath(SampleBuffer& b) {
  const std::uint64_t rate = b.sample_rate;
  const std::uint64_t gap = rate / 25;             // 40 ms of silence before the breath
  const std::uint64_t frames = rate * 7 / 20;      // 350 ms of breath
  const std::uint64_t added = (gap + frames) * b.channels;
  if (added > std::numeric_limits<std::size_t>::max() - b.samples.size()) return fail(validation_error("audio_effect"));
  const float r = static_cast<float>(b.sample_rate);
  const float a1 = pole(kBreathLowHz, r);
  const float a2 = pole(kBreathHighHz, r);
  b.samples.reserve(b.samples.size() + static_cast<std::size_t>(added));
  b.samples.insert(b.samples.end(), static_cast<std::size_t>(gap * b.channels), 0.0f);
  Noise noise{kBreathSeed};
  float lp1 = 0.0f;
  float lp2 = 0.0f;
  const float n = static_cast<float>(frames);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const float u = static_cast<float>(noise.next()) / 8388607.5f - 1.0f;
    lp1 = lp1 + (u - lp1) * (1.0f - a1);
    lp2 = lp2 + (u - lp2) * (1.0f - a2);
    const float env = std::pow(std::max(0.0f, std::sin(kPi * static_cast<float>(i) / n)), kBreathShape);
    const float v = clamp1((lp2 - lp1) * env * kBreathLevel);
    b.samples.insert(b.samples.end(), b.channels, v);
  }
  return {};
}

// Replaces one channel (F frames) by noise shaped like its smoothed spectrum, frame by frame.
void whisper_channel(std::vector<float>& x, float rate, audio_detail::RealFft1024& fft) {
  const std::size_t frames = x.size();
  std::array<float, kFftSize> window{};
  for (std::size_t i = 0; i < kFftSize; ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * kPi * static_cast<float>(i) / 1023.0f);
  }
  const int half_width = std::clamp(static_cast<int>(std::floor(245760.0f / rate + 0.5f)), 2, 32);
  std::array<float, kFftBins> tilt{};    // f / (f + 120): no rumble
  std::array<float, kFftBins> bright{};  // 0.82 + 0.38 sqrt(f / (R / 2)): more air toward the top
  for (std::size_t k = 0; k < kFftBins; ++k) {
    const float f = static_cast<float>(k) * rate / 1024.0f;
    tilt[k] = f / (f + kWhisperLowCutHz);
    bright[k] = 0.82f + 0.38f * std::sqrt(f / (rate / 2.0f));
  }

  std::vector<float> out(frames, 0.0f);
  std::vector<float> wsum(frames, 0.0f);
  std::array<float, kFftSize> frame{};
  std::array<float, kFftBins> re{};
  std::array<float, kFftBins> im{};
  std::array<float, kFftBins> log_mag{};
  std::array<float, kFftBins> target{};
  std::array<float, kFftSize> y{};
  Noise noise{kWhisperSeed};
  const std::int64_t count = static_cast<std::int64_t>(frames);
  for (std::int64_t p = 0; p <= count; p += kWhisperHop) {
    const std::int64_t base = p - static_cast<std::int64_t>(kFftSize / 2);
    for (std::size_t i = 0; i < kFftSize; ++i) {
      const std::int64_t at = base + static_cast<std::int64_t>(i);
      frame[i] = (at >= 0 && at < count) ? x[static_cast<std::size_t>(at)] * window[i] : 0.0f;
    }
    fft.forward(frame.data(), re.data(), im.data());
    float energy = 0.0f;
    for (std::size_t k = 0; k < kFftBins; ++k) energy += re[k] * re[k] + im[k] * im[k];
    if (energy <= kWhisperSilence) continue;
    for (std::size_t k = 0; k < kFftBins; ++k) {
      log_mag[k] = std::log(std::sqrt(re[k] * re[k] + im[k] * im[k]) + kWhisperFloor);
    }
    float target_energy = 0.0f;
    for (int k = 0; k < static_cast<int>(kFftBins); ++k) {
      const int lo = std::max(0, k - half_width);
      const int hi = std::min(static_cast<int>(kFftBins) - 1, k + half_width);
      float sum = 0.0f;
      for (int j = lo; j <= hi; ++j) sum += log_mag[j];
      const float smooth = sum / static_cast<float>(hi - lo + 1);
      target[k] = std::max(0.0f, std::exp(smooth) - kWhisperFloor) * tilt[k] * bright[k];
      target_energy += target[k] * target[k];
    }
    const float gain = target_energy > kWhisperSilence ? std::clamp(std::sqrt(energy / target_energy), 0.55f, 2.2f)
                                                       : 0.0f;
    re[0] = 0.0f;
    im[0] = 0.0f;
    for (std::size_t k = 1; k < kFftBins - 1; ++k) {
      const float phase = 2.0f * kPi * (static_cast<float>(noise.next()) / 16777215.0f);
      const float amp = gain * target[k];
      re[k] = amp * std::cos(phase);
      im[k] = amp * std::sin(phase);
    }
    const float last = static_cast<float>(noise.next()) / 16777215.0f;
    const float nyquist = gain * target[kFftBins - 1];
    re[kFftBins - 1] = last < 0.5f ? -nyquist : nyquist;
    im[kFftBins - 1] = 0.0f;
    fft.inverse(re.data(), im.data(), y.data());
    for (std::size_t i = 0; i < kFftSize; ++i) {
      const std::int64_t at = base + static_cast<std::int64_t>(i);
      if (at < 0 || at >= count) continue;
      out[static_cast<std::size_t>(at)] += y[i] / 1024.0f * window[i];
      wsum[static_cast<std::size_t>(at)] += window[i] * window[i];
    }
  }
  for (std::size_t i = 0; i < frames; ++i) {
    x[i] = wsum[i] > kTinyAmount ? clamp1(kWhisperOutput * out[i] / wsum[i]) : 0.0f;
  }
}

}  // namespace

VoiceEffectPlan plan_voice_effects(std::span<const VoiceEffectEntry> effects) {
  VoiceEffectPlan plan;
  std::optional<std::optional<std::string_view>> last_timbre;
  for (const auto& e : effects) {
    if (e.kind == "soft") plan.soft = true;
    if (e.kind == "whisper") plan.whisper = true;
    if (e.kind == "drc") plan.drc = true;
    if (e.kind == "breath") plan.breath = true;
    if (e.kind == "timbre") last_timbre = e.value;
  }
  if (last_timbre && *last_timbre) {
    if (auto amount = parse_decimal(**last_timbre)) plan.timbre = std::clamp(*amount, -1.0f, 1.0f);
  }
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    if (it->kind != "emphasis" || !it->value) continue;
    if (int level = local_emphasis_level(*it->value); level != 0) {
      plan.emphasis_level = level;
      break;
    }
  }
  return plan;
}

VoiceEffectPlan plan_voice_effects(std::span<const TtsTextEffect> effects) {
  std::vector<VoiceEffectEntry> entries;
  entries.reserve(effects.size());
  for (const auto& e : effects) {
    entries.push_back({to_text(e.kind), e.value ? std::optional<std::string_view>(*e.value) : std::nullopt});
  }
  return plan_voice_effects(std::span<const VoiceEffectEntry>(entries));
}

void apply_timbre(SampleBuffer& b, float k) {
  if (std::fabs(k) < kTinyAmount || !usable_channels(b)) return;
  mix_with_low_pass(b, kTimbreCutHz, [k](float x, float low) {
    return k < 0.0f ? clamp1(x * (1.0f + k) - low * k) : clamp1(x + kTimbreBright * k * (x - low));
  });
}

void apply_drc(SampleBuffer& b) {
  if (!usable_channels(b)) return;
  const float r = static_cast<float>(b.sample_rate);
  const float attack = std::exp(-1.0f / (kDrcAttackS * r));
  const float release = std::exp(-1.0f / (kDrcReleaseS * r));
  const std::size_t ch = b.channels;
  float envelope = 0.0f;
  float gain = 1.0f;
  for (std::size_t f = 0; f + ch <= b.samples.size(); f += ch) {
    float m = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) m = std::max(m, std::fabs(b.samples[f + c]));
    const float c1 = envelope < m ? attack : release;
    envelope = (1.0f - c1) * m + c1 * envelope;
    const float target =
        envelope > kDrcThreshold ? ((envelope - kDrcThreshold) * kDrcSlope + kDrcThreshold) / envelope : 1.0f;
    const float c2 = target < gain ? attack : release;
    gain = (1.0f - c2) * target + c2 * gain;
    for (std::size_t c = 0; c < ch; ++c) b.samples[f + c] = clamp1(b.samples[f + c] * gain * kDrcMakeup);
  }
}

void apply_whisper(SampleBuffer& b) {
  if (!usable_channels(b)) return;
  const std::size_t ch = b.channels;
  const std::size_t frames = b.samples.size() / ch;
  if (frames == 0) return;
  audio_detail::RealFft1024 fft;
  std::vector<float> channel(frames);
  for (std::size_t c = 0; c < ch; ++c) {
    for (std::size_t i = 0; i < frames; ++i) channel[i] = b.samples[i * ch + c];
    whisper_channel(channel, static_cast<float>(b.sample_rate), fft);
    for (std::size_t i = 0; i < frames; ++i) b.samples[i * ch + c] = channel[i];
  }
}

Status apply_voice_effect_plan(SampleBuffer& b, const VoiceEffectPlan& plan) {
  if (!usable_channels(b)) return fail(audio_error(kCodeAudioInvalid));
  if (plan.soft) apply_soft(b);
  if (plan.timbre) apply_timbre(b, *plan.timbre);
  if (plan.whisper) apply_whisper(b);
  if (plan.drc) apply_drc(b);
  if (plan.emphasis_level >= 1 && plan.emphasis_level <= 3) apply_emphasis(b, plan.emphasis_level);
  if (plan.breath) return apply_breath(b);
  return {};
}

Status apply_voice_effects(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const VoiceEffectPlan& plan) {
  auto buffer = read_conversion_source(source);
  if (!buffer) return fail(buffer.error());
  if (auto ok = apply_voice_effect_plan(*buffer, plan); !ok) return ok;
  return write_wav_pcm16(*buffer, destination);
}

Status apply_voice_effects(const std::filesystem::path& source, const std::filesystem::path& destination,
                           std::span<const TtsTextEffect> effects) {
  return apply_voice_effects(source, destination, plan_voice_effects(effects));
}

}  // namespace taliven
