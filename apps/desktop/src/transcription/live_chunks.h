// What the live chunk worker's parts share about the files of a session's chunk folder: the chunk files as
// written and read here, the markers beside them, the scan for chunks still waiting, and the session's turn at
// recognising them. Internal to transcription.
//
//   CheckedChunk chunk = check_chunk_file(path);             // a chunk as this program writes them, or why not
//   auto marker = create_pending_marker(folder, name);        // makes the folder when a clean-up removed it
//   auto found = waiting_chunks(folder, before, session_id, state);  // in capture order, the odd ones set aside
//   RecognitionTurn turn(state, session_id);                  // one recogniser of the session at a time
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "application/unique_fd.h"

namespace taliven {

inline constexpr const char* kChunkPrefix = "desktop-";
// An empty marker beside a kept chunk ("<prefix><chunk file name>") until its segments are stored; a later run
// of the session recognises the chunks whose markers are left. The chunk itself has its final name throughout,
// the one the recogniser and diarization read.
inline constexpr const char* kPendingChunkPrefix = ".taliven-pending-";
// Beside a chunk file that is none this program wrote, in place of its marker: one line saying why.
inline constexpr const char* kSetAsideChunkPrefix = ".taliven-set-aside-";
// The latest millisecond a chunk may start at: the page's numbers hold integers exactly up to 2^53, and a
// chunk's end must stay within that.
inline constexpr std::int64_t kLatestChunkStartMs = (std::int64_t{1} << 53) - 60'000;

std::int64_t add_saturating(std::int64_t a, std::int64_t b);
void remove_quietly(const std::filesystem::path& path);

// ---- chunk files (live_chunk_files.cpp) ----

std::vector<std::int16_t> to_pcm16(std::span<const float> samples);
Status write_pcm16_chunk(const std::filesystem::path& path, std::span<const std::int16_t> pcm, std::uint64_t channels,
                         std::uint32_t sample_rate);

// Exactly out.size() bytes at the offset; false on a short file or a failed read.
bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// A file of the chunk folder opened for reading, never through a link nor blocking; none, with why, otherwise.
std::optional<Fd> open_own_file(const std::filesystem::path& path, std::uint64_t& size, const char*& refusal);

// The channels, rate and data size of a chunk file's 44-byte header.
struct ChunkHeader {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint32_t data_bytes = 0;
};

// A chunk file opened and its header checked, or why the file is none the program wrote.
struct CheckedChunk {
  std::optional<Fd> file;
  ChunkHeader header;
  std::string refusal;  // empty when the chunk is sound
};
CheckedChunk check_chunk_file(const std::filesystem::path& path);

// A chunk file's 16-bit samples with the channels and rate of its header.
struct ChunkAudio {
  std::vector<std::int16_t> pcm;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
};
// The audio of a sound chunk file, or why it is set aside.
std::variant<ChunkAudio, std::string> read_chunk_audio(const std::filesystem::path& path);

// What "desktop-<offset>-<uuid>.wav" names.
enum class ChunkName { chunk, other, off_timeline };
struct ChunkNameOffset {
  ChunkName kind = ChunkName::other;
  std::int64_t offset = 0;  // kind chunk only
};
// off_timeline: the pattern, with an offset no session's timeline holds (negative, or past what the page's
// numbers hold); other: any other name.
ChunkNameOffset parse_chunk_name(std::string_view name);

// ---- markers (live_chunk_markers.cpp) ----

// A chunk on disk whose segments are not stored yet.
struct PendingChunk {
  std::filesystem::path path;
  std::filesystem::path marker;
  std::int64_t offset = 0;
};

// The marker of a chunk about to be written, made anew; the folder is made first when it is missing (a run
// that ran out of chunks may have removed it). False when neither can be made.
bool create_pending_marker(const PendingChunk& chunk);
// A chunk that is no chunk this program wrote keeps its file (it may be all that is left of the audio), but
// it is never tried again: its marker gives way to a note beside it that says why.
void set_chunk_aside(const PendingChunk& chunk, const std::string& reason);
// True when the chunk file has a set-aside note beside it.
bool chunk_set_aside(const std::filesystem::path& chunk);
// Before a chunk's segments are stored its marker takes the position the first of them will have, so that
// after a crash in between a later run can tell whether they are in. Never makes a folder.
void mark_storing(AppState& state, const std::string& session_id, const std::filesystem::path& marker);
// True when the marker names a position the session's segments have reached: the crash came after the
// chunk's segments were stored and before its marker went. An empty or unreadable marker says nothing stored.
bool marker_stored(AppState& state, const std::string& session_id, const std::filesystem::path& marker);

// ---- the pending scan (live_pending_scan.cpp) ----

// The chunks in the folder still marked as waiting that start before `before`, in the order they were
// captured. A marker whose chunk is gone is dropped; a chunk whose name no timeline holds is set aside.
std::vector<PendingChunk> waiting_chunks(const std::filesystem::path& folder, std::int64_t before);

// ---- the session's turn (live_recognition_turns.cpp) ----

// The session's turn at recognising its chunk files. Registered from construction to destruction (the session
// counts as recognising all that time, and what is to follow its catch-up runs at the last one's end); take()
// waits until no other holder has the turn, give_back() lets the next one go. Any thread may do either: a
// run's recognition thread takes it, the run itself lets go of it at its end. A run started while an earlier
// one still works through its backlog never takes the same chunk twice, and chunks are recognised in the order
// they were captured.
class RecognitionTurn {
 public:
  RecognitionTurn(AppState& state, const std::string& session_id);
  RecognitionTurn(const RecognitionTurn&) = delete;
  RecognitionTurn& operator=(const RecognitionTurn&) = delete;
  ~RecognitionTurn();

  void take();
  void give_back();
  // True once somebody ends the session's catch-up (its deletion): take no further chunk, write no file.
  bool ended() const;

 private:
  AppState& state_;
  std::string session_id_;
  std::shared_ptr<ChunkRecognitionTurn> turn_;
  bool taken_ = false;  // under the registry's lock
};

}  // namespace taliven
