// The one shared state of the process, built by the setup step and reached by every command and task.
// Maps start empty at every start and are never stored. Values that other subsystems define are held by
// shared pointer, so this header needs only their names.
//
//   AppState& s = ...;                                  // from the shell's registry
//   auto flag = register_cancel_flag(s.cancellation_flags, job_id, kCodeJobLockFailed);
//   if (auto permit = s.update_check_lock.try_acquire()) { ... }   // never waits
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "application/app_error.h"
#include "application/guarded.h"
#include "application/session_work_book.h"

namespace taliven {

class Database;               // the single database connection, with its own lock
class CredentialVault;        // the system's secret store of provider credentials
struct HttpTransport;         // how provider requests reach the network (tests: a test CA and loopback fakes)
class NativeSpeech;           // the system speech synthesizer (a test passes its stand-in)
class FileSystem;             // the file-system calls of data care (a test passes its stand-in)
struct PendingAudioExport;    // an audio export waiting for a conflict choice
struct PendingTranscriptExport;  // a transcript export waiting for a conflict choice
struct InspectedRestore;      // a checked backup not yet staged
struct StoredRetentionPreview;  // a retention preview not yet applied
struct RecognizerProcess;     // the continuous recogniser of a live session
struct CaptureWorkerEntry;    // the audio capture of a live session
struct SttCatalogue;          // the downloadable speech models (infrastructure/whisper/whisper.h)
class OfflineRecognizer;      // the system's offline speech recogniser (a test passes its stand-in)
class AudioDeviceQuery;       // the system's audio devices as the capability asks for them
class SpeechEngines;          // recognition and diarization engines of transcription (a test passes stand-ins)
class AudioCapture;           // the microphone and desktop-audio capture (a test passes a WAV-fed stand-in)
struct DiarizationModels;     // the diarization model files expected (a test passes its generated ones)
struct MediaImportRun;        // the media import that runs, from its dialog to its answer


// ---- cancellation flags ----

// Shared between the map and the running work, which keeps its own reference and reads it without the map lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CancelFlagMap = std::map<std::string, CancelFlag>;

// Inserts a fresh flag (false) under key, replacing any earlier one, and returns it.
Result<CancelFlag> register_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code);
// Sets the flag under key; answers whether there was one.
Result<bool> set_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code);
// Takes the flag under key out of the map (nothing when absent).
Status remove_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code);

// ---- single-permit lock ----

// A lock with one permit that is only ever tried, never waited for: a second update check fails at once.
class SinglePermitLock {
 public:
  class Permit {
   public:
    explicit Permit(SinglePermitLock* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->taken_.store(false);
    }

   private:
    SinglePermitLock* owner_;
  };

  // The permit, or none when it is already taken.
  std::optional<Permit> try_acquire() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
    return std::optional<Permit>(std::in_place, this);
  }

 private:
  std::atomic<bool> taken_{false};
};

// ---- the one media import ----

// Where the one media import the process runs at a time holds its place (transcription/media_import.cpp).
// A plain lock: under it ids are counted, flags set and pointers swapped, nothing that can fail.
struct MediaImportPlace {
  std::mutex mutex;
  std::shared_ptr<MediaImportRun> run;  // none: no import holds the place
  std::uint64_t last_run_id = 0;
};

// ---- sessions whose chunk files are being recognised ----

// One session's turn at recognising its captured chunk files (transcription/live_recognition_turns.cpp holds
// the turn itself). Guarded by the registry's lock but for `ended`.
struct ChunkRecognitionTurn {
  std::size_t holders = 0;  // registered: holding the turn, waiting for it, or a run that may still write chunks
  bool busy = false;        // one of them has the turn
  std::function<void()> after_last;  // run by the last holder as it lets go
  std::atomic<bool> ended{false};    // the session is being deleted: no holder takes a chunk or writes a file
};

// The sessions whose captured audio is still being recognised, for as long as anybody holds or waits for their
// turn. `released` is told whenever a holder lets go.
struct RecognitionTurns {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, std::shared_ptr<ChunkRecognitionTurn>> sessions;  // by session id

  // True while any session's captured audio is still being recognised.
  bool any();
};

// ---- threads that work leaves running ----

// Told of each thread that work leaves running past its command's answer (a live capture's chunk worker, a
// continuous recogniser's reader) as it starts and once it has let go of the state: a test waits for none to
// run before it tears the state down. The program passes none.
class ThreadWatch {
 public:
  virtual ~ThreadWatch() = default;
  virtual void thread_started() = 0;
  virtual void thread_ended() = 0;
};

// Owns those threads: the program's end joins every one before it releases the state they use. A thread that
// has ended is joined when the next one starts, so a long life does not pile them up.
class WorkThreads {
 public:
  WorkThreads() = default;
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;
  ~WorkThreads() { close_and_join(); }

  // Runs body on a new owned thread; false once closed or when no thread can be made (body and what it holds
  // are released then).
  bool start(std::move_only_function<void()> body, std::shared_ptr<ThreadWatch> watch);
  // Takes no thread any more and joins every one. Never called on one of them.
  void close_and_join();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Entry> threads_;
  bool closed_ = false;
};

// ---- the state ----

struct AppState {
  // Built by start-up's code (lib/app_state_setup.cpp). A null catalogue, recogniser, device query, file system or model set is replaced by the release catalogue and the
  // system's layers.
  AppState(std::filesystem::path root, std::shared_ptr<Database> db, std::shared_ptr<NativeSpeech> speech = nullptr,
           std::shared_ptr<const SttCatalogue> catalogue = nullptr,
           std::shared_ptr<OfflineRecognizer> recognizer = nullptr, std::shared_ptr<AudioDeviceQuery> devices = nullptr,
           std::shared_ptr<FileSystem> files = nullptr,
           std::shared_ptr<const DiarizationModels> diarization_models = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_root;      // as the setup step built it, not canonical
  const std::filesystem::path database_path;  // data_root / "taliven.sqlite3"
  const std::shared_ptr<Database> database;   // locks itself for every operation
  const std::shared_ptr<NativeSpeech> native_speech;  // none: the system synthesizer is unavailable
  const std::shared_ptr<const SttCatalogue> stt_catalogue;       // never null
  const std::shared_ptr<OfflineRecognizer> offline_recognizer;   // never null
  const std::shared_ptr<AudioDeviceQuery> audio_devices;         // never null
  const std::shared_ptr<FileSystem> file_system;                 // never null
  const std::shared_ptr<const DiarizationModels> diarization_models;  // never null; none given: the installed ones
  Guarded<CancelFlagMap> cancellation_flags;  // job id, or "stt-model:" + model id
  Guarded<std::map<std::string, std::shared_ptr<PendingAudioExport>>> pending_audio_exports;  // by conflict token
  Guarded<std::map<std::string, std::shared_ptr<PendingTranscriptExport>>> pending_transcript_exports;
  Guarded<std::map<std::string, std::shared_ptr<InspectedRestore>>> inspected_restores;  // by restore token
  Guarded<std::map<std::string, std::shared_ptr<StoredRetentionPreview>>> retention_previews;  // by preview token
  Guarded<std::map<std::string, std::shared_ptr<RecognizerProcess>>> recognizer_processes;  // by session id
  Guarded<std::map<std::string, std::shared_ptr<CaptureWorkerEntry>>> capture_workers;    // by session id
  SinglePermitLock update_check_lock;
  MediaImportPlace media_import;
  RecognitionTurns recognition_turns;
  std::atomic<bool> job_worker_running{false};  // set only by compare-and-set from false
  // Set by the setup step before the state is shared (tests give the in-memory one); null: no store.
  std::shared_ptr<CredentialVault> credential_vault;
  // Set by the setup step like the vault; null: the release transport (system roots, the public hosts).
  std::shared_ptr<const HttpTransport> provider_transport;
  // The time provider requests are signed with, in ms since the epoch; null: the system clock.
  std::function<std::int64_t()> provider_clock;
  // The time update checks read, in ns since the epoch; null: the system clock.
  std::function<std::int64_t()> update_clock;
  // Set by the setup step like the vault; null: the release transport.
  std::shared_ptr<const HttpTransport> stt_download_transport;
  // Set before the state is shared; null: the system's own recognition and diarization engines.
  std::shared_ptr<SpeechEngines> speech_engines;
  // Set before the state is shared; null: the system's capture (PulseAudio).
  std::shared_ptr<AudioCapture> audio_capture;
  // Set before the state is shared; null: nobody is told.
  std::shared_ptr<ThreadWatch> thread_watch;
  // The sessions' background work: live runs, catch-ups and speaker detections (transcription/session_work.h).
  SessionWorkBook session_work;
  // Set once, by the program's end (lib/app_end.h): work stops at its next point that the next start resumes
  // from, and no new work starts.
  std::atomic<bool> ending{false};
  // Declared last, so a state destroyed without the program's end still joins them before what they use goes.
  WorkThreads work_threads;
};

// Runs body on a new thread of the state's work threads, telling the state's thread watch; false once the
// program's end has begun or when no thread can be made (body and what it holds are released then).
bool spawn_work_thread(AppState& state, std::move_only_function<void()> body);

// Cancellation keys of model downloads.
inline std::string model_download_cancel_key(const std::string& model_id) { return "stt-model:" + model_id; }

}  // namespace taliven
