// The scan of a session's chunk folder: which chunks still wait for recognition, whether any does, and where
// a new run of the session starts so that it lands after every chunk the session already has.
#include <algorithm>
#include <system_error>

#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/database/database.h"
#include "transcription/live_chunks.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_work.h"

namespace fs = std::filesystem;

namespace taliven {

std::vector<PendingChunk> waiting_chunks(const fs::path& folder, std::int64_t before) {
  std::vector<PendingChunk> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPendingChunkPrefix)) continue;
    const std::string chunk = name.substr(std::char_traits<char>::length(kPendingChunkPrefix));
    const ChunkNameOffset parsed = parse_chunk_name(chunk);
    if (parsed.kind == ChunkName::chunk && parsed.offset >= before) continue;
    PendingChunk pending{folder / chunk, it->path(), parsed.offset};
    std::error_code missing;
    // A marker whose chunk was never written marks no audio.
    if (parsed.kind == ChunkName::other || !fs::exists(fs::symlink_status(pending.path, missing))) {
      remove_quietly(pending.marker);
      continue;
    }
    if (parsed.kind == ChunkName::off_timeline) {
      set_chunk_aside(pending, "offset outside any session's timeline");
      continue;
    }
    found.push_back(std::move(pending));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return found;
}

std::int64_t live_start_offset(const fs::path& chunk_folder, std::int64_t elapsed_ms) {
  std::int64_t start = std::max<std::int64_t>(elapsed_ms, 0);
  std::error_code ec;
  for (auto it = fs::directory_iterator(chunk_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const ChunkNameOffset parsed = parse_chunk_name(it->path().filename().string());
    if (parsed.kind != ChunkName::chunk) continue;
    // A chunk set aside still holds its span of the timeline: its length is its header's when that can be
    // read, else the longest a chunk of ours can be, so nothing captured later lands over it.
    std::int64_t duration = static_cast<std::int64_t>(kLongestChunkMs);
    if (CheckedChunk chunk = check_chunk_file(it->path()); chunk.file) {
      duration = samples_duration_ms(chunk.header.data_bytes / 2, chunk.header.channels, chunk.header.sample_rate);
    }
    start = std::max(start, add_saturating(parsed.offset, duration));
  }
  return start;
}

bool live_chunks_waiting(const fs::path& chunk_folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(chunk_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kPendingChunkPrefix)) return true;
  }
  return false;
}

void remove_finished_live_chunk_folders(AppState& state) {
  auto cache = resolve_data_path(state.data_root, "cache/stt-live");
  if (!cache) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(*cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_error;
    if (!it->is_directory(status_error) || it->is_symlink(status_error)) continue;
    const std::string id = it->path().filename().string();
    bool keep = false;
    if (validate_identifier(id)) {
      if (auto session = load_stt_session(*state.database, id)) {
        keep = chunk_folder_needed(*session, it->path());
      } else if (session.error().code != std::string_view(kCodeValidationFailed)) {
        keep = true;  // the database cannot tell: nothing is removed on a guess
      }
    }
    if (!keep) {
      std::error_code removed;
      fs::remove_all(it->path(), removed);
    }
  }
}

}  // namespace taliven
