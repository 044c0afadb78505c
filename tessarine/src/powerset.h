// The powerset classes of the segmentation network and the frame lookups of the aggregation, visible to the
// package's tests; decode_and_aggregate in tessarine/segmenter.h is the public door.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tessarine/segmenter.h"

namespace tessarine {

inline constexpr std::size_t kPowersetClasses = 7;

// kind 0: nobody; 1: ids[0]; 2: ids[0] < ids[1]; 3: not representable, or a global frame no window covers.
struct ActiveSet {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 2> ids{};
  bool operator==(const ActiveSet&) const = default;
};

// The set of local speakers of each class: 0 none, 1 {0}, 2 {1}, 3 {2}, 4 {0, 1}, 5 {0, 2}, 6 {1, 2}.
ActiveSet powerset_class_set(std::size_t class_index);
std::size_t class_index_of(const ActiveSet& set);
ActiveSet active_set_from_ids(std::span<const std::uint8_t> ids);

// The window's frame that holds time t, if any.
std::optional<std::uint64_t> window_frame_at(const WindowOutput& window, float t);

}  // namespace tessarine
