// Diarization error rate for the quality tests and the benchmark: 10 ms frames, no collar, an overlapped frame
// counted once per speaker, hypothesis speakers matched one to one with reference speakers (Hungarian, on the
// frames they share), and whether the speaker count came out right.
//
//   DerScore s = score_der(reference_turns, result.turns);   // s.der() 0.013; s.speakers_right
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "tessarine/assignment.h"
#include "tessarine/parts.h"

namespace tessarine::testing {

struct DerScore {
  std::uint64_t reference_frames = 0;  // speaker-frames of the reference
  std::uint64_t missed = 0, false_alarm = 0, confusion = 0;
  std::uint64_t reference_speakers = 0, hypothesis_speakers = 0;
  bool speakers_right = false;
  // Each hypothesis speaker id and the reference speaker id it was matched with (none past the reference's count).
  std::map<std::uint32_t, std::uint32_t> matched;
  double der() const {
    return reference_frames == 0 ? 0.0
                                 : static_cast<double>(missed + false_alarm + confusion) / static_cast<double>(reference_frames);
  }
};

// Speakers (dense indices) active in each 10 ms frame.
inline std::vector<std::vector<std::uint32_t>> frames_of(std::span<const LabelledTurn> turns,
                                                         std::map<std::uint32_t, std::uint32_t>& index,
                                                         std::size_t frames) {
  std::vector<std::vector<std::uint32_t>> out(frames);
  for (const LabelledTurn& t : turns) {
    auto [it, added] = index.try_emplace(t.speaker, static_cast<std::uint32_t>(index.size()));
    const auto first = static_cast<std::size_t>(std::max(0.0, std::round(t.start * 100.0)));
    const auto last = std::min(frames, static_cast<std::size_t>(std::max(0.0, std::round(t.end * 100.0))));
    for (std::size_t f = first; f < last; ++f) {
      if (std::find(out[f].begin(), out[f].end(), it->second) == out[f].end()) out[f].push_back(it->second);
    }
  }
  return out;
}

inline DerScore score_der(std::span<const LabelledTurn> reference, std::span<const LabelledTurn> hypothesis) {
  double end = 0;
  for (const auto& t : reference) end = std::max(end, t.end);
  for (const auto& t : hypothesis) end = std::max(end, t.end);
  const auto frames = static_cast<std::size_t>(std::ceil(end * 100.0));
  std::map<std::uint32_t, std::uint32_t> ref_index, hyp_index;
  const auto ref = frames_of(reference, ref_index, frames);
  const auto hyp = frames_of(hypothesis, hyp_index, frames);
  const std::size_t n = std::max(ref_index.size(), hyp_index.size());
  // Shared frames of each (hypothesis, reference) pair; padded square, negated for the minimising assignment.
  std::vector<std::vector<float>> cost(n, std::vector<float>(n, 0.0f));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t h : hyp[f])
      for (std::uint32_t r : ref[f]) cost[h][r] -= 1.0f;
  }
  std::vector<std::uint64_t> match(n);
  if (n > 0) match = *hungarian_assign(cost);
  DerScore s;
  s.reference_speakers = ref_index.size();
  s.hypothesis_speakers = hyp_index.size();
  s.speakers_right = s.reference_speakers == s.hypothesis_speakers;
  std::map<std::uint32_t, std::uint32_t> ref_id;
  for (auto [id, dense] : ref_index) ref_id[dense] = id;
  for (auto [id, dense] : hyp_index) {
    if (ref_id.contains(static_cast<std::uint32_t>(match[dense]))) s.matched[id] = ref_id[static_cast<std::uint32_t>(match[dense])];
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint64_t r = ref[f].size(), h = hyp[f].size();
    std::uint64_t correct = 0;
    for (std::uint32_t hs : hyp[f]) {
      if (std::find(ref[f].begin(), ref[f].end(), static_cast<std::uint32_t>(match[hs])) != ref[f].end()) ++correct;
    }
    s.reference_frames += r;
    s.missed += r > h ? r - h : 0;
    s.false_alarm += h > r ? h - r : 0;
    s.confusion += std::min(r, h) - correct;
  }
  return s;
}

}  // namespace tessarine::testing
