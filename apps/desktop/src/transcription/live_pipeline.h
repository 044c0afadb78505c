// The recognition pipeline of a live session: the capture of the microphone or the desktop audio feeding a
// chunk worker through a bounded sample channel, the registry entry through which a command stops it, and the
// end of a run that nobody asked to stop.
//
//   auto ok = start_live_recognition(state, emitter, session);    // session already "recording"
//   auto ok = stop_live_recognizer(state, session_id);            // after storing a state other than "recording"
//   run_live_chunk_worker(std::move(config));                      // the worker thread's body
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/stt/child_process.h"
#include "infrastructure/stt/recognized_segment.h"
#include "platform/audio_capture/audio_capture.h"
#include "records/records.h"
#include "transcription/speech_engines.h"

namespace taliven {

class EventEmitter;
class RecognitionTurn;  // the session's turn at recognising its chunk files (transcription/live_chunks.h)
class SessionStop;      // a run's stop flag, set by a deletion or the program's end (transcription/session_work.h)

inline constexpr const char* kInputSystemDefault = "system-default";
inline constexpr const char* kInputDesktopDefault = "desktop-default";

inline constexpr const char* kCodeDesktopAudioOutputUnavailable = "desktop_audio_output_unavailable";
inline constexpr const char* kCodeDesktopAudioFormatUnavailable = "desktop_audio_format_unavailable";
inline constexpr const char* kCodeMicrophoneUnavailable = "microphone_permission_or_device_unavailable";
inline constexpr const char* kCodeDesktopAudioFormatInvalid = "desktop_audio_format_invalid";
inline constexpr const char* kCodeDesktopAudioSampleFormatUnsupported = "desktop_audio_sample_format_unsupported";
inline constexpr const char* kCodeDesktopAudioCaptureFailed = "desktop_audio_capture_failed";
inline constexpr const char* kCodeDesktopAudioInterrupted = "desktop_audio_interrupted";
inline constexpr const char* kCodeDesktopAudioCaptureNotAvailable = "desktop_audio_capture_not_available";

inline constexpr std::uint64_t kWhisperChunkMs = 2000;
inline constexpr std::uint64_t kOfflineChunkMs = 4000;
inline constexpr std::uint64_t kTailMs = 500;
// How much audio the channel holds before it drops blocks: a recogniser slower than real time must not grow
// memory without end.
inline constexpr std::uint64_t kChannelBoundMs = 60000;
// Chunks that failed one after another before the run gives up.
inline constexpr int kMaxFailedChunksInRow = 3;
// How long a stop waits for the worker, and how often it looks.
inline constexpr std::chrono::seconds kStopWait{5};
inline constexpr std::chrono::milliseconds kStopPoll{20};
// The device formats a run captures, and so the only ones its chunk files hold: a device outside them is
// refused, and a chunk file claiming one is not one this program wrote.
inline constexpr std::uint32_t kMinCaptureSampleRate = 8000;
inline constexpr std::uint32_t kMaxCaptureSampleRate = 384000;
inline constexpr std::uint64_t kMaxCaptureChannels = 32;  // the sound server's own limit
// The longest chunk file a run writes: a chunk and a remainder too short to be a tail of its own.
inline constexpr std::uint64_t kLongestChunkMs = kOfflineChunkMs + kTailMs;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// ---- the sample channel ----

// One device buffer as 32-bit floats, interleaved as captured, and the samples dropped just before it.
struct SampleBlock {
  std::vector<float> samples;
  std::uint64_t dropped_before = 0;
};

// First in, first out, any number of senders and one receiver, holding at most `capacity` samples. A block
// that does not fit is dropped and counted; the next block that fits carries the count.
class SampleChannel {
 public:
  explicit SampleChannel(std::uint64_t capacity) : capacity_(capacity) {}

  enum class Receive { block, timeout, disconnected };

  // Never blocks. False when the block was dropped (full) or nobody receives any more.
  bool send(std::vector<float> samples);
  Receive receive(SampleBlock& out, std::chrono::milliseconds wait);
  // A queued block without waiting, or none.
  std::optional<SampleBlock> try_receive();
  void close_receiver();

  // A sending end; the channel disconnects when the last one goes and the queue is empty.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<SampleChannel> channel);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    bool send(std::vector<float> samples) { return channel_->send(std::move(samples)); }

   private:
    std::shared_ptr<SampleChannel> channel_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SampleBlock> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t capacity_;
  std::uint64_t dropped_ = 0;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

// Samples of one minute of audio at this rate and channel count (saturating).
std::uint64_t channel_bound_samples(std::uint32_t sample_rate, std::uint64_t channels);

// ---- sample conversions of the three accepted device formats ----

std::vector<float> capture_f32_samples(std::span<const float> samples);
std::vector<float> capture_i16_samples(std::span<const std::int16_t> samples);
std::vector<float> capture_u16_samples(std::span<const std::uint16_t> samples);

// ---- the chunk worker ----

// Recognises one chunk: its WAV file and the same 16-bit samples, interleaved, with their channels and rate.
using ChunkRecognizer = std::function<Result<std::vector<RecognizedSegment>>(
    const std::filesystem::path& wav, std::span<const std::int16_t> pcm, std::uint16_t channels,
    std::uint32_t sample_rate)>;
// The chunk form of an opened recogniser: Whisper takes the chunk as 16 kHz mono, the offline one reads the file.
ChunkRecognizer chunk_recognizer(ImportRecognizer recognizer, SharedFlag stop = nullptr);

struct LiveWorkerConfig {
  std::unique_ptr<CaptureStream> capture_stream;  // may be none (tests feed the channel themselves)
  // None: a run without capture, which only recognises the chunks earlier runs left waiting.
  std::shared_ptr<SampleChannel> sample_receiver;
  AppState* state = nullptr;
  EventEmitter* emitter = nullptr;
  std::string session_id;
  std::string worker_id;
  std::filesystem::path chunk_folder;  // exists
  std::string locale;
  ChunkRecognizer recognize;
  // When recognize is empty: opens it on the worker's thread, once there is a chunk to recognise.
  std::function<Result<ChunkRecognizer>()> open_recognizer;
  SharedFlag stop_flag;
  SharedFlag done_flag;
  std::uint64_t channels = 1;
  std::uint64_t chunk_ms = kWhisperChunkMs;
  std::int64_t start_offset_ms = 0;  // the session's elapsed time; the worker starts after its kept chunks
  std::uint32_t sample_rate = 16000;
  bool keep_audio = false;
  // Registered before the run is spawned, so the session counts as recognising from its start; none: the
  // worker registers one itself.
  std::shared_ptr<RecognitionTurn> turn;
  // Set by the session's deletion or the program's end: no further chunk is taken, and the recogniser ends
  // the one it holds; none: the worker registers one itself.
  std::shared_ptr<SessionStop> stop;
};

// Chunk and tail lengths in interleaved samples; the largest value when one cannot be reached.
struct ChunkSizes {
  std::uint64_t chunk_samples = 0;
  std::uint64_t tail_samples = 0;
};
ChunkSizes live_chunk_sizes(std::uint32_t sample_rate, std::uint64_t channels, std::uint64_t chunk_ms);

// Milliseconds of audio in this many interleaved samples (truncating, saturating).
std::int64_t samples_duration_ms(std::uint64_t samples, std::uint64_t channels, std::uint32_t sample_rate);

// True when every sample's magnitude is below 5e-4 (a NaN is not silent); an empty chunk is silent.
bool live_chunk_is_silent(std::span<const float> samples);

// "desktop-" + offset + "-" + a fresh UUID + ".wav".
std::string live_chunk_file_name(std::int64_t offset_ms);

// A 44-byte header and the samples as signed 16-bit, interleaved as given.
Status write_wav_chunk(const std::filesystem::path& path, std::span<const float> samples, std::uint64_t channels,
                       std::uint32_t sample_rate);

// Where a new run of the session starts: its elapsed time, or later when a chunk file in the folder ends later,
// a set-aside one too (one whose length cannot be read holds the longest a chunk can be). Reads every chunk
// header: only ever called on a worker's thread.
std::int64_t live_start_offset(const std::filesystem::path& chunk_folder, std::int64_t elapsed_ms);
// True when a chunk in the folder still waits for recognition (names only; no file is opened).
bool live_chunks_waiting(const std::filesystem::path& chunk_folder);
// At start-up, before any run: removes each folder under cache/stt-live whose session is gone, records its audio
// elsewhere, or has nothing left to recognise (a completed session whose speakers still need the audio keeps
// it; so does one that may still be resumed or recovered).
void remove_finished_live_chunk_folders(AppState& state);

// ---- recognising what a session captured ----

// True while a thread recognises the session's chunk files or waits for its turn to (one at a time, in the
// order they were captured): captured audio is still being recognised.
bool live_chunks_recognising(AppState& state, const std::string& session_id);
// Hands `then` to the end of the session's catch-up (run on the thread of its last run, once every chunk of it
// is recognised); false when nothing of the session is being recognised, so the caller runs it itself.
bool run_after_live_catch_up(AppState& state, const std::string& session_id, std::function<void()> then);
// A new RecognitionTurn of the session, registered at once.
std::shared_ptr<RecognitionTurn> register_recognition_turn(AppState& state, const std::string& session_id);

// The chunk recogniser of a session's engine (Whisper loads its model here); a set `stop` ends the chunk
// under recognition with an error.
Result<ChunkRecognizer> open_live_recognizer(AppState& state, const SttSession& session, SharedFlag stop);
// A run without capture that recognises the chunks the session's earlier runs left waiting, on a thread of
// its own; nothing happens when no thread can be made (the chunks stay waiting).
void spawn_waiting_chunk_recognition(AppState& state, EventEmitter& emitter, const SttSession& session);
// At start-up: every paused, completed or failed live session whose chunk folder holds waiting chunks gets
// one; the sessions it was started for.
std::vector<SttSession> recognize_waiting_live_chunks(AppState& state, EventEmitter& emitter);

// The worker thread's body; takes the configuration over.
void run_live_chunk_worker(LiveWorkerConfig config);
// Runs the worker on a thread of session work (transcription/session_work.h); false when none can be made or
// the program is ending (the configuration, its stream too, is released then).
bool spawn_live_chunk_worker(LiveWorkerConfig config);

// Commits a recognised chunk's segments, moved by the chunk's offset onto the session's timeline, in one
// transaction when the session is recording, paused or completed; every failure is dropped (nothing of the
// chunk is stored then).
void store_live_chunk_segments(AppState& state, EventEmitter& emitter, const std::string& session_id,
                               const std::vector<RecognizedSegment>& segments, std::int64_t offset);

// ---- registries and ending ----

// The continuous recogniser of a session; run_id tells one start from the next.
struct RecognizerProcess {
  std::string run_id;
  std::unique_ptr<ChildProcess> process;
};

struct CaptureWorkerEntry {
  std::string worker_id;
  SharedFlag stop_flag;
  SharedFlag done_flag;
  SharedFlag capture_failed;
};

// Ends the session's pipeline: the recogniser process, then the capture, waiting up to 5 s for its worker.
Status stop_live_recognizer(AppState& state, const std::string& session_id);
// The end of a capture run: a session still recording becomes "failed" (a run error or a capture failure) or
// "recoverable", when the run is still the registered one.
void finish_live_session(AppState& state, EventEmitter& emitter, const std::string& session_id,
                         const std::string& worker_id, const std::optional<AppError>& run_error = std::nullopt);

// ---- start ----

// Makes the chunk folder, opens the engine and the device, starts the stream and the worker, and registers it.
Status start_live_capture(AppState& state, EventEmitter& emitter, const SttSession& session);
// The continuous recogniser of an offline microphone session: its process, registered, and its reader.
Status start_continuous_recognizer(AppState& state, EventEmitter& emitter, const SttSession& session);
// The reader of a continuous recogniser's output (the read end, taken over and closed): "stt-interim" events,
// segments committed from base_offset on, and at the end the run's own entry reaped and a session still
// recording marked "recoverable". Runs to the end on the caller's thread.
void read_recognizer_output(AppState& state, EventEmitter& emitter, const std::string& session_id,
                            const std::string& run_id, int output, std::int64_t base_offset);
// Chooses the session's pipeline and starts it.
Status start_live_recognition(AppState& state, EventEmitter& emitter, const SttSession& session);

// The state's capture layer, or the system's when it holds none.
AudioCapture& audio_capture(AppState& state);

}  // namespace taliven
