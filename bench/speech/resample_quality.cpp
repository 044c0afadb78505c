// The 22.05 to 48 kHz step of the native layer, 16-bit in and out as the layer runs it: its own polyphase filter
// (platform/native_speech/resampler) against the soxr recipe it replaced (16-bit precision, passband to 0.95 of the
// input's Nyquist frequency, soxr's own dither) and soxr's high-quality one. Per recipe: processor time per minute
// of audio (best of 5, a 50 Hz-9 kHz sweep, 16-bit out, the filter's design included), passband ripple to 9 kHz and
// the gain at 10 and 10.5 kHz, the worst image (aliasing of the upsampling, at 22.05 kHz - f) of tones 100 Hz-9 kHz
// and the image of a 10 kHz tone, all from pure tones at half scale; and the RMS difference of each recipe's output
// on the sweep from soxr HQ's float output.
#include <soxr.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

#include "platform/native_speech/resampler.h"

namespace {

constexpr double kIn = 22050.0;
constexpr double kOut = 48000.0;
constexpr std::size_t kBlock = 16384;  // input samples per call, as the job hands them over

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

using Recipe = std::function<std::vector<float>(const std::vector<std::int16_t>&)>;

// soxr in blocks, 16-bit in; float out when `float_out` (the reference), else 16-bit as the layer wrote it.
std::vector<float> soxr_run(const std::vector<std::int16_t>& in, unsigned long recipe, double passband_end,
                            bool float_out) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, float_out ? SOXR_FLOAT32_I : SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  if (passband_end > 0) q.passband_end = passband_end;
  soxr_error_t error = nullptr;
  soxr_t r = soxr_create(kIn, kOut, 1, &error, &io, &q, nullptr);
  std::vector<float> out;
  std::vector<float> block_f(40000);
  std::vector<std::int16_t> block_i(40000);
  for (std::size_t at = 0;;) {
    const bool flushing = at >= in.size();
    const std::size_t count = flushing ? 0 : std::min(kBlock, in.size() - at);
    std::size_t used = 0, made = 0;
    void* block = float_out ? static_cast<void*>(block_f.data()) : static_cast<void*>(block_i.data());
    soxr_process(r, flushing ? nullptr : in.data() + at, count, &used, block, 40000, &made);
    for (std::size_t i = 0; i < made; ++i) out.push_back(float_out ? block_f[i] * 32768.f : block_i[i]);
    at += used;
    if (flushing && made == 0) break;
  }
  soxr_delete(r);
  return out;
}

std::vector<float> upsampler_run(const std::vector<std::int16_t>& in) {
  taliven::Upsampler up;
  up.start(static_cast<int>(kIn));
  std::vector<std::uint8_t> bytes, part;
  for (std::size_t at = 0; at < in.size(); at += kBlock) {
    part.clear();
    up.push(std::span(in).subspan(at, std::min(kBlock, in.size() - at)), part);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  part.clear();
  up.finish(part);
  bytes.insert(bytes.end(), part.begin(), part.end());
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    out[i] = s;
  }
  return out;
}

// Processor time of the conversion alone: the 16-bit output into a block that is reused, as the layer runs it.
double soxr_cost(const std::vector<std::int16_t>& in, unsigned long recipe, double passband_end) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  if (passband_end > 0) q.passband_end = passband_end;
  soxr_error_t error = nullptr;
  const double start = cpu_seconds();
  soxr_t r = soxr_create(kIn, kOut, 1, &error, &io, &q, nullptr);
  std::vector<std::int16_t> block(40000);
  for (std::size_t at = 0;;) {
    const bool flushing = at >= in.size();
    const std::size_t count = flushing ? 0 : std::min(kBlock, in.size() - at);
    std::size_t used = 0, made = 0;
    soxr_process(r, flushing ? nullptr : in.data() + at, count, &used, block.data(), block.size(), &made);
    at += used;
    if (flushing && made == 0) break;
  }
  soxr_delete(r);
  return cpu_seconds() - start;
}

double upsampler_cost(const std::vector<std::int16_t>& in) {
  taliven::Upsampler up;
  std::vector<std::uint8_t> bytes;
  const double start = cpu_seconds();
  up.start(static_cast<int>(kIn));
  for (std::size_t at = 0; at < in.size(); at += kBlock) {
    bytes.clear();
    up.push(std::span(in).subspan(at, std::min(kBlock, in.size() - at)), bytes);
  }
  bytes.clear();
  up.finish(bytes);
  return cpu_seconds() - start;
}

// Amplitude of frequency f in x (full scale 1): a Blackman-Harris window over the middle half, away from the
// edges, so a strong tone leaks nothing measurable onto a weak image.
double amplitude(const std::vector<float>& x, double f) {
  const std::size_t a = x.size() / 4, b = 3 * x.size() / 4;
  const double n = static_cast<double>(b - a);
  double re = 0, im = 0, weight = 0;
  for (std::size_t i = a; i < b; ++i) {
    const double u = 2 * std::numbers::pi * static_cast<double>(i - a) / n;
    const double w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
    const double phase = 2 * std::numbers::pi * f * static_cast<double>(i) / kOut;
    re += w * x[i] * std::cos(phase);
    im += w * x[i] * std::sin(phase);
    weight += w;
  }
  return 2 * std::hypot(re, im) / weight / 32768.0;
}

std::vector<std::int16_t> tone(double f, double seconds) {
  std::vector<std::int16_t> x(static_cast<std::size_t>(seconds * kIn));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<std::int16_t>(std::lrint(16384 * std::sin(2 * std::numbers::pi * f * i / kIn)));
  }
  return x;
}

std::vector<std::int16_t> sweep(double seconds) {
  std::vector<std::int16_t> x(static_cast<std::size_t>(seconds * kIn));
  const double f0 = 50, f1 = 9000;  // the band speech uses
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = i / kIn;
    const double phase = 2 * std::numbers::pi * f0 * seconds / std::log(f1 / f0) * (std::pow(f1 / f0, t / seconds) - 1);
    x[i] = static_cast<std::int16_t>(std::lrint(16384 * std::sin(phase)));
  }
  return x;
}

double db(double v) { return 20 * std::log10(std::max(v, 1e-12)); }

}  // namespace

int main() {
  struct Setting {
    const char* name;
    Recipe run;
    std::function<double(const std::vector<std::int16_t>&)> cost;
  };
  const Setting settings[] = {
      {"soxr HQ (reference)", [](const auto& in) { return soxr_run(in, SOXR_HQ, 0, true); },
       [](const auto& in) { return soxr_cost(in, SOXR_HQ, 0); }},
      {"soxr 16-bit, 0.95 (before)", [](const auto& in) { return soxr_run(in, SOXR_16_BITQ, 0.95, false); },
       [](const auto& in) { return soxr_cost(in, SOXR_16_BITQ, 0.95); }},
      {"polyphase (now)", [](const auto& in) { return upsampler_run(in); },
       [](const auto& in) { return upsampler_cost(in); }},
  };
  const std::vector<std::int16_t> minute = sweep(60);
  const std::vector<float> reference = settings[0].run(minute);
  std::printf("%-28s %8s %12s %8s %8s %10s %10s %12s\n", "recipe", "ms/min", "ripple dB", "10k dB", "10.5k dB",
              "image dB", "img 10k dB", "vs HQ dBFS");
  for (const Setting& s : settings) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) best = std::min(best, s.cost(minute) * 1000);
    const std::vector<float> out = s.run(minute);
    double low = 0, high = -1e9, image = -1e9;
    for (double f = 100; f <= 9000; f += 100) {
      const auto y = s.run(tone(f, 0.5));
      const double gain = db(amplitude(y, f) / 0.5);
      low = std::min(low, gain);
      high = std::max(high, gain);
      image = std::max(image, db(amplitude(y, kIn - f) / 0.5));
    }
    const auto ten = s.run(tone(10000, 0.5));
    const auto ten_half = s.run(tone(10500, 0.5));
    double sum = 0;
    const std::size_t n = std::min(out.size(), reference.size());
    for (std::size_t i = 0; i < n; ++i) sum += (out[i] - reference[i]) * (out[i] - reference[i]);
    std::printf("%-28s %8.1f %12.4f %8.2f %8.2f %10.1f %10.1f %12.1f\n", s.name, best, high - low,
                db(amplitude(ten, 10000) / 0.5), db(amplitude(ten_half, 10500) / 0.5), image,
                db(amplitude(ten, kIn - 10000) / 0.5), db(std::sqrt(sum / static_cast<double>(n)) / 32768.0));
  }
  std::printf("16-bit quantisation noise: %.1f dBFS\n", db(1.0 / 32768.0 / std::sqrt(12.0)));
  return 0;
}
