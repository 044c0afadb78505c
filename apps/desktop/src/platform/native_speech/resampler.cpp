// Output sample k of a signal lies at input time k * down / up (48000 / rate = up / down). The filter is a
// Kaiser-windowed sinc 32 input samples long; its taps for the output samples of one period of the pattern are
// laid out in groups of sixteen consecutive outputs, each group reading one run of `span` inputs, so that one
// group is `span` multiply-adds of a broadcast input with sixteen taps: no gathers, no horizontal sums.
// Built without contracted multiply-adds (CMakeLists.txt), so every processor's form gives the same bits.
#include "platform/native_speech/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

#include "platform/native_speech/native_speech.h"

namespace taliven {

namespace {

// Output samples of one group: each input read is shared by sixteen sums, and a group is one vector of the widest
// form or two or four of the narrower ones.
constexpr int kLanes = 16;
constexpr int kTaps = 32;       // input samples under the window of one output sample
constexpr double kBeta = 10.0;  // Kaiser window shape: about 100 dB of stopband rejection at this length
// The cutoff as a fraction of the input rate: just under its Nyquist frequency (0.5), so that the images of the
// band speech uses fall where the filter rejects them.
constexpr double kCutoff = 0.49;
// Phases at most (48000 over the rate, reduced): 4,096 keeps a rate's table under a megabyte.
constexpr int kMaxPhases = 4096;
// Inputs already filtered that are dropped from the front of the history once they are this many.
constexpr std::int64_t kCompactAfter = 16384;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using IntLanes = std::int32_t __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 64 && term > 1e-17 * sum; ++k) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
  }
  return sum;
}

struct GroupRun {
  const float* history;
  std::int64_t origin;
  const std::int32_t* group_base;
  const float* table;
  int groups;
  int span;
  std::int64_t inputs_per_period;
};

// Groups first..end of the signal into out (sixteen samples each), saturated and rounded to nearest.
#if defined(__x86_64__)
[[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#endif
void filter_groups(const GroupRun& run, std::int64_t first, std::int64_t end, std::int16_t* out) {
  const Lanes low = Lanes{} - 32768.f;
  const Lanes high = Lanes{} + 32767.f;
  const float round = 12582912.f;  // 1.5 * 2^23: adding and taking it away rounds to the nearest integer
  // Group by group of the pattern, every period of the run in turn: that group's taps stay in the nearest cache
  // while the inputs stream past, where going through the outputs in order would read the whole table (more than
  // the nearest cache holds) for every period.
  for (std::int64_t first_of_kind = first; first_of_kind < end && first_of_kind < first + run.groups; ++first_of_kind) {
    const int g = static_cast<int>(first_of_kind % run.groups);
    const float* const taps_of_kind = run.table + static_cast<std::size_t>(g) * run.span * kLanes;
    const std::int64_t period = first_of_kind / run.groups;
    const float* x = run.history + (period * run.inputs_per_period + run.group_base[g] - run.origin);
    for (std::int64_t group = first_of_kind; group < end; group += run.groups, x += run.inputs_per_period) {
      const float* taps = taps_of_kind;
      // Four sums side by side, so that no add waits on the one before it.
      Lanes sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
      for (int i = 0; i < run.span; i += 4, taps += 4 * kLanes) {
        Lanes t0, t1, t2, t3;
        std::memcpy(&t0, taps, sizeof t0);
        std::memcpy(&t1, taps + kLanes, sizeof t1);
        std::memcpy(&t2, taps + 2 * kLanes, sizeof t2);
        std::memcpy(&t3, taps + 3 * kLanes, sizeof t3);
        sum0 += x[i] * t0;
        sum1 += x[i + 1] * t1;
        sum2 += x[i + 2] * t2;
        sum3 += x[i + 3] * t3;
      }
      Lanes sum = (sum0 + sum1) + (sum2 + sum3);
      sum = sum < low ? low : sum;
      sum = sum > high ? high : sum;
      sum = (sum + round) - round;
      const IntLanes whole = __builtin_convertvector(sum, IntLanes);
      std::int16_t* at = out + (group - first) * kLanes;
      for (int lane = 0; lane < kLanes; ++lane) at[lane] = static_cast<std::int16_t>(whole[lane]);
    }
  }
}

// The samples as floats, sixteen at a time.
#if defined(__x86_64__)
[[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#endif
void widen(const std::int16_t* in, std::size_t count, float* out) {
  using Shorts = std::int16_t __attribute__((vector_size(kLanes * sizeof(std::int16_t))));
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Shorts piece;
    std::memcpy(&piece, in + i, sizeof piece);
    const Lanes wide = __builtin_convertvector(piece, Lanes);
    std::memcpy(out + i, &wide, sizeof wide);
  }
  for (; i < count; ++i) out[i] = in[i];
}

}  // namespace

struct UpsamplerDesign {
  int rate = 0;
  int up = 1, down = 1;  // 48000 / rate as a reduced fraction
  int groups = 0;        // groups of output samples in one period of the phase pattern
  int span = 0;          // input samples one group reads, a multiple of 4
  std::int64_t inputs_per_period = 0;
  std::vector<std::int32_t> group_base;  // each group's first input, relative to its period's
  std::vector<float> table;              // [group][span][lane]
};

namespace {

std::shared_ptr<const UpsamplerDesign> design(int rate, int up, int down) {
  auto d = std::make_shared<UpsamplerDesign>();
  d->rate = rate;
  d->up = up;
  d->down = down;
  const int period = std::lcm(up, kLanes);  // outputs until the pattern of phases and groups repeats
  d->groups = period / kLanes;
  d->inputs_per_period = static_cast<std::int64_t>(period) / up * down;
  d->group_base.assign(static_cast<std::size_t>(d->groups), 0);
  int span = 0;
  for (int g = 0; g < d->groups; ++g) {
    const std::int64_t k = static_cast<std::int64_t>(g) * kLanes;
    const std::int64_t base = k * down / up - kTaps / 2 + 1;
    const std::int64_t last = (k + kLanes - 1) * down / up + kTaps / 2;
    d->group_base[static_cast<std::size_t>(g)] = static_cast<std::int32_t>(base);
    span = std::max(span, static_cast<int>(last - base + 1));
  }
  d->span = (span + 3) / 4 * 4;
  d->table.assign(static_cast<std::size_t>(d->groups) * d->span * kLanes, 0.f);
  std::vector<double> taps(static_cast<std::size_t>(d->span));
  for (int g = 0; g < d->groups; ++g) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const std::int64_t k = static_cast<std::int64_t>(g) * kLanes + lane;
      const double at = static_cast<double>(k * down / up) + static_cast<double>(k * down % up) / up;
      double total = 0;
      for (int i = 0; i < d->span; ++i) {
        const double t = at - static_cast<double>(d->group_base[static_cast<std::size_t>(g)] + i);
        double tap = 0;
        if (std::abs(t) < kTaps / 2.0) {
          const double x = 2 * kCutoff * t;
          const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
          const double u = t / (kTaps / 2.0);
          tap = sinc * bessel_i0(kBeta * std::sqrt(1 - u * u)) / bessel_i0(kBeta);
        }
        taps[static_cast<std::size_t>(i)] = tap;
        total += tap;
      }
      // Every phase passes a constant unchanged.
      for (int i = 0; i < d->span; ++i) {
        d->table[(static_cast<std::size_t>(g) * d->span + i) * kLanes + lane] =
            static_cast<float>(taps[static_cast<std::size_t>(i)] / total);
      }
    }
  }
  return d;
}

// The designs of the process, one per rate: a job makes a synthesizer of its own, and designing costs about a
// millisecond.
std::shared_ptr<const UpsamplerDesign> design_for(int rate, int up, int down) {
  static std::mutex lock;
  static std::vector<std::shared_ptr<const UpsamplerDesign>> designs;
  std::lock_guard guard(lock);
  for (const auto& d : designs) {
    if (d->rate == rate) return d;
  }
  designs.push_back(design(rate, up, down));
  return designs.back();
}

}  // namespace

bool Upsampler::start(int input_rate) {
  const int output_rate = static_cast<int>(kNativeSampleRate);
  if (input_rate <= 0 || input_rate >= output_rate) return false;
  const int common = std::gcd(input_rate, output_rate);
  if (output_rate / common > kMaxPhases) return false;
  if (design_ == nullptr || design_->rate != input_rate) {
    design_ = design_for(input_rate, output_rate / common, input_rate / common);
  }
  // Zeros stand before the signal's first sample, back to the first input the first group reads.
  origin_ = design_->group_base.front();
  history_.assign(static_cast<std::size_t>(-origin_), 0.f);
  pushed_ = 0;
  next_group_ = 0;
  return true;
}

std::int64_t Upsampler::first_input_of(std::int64_t group) const {
  return group / design_->groups * design_->inputs_per_period +
         design_->group_base[static_cast<std::size_t>(group % design_->groups)];
}

void Upsampler::push(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& bytes) {
  if (design_ == nullptr) return;
  const std::size_t at = history_.size();
  history_.resize(at + samples.size());
  widen(samples.data(), samples.size(), history_.data() + at);
  pushed_ += static_cast<std::int64_t>(samples.size());
  // Every group whose inputs have all come.
  const std::int64_t available = origin_ + static_cast<std::int64_t>(history_.size());
  const std::int64_t periods = (available - design_->span - design_->group_base.back()) / design_->inputs_per_period;
  std::int64_t end = std::max<std::int64_t>(next_group_, periods * design_->groups);
  while (first_input_of(end) + design_->span <= available) ++end;
  run_groups(end, bytes);
  // The inputs no later group reads leave the history.
  const std::int64_t needed = first_input_of(next_group_);
  if (needed - origin_ >= kCompactAfter) {
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(needed - origin_));
    origin_ = needed;
  }
}

void Upsampler::finish(std::vector<std::uint8_t>& bytes) {
  if (design_ == nullptr || pushed_ == 0) return;
  const std::int64_t outputs = (pushed_ * design_->up + design_->down - 1) / design_->down;
  const std::int64_t last_group = (outputs - 1) / kLanes;
  const std::int64_t needed = first_input_of(last_group) + design_->span;
  const std::int64_t available = origin_ + static_cast<std::int64_t>(history_.size());
  if (needed > available) history_.resize(history_.size() + static_cast<std::size_t>(needed - available), 0.f);
  if (last_group >= next_group_) {
    run_groups(last_group + 1, bytes);
    // The last group's lanes past the signal's end are not samples of it.
    bytes.resize(bytes.size() - 2 * static_cast<std::size_t>((last_group + 1) * kLanes - outputs));
  }
  history_.clear();
  pushed_ = 0;
  next_group_ = 0;
}

void Upsampler::run_groups(std::int64_t end_group, std::vector<std::uint8_t>& bytes) {
  if (end_group <= next_group_) return;
  const std::size_t at = bytes.size();
  const std::size_t count = static_cast<std::size_t>(end_group - next_group_) * kLanes;
  bytes.resize(at + 2 * count);
  const GroupRun run{history_.data(),        origin_,       design_->group_base.data(), design_->table.data(),
                     design_->groups,        design_->span, design_->inputs_per_period};
  out_.resize(count);
  filter_groups(run, next_group_, end_group, out_.data());
  std::memcpy(bytes.data() + at, out_.data(), 2 * count);  // the host is little-endian, as the stream is
  next_group_ = end_group;
}

}  // namespace taliven
