// What every speech engine (the system synthesizer and the cloud providers) shares about its chunks: the
// progress callback after each finished chunk and the code of a segment cancelled between chunks.
//
//   ChunkProgress progress = [&](std::uint64_t n) -> Status { ... };   // n: chunks finished so far
//   if (cancel->load()) return fail(generic_error(kCodeJobCancelled, false));
#pragma once

#include <cstdint>
#include <functional>

#include "application/app_error.h"

namespace taliven {

// "job_cancelled": the segment's cancellation flag was seen between two chunks.
inline constexpr const char* kCodeJobCancelled = "job_cancelled";

// Called after each finished chunk with n, the chunks of this segment finished so far (1 after the first).
using ChunkProgress = std::function<Status(std::uint64_t finished_chunks)>;

}  // namespace taliven
