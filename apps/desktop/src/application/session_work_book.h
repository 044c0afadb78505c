// What the owner of the sessions' background work (transcription/session_work.h) keeps in the shared state:
// the threads that work runs on, the stop flag of each run, the speaker detections under way, and whether the
// program is ending; and the questions on it that commands below transcription ask too (backups, retention,
// project deletion). The state's declaration needs the book; the functions live in session_work_book.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "application/app_error.h"

namespace taliven {

struct AppState;

// A deleted project's folder, moved under "temp" while work of its sessions still lets go; start-up removes
// what a crash left of them.
inline constexpr const char* kDeletedFolderPrefix = ".taliven-deleted-";
// A refused backup, restore or retention while a stopped recording is still being transcribed.
inline constexpr const char* kMessageRecordingStillTranscribing = "error.recordingStillTranscribing";

struct SessionWorkBook {
  std::mutex mutex;
  std::condition_variable changed;  // told whenever a thread of session work ends
  std::size_t threads = 0;          // threads of session work that still run
  // The stop flag of each run of a session's work, set when the session is deleted or the program ends.
  std::multimap<std::string, std::shared_ptr<std::atomic<bool>>> stops;
  std::multiset<std::string> detecting;  // sessions whose speaker detection runs or is about to
  std::map<std::string, std::function<void()>> after_detection;  // what a deletion left for a detection's end
  std::set<std::string> unwritten;  // sessions a chunk of which could not be written, told once per session
  std::atomic<bool> closing{false};  // the program is ending: no work starts, running work ends resumably
  // Installed by the owner at start-up: the sessions whose cached chunk folder is still needed. None: only
  // what the database says of recoverable sessions counts.
  std::function<Result<std::vector<std::string>>()> needed_chunk_folders;
};

// A stop flag of one run of a session's work, registered for as long as it lives; set at once when the program
// is already ending.
class SessionStop {
 public:
  SessionStop(AppState& state, std::string session_id);
  SessionStop(const SessionStop&) = delete;
  SessionStop& operator=(const SessionStop&) = delete;
  ~SessionStop();

  bool stopped() const { return flag_->load(); }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  AppState& state_;
  std::string session_id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Runs body on a thread of its own, counted until body and what it holds are gone; false when the program is
// ending or no thread can be made (body is released then).
bool spawn_session_work(AppState& state, std::move_only_function<void()> body);
// True once the program's end has begun.
bool session_work_closing(AppState& state);

// A deletion of these sessions: their catch-ups and detections are told to end and take nothing further, and
// remove_files runs on the thread of the last of them as it lets go. False when no work holds any of them:
// nothing is kept for later then, the caller removes the files itself. Never waits.
bool end_sessions_work(AppState& state, const std::vector<std::string>& session_ids,
                       std::function<void()> remove_files);

// True while any session's captured audio is being recognised or its speakers detected.
bool session_work_running(AppState& state);

// Ends the session's catch-up without waiting: no holder takes a further chunk or writes a file, and `then`
// runs as the last one lets go; false when nothing of the session is being recognised.
bool end_live_catch_up(AppState& state, const std::string& session_id, std::function<void()> then);

// A chunk of the session could not be written: true the first time, so the user is told once.
bool note_chunk_unwritten(AppState& state, const std::string& session_id);
bool chunk_unwritten(AppState& state, const std::string& session_id);

// ---- speaker detections ----

// Marks the session's detection as running, or about to, for as long as it lives; what a deletion left to run
// goes as the session's last mark does.
class DetectionMark {
 public:
  DetectionMark(AppState& state, std::string session_id);
  DetectionMark(const DetectionMark&) = delete;
  DetectionMark& operator=(const DetectionMark&) = delete;
  ~DetectionMark();

 private:
  AppState& state_;
  std::string session_id_;
};

}  // namespace taliven
