// Powerset decoding and cross-window aggregation: frames decoded to classes, each window's local speakers aligned
// with the previous window's slots, class probabilities summed on one global grid, frames decided and cut into
// turns. All arithmetic is f32 in the stated order; only the stored turn times are f64.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "powerset.h"
#include "saturating.h"
#include "tessarine/assignment.h"
#include "total_order.h"

namespace tessarine {
namespace {

using Permutation = std::array<std::uint8_t, 3>;
// Indexed by a window's local speaker number and holding its global slot; the identity keeps the
// local numbers as slots.
constexpr Permutation kIdentity = {0, 1, 2};
constexpr float kMinStep = 1e-6f;
// Overlap masks beyond this many frames only arise from nonsense window times (10 s at the smallest step is 10^7):
// such a pair keeps the identity instead of exhausting memory.
constexpr std::uint64_t kMaxOverlapFrames = std::uint64_t{1} << 26;
// Global grids beyond this many frames (over 300 days at the shipped step) only arise from nonsense window times.
constexpr std::uint64_t kMaxGridFrames = std::uint64_t{1} << 31;

struct FrameDecode {
  float confidence = 0;
  std::array<float, kPowersetClasses> probs{};
  ActiveSet active;
};

// Ids here are global slots. Kind 3 marks a frame that no window covered; it lists no ids, so it
// ends turns just as silence does.
struct Decision {
  ActiveSet set;
  float confidence = 0;
};

// A turn still growing in one slot; its confidence is averaged over its frames when the turn is
// cut, and its overlap flag stays the same throughout.
struct OpenRun {
  std::uint64_t first = 0;
  float sum = 0;
  float count = 0;
  bool overlapped = false;
};

// max ignoring a NaN operand, as C's fmax.
float max_ignoring_nan(float a, float b) { return std::fmax(a, b); }
float min_ignoring_nan(float a, float b) { return std::fmin(a, b); }

float window_step(const WindowOutput& w) { return (w.end_s - w.start_s) / static_cast<float>(w.frames); }

// Softmax and best class per frame. It reads the logits through a raw pointer, so their number
// must already have been checked against `frames`.
std::vector<FrameDecode> decode_window(const WindowOutput& w) {
  std::vector<FrameDecode> frames(w.frames);
  for (std::uint64_t f = 0; f < w.frames; ++f) {
    const float* x = w.logits.data() + f * kPowersetClasses;
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < kPowersetClasses; ++k) m = x[k] > m ? x[k] : m;
    std::array<float, kPowersetClasses> e{};
    float s = 0;
    for (std::size_t k = 0; k < kPowersetClasses; ++k) {
      // Subtracting the maximum keeps the exponent at or below 0, so exp cannot overflow: logits
      // 100 and 98 give 1 and about 0.135, the same ratio as the raw exponentials, whereas
      // exp(100) exceeds f32.
      e[k] = std::exp(x[k] - m);
      s += e[k];
    }
    const float scale = s > 0 ? 1.0f / s : 1.0f;
    FrameDecode& d = frames[f];
    float best = 0.0f;
    std::size_t best_class = 0;
    for (std::size_t k = 0; k < kPowersetClasses; ++k) {
      d.probs[k] = e[k] * scale;
      // Strictly greater: a tie goes to the lower class and a NaN never wins. If nothing exceeds
      // 0, the frame stays class 0, silence, with confidence 0.
      if (d.probs[k] > best) {
        best = d.probs[k];
        best_class = k;
      }
    }
    d.confidence = best;
    d.active = powerset_class_set(best_class);
  }
  return frames;
}

// A view into `set`'s own ids: the set must outlive it, so a temporary set is refused.
std::span<const std::uint8_t> ids_of(const ActiveSet& set) {
  const std::size_t count = set.kind == 1 ? 1 : set.kind == 2 ? 2 : 0;
  return std::span<const std::uint8_t>(set.ids.data(), count);
}
std::span<const std::uint8_t> ids_of(const ActiveSet&& set) = delete;

// Samples both windows across their shared time, measures how far the previous window's slots
// coincide with the current window's local speakers, and lets the assignment pick the pairing.
// Needs `a` >= 1 and the finished permutation of window a - 1.
std::expected<Permutation, SegmentationError> align_window(const DecodeParams& params, std::size_t a,
                                                          std::span<const WindowOutput> windows,
                                                          const std::vector<std::vector<FrameDecode>>& decoded,
                                                          const Permutation& prev_perm) {
  const WindowOutput& cur = windows[a];
  const WindowOutput& prev = windows[a - 1];
  if (params.max_local_speakers == 0) return kIdentity;
  const float lo = max_ignoring_nan(cur.start_s, prev.start_s);
  const float hi = min_ignoring_nan(cur.end_s, prev.end_s);
  // Written as a negation so that NaN bounds are refused along with windows that only touch or lie
  // apart.
  if (!(lo < hi)) return kIdentity;
  float step_p = prev.frames == 0 ? kMinStep : window_step(prev);
  if (!(step_p > kMinStep)) step_p = kMinStep;
  const std::uint64_t length = saturating_index(std::ceil((hi - lo) / step_p));
  if (length == 0 || length > kMaxOverlapFrames) return kIdentity;

  // Rows of `p_mask` are global slots, rows of `c_mask` are the current window's local speakers;
  // there is one byte per sample.
  std::array<std::vector<std::uint8_t>, 3> p_mask, c_mask;
  for (auto& row : p_mask) row.assign(length, 0);
  for (auto& row : c_mask) row.assign(length, 0);
  for (std::uint64_t k = 0; k < length; ++k) {
    const float t = lo + static_cast<float>(k) * step_p;
    if (auto i = window_frame_at(prev, t)) {
      for (std::uint8_t u : ids_of(decoded[a - 1][*i].active)) {
        if (u > 2) continue;
        const std::uint8_t g = prev_perm[u];
        if (g <= 2) p_mask[g][k] = 1;
      }
    }
    if (auto j = window_frame_at(cur, t)) {
      for (std::uint8_t u : ids_of(decoded[a][*j].active)) {
        if (u <= 2) c_mask[u][k] = 1;
      }
    }
  }
  const std::uint64_t rows = std::min<std::uint64_t>(params.max_local_speakers, 3);
  std::vector<std::uint8_t> rows_a, rows_b;
  for (std::uint8_t r = 0; r < rows; ++r) {
    if (std::ranges::find(p_mask[r], 1) != p_mask[r].end()) rows_a.push_back(r);
    if (std::ranges::find(c_mask[r], 1) != c_mask[r].end()) rows_b.push_back(r);
  }
  if (rows_a.size() < 2 || rows_b.size() < 2) return kIdentity;
  const std::size_t n = std::max(rows_a.size(), rows_b.size());
  // The shorter side is padded to a square with cost 0, which no real pair exceeds because real
  // costs are 0 or below.
  std::vector<std::vector<float>> cost(n, std::vector<float>(n, 0.0f));
  for (std::size_t i = 0; i < rows_a.size(); ++i) {
    for (std::size_t j = 0; j < rows_b.size(); ++j) {
      std::uint64_t inter = 0, both = 0;
      for (std::uint64_t k = 0; k < length; ++k) {
        const bool x = p_mask[rows_a[i]][k] != 0;
        const bool y = c_mask[rows_b[j]][k] != 0;
        inter += x && y;
        both += x || y;
      }
      // Shared samples over samples where either is active, negated because the assignment
      // minimises cost: 30 shared out of 40 gives -0.75.
      cost[i][j] = both > 0 ? -(static_cast<float>(inter) / static_cast<float>(both)) : -0.0f;
    }
  }
  auto columns = hungarian_assign(cost);
  if (!columns) {
    return std::unexpected(SegmentationError{SegmentationError::PermutationFailed{a - 1, a, columns.error()}});
  }
  Permutation perm = kIdentity;
  for (std::size_t i = 0; i < rows_a.size(); ++i) {
    const std::uint64_t c = (*columns)[i];
    // A column past `rows_b` is padding and means the slot found no partner. With both sides {0,
    // 1} and columns {1, 0}, local 1 goes to slot 0 and local 0 to slot 1, giving {1, 0, 2}.
    if (c < rows_b.size() && rows_a[i] <= 2 && rows_b[c] <= 2) perm[rows_b[c]] = rows_a[i];
  }
  return perm;
}

std::uint64_t rounded_frames(float seconds, float step) {
  return saturating_index(std::round(seconds / step));  // halves away from zero
}

// Decides each slot separately with hysteresis, from class probabilities summed in `acc` over
// `count` window frames.
std::vector<Decision> decide_binarized(const BinarizeConfig& config, const std::vector<float>& acc,
                                       const std::vector<std::uint32_t>& count, float step) {
  const std::uint64_t total = count.size();
  std::vector<std::array<float, 3>> marginal(total, std::array<float, 3>{});
  std::vector<std::array<float, kPowersetClasses>> avg(total);
  for (std::uint64_t x = 0; x < total; ++x) {
    if (count[x] == 0) continue;
    const float inverse = 1.0f / static_cast<float>(count[x]);
    for (std::size_t k = 0; k < kPowersetClasses; ++k) avg[x][k] = acc[x * kPowersetClasses + k] * inverse;
    for (std::size_t k = 0; k < kPowersetClasses; ++k) {
      const ActiveSet set = powerset_class_set(k);
      // A slot's marginal is the total of the classes that contain it: for slot 0, class 1 at 0.5,
      // class 4 at 0.2 and class 5 at 0.1 add up to 0.8.
      for (std::uint8_t s : ids_of(set)) marginal[x][s] += avg[x][k];
    }
  }
  const std::uint64_t min_on = rounded_frames(config.min_on_s, step);
  const std::uint64_t min_off = rounded_frames(config.min_off_s, step);
  std::vector<std::array<bool, 3>> marked(total, std::array<bool, 3>{});
  for (std::uint8_t s = 0; s < 3; ++s) {
    // `in_run` survives short gaps while `prev_active` does not, so after a dip the slot has to
    // reach `onset` again, not just `offset`.
    bool in_run = false, prev_active = false;
    std::uint64_t first = 0, last = 0, gap = 0;
    auto close = [&] {
      // `last` is the last active frame, so a trailing gap is not marked, but gaps bridged inside
      // the run are marked and count towards its length. First 10 and last 14 make 5 frames,
      // dropped when `min_on` is 6.
      if (last + 1 - first >= min_on) {
        for (std::uint64_t x = first; x <= last; ++x) marked[x][s] = true;
      }
      in_run = false;
      gap = 0;
    };
    for (std::uint64_t x = 0; x < total; ++x) {
      if (count[x] == 0) {
        prev_active = false;
        if (in_run) close();
        continue;
      }
      const float threshold = prev_active ? config.offset : config.onset;
      const bool active = marginal[x][s] >= threshold;
      prev_active = active;
      if (in_run) {
        if (active) {
          last = x;
          // With `min_off` 3, two inactive frames are bridged and the third ends the run; with 0
          // or 1 the first one ends it.
          gap = 0;
        } else if (++gap >= min_off) {
          close();
        }
      } else if (active) {
        in_run = true;
        first = last = x;
        gap = 0;
      }
    }
    if (in_run) close();
  }
  std::vector<Decision> decisions(total);
  for (std::uint64_t x = 0; x < total; ++x) {
    if (count[x] == 0) {
      decisions[x] = {ActiveSet{3, {}}, 0.0f};
      continue;
    }
    std::vector<std::uint8_t> slots;
    for (std::uint8_t s = 0; s < 3; ++s) {
      if (marked[x][s]) slots.push_back(s);
    }
    // No powerset class holds three speakers, so the two strongest stay: marginals 0.6, 0.9 and
    // 0.7 leave slots 1 and 2. The stable sort favours the lower slot on a tie.
    if (slots.size() == 3) {
      std::ranges::stable_sort(slots, [&](std::uint8_t a, std::uint8_t b) {
        return total_less(marginal[x][b], marginal[x][a]);
      });
      slots.resize(2);
      std::ranges::sort(slots);
    }
    float confidence = avg[x][0];
    if (!slots.empty()) {
      float sum = 0;
      for (auto s : slots) sum += marginal[x][s];
      confidence = sum / static_cast<float>(slots.size());
    }
    if (confidence < 0.0f) confidence = 0.0f;
    if (confidence > 1.0f) confidence = 1.0f;
    decisions[x] = {active_set_from_ids(slots), confidence};
  }
  return decisions;
}

// `end_frame` is exclusive: frames 4 to 9 at step 0.5 from origin 1 are passed with end 10 and
// last from 3 to 6 s. A turn exactly `min_turn_s` long is kept.
void push_speech_turn(std::vector<SpeechTurn>& turns, std::uint8_t slot, const OpenRun& run, std::uint64_t end_frame,
                      float step, float origin, float min_turn_s) {
  const float start = static_cast<float>(run.first) * step + origin;
  const float end = static_cast<float>(end_frame) * step + origin;
  if (min_turn_s > end - start) return;
  float c = run.sum / std::max(run.count, 1.0f);
  // With `c` as the first argument, std::max and std::min hand a NaN through unchanged, so the
  // test after them still sees it.
  c = std::max(c, 0.0f);
  c = std::min(c, 1.0f);
  if (std::isnan(c)) c = 1.0f;
  turns.push_back(SpeechTurn{start, end, c, slot, static_cast<std::uint8_t>(run.overlapped ? 1 : 0)});
}

}  // namespace

// Class 0 is silence, 1 to 3 are single speakers, 4 to 6 the pairs. `class_index_of` must stay the
// inverse of this table.
ActiveSet powerset_class_set(std::size_t class_index) {
  static constexpr std::array<ActiveSet, kPowersetClasses> kSets = {{
      {0, {0, 0}}, {1, {0, 0}}, {1, {1, 0}}, {1, {2, 0}}, {2, {0, 1}}, {2, {0, 2}}, {2, {1, 2}},
  }};
  return class_index < kSets.size() ? kSets[class_index] : ActiveSet{};
}

// Expects pairs in ascending order, as `active_set_from_ids` builds them. A set without a class
// yields 0, so during summing its probability counts as silence.
std::size_t class_index_of(const ActiveSet& set) {
  if (set.kind == 1) return set.ids[0] <= 2 ? set.ids[0] + 1u : 0u;
  if (set.kind == 2) {
    if (set.ids[0] == 0 && set.ids[1] == 1) return 4;
    if (set.ids[0] == 0 && set.ids[1] == 2) return 5;
    if (set.ids[0] == 1 && set.ids[1] == 2) return 6;
  }
  return 0;
}

// Sorts a pair so that it matches the class table; a repeated id, an id above 2 or more than two
// ids give kind 3.
ActiveSet active_set_from_ids(std::span<const std::uint8_t> ids) {
  if (ids.empty()) return ActiveSet{0, {0, 0}};
  if (ids.size() == 1) return ids[0] <= 2 ? ActiveSet{1, {ids[0], 0}} : ActiveSet{3, {0, 0}};
  if (ids.size() == 2 && ids[0] != ids[1] && ids[0] <= 2 && ids[1] <= 2) {
    return ActiveSet{2, {std::min(ids[0], ids[1]), std::max(ids[0], ids[1])}};
  }
  return ActiveSet{3, {0, 0}};
}

std::optional<std::uint64_t> window_frame_at(const WindowOutput& window, float t) {
  if (window.frames == 0 || t < window.start_s || t > window.end_s) return std::nullopt;
  const float step = window_step(window);
  if (!(step > 0.0f)) return std::nullopt;
  // The end time itself belongs to the window: for 0 to 5 s in 10 frames, t = 5 computes frame 10
  // and is clamped to 9.
  return std::min(saturating_index(std::floor((t - window.start_s) / step)), window.frames - 1);
}

std::expected<std::vector<SpeechTurn>, SegmentationError> decode_and_aggregate(const DecodeParams& params,
                                                                               std::span<const WindowOutput> windows) {
  if (windows.empty()) return std::vector<SpeechTurn>{};

  // 1. decode
  std::vector<std::vector<FrameDecode>> decoded;
  decoded.reserve(windows.size());
  for (const WindowOutput& w : windows) {
    if (w.logits.size() != w.frames * kPowersetClasses) {
      return std::unexpected(SegmentationError{SegmentationError::InvalidOutputShape{{w.logits.size()}}});
    }
    decoded.push_back(decode_window(w));
  }

  // 2. align
  std::vector<Permutation> perms(windows.size(), kIdentity);
  // Must run in ascending order, as each step reads the permutation stored just before. Window 0
  // keeps the identity, so its local numbers define the slots.
  for (std::size_t a = 1; a < windows.size(); ++a) {
    auto perm = align_window(params, a, windows, decoded, perms[a - 1]);
    if (!perm) return std::unexpected(perm.error());
    perms[a] = *perm;
  }

  // 3. the global grid
  float step = windows[0].frames == 0 ? 0.0f : window_step(windows[0]);
  if (!(step >= kMinStep)) step = kMinStep;
  float origin = std::numeric_limits<float>::quiet_NaN();
  float last = std::numeric_limits<float>::quiet_NaN();
  for (const WindowOutput& w : windows) {
    origin = min_ignoring_nan(origin, w.start_s);
    last = max_ignoring_nan(last, w.end_s);
  }
  const std::uint64_t total = std::min(saturating_index(std::ceil((last - origin) / step)), kMaxGridFrames);
  std::vector<float> acc(total * kPowersetClasses, 0.0f);
  std::vector<std::uint32_t> count(total, 0);
  for (std::size_t wi = 0; wi < windows.size(); ++wi) {
    const WindowOutput& w = windows[wi];
    const float wstep = window_step(w);
    // Each class's set mapped through the window's permutation, once per window.
    std::array<std::size_t, kPowersetClasses> target{};
    // With permutation {1, 0, 2}, class 1 becomes 2 and class 5, speakers 0 and 2, becomes 6;
    // class 4 stays 4 because the pair is sorted again.
    for (std::size_t k = 0; k < kPowersetClasses; ++k) {
      std::vector<std::uint8_t> mapped;
      const ActiveSet set = powerset_class_set(k);
      for (std::uint8_t u : ids_of(set)) mapped.push_back(u <= 2 ? perms[wi][u] : u);
      target[k] = class_index_of(active_set_from_ids(mapped));
    }
    for (std::uint64_t m = 0; m < w.frames; ++m) {
      // Half a step is added so that a frame lands inside a cell rather than on its edge, where
      // rounding could drop it into the one before. Start 2.5, origin 0, both steps 0.5 and m = 3
      // give 8.5, so cell 8.
      const float pos = (static_cast<float>(m) * wstep + w.start_s + 0.5f * step - origin) / step;
      if (pos < 0.0f) continue;
      const std::uint64_t x = saturating_index(std::floor(pos));
      if (x >= total) continue;
      std::array<float, kPowersetClasses> v{};
      for (std::size_t k = 0; k < kPowersetClasses; ++k) v[target[k]] += decoded[wi][m].probs[k];
      for (std::size_t k = 0; k < kPowersetClasses; ++k) acc[x * kPowersetClasses + k] += v[k];
      count[x] += 1;
    }
  }

  // 4. decide
  std::vector<Decision> decisions;
  if (params.binarize) {
    decisions = decide_binarized(*params.binarize, acc, count, step);
  } else {
    decisions.resize(total);
    for (std::uint64_t x = 0; x < total; ++x) {
      if (count[x] == 0) {
        decisions[x] = {ActiveSet{3, {}}, 0.0f};
        continue;
      }
      const float inverse = 1.0f / static_cast<float>(count[x]);
      float best = 0.0f;
      std::size_t best_class = 0;
      for (std::size_t k = 0; k < kPowersetClasses; ++k) {
        const float avg = acc[x * kPowersetClasses + k] * inverse;
        if (avg > best) {
          best = avg;
          best_class = k;
        }
      }
      decisions[x] = {powerset_class_set(best_class), best};
    }
  }

  // 5. cut turns
  std::vector<SpeechTurn> turns;
  std::array<std::optional<OpenRun>, 3> open;
  for (std::uint64_t x = 0; x < total; ++x) {
    const Decision& d = decisions[x];
    const bool overlapped = d.set.kind == 2;
    std::array<bool, 3> listed{};
    for (std::uint8_t s : ids_of(d.set)) {
      if (s <= 2) listed[s] = true;
    }
    for (std::uint8_t s = 0; s < 3; ++s) {
      if (listed[s]) {
        if (open[s] && open[s]->overlapped == overlapped) {
          open[s]->sum += d.confidence;
          open[s]->count += 1.0f;
          continue;
        }
        // A change of overlap splits a turn. Slot 0 alone in frames 0 to 9 and with slot 1 in 10
        // to 14 yields turns 0-10 and 10-15, which touch because `x` ends one and starts the
        // other.
        if (open[s]) push_speech_turn(turns, s, *open[s], x, step, origin, params.min_turn_s);
        open[s] = OpenRun{x, d.confidence, 1.0f, overlapped};
      } else if (open[s]) {
        push_speech_turn(turns, s, *open[s], x, step, origin, params.min_turn_s);
        open[s].reset();
      }
    }
  }
  for (std::uint8_t s = 0; s < 3; ++s) {
    if (open[s]) push_speech_turn(turns, s, *open[s], total, step, origin, params.min_turn_s);
  }
  // Turns were added as they closed, not as they began. The sort is stable, so turns with equal
  // starts keep that order.
  std::ranges::stable_sort(turns, [](const SpeechTurn& a, const SpeechTurn& b) { return a.start < b.start; });
  return turns;
}

}  // namespace tessarine
