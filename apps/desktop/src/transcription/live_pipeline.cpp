// Starting, stopping and ending a live session's pipeline: the capture start with its device, format and
// stream, the choice between the three pipelines, the two registries, and the end of a run nobody stopped.
#include "transcription/live_pipeline.h"

#include <cstring>
#include <system_error>
#include <thread>

#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "infrastructure/stt/offline_recognizer.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/events.h"
#include "transcription/session_files.h"
#include "transcription/session_work.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr std::size_t kWhisperEnginePrefixLength = 12;  // "whisper.cpp:"

AppError unavailable(const char* code) {
  return AppError{code, kMessageNativeUnavailable, false, std::nullopt, kRemediationOpenSpeechSettings};
}

bool is_whisper_engine(const std::optional<std::string>& engine_id) {
  return engine_id && engine_id->size() >= kWhisperEnginePrefixLength && engine_id->starts_with(kWhisperEnginePrefix);
}

// Shared ownership, because the holders of a flag end at different times: the stream's handlers,
// the worker and the registry entry.
SharedFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The chunk files stay: raw recording on, or diarization needs them.
bool keeps_audio(const SttSession& session) {
  return session.raw_recording_enabled || session.requested_speaker_count >= 2;
}

template <typename T>
std::vector<T> read_samples(std::span<const std::byte> bytes) {
  // Whole samples only: 7 bytes of 16-bit audio give 3 samples, and the last byte is dropped. The
  // bytes are copied rather than cast in place, as the span need not be aligned for T.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

std::vector<float> convert_block(CaptureSampleFormat format, std::span<const std::byte> bytes) {
  switch (format) {
    case CaptureSampleFormat::f32: return capture_f32_samples(read_samples<float>(bytes));
    case CaptureSampleFormat::i16: return capture_i16_samples(read_samples<std::int16_t>(bytes));
    case CaptureSampleFormat::u16: return capture_u16_samples(read_samples<std::uint16_t>(bytes));
    case CaptureSampleFormat::other: break;
  }
  return {};
}


// The stream with its data and event handlers; nothing is opened for a format we cannot convert.
Result<std::unique_ptr<CaptureStream>> build_capture_stream(AudioCapture& capture, CaptureSource source,
                                                           const CaptureFormat& format,
                                                           std::shared_ptr<SampleChannel> channel,
                                                           SharedFlag stop_flag, SharedFlag capture_failed) {
  if (format.sample_format == CaptureSampleFormat::other) {
    return fail(unavailable(kCodeDesktopAudioSampleFormatUnsupported));
  }
  CaptureHandlers handlers;
  auto sender = std::make_shared<SampleChannel::Sender>(std::move(channel));
  handlers.data = [sender, stop_flag, sample_format = format.sample_format](std::span<const std::byte> bytes) {
    if (stop_flag->load()) return;
    sender->send(convert_block(sample_format, bytes));
  };
  handlers.event = [stop_flag, capture_failed](CaptureEvent event) {
    // An overrun loses some samples but the run goes on; any other event stops it and marks the
    // capture as failed.
    if (event == CaptureEvent::overrun) return;
    capture_failed->store(true);  // before the stop flag: whoever sees the stop sees the failure
    stop_flag->store(true);
  };
  auto stream = capture.open_stream(source, format, std::move(handlers));
  if (!stream) return fail(unavailable(kCodeDesktopAudioCaptureFailed));
  return stream;
}

Result<CaptureFormat> device_format(AudioCapture& capture, CaptureSource source) {
  auto format = capture.default_format(source);
  if (auto* error = std::get_if<CaptureLookupError>(&format)) {
    // A microphone gives one code for both lookup errors, while desktop audio tells a missing
    // output from a format that could not be had.
    if (source == CaptureSource::microphone) return fail(unavailable(kCodeMicrophoneUnavailable));
    return fail(unavailable(*error == CaptureLookupError::no_device ? kCodeDesktopAudioOutputUnavailable
                                                                     : kCodeDesktopAudioFormatUnavailable));
  }
  const CaptureFormat& f = std::get<CaptureFormat>(format);
  // The channel count and rate go on to size the sample channel and set up the worker, so a device
  // that reports 0 channels or a rate out of range is refused before either exists. The limits
  // themselves are accepted.
  if (f.channels == 0 || f.channels > kMaxCaptureChannels || f.sample_rate < kMinCaptureSampleRate ||
      f.sample_rate > kMaxCaptureSampleRate) {
    return fail(unavailable(kCodeDesktopAudioFormatInvalid));
  }
  return f;
}

}  // namespace

// The engine of a run: the Whisper model, or the offline recogniser once its locale is installed.
Result<ChunkRecognizer> open_live_recognizer(AppState& state, const SttSession& session, SharedFlag stop) {
  const std::string engine_id = session.engine_id.value_or(kOfflineEngineId);
  if (!is_whisper_engine(session.engine_id)) {
    if (auto ok = check_offline_locale(*state.offline_recognizer, session.locale); !ok) return fail(ok.error());
  }
  auto recognizer = speech_engines(state).open_recognizer(state, engine_id, session.locale);
  if (!recognizer) return fail(recognizer.error());
  return chunk_recognizer(std::move(*recognizer), std::move(stop));
}

// Works through chunk files already on disk: the config gets no capture stream and no sample
// receiver. No entry goes into capture_workers either, so stop_live_recognizer does not find this
// run; its recogniser is handed the flag of the session's SessionStop instead.
void spawn_waiting_chunk_recognition(AppState& state, EventEmitter& emitter, const SttSession& session) {
  auto folder = stt_recording_path(state, session);
  if (!folder) return;
  LiveWorkerConfig config;
  config.state = &state;
  config.emitter = &emitter;
  config.session_id = session.id;
  config.chunk_folder = *folder;
  config.locale = session.locale;
  config.stop = std::make_shared<SessionStop>(state, session.id);
  // The engine is opened only when this is called, unlike in a capture run, which loads it up
  // front. The session is copied in because recognize_waiting_live_chunks moves its own away right
  // after the spawn; the state is held by reference and has to outlive the worker.
  config.open_recognizer = [&state, session, stop = config.stop->flag()] {
    return open_live_recognizer(state, session, stop);
  };
  config.stop_flag = new_flag();
  config.done_flag = new_flag();
  config.keep_audio = keeps_audio(session);
  config.turn = register_recognition_turn(state, session.id);
  (void)spawn_live_chunk_worker(std::move(config));
}

std::vector<SttSession> recognize_waiting_live_chunks(AppState& state, EventEmitter& emitter) {
  std::vector<std::string> held;
  {
    // The ids are copied out and the lock is released at the end of this block, before the loop
    // below loads sessions from the same database and starts workers.
    auto lock = lock_database(*state.database);
    if (!lock) return {};
    auto statement = (*lock)->query(
        "SELECT id FROM stt_sessions WHERE source_kind = 'live' AND state IN ('paused', 'completed') "
        "ORDER BY created_at", {});
    if (!statement) return {};
    auto ids = collect_rows(*statement, [](const Row& row) { return row.text(0); });
    if (!ids) return {};
    held = std::move(*ids);
  }
  std::vector<SttSession> started;
  for (const std::string& id : held) {
    auto session = load_stt_session(*state.database, id);
    if (!session) continue;
    auto folder = stt_recording_path(state, *session);
    if (!folder || !live_chunks_waiting(*folder)) continue;
    spawn_waiting_chunk_recognition(state, emitter, *session);
    started.push_back(std::move(*session));
  }
  return started;
}

AudioCapture& audio_capture(AppState& state) {
  if (state.audio_capture != nullptr) return *state.audio_capture;
  // Made on the first call that finds no capture in the state, then kept for the life of the
  // process, so sessions share it. The language runs this initialisation once even when several
  // threads arrive together.
  static std::shared_ptr<AudioCapture> system = make_pulse_audio_capture();
  return *system;
}

Status start_live_capture(AppState& state, EventEmitter& emitter, const SttSession& session) {
  // The folder comes first, so a start that fails later leaves it (empty) behind. The run makes it again
  // whenever it writes a chunk: an earlier run of the session that runs out of chunks may remove it meanwhile.
  auto folder = stt_recording_path(state, session);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(filesystem_error());

  // Names this run, not the session: finish_live_session compares it, so that a run ending late,
  // after a pause and a resume, does not take away the entry of the newer run.
  const std::string worker_id = new_uuid_v4();
  const bool keep_audio = keeps_audio(session);
  const bool whisper = is_whisper_engine(session.engine_id);
  // The model is loaded once per run, before any device is opened.
  auto stop = std::make_shared<SessionStop>(state, session.id);
  // A missing model or locale fails here with no device opened and no registry entry made, so only
  // the folder is left behind.
  auto recognize = open_live_recognizer(state, session, stop->flag());
  if (!recognize) return fail(recognize.error());

  // start_live_recognition sends an offline session here only for desktop audio, so its device
  // needs no second look. For Whisper the stored id decides; an absent id compares unequal and
  // gives the microphone.
  const bool desktop = !whisper || session.input_device_id == std::optional<std::string>(kInputDesktopDefault);
  const CaptureSource source = desktop ? CaptureSource::desktop : CaptureSource::microphone;
  AudioCapture& capture = audio_capture(state);
  auto format = device_format(capture, source);
  if (!format) return fail(format.error());

  SharedFlag stop_flag = new_flag(), done_flag = new_flag(), capture_failed = new_flag();
  auto channel = std::make_shared<SampleChannel>(channel_bound_samples(format->sample_rate, format->channels));
  auto stream = build_capture_stream(capture, source, *format, channel, stop_flag, capture_failed);
  if (!stream) return fail(stream.error());
  // Capture begins before the worker exists; blocks that arrive in between go into the channel for
  // it.
  if (!(*stream)->start()) return fail(unavailable(kCodeDesktopAudioCaptureFailed));

  LiveWorkerConfig config;
  config.capture_stream = std::move(*stream);
  config.sample_receiver = channel;
  config.state = &state;
  config.emitter = &emitter;
  config.session_id = session.id;
  config.worker_id = worker_id;
  config.chunk_folder = *folder;
  config.locale = session.locale;
  config.recognize = std::move(*recognize);
  config.stop = std::move(stop);
  config.stop_flag = stop_flag;
  config.done_flag = done_flag;
  config.channels = format->channels;
  config.chunk_ms = whisper ? kWhisperChunkMs : kOfflineChunkMs;
  // The worker moves it past the audio already kept (chunks that gave no segment leave elapsed behind).
  config.start_offset_ms = session.elapsed_ms;
  config.sample_rate = format->sample_rate;
  config.keep_audio = keep_audio;
  // Before the run exists: a stop that follows at once finds the session still recognising.
  config.turn = register_recognition_turn(state, session.id);
  // Gives up this function's own hold on the channel, so that its lifetime rests with the worker's
  // receiver and the stream's sender.
  channel.reset();
  if (!spawn_live_chunk_worker(std::move(config))) return fail(unavailable(kCodeDesktopAudioCaptureFailed));

  {
    // The entry is added only after the spawn succeeded, so a failed start leaves none behind. It
    // shares its flags with the worker and the stream's handlers, which is how
    // stop_live_recognizer reaches the run.
    auto workers = state.capture_workers.lock(kCodeRecognizerLockFailed);
    if (!workers) {
      stop_flag->store(true);  // nobody could stop this run otherwise
      return fail(workers.error());
    }
    (**workers)[session.id] =
        std::make_shared<CaptureWorkerEntry>(CaptureWorkerEntry{worker_id, stop_flag, done_flag, capture_failed});
  }
  // A run that stopped, or ended on its own, before its entry existed has not reached the session row yet.
  if (stop_flag->load() || done_flag->load()) finish_live_session(state, emitter, session.id, worker_id);
  return {};
}

// Whisper sessions go through the capture for either source, offline ones only for desktop audio.
// An offline session with the system default source, or with no device stored, goes to the
// continuous recogniser.
Status start_live_recognition(AppState& state, EventEmitter& emitter, const SttSession& session) {
  if (is_whisper_engine(session.engine_id)) return start_live_capture(state, emitter, session);
  if (session.input_device_id == std::optional<std::string>(kInputDesktopDefault)) {
    return start_live_capture(state, emitter, session);
  }
  return start_continuous_recognizer(state, emitter, session);
}

// Looks in both registries, since start_live_recognition may have begun either kind of run. A
// session found in neither counts as stopped, so a second stop succeeds too.
Status stop_live_recognizer(AppState& state, const std::string& session_id) {
  {
    auto processes = state.recognizer_processes.lock(kCodeRecognizerLockFailed);
    if (!processes) return fail(processes.error());
    auto it = (*processes)->find(session_id);
    if (it != (*processes)->end()) {
      std::shared_ptr<RecognizerProcess> entry = std::move(it->second);
      (*processes)->erase(it);
      if (entry && entry->process) entry->process->terminate();
    }
  }
  auto workers = state.capture_workers.lock(kCodeRecognizerLockFailed);
  if (!workers) return fail(workers.error());
  auto it = (*workers)->find(session_id);
  if (it == (*workers)->end()) return {};
  // Once the entry is out of the registry, finish_live_session no longer finds this run's worker
  // id and leaves the session row alone. The pointer moved out here keeps the flags alive for the
  // wait below.
  std::shared_ptr<CaptureWorkerEntry> entry = std::move(it->second);
  (*workers)->erase(it);
  entry->stop_flag->store(true);
  const auto stopped_at = std::chrono::steady_clock::now();
  // The wait lasts kStopWait at most and ends in success either way; a run that needs longer is
  // left to finish with its stop flag set. The steady clock keeps a change of the system time from
  // stretching or cutting the wait.
  while (!entry->done_flag->load() && std::chrono::steady_clock::now() - stopped_at < kStopWait) {
    std::this_thread::sleep_for(kStopPoll);
  }
  return {};
}

// Acts once per run: the first call takes the entry out, and a later one with the same worker id
// returns at the lookup. start_live_capture can therefore call it for a run that may have ended
// before it was registered.
void finish_live_session(AppState& state, EventEmitter& emitter, const std::string& session_id,
                         const std::string& worker_id, const std::optional<AppError>& run_error) {
  std::shared_ptr<CaptureWorkerEntry> entry;
  {
    auto workers = state.capture_workers.lock(kCodeRecognizerLockFailed);
    if (!workers) return;
    auto it = (*workers)->find(session_id);
    if (it == (*workers)->end() || it->second->worker_id != worker_id) return;
    entry = std::move(it->second);
    (*workers)->erase(it);
  }
  // A run the program's end stopped leaves the session recording: the next start marks it interrupted.
  if (session_work_closing(state)) return;
  Database& db = *state.database;
  auto session = load_stt_session(db, session_id);
  if (!session || session->state != "recording") return;
  // An end with no known cause leaves the session "recoverable", which resume_live_session
  // accepts. A run error or a failed capture makes it "failed", which it does not; when both are
  // present, the run error's code is the one stored.
  const char* code = kCodeDesktopAudioInterrupted;
  const char* next = "recoverable";
  if (run_error) {
    code = run_error->code;
    next = "failed";
  } else if (entry->capture_failed->load()) {
    code = kCodeDesktopAudioCaptureFailed;
    next = "failed";
  }
  auto updated = set_stt_session_state(db, session_id, next, std::string(code));
  if (!updated) return;
  (void)write_recovery_manifest(state, *updated);
  emit_stt_session(emitter, *updated);
}

}  // namespace taliven
