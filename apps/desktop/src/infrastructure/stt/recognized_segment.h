// One recognised phrase as both recognition engines answer it, timed from the start of the recognised file;
// the live workers and the import move it onto a session's timeline.
#pragma once

#include <cstdint>
#include <string>

namespace taliven {

struct RecognizedSegment {
  std::string text;           // UTF-8
  double confidence = 0.0;    // 0..1 from Whisper; as the offline recogniser reports it
  std::int64_t start_ms = 0;  // from the start of the file
  std::int64_t duration_ms = 0;

  bool operator==(const RecognizedSegment&) const = default;
};

}  // namespace taliven
