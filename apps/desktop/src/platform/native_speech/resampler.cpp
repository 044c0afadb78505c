// Output sample k of a signal lies at input time k * down / up (48000 / rate = up / down). The filter is a
// Kaiser-windowed sinc 32 input samples long, each tap a 16-bit fixed-point number; the taps for the output samples
// of one period of the pattern are laid out in groups of sixteen consecutive outputs, each group reading one run of
// `span` inputs, so that one group is `span / 2` steps of a broadcast pair of inputs multiplied and added with
// sixteen pairs of taps: no gathers, no horizontal sums. The sums are exact integers, so every processor's form
// gives the same bits.
#include "platform/native_speech/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/native_speech/native_speech.h"

namespace taliven {

namespace {

// Output samples of one group: each pair of inputs read is shared by sixteen sums, and a group is one vector of
// the widest form or two or four of the narrower ones.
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
// The taps' fraction bits: a sum of full-scale inputs (2.3 times the taps' scale at most) fits in 31. Taps this
// coarse leave images about 8 dB above the window's own (-92 against -100 dB), near 16-bit noise; a second, finer
// part per tap took them to the window's at half again the filter's cost.
constexpr int kShift = 14;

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
  const std::int16_t* history;
  std::int64_t origin;
  const std::int32_t* group_base;
  const std::int16_t* table;
  int groups;
  int span;
  std::int64_t inputs_per_period;
};

// Two inputs side by side, as one 32-bit word (the pair the multiply-add takes).
inline std::int32_t pair_at(const std::int16_t* x) {
  std::int32_t pair;
  std::memcpy(&pair, x, sizeof pair);
  return pair;
}

// Every form walks the groups the same way: group by group of the pattern, every period of the run in turn, so
// that group's taps stay in the nearest cache while the inputs stream past, where going through the outputs in
// order would read the whole table (more than the nearest cache holds) for every period. make(x, taps, at) writes
// the sixteen samples of the group whose inputs start at x.
template <typename Make>
[[gnu::always_inline]] inline void each_group(const GroupRun& run, std::int64_t first, std::int64_t end,
                                              std::int16_t* out, Make make) {
  for (std::int64_t first_of_kind = first; first_of_kind < end && first_of_kind < first + run.groups; ++first_of_kind) {
    const int g = static_cast<int>(first_of_kind % run.groups);
    const std::int16_t* const taps = run.table + static_cast<std::size_t>(g) * run.span * kLanes;
    const std::int64_t period = first_of_kind / run.groups;
    const std::int16_t* x = run.history + (period * run.inputs_per_period + run.group_base[g] - run.origin);
    for (std::int64_t group = first_of_kind; group < end; group += run.groups, x += run.inputs_per_period) {
      make(x, taps, out + (group - first) * kLanes);
    }
  }
}

// Groups first..end of the signal into out (sixteen samples each): the portable form, and the definition the
// vector forms give bit for bit: each sum rounded half up and saturated.
[[maybe_unused]] void filter_groups_portable(const GroupRun& run, std::int64_t first, std::int64_t end,
                                             std::int16_t* out) {
  constexpr std::int32_t half = std::int32_t{1} << (kShift - 1);
  each_group(run, first, end, out, [&](const std::int16_t* x, const std::int16_t* taps, std::int16_t* at) {
    std::int32_t sum[kLanes] = {};
    for (int i = 0; i < run.span; i += 2, taps += 2 * kLanes) {
      for (int lane = 0; lane < kLanes; ++lane) sum[lane] += x[i] * taps[2 * lane] + x[i + 1] * taps[2 * lane + 1];
    }
    for (int lane = 0; lane < kLanes; ++lane) {
      at[lane] = static_cast<std::int16_t>(std::clamp((sum[lane] + half) >> kShift, -32768, 32767));
    }
  });
}

#if defined(__x86_64__)
[[gnu::target("avx512f,avx512bw")]] void filter_groups_avx512(const GroupRun& run, std::int64_t first,
                                                               std::int64_t end, std::int16_t* out) {
  using Words = std::int32_t __attribute__((vector_size(kLanes * sizeof(std::int32_t))));
  using Shorts = std::int16_t __attribute__((vector_size(kLanes * sizeof(std::int16_t))));
  each_group(run, first, end, out, [&](const std::int16_t* x, const std::int16_t* taps, std::int16_t* at)
                                       __attribute__((target("avx512f,avx512bw"))) {
    __m512i sum = _mm512_setzero_si512();
    for (int i = 0; i < run.span; i += 2, taps += 2 * kLanes) {
      const __m512i pair = _mm512_set1_epi32(pair_at(x + i));
      sum = _mm512_add_epi32(sum, _mm512_madd_epi16(pair, _mm512_loadu_si512(taps)));
    }
    // The shift, clamps and narrowing in vector arithmetic: the library's forms of them read as uninitialised
    // to this compiler's warnings.
    Words whole = (reinterpret_cast<Words>(sum) + (1 << (kShift - 1))) >> kShift;
    whole = whole < -32768 ? Words{} - 32768 : whole;
    whole = whole > 32767 ? Words{} + 32767 : whole;
    const Shorts narrow = __builtin_convertvector(whole, Shorts);
    std::memcpy(at, &narrow, sizeof narrow);
  });
}

[[gnu::target("avx2")]] void filter_groups_avx2(const GroupRun& run, std::int64_t first, std::int64_t end,
                                                std::int16_t* out) {
  const __m256i half = _mm256_set1_epi32(1 << (kShift - 1));
  each_group(run, first, end, out, [&](const std::int16_t* x, const std::int16_t* taps, std::int16_t* at)
                                       __attribute__((target("avx2"))) {
    __m256i sum[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int i = 0; i < run.span; i += 2, taps += 2 * kLanes) {
      const __m256i pair = _mm256_set1_epi32(pair_at(x + i));
      const auto* t = reinterpret_cast<const __m256i*>(taps);  // lanes 0-7, then 8-15
      for (int h = 0; h < 2; ++h) sum[h] = _mm256_add_epi32(sum[h], _mm256_madd_epi16(pair, _mm256_loadu_si256(t + h)));
    }
    __m256i whole[2];
    for (int h = 0; h < 2; ++h) whole[h] = _mm256_srai_epi32(_mm256_add_epi32(sum[h], half), kShift);
    // The pack interleaves the halves by 128 bits; the permute puts lanes 0-15 back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(whole[0], whole[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), packed);
  });
}

// SSE2 is every x86-64 processor's.
void filter_groups_sse2(const GroupRun& run, std::int64_t first, std::int64_t end, std::int16_t* out) {
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  each_group(run, first, end, out, [&](const std::int16_t* x, const std::int16_t* taps, std::int16_t* at) {
    __m128i sum[4];
    for (int q = 0; q < 4; ++q) sum[q] = _mm_setzero_si128();
    for (int i = 0; i < run.span; i += 2, taps += 2 * kLanes) {
      const __m128i pair = _mm_set1_epi32(pair_at(x + i));
      const auto* t = reinterpret_cast<const __m128i*>(taps);  // lanes in fours
      for (int q = 0; q < 4; ++q) sum[q] = _mm_add_epi32(sum[q], _mm_madd_epi16(pair, _mm_loadu_si128(t + q)));
    }
    __m128i whole[4];
    for (int q = 0; q < 4; ++q) whole[q] = _mm_srai_epi32(_mm_add_epi32(sum[q], half), kShift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(whole[0], whole[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8), _mm_packs_epi32(whole[2], whole[3]));
  });
}

#endif

using FilterGroups = void (*)(const GroupRun&, std::int64_t, std::int64_t, std::int16_t*);

// The form's code, or none where this processor cannot run it.
FilterGroups filter_groups_of(UpsamplerForm form) {
  switch (form) {
    case UpsamplerForm::portable:
      return filter_groups_portable;
#if defined(__x86_64__)
    case UpsamplerForm::sse2:
      return filter_groups_sse2;
    case UpsamplerForm::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") ? filter_groups_avx2 : nullptr;
    case UpsamplerForm::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512bw") ? filter_groups_avx512 : nullptr;
#endif
    default:
      return nullptr;
  }
}

// The widest form the processor has, chosen once.
FilterGroups widest_filter_groups() {
  for (UpsamplerForm form : {UpsamplerForm::avx512, UpsamplerForm::avx2, UpsamplerForm::sse2}) {
    if (FilterGroups f = filter_groups_of(form)) return f;
  }
  return filter_groups_portable;
}

}  // namespace

struct UpsamplerDesign {
  int rate = 0;
  int up = 1, down = 1;  // 48000 / rate as a reduced fraction
  int groups = 0;        // groups of output samples in one period of the phase pattern
  int span = 0;          // input samples one group reads, a multiple of 4
  std::int64_t inputs_per_period = 0;
  std::vector<std::int32_t> group_base;  // each group's first input, relative to its period's
  std::vector<std::int16_t> table;       // [group][span / 2][lane][2]: each lane's taps for a pair of inputs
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
  const std::size_t width = static_cast<std::size_t>(d->span);
  std::vector<double> taps(static_cast<std::size_t>(d->groups) * kLanes * width);  // [group][lane][input]
  for (int g = 0; g < d->groups; ++g) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const std::int64_t k = static_cast<std::int64_t>(g) * kLanes + lane;
      const double at = static_cast<double>(k * down / up) + static_cast<double>(k * down % up) / up;
      double* const phase = taps.data() + (static_cast<std::size_t>(g) * kLanes + lane) * width;
      double total = 0;
      for (std::size_t i = 0; i < width; ++i) {
        const double t = at - static_cast<double>(d->group_base[static_cast<std::size_t>(g)] + static_cast<int>(i));
        double tap = 0;
        if (std::abs(t) < kTaps / 2.0) {
          const double x = 2 * kCutoff * t;
          const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
          const double u = t / (kTaps / 2.0);
          tap = sinc * bessel_i0(kBeta * std::sqrt(1 - u * u)) / bessel_i0(kBeta);
        }
        phase[i] = tap;
        total += tap;
      }
      for (std::size_t i = 0; i < width; ++i) phase[i] /= total;
    }
  }
  // As many fraction bits as keep every tap within 16 bits and every sum of full-scale inputs within 31.
  double largest = 0, widest = 0;
  for (std::size_t p = 0; p < taps.size(); p += width) {
    double gain = 0;
    for (std::size_t i = 0; i < width; ++i) {
      largest = std::max(largest, std::abs(taps[p + i]));
      gain += std::abs(taps[p + i]);
    }
    widest = std::max(widest, gain);
  }
  if (largest * std::ldexp(1.0, kShift) > 32000 || widest * std::ldexp(32768.0, kShift) > 2.1e9) return nullptr;
  d->table.assign(taps.size(), 0);
  const std::int64_t one = std::int64_t{1} << kShift;
  for (int g = 0; g < d->groups; ++g) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const double* const phase = taps.data() + (static_cast<std::size_t>(g) * kLanes + lane) * width;
      // Every phase passes a constant unchanged, each tap within one step of its exact value: the taps are
      // rounded down, then those that lost the most go up one step until they sum to one. (Putting the whole
      // rounding error on one tap gave each phase its own error, heard as images of low tones.)
      std::vector<std::int64_t> whole(width);
      std::vector<std::size_t> order(width);
      std::int64_t total = 0;
      for (std::size_t i = 0; i < width; ++i) {
        whole[i] = static_cast<std::int64_t>(std::floor(std::ldexp(phase[i], kShift)));
        total += whole[i];
        order[i] = i;
      }
      const auto lost = [&](std::size_t i) { return std::ldexp(phase[i], kShift) - static_cast<double>(whole[i]); };
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lost(a) > lost(b); });
      for (std::size_t k = 0; total < one && k < width; ++k, ++total) ++whole[order[k]];
      for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = (static_cast<std::size_t>(g) * width + i / 2 * 2) * kLanes +
                               2 * static_cast<std::size_t>(lane) + i % 2;
        d->table[at] = static_cast<std::int16_t>(whole[i]);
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
  auto made = design(rate, up, down);
  if (made != nullptr) designs.push_back(made);
  return made;
}

}  // namespace

bool Upsampler::form_available(UpsamplerForm form) {
  return form == UpsamplerForm::widest || filter_groups_of(form) != nullptr;
}

Upsampler::Upsampler(UpsamplerForm form) : form_(form_available(form) ? form : UpsamplerForm::widest) {}

bool Upsampler::start(int input_rate) {
  const int output_rate = static_cast<int>(kNativeSampleRate);
  if (input_rate <= 0 || input_rate >= output_rate) return false;
  const int common = std::gcd(input_rate, output_rate);
  if (output_rate / common > kMaxPhases) return false;
  if (design_ == nullptr || design_->rate != input_rate) {
    design_ = design_for(input_rate, output_rate / common, input_rate / common);
    if (design_ == nullptr) return false;  // a filter whose sums would not fit
  }
  // Zeros stand before the signal's first sample, back to the first input the first group reads.
  origin_ = design_->group_base.front();
  history_.assign(static_cast<std::size_t>(-origin_), 0);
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
  history_.insert(history_.end(), samples.begin(), samples.end());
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
  if (needed > available) history_.resize(history_.size() + static_cast<std::size_t>(needed - available), 0);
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
  static const FilterGroups widest = widest_filter_groups();
  FilterGroups filter = widest;
  if (form_ != UpsamplerForm::widest) filter = filter_groups_of(form_);
  filter(run, next_group_, end_group, out_.data());
  std::memcpy(bytes.data() + at, out_.data(), 2 * count);  // the host is little-endian, as the stream is
  next_group_ = end_group;
}

}  // namespace taliven
