// The sample channel and the chunk worker of a live capture run: blocks in, chunks cut at fixed length, each
// loud chunk written as a WAV file, recognised and committed on the session's timeline; at the end the tail,
// the clean-up of this run's files and the hand-over to finish_live_session. When the audio is kept, chunks are
// written as they are captured and a recognition thread of the run takes them from there, so a recogniser that
// lags behind never holds captured audio only in memory.
#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "application/ids.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"
#include "infrastructure/database/database.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/events.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_files.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr std::uint64_t kUnreachable = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr float kSilenceLevel = 5e-4f;
constexpr auto kReceiveWait = std::chrono::milliseconds(100);
constexpr std::size_t kWavHeaderBytes = 44;
constexpr const char* kChunkPrefix = "desktop-";
// An empty marker beside a kept chunk ("<prefix><chunk file name>") until its segments are stored; a later run
// of the session recognises the chunks whose markers are left. The chunk itself has its final name throughout,
// the one the recogniser and diarization read.
constexpr const char* kPendingChunkPrefix = ".taliven-pending-";

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxI64 : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float v = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), [](float x) { return to_pcm16(x); });
  return out;
}

Status write_pcm16_chunk(const fs::path& path, std::span<const std::int16_t> pcm, std::uint64_t channels,
                         std::uint32_t sample_rate) {
  if (channels > 65535 || pcm.size() > 2147483647ull || pcm.size() * 2 > 4294967259ull || channels >= 32768 ||
      std::uint64_t{sample_rate} * channels * 2 > 4294967295ull) {
    return fail(validation_error("audio"));
  }
  const std::uint64_t data_size = pcm.size() * 2;
  const auto header = pcm16_wav_header(sample_rate, static_cast<std::uint16_t>(channels),
                                       static_cast<std::uint32_t>(data_size));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(filesystem_error());
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::vector<std::uint8_t> bytes(data_size);
  for (std::size_t i = 0; i < pcm.size(); ++i) store_le16(bytes.data() + 2 * i, static_cast<std::uint16_t>(pcm[i]));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(filesystem_error());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The channels, rate and data size of a chunk file's 44-byte header, as written here; none for a header that
// is short or foreign.
struct ChunkHeader {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint32_t data_bytes = 0;
};

std::optional<ChunkHeader> read_chunk_header(std::ifstream& in) {
  std::uint8_t h[kWavHeaderBytes];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  ChunkHeader header{load_le16(h + 22), load_le32(h + 24), load_le32(h + 40)};
  if (header.channels == 0 || header.sample_rate == 0 || std::memcmp(h + 36, "data", 4) != 0) return std::nullopt;
  return header;
}

// A chunk file's 16-bit samples with the channels and rate of its header.
struct ChunkAudio {
  std::vector<std::int16_t> pcm;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
};

Result<ChunkAudio> read_pcm16_chunk(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  auto header = read_chunk_header(in);
  // A crash's half-written chunk claims more than it holds: refused before anything is allocated for it.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!header || ec || header->data_bytes > size - kWavHeaderBytes) return fail(filesystem_error());
  std::vector<std::uint8_t> bytes(header->data_bytes);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return fail(filesystem_error());
  }
  ChunkAudio audio;
  audio.channels = header->channels;
  audio.sample_rate = header->sample_rate;
  audio.pcm.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < audio.pcm.size(); ++i) audio.pcm[i] = static_cast<std::int16_t>(load_le16(&bytes[2 * i]));
  return audio;
}

// The offset of "desktop-<offset>-<uuid>.wav"; none for any other name.
std::optional<std::int64_t> chunk_name_offset(std::string_view name) {
  if (!name.starts_with(kChunkPrefix) || !name.ends_with(".wav")) return std::nullopt;
  std::int64_t offset = 0;
  const char* first = name.data() + std::char_traits<char>::length(kChunkPrefix);
  auto [end, parse] = std::from_chars(first, name.data() + name.size(), offset);
  if (parse != std::errc() || end == first || *end != '-' || offset < 0) return std::nullopt;
  return offset;
}

// A kept chunk on disk whose segments are not stored yet.
struct PendingChunk {
  fs::path path;
  fs::path marker;
  std::int64_t offset = 0;
};

// One chunk's outcome: where the next starts, and the failure that kept it from being recognised.
struct ChunkOutcome {
  std::int64_t next_offset = 0;
  std::optional<AppError> failure;
};

class ChunkWorker {
 public:
  explicit ChunkWorker(LiveWorkerConfig& config)
      : c_(config), sizes_(live_chunk_sizes(config.sample_rate, config.channels, config.chunk_ms)) {
    offset_ = std::max<std::int64_t>(config.start_offset_ms, 0);
  }

  void run() {
    if (c_.keep_audio) start_recognition_thread();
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
      if (c_.stop_flag->load()) return;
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

  void process(std::vector<float> chunk) {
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

  void store_segments(const std::vector<RecognizedSegment>& segments, std::int64_t offset) {
    for (RecognizedSegment segment : segments) {
      segment.start_ms = add_saturating(offset, segment.start_ms);
      store_live_segment(*c_.state, *c_.emitter, c_.session_id, segment);
    }
  }

  // ---- kept audio: written at once, recognised on a thread of the run ----

  void start_recognition_thread() {
    // What an earlier run wrote but did not get to recognise comes first, in the order it was captured.
    std::vector<PendingChunk> earlier;
    std::error_code ec;
    for (auto it = fs::directory_iterator(c_.chunk_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kPendingChunkPrefix)) continue;
      const std::string chunk = name.substr(std::char_traits<char>::length(kPendingChunkPrefix));
      auto offset = chunk_name_offset(chunk);
      // A marker whose chunk was never written marks no audio.
      if (!offset || !fs::exists(c_.chunk_folder / chunk, ec)) {
        remove_quietly(it->path());
        continue;
      }
      earlier.push_back({c_.chunk_folder / chunk, it->path(), *offset});
    }
    std::sort(earlier.begin(), earlier.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    pending_.assign(earlier.begin(), earlier.end());
    try {
      recognition_ = std::thread([this] { recognition_loop(); });
      recognizing_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: chunks are recognised as they are cut, as when the audio is not kept.
      pending_.clear();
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
    const std::string name = live_chunk_file_name(offset_);
    PendingChunk chunk{c_.chunk_folder / name, c_.chunk_folder / (kPendingChunkPrefix + name), offset_};
    // The marker first: a chunk on disk is never without it until its segments are stored.
    if (!std::ofstream(chunk.marker, std::ios::binary | std::ios::trunc)) {
      outcome.failure = filesystem_error();
      return outcome;
    }
    if (auto ok = write_wav_chunk(chunk.path, samples, c_.channels, c_.sample_rate); !ok) {
      remove_quietly(chunk.marker);
      outcome.failure = ok.error();
      return outcome;
    }
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(chunk));
    }
    pending_ready_.notify_one();
    return outcome;
  }

  void recognition_loop() {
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
      auto audio = read_pcm16_chunk(chunk.path);
      auto segments = audio ? c_.recognize(chunk.path, audio->pcm, audio->channels, audio->sample_rate)
                            : Result<std::vector<RecognizedSegment>>(fail(audio.error()));
      if (segments) {
        note_success();
        store_segments(*segments, chunk.offset);
      } else {
        note_failure(segments.error());
      }
      // Taken, whatever the outcome: a chunk the recogniser refused is not tried again and again.
      remove_quietly(chunk.marker);
    }
  }

  ChunkOutcome transcribe(std::span<const float> samples) {
    ChunkOutcome outcome;
    outcome.next_offset = add_saturating(offset_, samples_duration_ms(samples.size(), c_.channels, c_.sample_rate));
    if (live_chunk_is_silent(samples)) return outcome;
    const fs::path path = c_.chunk_folder / live_chunk_file_name(offset_);
    const std::vector<std::int16_t> pcm = to_pcm16(samples);
    if (auto ok = write_pcm16_chunk(path, pcm, c_.channels, c_.sample_rate); !ok) {
      outcome.failure = ok.error();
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

  // Only this run's files go, then the folder when nothing else is left in it: a run that outlives a stop
  // must not take the next run's chunks with it.
  void clean_up() {
    if (c_.keep_audio) return;
    for (const fs::path& path : written_) remove_quietly(path);
    std::error_code ec;
    if (fs::is_empty(c_.chunk_folder, ec) && !ec) fs::remove(c_.chunk_folder, ec);
  }

  LiveWorkerConfig& c_;
  ChunkSizes sizes_;
  std::int64_t offset_ = 0;
  std::vector<float> buffer_;
  std::vector<fs::path> written_;
  // Shared with the recognition thread when the audio is kept.
  std::mutex mutex_;
  std::condition_variable pending_ready_;
  std::deque<PendingChunk> pending_;
  bool recording_done_ = false;
  int failed_in_row_ = 0;
  std::optional<AppError> run_error_;
  bool recognizing_ = false;
  std::thread recognition_;
};

// The length of the audio in a chunk file, from its header.
std::optional<std::int64_t> chunk_file_duration_ms(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  auto header = read_chunk_header(in);
  if (!header) return std::nullopt;
  return samples_duration_ms(header->data_bytes / 2, header->channels, header->sample_rate);
}

}  // namespace

// ---- the channel ----

SampleChannel::Sender::Sender(std::shared_ptr<SampleChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

SampleChannel::Sender::~Sender() {
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->ready_.notify_all();
}

bool SampleChannel::send(std::vector<float> samples) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    if (samples.size() > capacity_ - std::min(queued_, capacity_)) {
      dropped_ += samples.size();
      return false;
    }
    queued_ += samples.size();
    queue_.push_back(SampleBlock{std::move(samples), std::exchange(dropped_, 0)});
  }
  ready_.notify_one();
  return true;
}

SampleChannel::Receive SampleChannel::receive(SampleBlock& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, wait, [this] { return !queue_.empty() || senders_ == 0; })) return Receive::timeout;
  if (queue_.empty()) return Receive::disconnected;
  out = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= out.samples.size();
  return Receive::block;
}

std::optional<SampleBlock> SampleChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  SampleBlock out = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= out.samples.size();
  return out;
}

void SampleChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
  queued_ = 0;
}

std::uint64_t channel_bound_samples(std::uint32_t sample_rate, std::uint64_t channels) {
  std::uint64_t per_second = 0, bound = 0;
  if (__builtin_mul_overflow(std::uint64_t{sample_rate}, channels, &per_second) ||
      __builtin_mul_overflow(per_second, kChannelBoundMs / 1000, &bound)) {
    return kUnreachable;
  }
  return bound;
}

// ---- conversions ----

std::vector<float> capture_f32_samples(std::span<const float> samples) { return {samples.begin(), samples.end()}; }

std::vector<float> capture_i16_samples(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(),
                 [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
  return out;
}

std::vector<float> capture_u16_samples(std::span<const std::uint16_t> samples) {
  std::vector<float> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(),
                 [](std::uint16_t x) { return static_cast<float>(x) / 32767.5f + -1.0f; });
  return out;
}

// ---- the worker ----

ChunkRecognizer chunk_recognizer(ImportRecognizer recognizer) {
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

std::string live_chunk_file_name(std::int64_t offset_ms) {
  return kChunkPrefix + std::to_string(offset_ms) + "-" + new_uuid_v4() + ".wav";
}

Status write_wav_chunk(const fs::path& path, std::span<const float> samples, std::uint64_t channels,
                       std::uint32_t sample_rate) {
  return write_pcm16_chunk(path, to_pcm16(samples), channels, sample_rate);
}

std::int64_t live_start_offset(const fs::path& chunk_folder, std::int64_t elapsed_ms) {
  std::int64_t start = std::max<std::int64_t>(elapsed_ms, 0);
  std::error_code ec;
  for (auto it = fs::directory_iterator(chunk_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto offset = chunk_name_offset(it->path().filename().string());
    if (!offset) continue;
    if (auto duration = chunk_file_duration_ms(it->path())) start = std::max(start, add_saturating(*offset, *duration));
  }
  return start;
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
  return spawn_detached_thread(state, [config = std::move(config)]() mutable {
    run_live_chunk_worker(std::move(config));
  });
}

void store_live_segment(AppState& state, EventEmitter& emitter, const std::string& session_id,
                        const RecognizedSegment& segment) {
  Database& db = *state.database;
  auto session = load_stt_session(db, session_id);
  if (!session) return;
  if (session->state != "recording" && session->state != "paused" && session->state != "completed") return;
  const std::int64_t start = std::max<std::int64_t>(segment.start_ms, 0);
  const std::int64_t end = add_saturating(start, std::max<std::int64_t>(segment.duration_ms, 0));
  auto committed = commit_transcript_segment(db, session_id, segment.text, segment.confidence, start, end);
  if (!committed) return;
  emit_stt_segment(emitter, *committed);
  if (auto latest = load_stt_session(db, session_id)) (void)write_recovery_manifest(state, *latest);
}

}  // namespace taliven
