// The native layer's step from the engine's rate up to 48 kHz: a polyphase windowed-sinc filter on mono 16-bit
// samples, streamed piece by piece. It is made for one job: 22.05 kHz speech up to 48 kHz at under a tenth of the
// engine's own cost (a general library's pipeline of stages cost about a third of it).
//
//   Upsampler up;
//   if (!up.start(22050)) ...;                       // a rate it cannot take (see start)
//   std::vector<std::uint8_t> bytes;
//   up.push(piece, bytes);                            // appends the 48 kHz samples made so far
//   up.finish(bytes);                                 // the rest; the next start() begins a fresh signal
//
// Taps fixed-point, sums exact integers: the same samples give the same bytes on every processor.
// Passband flat within 0.02 dB to 9 kHz (-1.1 dB at 10 kHz, -3.5 dB at 10.5 kHz); images of 100 Hz-9 kHz tones at
// or below -92 dB. No dither.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace taliven {

// The filter for one input rate, designed once per process (resampler.cpp).
struct UpsamplerDesign;

// The filter's forms: every one gives the same bits (its sums are exact integers); widest is the widest this
// processor has, the others are there to be compared with it.
enum class UpsamplerForm { widest, portable, sse2, avx2, avx512 };

class Upsampler {
 public:
  // A form the processor cannot run is taken as widest.
  explicit Upsampler(UpsamplerForm form = UpsamplerForm::widest);
  static bool form_available(UpsamplerForm form);

  // Readies a fresh signal at input_rate. False for a rate the filter does not take: at or above 48 kHz, or one
  // whose ratio to 48 kHz needs more than 4,096 phases.
  bool start(int input_rate);
  // Filters the piece and appends the little-endian 16-bit samples it completes to bytes.
  void push(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& bytes);
  // Appends the signal's remaining samples (one output sample for every 1/48000 s of input, rounded up) and ends it.
  void finish(std::vector<std::uint8_t>& bytes);


 private:
  void run_groups(std::int64_t end_group, std::vector<std::uint8_t>& bytes);
  std::int64_t first_input_of(std::int64_t group) const;

  UpsamplerForm form_;
  std::shared_ptr<const UpsamplerDesign> design_;  // none before the first start

  std::vector<std::int16_t> history_;  // input from absolute index origin_ on, zeros before the signal's start
  std::int64_t origin_ = 0;
  std::int64_t pushed_ = 0;      // the signal's samples pushed so far
  std::int64_t next_group_ = 0;  // the first group not yet made
  std::vector<std::int16_t> out_;  // the samples of one run of groups, the capacity kept
};

}  // namespace taliven
