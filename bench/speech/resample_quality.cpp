// soxr's quality settings for the native layer's 22.05 to 48 kHz step, measured against one another: the time
// per minute of audio, the passband ripple and the imaging (aliasing) left above the input's Nyquist frequency,
// each from pure tones, and the difference of each setting's 16-bit output from the current one's on a sweep.
// A cheaper setting may replace HQ only when its figures stay at or below 16-bit quantisation.
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr double kIn = 22050.0;
constexpr double kOut = 48000.0;

struct Setting {
  const char* name;
  unsigned long recipe;
  double passband_end;  // 0 keeps the recipe's own
};

std::vector<float> resample(const Setting& s, const std::vector<float>& in) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(s.recipe, 0);
  if (s.passband_end > 0) q.passband_end = s.passband_end;
  soxr_error_t error = nullptr;
  soxr_t r = soxr_create(kIn, kOut, 1, &error, &io, &q, nullptr);
  std::vector<float> out(static_cast<std::size_t>(in.size() * kOut / kIn) + 4096);
  std::size_t made = 0, total = 0, used = 0;
  constexpr std::size_t kBlock = 16384;
  for (std::size_t at = 0;;) {
    const bool flushing = at >= in.size();
    const std::size_t count = flushing ? 0 : std::min(kBlock, in.size() - at);
    soxr_process(r, flushing ? nullptr : in.data() + at, count, &used, out.data() + total, out.size() - total, &made);
    at += used;
    total += made;
    if (flushing && made == 0) break;
  }
  soxr_delete(r);
  out.resize(total);
  return out;
}

// Amplitude of frequency f in x: a Blackman-Harris window over the middle half, away from the edges, so a
// strong tone leaks nothing measurable onto a weak image.
double amplitude(const std::vector<float>& x, double rate, double f) {
  const std::size_t a = x.size() / 4, b = 3 * x.size() / 4;
  const double n = static_cast<double>(b - a);
  double re = 0, im = 0, weight = 0;
  for (std::size_t i = a; i < b; ++i) {
    const double u = 2 * std::numbers::pi * static_cast<double>(i - a) / n;
    const double w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
    const double phase = 2 * std::numbers::pi * f * static_cast<double>(i) / rate;
    re += w * x[i] * std::cos(phase);
    im += w * x[i] * std::sin(phase);
    weight += w;
  }
  return 2 * std::hypot(re, im) / weight;
}

std::vector<float> tone(double f, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kIn));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * f * i / kIn));
  return x;
}

std::vector<float> sweep(double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kIn));
  const double f0 = 50, f1 = 9000;  // the band speech uses
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = i / kIn;
    const double phase = 2 * std::numbers::pi * f0 * seconds / std::log(f1 / f0) * (std::pow(f1 / f0, t / seconds) - 1);
    x[i] = 0.5f * static_cast<float>(std::sin(phase));
  }
  return x;
}

double db(double v) { return 20 * std::log10(std::max(v, 1e-12)); }

}  // namespace

int main() {
  const Setting settings[] = {
      {"HQ (the former)", SOXR_HQ, 0},
      {"MQ", SOXR_MQ, 0},
      {"16-bit, HQ passband", SOXR_16_BITQ, 0.95},  // the native layer's
      {"LQ", SOXR_LQ, 0},
  };
  const std::vector<float> minute = sweep(60);
  const std::vector<float> reference = resample(settings[0], minute);
  std::printf("%-22s %10s %18s %16s %20s\n", "setting", "ms/min", "ripple to 9 kHz dB", "worst image dB",
              "16-bit vs HQ dBFS rms");
  for (const Setting& s : settings) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> out;
    for (int i = 0; i < 5; ++i) out = resample(s, minute);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 5;
    // Ripple over the band speech uses (to 9 kHz), and the worst image of a tone up there.
    double low = 0, high = -1e9, image = -1e9;
    for (double f = 100; f <= 9000; f += 100) {
      const auto y = resample(s, tone(f, 0.5));
      const double gain = db(amplitude(y, kOut, f) / 0.5);
      low = std::min(low, gain);
      high = std::max(high, gain);
      image = std::max(image, db(amplitude(y, kOut, kIn - f) / 0.5));
    }
    // The 16-bit outputs' difference from the current setting's, quantised as the program writes them.
    double sum = 0;
    const std::size_t n = std::min(out.size(), reference.size());
    for (std::size_t i = 0; i < n; ++i) {
      const double d = std::lround(out[i] * 32767.0) - std::lround(reference[i] * 32767.0);
      sum += d * d;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n)) / 32768.0;
    std::printf("%-22s %10.1f %18.4f %16.1f %20.1f\n", s.name, ms, high - low, image, db(rms));
  }
  std::printf("16-bit quantisation noise: %.1f dBFS\n", db(1.0 / 32768.0 / std::sqrt(12.0)));
  return 0;
}
