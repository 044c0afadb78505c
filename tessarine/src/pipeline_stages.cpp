// The run's stages after clustering. All tie rules are fixed: equal weights go to the lowest global speaker, sorts
// are stable under the total order of floats, so one input always gives one result.
#include "pipeline_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "saturating.h"
#include "tessarine/assignment.h"
#include "total_order.h"

namespace tessarine {
namespace {

// Tolerance in seconds within which two overlapped turns count as the same stretch.
constexpr double kSameBounds = 1e-6;
// Lower bound in seconds for the step between the pieces of a long turn, so a tiny limit cannot
// produce an enormous number of pieces.
constexpr double kMinSplitHop = 0.05;
// The same length limit that `embed_clips` applies to ordinary clips, here for overlap stretches.
constexpr double kMinEmbedSeconds = 0.2;
// Similarities are spread around 0.5 by this slope before the sigmoid.
constexpr float kSimilaritySlope = 10.0f;

using Weights = std::map<std::uint8_t, std::map<std::uint32_t, double>>;

// The heaviest global speaker among `weights` that `allowed` accepts; equal weights keep the lowest id.
template <typename Allowed>
std::optional<std::uint32_t> heaviest(const std::map<std::uint32_t, double>& weights, Allowed allowed) {
  std::optional<std::uint32_t> best;
  double best_weight = 0;
  for (const auto& [global, weight] : weights) {
    if (!allowed(global)) continue;
    // The map is walked in ascending id and only a strictly heavier entry replaces the best, so
    // {2: 1.5, 5: 1.5} gives 2. The result is empty only if nothing was accepted.
    if (!best || total_less(best_weight, weight)) {
      best = global;
      best_weight = weight;
    }
  }
  return best;
}

bool all_finite(std::span<const float> v) {
  return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

// A plain `<` is no valid ordering once a start is NaN; the total order is. Turns with equal
// starts keep the order in which they were added.
void stable_sort_by_start(std::vector<LabelledTurn>& turns) {
  std::ranges::stable_sort(turns, [](const LabelledTurn& a, const LabelledTurn& b) { return total_less(a.start, b.start); });
}

}  // namespace

// An overlap shows up as two turns flagged 1 with the same bounds and different local speakers.
// Starting `q` after `p` reports each couple once, and three speakers on one stretch give three
// pairs. The lower speaker id is stored first.
std::vector<OverlapPair> find_overlap_pairs(std::span<const SpeechTurn> turns) {
  std::vector<OverlapPair> pairs;
  for (std::size_t p = 0; p < turns.size(); ++p) {
    if (turns[p].overlapped != 1) continue;
    for (std::size_t q = p + 1; q < turns.size(); ++q) {
      const SpeechTurn& a = turns[p];
      const SpeechTurn& b = turns[q];
      if (b.overlapped != 1 || b.local_speaker == a.local_speaker) continue;
      if (std::abs(a.start - b.start) <= kSameBounds && std::abs(a.end - b.end) <= kSameBounds) {
        pairs.push_back({a.start, a.end, std::min(a.local_speaker, b.local_speaker),
                         std::max(a.local_speaker, b.local_speaker)});
      }
    }
  }
  return pairs;
}

// Cuts long turns into windows that overlap by half. With a limit of 4 s, a turn of 0 to 10 s
// becomes 0–4, 2–6, 4–8 and 6–10. A turn no longer than the limit passes through whole.
std::vector<SpeechTurn> split_long_turns(std::span<const SpeechTurn> turns, std::optional<float> max_turn_s) {
  std::vector<SpeechTurn> out;
  // The negated test also catches NaN, so a missing, zero, negative or NaN limit leaves the turns
  // as they are.
  if (!max_turn_s || !(*max_turn_s > 0.0f)) return std::vector<SpeechTurn>(turns.begin(), turns.end());
  const double x = *max_turn_s;
  const double hop = std::max(0.5 * x, kMinSplitHop);
  for (const SpeechTurn& turn : turns) {
    if (x >= turn.end - turn.start) {
      out.push_back(turn);
      continue;
    }
    for (double s = turn.start;; s += hop) {
      // Copying the turn keeps its speaker and overlap flag; only the bounds change.
      SpeechTurn piece = turn;
      piece.start = s;
      piece.end = std::min(turn.end, s + x);
      out.push_back(piece);
      if (piece.end >= turn.end) break;
    }
  }
  return out;
}

// The same two speakers appear once per overlap. Repeats do no harm, as the check in
// `assign_turns_to_clusters` passes over speakers that already map apart.
std::vector<CannotLink> build_cannot_link_pairs(std::span<const OverlapPair> pairs) {
  std::vector<CannotLink> out;
  for (const auto& p : pairs) out.emplace_back(p.speaker_a, p.speaker_b);
  return out;
}

// Maps each local speaker of the segmenter to a global cluster, using the seconds they share. An
// empty map is a valid answer: `add_overlap_turns` then identifies the overlap speakers by
// embedding.
SpeakerMap assign_turns_to_clusters(bool skip_mapping, bool greedy, std::span<const SpeechTurn> clip_turns,
                                    std::span<const std::uint64_t> labels, std::span<const CannotLink> cannot_link) {
  SpeakerMap map;
  if (skip_mapping) return map;
  Weights weights;
  for (std::size_t i = 0; i < std::min(clip_turns.size(), labels.size()); ++i) {
    const double d = std::max(clip_turns[i].end - clip_turns[i].start, 0.0);
    // Storing only positive durations means that each local speaker in `weights` has at least one
    // entry, which the unchecked dereferences of `heaviest` below rely on.
    if (d > 0) weights[clip_turns[i].local_speaker][static_cast<std::uint32_t>(labels[i])] += d;
  }
  if (weights.empty()) return map;
  auto any = [](std::uint32_t) { return true; };
  // Every local speaker takes its heaviest cluster independently, so two may share one. The
  // cannot-link pairs are not consulted on this path.
  if (greedy) {
    for (const auto& [local, table] : weights) map[local] = *heaviest(table, any);
    return map;
  }
  std::vector<std::uint8_t> locals;
  std::set<std::uint32_t> global_set;
  for (const auto& [local, table] : weights) {
    locals.push_back(local);
    for (const auto& [global, weight] : table) global_set.insert(global);
  }
  const std::vector<std::uint32_t> globals(global_set.begin(), global_set.end());
  // The assignment works on a square matrix, so the shorter side is padded with rows or columns of
  // cost 0.
  const std::size_t k = std::max(locals.size(), globals.size());
  std::vector<std::vector<float>> cost(k, std::vector<float>(k, 0.0f));
  for (std::size_t r = 0; r < locals.size(); ++r) {
    for (std::size_t c = 0; c < globals.size(); ++c) {
      const auto& table = weights[locals[r]];
      auto it = table.find(globals[c]);
      // Negated so that more shared time means lower cost. If local 0 has {0: 5, 1: 1} and local 1
      // has {0: 4, 1: 3}, the straight assignment costs -8 and the crossed one -5, so local 1 gets
      // cluster 1 although cluster 0 is its heaviest.
      if (it != table.end()) cost[r][c] = -static_cast<float>(it->second);
    }
  }
  std::vector<std::uint64_t> columns;
  if (auto assigned = hungarian_assign(cost)) {
    columns = *assigned;
  } else {
    // Without an assignment each row simply takes the column of its own index.
    for (std::size_t r = 0; r < k; ++r) columns.push_back(r);
  }
  for (std::size_t r = 0; r < locals.size(); ++r) {
    const std::uint64_t c = columns[r];
    // A column past the real clusters is padding, which happens when there are more local speakers
    // than clusters. Such a speaker falls back to its heaviest cluster and may then share it with
    // another.
    map[locals[r]] = c < globals.size() ? globals[c] : *heaviest(weights[locals[r]], any);
  }
  // Separates speakers who were heard at the same time but ended up on one cluster.
  for (const auto& [a, b] : cannot_link) {
    auto ia = map.find(a);
    auto ib = map.find(b);
    if (ia == map.end() || ib == map.end() || ia->second != ib->second) continue;
    const std::uint32_t g = ia->second;
    auto weight_of = [&](std::uint8_t local) {
      auto it = weights[local].find(g);
      return it == weights[local].end() ? 0.0 : it->second;
    };
    // The speaker with less time on the shared cluster moves, and on a tie it is `a`. With 3 s for
    // `a` and 5 s for `b`, `a` moves.
    const std::uint8_t mover = weight_of(b) >= weight_of(a) ? a : b;
    std::set<std::uint32_t> used;
    for (const auto& [local, global] : map) {
      if (local != mover) used.insert(global);
    }
    // First choice is a cluster nobody else holds, then any other cluster. Both come from the
    // mover's own table, so a speaker with time on `g` alone stays where it is.
    auto choice = heaviest(weights[mover], [&](std::uint32_t x) { return x != g && !used.contains(x); });
    if (!choice) choice = heaviest(weights[mover], [&](std::uint32_t x) { return x != g; });
    if (choice) map[mover] = *choice;
  }
  return map;
}

// Averages the vectors of each label and scales the mean to unit length: (1, 0) and (0, 1) give
// about (0.707, 0.707). The result is ordered by ascending label. Lists of different lengths give
// no centroids, and then no overlap turns are added later.
std::vector<SpeakerCentroid> compute_speaker_centroids(std::span<const std::vector<float>> embeddings,
                                                       std::span<const std::uint64_t> labels) {
  std::vector<SpeakerCentroid> out;
  if (embeddings.empty() || labels.size() != embeddings.size()) return out;
  std::map<std::uint64_t, std::pair<std::vector<float>, std::uint64_t>> groups;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto [it, fresh] = groups.try_emplace(labels[i]);
    auto& [sum, count] = it->second;
    // The first vector of a label fixes the dimension of its sum.
    if (fresh) sum.assign(embeddings[i].size(), 0.0f);
    for (std::size_t d = 0; d < std::min(sum.size(), embeddings[i].size()); ++d) sum[d] += embeddings[i][d];
    ++count;
  }
  for (auto& [label, group] : groups) {
    auto& [sum, count] = group;
    for (auto& v : sum) v /= static_cast<float>(count);
    l2_normalize(sum);
    out.push_back({std::move(sum), static_cast<std::uint32_t>(label)});
  }
  return out;
}

// Adds turns for the overlap regions to the given ones. A region with a known second speaker gets
// its turns directly; otherwise the second speaker is the centroid closest to the region's
// embedding.
std::expected<std::vector<LabelledTurn>, PostProcessError> OverlapSpeakerAssigner::process(
    const PostProcessInput& input) const {
  std::vector<LabelledTurn> turns(input.turns.begin(), input.turns.end());
  // With fewer than two centroids there is no second speaker to choose, so the turns are only
  // sorted.
  if (input.centroids.size() < 2 || input.regions.empty()) {
    stable_sort_by_start(turns);
    return turns;
  }
  const std::size_t d = input.centroids[0].centroid.size();
  for (std::size_t i = 0; i < input.centroids.size(); ++i) {
    // Checked up front because `cosine_similarity` answers 0 for vectors of different sizes, which
    // would hide the mismatch as a poor match.
    if (input.centroids[i].centroid.size() != d) {
      return std::unexpected(PostProcessError{PostProcessError::CentroidDimMismatch{i, d, input.centroids[i].centroid.size()}});
    }
  }
  for (std::size_t i = 0; i < input.regions.size(); ++i) {
    const OverlapRegion& region = input.regions[i];
    const bool long_enough = std::max(region.end - region.start, 0.0) >= min_duration_s;
    if (region.second_speaker) {
      if (!long_enough) continue;
      turns.push_back({std::nullopt, region.start, region.end, region.speaker});
      // Both local speakers may map to the same cluster, which must not yield two identical turns.
      if (*region.second_speaker != region.speaker) {
        turns.push_back({std::nullopt, region.start, region.end, *region.second_speaker});
      }
      continue;
    }
    // The size and speaker checks precede the length test, so an inconsistent region is an error
    // even if it would be too short to use.
    if (region.embedding.size() != d) {
      return std::unexpected(PostProcessError{PostProcessError::RegionDimMismatch{i, d, region.embedding.size()}});
    }
    const bool known = std::ranges::any_of(input.centroids, [&](const auto& c) { return c.speaker == region.speaker; });
    if (!known) return std::unexpected(PostProcessError{PostProcessError::UnknownSpeaker{region.speaker}});
    if (!long_enough) continue;
    std::optional<std::uint32_t> second;
    float best = 0;
    for (const auto& c : input.centroids) {
      if (c.speaker == region.speaker) continue;
      const float s = cosine_similarity(region.embedding, c.centroid);
      // The first candidate is taken even with a negative similarity, and later ones must be
      // strictly better, so ties stay with the earlier centroid.
      if (!second || s > best) {
        best = s;
        second = c.speaker;
      }
    }
    // The similarity must lie strictly above the minimum. Only the second speaker gets a turn
    // here, not the region's primary one.
    if (second && min_similarity < best) turns.push_back({std::nullopt, region.start, region.end, *second});
  }
  stable_sort_by_start(turns);
  return turns;
}

std::expected<std::vector<LabelledTurn>, PipelineError> add_overlap_turns(
    const Pipeline& pipeline, std::span<const OverlapPair> pairs, std::span<const SpeakerCentroid> centroids,
    std::span<const LabelledTurn> initial, const SpeakerMap& map, std::span<const float> samples) {
  // With the option off, no overlaps or fewer than two clusters, the embedder and the
  // post-processor are not called.
  if (!pipeline.config.overlap_turns || pairs.empty() || centroids.size() < 2) {
    std::vector<LabelledTurn> turns(initial.begin(), initial.end());
    stable_sort_by_start(turns);
    return turns;
  }
  const double rate = pipeline.config.sample_rate;
  std::vector<OverlapRegion> regions;
  for (const OverlapPair& pair : pairs) {
    auto a = map.find(pair.speaker_a);
    auto b = map.find(pair.speaker_b);
    // When both local speakers are mapped, the region carries two cluster ids and needs no
    // embedding.
    if (a != map.end() && b != map.end()) {
      regions.push_back({{}, b->second, pair.start, pair.end, a->second});
      continue;
    }
    // Picks the speaker assumed to be already known, in falling order of evidence: the one mapped
    // speaker, a turn that contains the overlap, the sole turn, then the turn with the nearest
    // midpoint. For an overlap at 5–6, the turn 7–9 (distance 2.5) beats 0–4 (distance 3.5).
    std::uint32_t primary = 0;
    if (a != map.end() || b != map.end()) {
      primary = a != map.end() ? a->second : b->second;
    } else if (!initial.empty()) {
      auto containing = std::ranges::find_if(initial, [&](const LabelledTurn& t) {
        return t.start <= pair.start && pair.end <= t.end;
      });
      if (containing != initial.end()) {
        primary = containing->speaker;
      } else if (initial.size() == 1) {
        primary = initial[0].speaker;
      } else {
        const double mid = (pair.start + pair.end) / 2;
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& t : initial) {
          const double distance = std::abs((t.start + t.end) / 2 - mid);
          if (distance < nearest) {
            nearest = distance;
            primary = t.speaker;
          }
        }
      }
    }
    // Cuts from the original samples, where the overlap is still audible, and not from the
    // silenced clips.
    const std::uint64_t s = saturating_index(pair.start * rate);
    const std::uint64_t e = std::min<std::uint64_t>(saturating_index(pair.end * rate), samples.size());
    if (!(s < e) || static_cast<double>(e - s) / rate < kMinEmbedSeconds) continue;
    auto embedding = pipeline.embedder->embed(samples.subspan(s, e - s));
    if (!embedding) return std::unexpected(PipelineError{PipelineError::Embedding{embedding.error()}});
    // An unusable vector costs only this region, whereas a failed call above ends the whole run.
    if (!all_finite(*embedding)) continue;
    l2_normalize(*embedding);
    regions.push_back({std::move(*embedding), std::nullopt, pair.start, pair.end, primary});
  }
  auto turns = pipeline.post_processor->process({initial, centroids, regions});
  if (!turns) return std::unexpected(PipelineError{PipelineError::PostProcess{turns.error()}});
  return std::move(*turns);
}

// The post-processor can be replaced, so the run sorts its answer instead of relying on the order
// it returns.
void sort_turns_by_start(std::vector<LabelledTurn>& turns) { stable_sort_by_start(turns); }

void retain_min_duration(std::vector<LabelledTurn>& turns, double min_duration_s) {
  std::erase_if(turns, [&](const LabelledTurn& t) {
    double d = t.end - t.start;
    if (!(d > 0)) d = 0;  // NaN and negative durations count as 0
    // A minimum of 0 keeps everything, including turns whose length was counted as 0.
    return !(d >= min_duration_s);
  });
}

float confidence_from_similarity(float similarity) {
  if (!std::isfinite(similarity)) return 1.0f / (1.0f + std::exp(15.0f));
  const float x = (std::clamp(similarity, -1.0f, 1.0f) - 0.5f) * kSimilaritySlope;
  if (x >= 20.0f) return 1.0f;
  if (x <= -20.0f) return 0.0f;
  return std::min(1.0f / (1.0f + std::exp(-x)), 1.0f);
}

// Scores each clip against the centroid of its cluster, gives every turn the mean score of the
// clips centred in it, then joins neighbouring turns of one speaker. Both returned lists hold the
// same turns in the same order.
std::pair<std::vector<ScoredTurn>, std::vector<LabelledTurn>> merge_and_score_turns(
    float merge_gap_s, std::span<const LabelledTurn> turns, std::span<const SpeechTurn> clip_turns,
    std::span<const std::uint64_t> labels, std::span<const std::vector<float>> embeddings) {
  const std::size_t m = std::min(embeddings.size(), labels.size());
  std::map<std::uint32_t, std::pair<std::vector<float>, std::uint64_t>> sums;
  for (std::size_t i = 0; i < m; ++i) {
    if (!all_finite(embeddings[i])) continue;
    auto [it, fresh] = sums.try_emplace(static_cast<std::uint32_t>(labels[i]));
    auto& [sum, count] = it->second;
    if (fresh) sum.assign(embeddings[i].size(), 0.0f);
    // The vector that created the entry always matches its size, so `count` is at least 1 by the
    // time it divides.
    if (embeddings[i].size() != sum.size()) continue;
    for (std::size_t d = 0; d < sum.size(); ++d) sum[d] += embeddings[i][d];
    ++count;
  }
  std::map<std::uint32_t, std::vector<float>> centroids;
  for (auto& [label, group] : sums) {
    auto& [sum, count] = group;
    const float scale = 1.0f / static_cast<float>(count);
    for (auto& v : sum) v *= scale;
    l2_normalize(sum);
    centroids[label] = std::move(sum);
  }
  // A clip whose label has no centroid keeps a confidence of 0.
  std::vector<float> confidence(m, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    auto it = centroids.find(static_cast<std::uint32_t>(labels[i]));
    if (it != centroids.end()) confidence[i] = confidence_from_similarity(cosine_similarity(embeddings[i], it->second));
  }
  std::vector<double> mid(clip_turns.size());
  for (std::size_t k = 0; k < clip_turns.size(); ++k) mid[k] = (clip_turns[k].start + clip_turns[k].end) * 0.5;
  // Sorted midpoints allow a binary search per turn. NaN needs its own test, because comparisons
  // with it are false and would pass as sorted. Unsorted midpoints only cost a full scan; the
  // bounds check in the loop gives the same answer.
  const bool sorted = std::ranges::is_sorted(mid, [](double a, double b) { return a < b; }) &&
                      std::ranges::none_of(mid, [](double v) { return std::isnan(v); });

  std::vector<ScoredTurn> records;
  for (const LabelledTurn& t : turns) {
    std::size_t from = 0;
    std::size_t to = mid.size();
    if (sorted) {
      from = std::ranges::lower_bound(mid, t.start) - mid.begin();
      to = std::ranges::lower_bound(mid, t.end) - mid.begin();
      to = std::max(from, to);
    }
    float sum = 0;
    std::uint64_t count = 0;
    for (std::size_t k = from; k < to; ++k) {
      if (k >= labels.size() || k >= m || static_cast<std::uint32_t>(labels[k]) != t.speaker) continue;
      // The interval is half open, so a midpoint on the border of two adjoining turns counts for
      // the later one only.
      if (!(t.start <= mid[k] && mid[k] < t.end)) continue;
      sum += confidence[k];
      ++count;
    }
    // A turn with no clip of its speaker centred in it has no confidence, which differs from a
    // confidence of 0. Midpoints 2 and 5 with scores 0.9 and 0.7 give a turn of 0–10 a confidence
    // of 0.8.
    records.push_back({t.speaker, count > 0 ? std::optional<float>(sum / static_cast<float>(count)) : std::nullopt,
                       t.start, t.end});
  }

  std::vector<ScoredTurn> scored;
  std::vector<LabelledTurn> final_turns;
  if (!records.empty()) {
    ScoredTurn current = records[0];
    float sum = current.confidence.value_or(0.0f);
    std::uint64_t count = current.confidence ? 1 : 0;
    // Writes the mean into `current` and stores it, so `sum` and `count` must be seeded again for
    // the next group.
    auto emit = [&] {
      current.confidence = count > 0 ? std::optional<float>(sum / static_cast<float>(count)) : std::nullopt;
      scored.push_back(current);
    };
    for (std::size_t i = 1; i < records.size(); ++i) {
      const ScoredTurn& next = records[i];
      const double gap = next.start - current.end;
      // The gap is negative for overlapping turns, which therefore merge too. With a limit of 0.5
      // s, 0–2 and 2.4–3 become 0–3. A turn of another speaker in between closes the group.
      if (next.speaker == current.speaker && gap <= static_cast<double>(merge_gap_s)) {
        // The larger end: a turn inside the current one must not cut it short.
        if (next.end > current.end) current.end = next.end;
        // The merged confidence is the plain mean over the joined turns, regardless of their
        // length; turns without one are left out.
        if (next.confidence) {
          sum += *next.confidence;
          ++count;
        }
        continue;
      }
      emit();
      current = next;
      sum = current.confidence.value_or(0.0f);
      count = current.confidence ? 1 : 0;
    }
    emit();
  }
  for (const auto& s : scored) {
    if (s.speaker) final_turns.push_back({std::nullopt, s.start, s.end, *s.speaker});
  }
  return {std::move(scored), std::move(final_turns)};
}

// Counts the ids present, which may have gaps, so the highest id would not do.
std::uint64_t count_distinct_speakers(std::span<const LabelledTurn> turns) {
  std::set<std::uint32_t> speakers;
  for (const auto& t : turns) speakers.insert(t.speaker);
  return speakers.size();
}

// Pads to two digits and lets longer numbers stand: 7 gives SPEAKER_07 and 123 gives SPEAKER_123.
std::string speaker_label(std::uint32_t speaker) {
  std::string digits = std::to_string(speaker);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return "SPEAKER_" + digits;
}

// Totals the speaking time and number of turns per speaker, listed by ascending id. Overlapped
// time counts for each speaker involved, so the totals can exceed the audio's length. Duration,
// sample rate and profile are left for the caller to set.
DiarizationResult build_result(std::vector<ScoredTurn> scored, std::vector<LabelledTurn> turns,
                               std::uint64_t speaker_count) {
  std::map<std::uint32_t, std::pair<double, std::uint64_t>> totals;
  for (const auto& t : turns) {
    auto& [seconds, count] = totals[t.speaker];
    seconds += std::max(t.end - t.start, 0.0);
    ++count;
  }
  DiarizationResult result;
  for (const auto& [speaker, total] : totals) {
    result.speakers.push_back({speaker, speaker_label(speaker), total.first, total.second, std::nullopt});
  }
  result.scored_turns = std::move(scored);
  result.turns = std::move(turns);
  result.schema = "diarization-result-v1";
  result.version = "0.21.0";
  result.speaker_count = speaker_count;
  return result;
}

}  // namespace tessarine
