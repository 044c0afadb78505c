// The chunk worker of a live capture run: blocks in, chunks cut at fixed length, each loud chunk written as a
// WAV file, recognised and committed on the session's timeline; at the end the tail, the clean-up of this run's
// files and the hand-over to finish_live_session. When the audio is kept, chunks are written as they are
// captured and a recognition thread of the run takes them from there, so a recogniser that lags behind never
// holds captured audio only in memory. The chunk files, their markers, the scan for waiting ones and the
// session's turn live in live_chunk_files.cpp, live_chunk_markers.cpp, live_pending_scan.cpp and
// live_recognition_turns.cpp.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "application/file_system.h"
#include "infrastructure/database/database.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/events.h"
#include "transcription/live_chunks.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_files.h"
#include "transcription/session_work.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr std::uint64_t kUnreachable = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr float kSilenceLevel = 5e-4f;
constexpr auto kReceiveWait = std::chrono::milliseconds(100);
// The states in which a recognised chunk's segments are still stored.
const std::vector<std::string> kStoringStates{"recording", "paused", "completed"};

// One chunk's outcome: where the next starts, and the failure that kept it from being recognised.
struct ChunkOutcome {
  std::int64_t next_offset = 0;
  std::optional<AppError> failure;
};

bool at_least(std::uint64_t have, std::uint64_t a, std::uint64_t b) { return have >= a && have - a >= b; }

class ChunkWorker {
 public:
  explicit ChunkWorker(LiveWorkerConfig& config)
      : c_(config), sizes_(live_chunk_sizes(config.sample_rate, config.channels, config.chunk_ms)) {}

  void run() {
    if (!c_.turn) c_.turn = std::make_shared<RecognitionTurn>(*c_.state, c_.session_id);
    if (!c_.stop) c_.stop = std::make_shared<SessionStop>(*c_.state, c_.session_id);
    if (!c_.sample_receiver) {
      recording_done_ = true;
      recognition_loop();
      clean_up();
      return;
    }
    // On this thread, not the command's: it reads the header of every chunk the session kept.
    offset_ = live_start_offset(c_.chunk_folder, c_.start_offset_ms);
    own_from_ = offset_;
    start_recognition_thread();
    if (!c_.stop_flag->load()) receive_loop();
    if (!failed()) {
      while (auto block = c_.sample_receiver->try_receive()) append(std::move(*block));
      if (buffer_.size() >= sizes_.tail_samples) process(std::move(buffer_));
    }
    c_.sample_receiver->close_receiver();
    finish_recognition_thread();
    clean_up();
  }

  std::optional<AppError> run_error() {
    std::lock_guard lock(mutex_);
    return run_error_;
  }

 private:
  void receive_loop() {
    for (;;) {
      SampleBlock block;
      auto got = c_.sample_receiver->receive(block, kReceiveWait);
      if (got == SampleChannel::Receive::disconnected) return;
      if (got == SampleChannel::Receive::block) append(std::move(block));
      while (!failed() && buffer_.size() >= sizes_.chunk_samples) {
        std::vector<float> chunk(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(sizes_.chunk_samples));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(sizes_.chunk_samples));
        process(std::move(chunk));
      }
      if (failed()) {
        c_.stop_flag->store(true);  // the capture stops sending
        return;
      }
      // A session being deleted stops capturing too.
      if (c_.stop_flag->load() || c_.turn->ended()) return;
    }
  }

  // Dropped samples before a block become a gap: what was buffered is handled as a tail, and the offset moves
  // past the lost audio, so later chunks keep their place.
  void append(SampleBlock block) {
    if (block.dropped_before > 0) {
      const std::int64_t buffered = samples_duration_ms(buffer_.size(), c_.channels, c_.sample_rate);
      if (buffer_.size() >= sizes_.tail_samples) {
        process(std::move(buffer_));
      } else {
        offset_ = add_saturating(offset_, buffered);
      }
      buffer_.clear();
      offset_ = add_saturating(offset_, samples_duration_ms(block.dropped_before, c_.channels, c_.sample_rate));
    }
    buffer_.insert(buffer_.end(), block.samples.begin(), block.samples.end());
  }

  // A tail longer than a chunk and a tail is cut into chunks first, so no chunk file is ever longer than
  // that: a reader can hold every sound chunk to one bound.
  void process(std::vector<float> samples) {
    std::span<const float> rest(samples);
    while (!failed() && at_least(rest.size(), sizes_.chunk_samples, sizes_.tail_samples)) {
      process_one(rest.first(sizes_.chunk_samples));
      rest = rest.subspan(sizes_.chunk_samples);
    }
    if (!failed()) process_one(rest);
  }

  void process_one(std::span<const float> chunk) {
    ChunkOutcome outcome = recognizing_ ? record(chunk) : transcribe(chunk);
    offset_ = outcome.next_offset;
    if (outcome.failure) note_failure(*outcome.failure);
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return run_error_.has_value();
  }

  void note_failure(const AppError& error) {
    std::lock_guard lock(mutex_);
    if (++failed_in_row_ >= kMaxFailedChunksInRow && !run_error_) run_error_ = error;
  }

  void note_success() {
    std::lock_guard lock(mutex_);
    failed_in_row_ = 0;
  }

  // A chunk that cannot be written (a full disk) is lost audio, whatever succeeds around it: the user is told,
  // once, and the run goes on with what it can still write.
  void note_unwritten() {
    if (!note_chunk_unwritten(*c_.state, c_.session_id)) return;
    if (auto session = load_stt_session(*c_.state->database, c_.session_id)) emit_stt_session(*c_.emitter, *session);
  }

  // The session is being deleted or the program ends: no further chunk is taken.
  bool stopping() const { return c_.turn->ended() || c_.stop->stopped(); }

  void store_segments(const std::vector<RecognizedSegment>& segments, std::int64_t offset) {
    store_live_chunk_segments(*c_.state, *c_.emitter, c_.session_id, segments, offset);
  }

  // ---- chunks written at once, recognised on a thread of the run ----

  void start_recognition_thread() {
    try {
      recognition_ = std::thread([this] { recognition_loop(); });
      recognizing_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: chunks are recognised as they are cut (what earlier runs left waits on).
    }
  }

  void finish_recognition_thread() {
    if (!recognizing_) return;
    {
      std::lock_guard lock(mutex_);
      recording_done_ = true;
    }
    pending_ready_.notify_all();
    recognition_.join();
  }

  // The chunk on disk, marked pending, before anything else happens to it.
  ChunkOutcome record(std::span<const float> samples) {
    ChunkOutcome outcome;
    outcome.next_offset = add_saturating(offset_, samples_duration_ms(samples.size(), c_.channels, c_.sample_rate));
    if (live_chunk_is_silent(samples)) return outcome;
    // A session whose catch-up was ended is being deleted: nothing of it is written any more.
    if (c_.turn->ended()) {
      c_.stop_flag->store(true);
      return outcome;
    }
    const std::string name = live_chunk_file_name(offset_);
    PendingChunk chunk{c_.chunk_folder / name, c_.chunk_folder / (kPendingChunkPrefix + name), offset_};
    // The marker first: a chunk on disk is never without it until its segments are stored.
    if (!create_pending_marker(chunk)) {
      note_unwritten();
      return outcome;
    }
    if (auto ok = write_wav_chunk(chunk.path, samples, c_.channels, c_.sample_rate); !ok) {
      remove_quietly(chunk.path);
      remove_quietly(chunk.marker);
      note_unwritten();
      return outcome;
    }
    {
      std::lock_guard lock(mutex_);
      written_.push_back(chunk.path);
      written_.push_back(chunk.marker);
      // The recognition thread may have found its marker on disk already.
      if (queued_.insert(name).second) pending_.push_back(std::move(chunk));
    }
    pending_ready_.notify_one();
    return outcome;
  }

  // What earlier runs left waiting joins this run's chunks, once each, in the order they were captured.
  void take_waiting_chunks() {
    // This run's own chunks come from the run as they are written, never half-written from the disk.
    std::vector<PendingChunk> found = waiting_chunks(c_.chunk_folder, own_from_);
    std::lock_guard lock(mutex_);
    for (PendingChunk& chunk : found) {
      if (queued_.insert(chunk.path.filename().string()).second) pending_.push_back(std::move(chunk));
    }
    std::stable_sort(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  }

  bool recognizer_ready() {
    if (c_.recognize) return true;
    if (!c_.open_recognizer) return false;
    auto opened = c_.open_recognizer();
    if (!opened) return false;
    c_.recognize = std::move(*opened);
    return true;
  }

  void recognition_loop() {
    c_.turn->take();
    recognise_chunks();
    // The next holder may go on; the run stays registered until it ends, so what follows the session's
    // catch-up waits for it.
    c_.turn->give_back();
  }

  void recognise_chunks() {
    take_waiting_chunks();
    for (;;) {
      PendingChunk chunk;
      {
        std::unique_lock lock(mutex_);
        pending_ready_.wait(lock, [this] { return !pending_.empty() || recording_done_ || run_error_; });
        // After the run failed, what is left stays pending for the session's next run.
        if (run_error_ || pending_.empty()) return;
        chunk = std::move(pending_.front());
        pending_.pop_front();
      }
      if (stopping()) return;
      if (marker_stored(*c_.state, c_.session_id, chunk.marker)) {
        take(chunk);
        continue;
      }
      auto audio = read_chunk_audio(chunk.path);
      if (auto* refusal = std::get_if<std::string>(&audio)) {
        set_chunk_aside(chunk, *refusal);
        continue;
      }
      // Without a recogniser (the engine is gone) the chunks stay waiting for a later run.
      if (!recognizer_ready()) return;
      const ChunkAudio& sound = std::get<ChunkAudio>(audio);
      auto segments = c_.recognize(chunk.path, sound.pcm, sound.channels, sound.sample_rate);
      // Ended inside the chunk: it stays waiting, for the next start or for nobody (a deletion).
      if (!segments && stopping()) return;
      if (segments) {
        note_success();
        if (!segments->empty()) mark_storing(*c_.state, c_.session_id, chunk.marker);
        store_segments(*segments, chunk.offset);
        c_.state->file_system->step("live.chunk-stored");
      } else {
        note_failure(segments.error());
      }
      // Taken, whatever the outcome: a chunk the recogniser refused is not tried again and again.
      take(chunk);
    }
  }

  // A chunk done with: audio that is not kept goes first, so that a crash in between leaves a marker without
  // its chunk (dropped by the next run), never a chunk nobody will remove.
  void take(const PendingChunk& chunk) {
    if (!c_.keep_audio) remove_quietly(chunk.path);
    remove_quietly(chunk.marker);
  }

  ChunkOutcome transcribe(std::span<const float> samples) {
    ChunkOutcome outcome;
    outcome.next_offset = add_saturating(offset_, samples_duration_ms(samples.size(), c_.channels, c_.sample_rate));
    if (live_chunk_is_silent(samples)) return outcome;
    if (c_.turn->ended()) {
      c_.stop_flag->store(true);
      return outcome;
    }
    const fs::path path = c_.chunk_folder / live_chunk_file_name(offset_);
    const std::vector<std::int16_t> pcm = to_pcm16(samples);
    std::error_code ec;
    fs::create_directories(c_.chunk_folder, ec);  // a run of the session that ran out of chunks may remove it
    if (auto ok = write_pcm16_chunk(path, pcm, c_.channels, c_.sample_rate); !ok) {
      remove_quietly(path);
      note_unwritten();
      return outcome;
    }
    written_.push_back(path);
    auto segments = c_.recognize(path, pcm, static_cast<std::uint16_t>(c_.channels), c_.sample_rate);
    if (segments) {
      note_success();
      store_segments(*segments, offset_);
    } else {
      outcome.failure = segments.error();
    }
    if (!c_.keep_audio) remove_quietly(path);
    return outcome;
  }

  // Only this run's files go (a run that failed leaves nothing behind for a session that will never take it),
  // then the folder when nothing else is left in it: a run that outlives a stop must not take the next run's
  // chunks with it, and a next run that writes later makes the folder again.
  void clean_up() {
    // At the program's end what was not recognised stays waiting for the next start.
    if (c_.keep_audio || session_work_closing(*c_.state)) return;
    for (const fs::path& path : written_) remove_quietly(path);
    std::error_code ec;
    if (fs::is_empty(c_.chunk_folder, ec) && !ec) fs::remove(c_.chunk_folder, ec);
  }

  LiveWorkerConfig& c_;
  ChunkSizes sizes_;
  std::int64_t offset_ = 0;
  std::int64_t own_from_ = kMaxI64;  // where this run's own chunks begin; none for a run without capture
  std::vector<float> buffer_;
  // Shared with the recognition thread.
  std::mutex mutex_;
  std::vector<fs::path> written_;
  std::condition_variable pending_ready_;
  std::deque<PendingChunk> pending_;
  std::set<std::string> queued_;  // names of the chunks this run has queued, so none is taken twice
  bool recording_done_ = false;
  int failed_in_row_ = 0;
  std::optional<AppError> run_error_;
  bool recognizing_ = false;
  std::thread recognition_;
};

}  // namespace


ChunkRecognizer chunk_recognizer(ImportRecognizer recognizer, SharedFlag stop) {
  if (recognizer.watch && stop) recognizer.watch->stop = std::move(stop);
  if (recognizer.windows) {
    return [windows = std::move(recognizer.windows)](const fs::path&, std::span<const std::int16_t> pcm,
                                                       std::uint16_t channels, std::uint32_t rate)
               -> Result<std::vector<RecognizedSegment>> {
      // The same input a recognition of the chunk file would read.
      std::vector<float> input = whisper_input_samples(pcm, channels, rate);
      if (whisper_input_is_silent(input)) return std::vector<RecognizedSegment>{};
      return windows(input);
    };
  }
  return [whole_file = std::move(recognizer.whole_file)](const fs::path& wav, std::span<const std::int16_t>,
                                                         std::uint16_t, std::uint32_t) { return whole_file(wav); };
}

ChunkSizes live_chunk_sizes(std::uint32_t sample_rate, std::uint64_t channels, std::uint64_t chunk_ms) {
  std::uint64_t per_second = 0;
  if (__builtin_mul_overflow(std::uint64_t{sample_rate}, channels, &per_second)) return {kUnreachable, kUnreachable};
  const auto length = [per_second](std::uint64_t ms) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(per_second, ms, &product) || product < 1000) return kUnreachable;
    return product / 1000;
  };
  return {length(chunk_ms), length(kTailMs)};
}

std::int64_t samples_duration_ms(std::uint64_t samples, std::uint64_t channels, std::uint32_t sample_rate) {
  if (channels == 0 || sample_rate == 0) return 0;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(samples / channels, std::uint64_t{1000}, &ms)) ms = kUnreachable;
  ms /= sample_rate;
  return ms > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(ms);
}

bool live_chunk_is_silent(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float x) { return std::fabs(x) < kSilenceLevel; });
}

void run_live_chunk_worker(LiveWorkerConfig config) {
  ChunkWorker worker(config);
  worker.run();
  config.done_flag->store(true);
  finish_live_session(*config.state, *config.emitter, config.session_id, config.worker_id, worker.run_error());
  // The configuration goes now: the stream (its capture thread ends), the channel, the flags, the model.
}

bool spawn_live_chunk_worker(LiveWorkerConfig config) {
  AppState& state = *config.state;
  return spawn_session_work(state, [config = std::move(config)]() mutable {
    run_live_chunk_worker(std::move(config));
  });
}

void store_live_chunk_segments(AppState& state, EventEmitter& emitter, const std::string& session_id,
                               const std::vector<RecognizedSegment>& segments, std::int64_t offset) {
  std::vector<NewTranscriptSegment> placed;
  placed.reserve(segments.size());
  for (const RecognizedSegment& segment : segments) {
    const std::int64_t start = std::max<std::int64_t>(add_saturating(offset, segment.start_ms), 0);
    const std::int64_t end = add_saturating(start, std::max<std::int64_t>(segment.duration_ms, 0));
    placed.push_back({segment.text, segment.confidence, start, end});
  }
  Database& db = *state.database;
  // All of the chunk or none of it: the marker, which still names where its first segment goes, tells a
  // later run which after a crash.
  auto committed = commit_transcript_segments(db, session_id, placed, kStoringStates, [&state](std::size_t i) {
    state.file_system->step("live.segment." + std::to_string(i + 1));
  });
  if (!committed || committed->empty()) return;
  for (const TranscriptSegment& segment : *committed) emit_stt_segment(emitter, segment);
  if (auto latest = load_stt_session(db, session_id)) (void)write_recovery_manifest(state, *latest);
}

}  // namespace taliven
