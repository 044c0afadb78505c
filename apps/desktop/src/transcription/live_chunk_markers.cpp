// The small files beside a session's chunk files: the marker that keeps a chunk waiting until its segments are
// stored (empty, or the position its first segment takes), and the note that sets a chunk aside for good.
#include <array>
#include <charconv>
#include <system_error>

#include "application/paths.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/database/database.h"
#include "transcription/live_chunks.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr std::size_t kMarkerBytes = 32;  // a decimal position and a line end, with room to spare

// The session's next segment position, or none.
std::optional<std::int64_t> next_position(AppState& state, const std::string& session_id) {
  auto lock = lock_database(*state.database);
  if (!lock) return std::nullopt;
  auto position = next_segment_position(**lock, session_id);
  if (!position) return std::nullopt;
  return *position;
}

// The position a marker holds: decimal digits and one line end, exactly as mark_storing writes it.
std::optional<std::int64_t> marker_position(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t position = 0;
  auto [end, parse] = std::from_chars(text.data(), text.data() + text.size(), position);
  if (parse != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return position;
}

fs::path set_aside_note(const fs::path& chunk) {
  return chunk.parent_path() / (kSetAsideChunkPrefix + chunk.filename().string());
}

}  // namespace

bool create_pending_marker(const PendingChunk& chunk) {
  // Twice at most: a run of the same session that ran out of chunks may remove the empty folder in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    fs::create_directories(chunk.marker.parent_path(), ec);
    if (!ec && FileStream::create_new(chunk.marker)) return true;
  }
  return false;
}

void set_chunk_aside(const PendingChunk& chunk, const std::string& reason) {
  if (auto file = FileStream::create_new(set_aside_note(chunk.path))) {
    const std::string line = reason + "\n";
    (void)file->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
  remove_quietly(chunk.marker);
}

bool chunk_set_aside(const fs::path& chunk) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(set_aside_note(chunk), ec));
}

void mark_storing(AppState& state, const std::string& session_id, const fs::path& marker) {
  // The marker is rewritten in place of itself: with it gone (the session was deleted) nothing is made.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(marker, ec))) return;
  if (auto position = next_position(state, session_id)) (void)write_file_atomic(marker, std::to_string(*position) + "\n");
}

bool marker_stored(AppState& state, const std::string& session_id, const fs::path& marker) {
  std::uint64_t size = 0;
  const char* refusal = nullptr;
  auto file = open_own_file(marker, size, refusal);
  if (!file || size == 0 || size > kMarkerBytes) return false;
  std::array<char, kMarkerBytes> text{};
  if (!read_exactly(file->get(), 0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), size))) return false;
  auto position = marker_position(std::string_view(text.data(), size));
  if (!position) return false;
  auto next = next_position(state, session_id);
  return next && *next > *position;
}

}  // namespace taliven
