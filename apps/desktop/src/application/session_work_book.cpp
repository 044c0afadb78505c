// The book of the sessions' background work: counted threads, stop flags, detections under way, deletions
// that never wait, and the program's end as the state records it. transcription/session_work.cpp owns the rest.
#include "application/session_work_book.h"

#include "application/app_state.h"

namespace taliven {

// ---- threads and stops ----

SessionStop::SessionStop(AppState& state, std::string session_id)
    : state_(state), session_id_(std::move(session_id)), flag_(std::make_shared<std::atomic<bool>>(false)) {
  SessionWorkBook& book = state_.session_work;
  std::lock_guard lock(book.mutex);
  if (book.closing.load()) flag_->store(true);
  book.stops.emplace(session_id_, flag_);
}

SessionStop::~SessionStop() {
  SessionWorkBook& book = state_.session_work;
  std::lock_guard lock(book.mutex);
  auto [first, last] = book.stops.equal_range(session_id_);
  for (auto it = first; it != last; ++it) {
    if (it->second == flag_) {
      book.stops.erase(it);
      break;
    }
  }
}

bool spawn_session_work(AppState& state, std::move_only_function<void()> body) {
  SessionWorkBook& book = state.session_work;
  {
    std::lock_guard lock(book.mutex);
    if (book.closing.load()) return false;
    ++book.threads;
  }
  const bool spawned = spawn_work_thread(state, [&book, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // what it holds goes before the end counts
    // Told under the lock: once the end's wait sees no thread, none of them touches the state again.
    std::lock_guard lock(book.mutex);
    --book.threads;
    book.changed.notify_all();
  });
  if (!spawned) {
    std::lock_guard lock(book.mutex);
    --book.threads;
    book.changed.notify_all();
  }
  return spawned;
}

bool session_work_closing(AppState& state) { return state.session_work.closing.load(); }

// ---- deletions ----

bool end_sessions_work(AppState& state, const std::vector<std::string>& session_ids,
                       std::function<void()> remove_files) {
  struct Countdown {
    std::atomic<std::size_t> left{1};  // the caller's own share, given up below
    std::function<void()> then;
  };
  auto countdown = std::make_shared<Countdown>();
  countdown->then = std::move(remove_files);
  auto let_go = [countdown] {
    if (countdown->left.fetch_sub(1) == 1 && countdown->then) countdown->then();
  };
  bool held = false;
  SessionWorkBook& book = state.session_work;
  for (const std::string& id : session_ids) {
    {
      std::lock_guard lock(book.mutex);
      auto [first, last] = book.stops.equal_range(id);
      for (auto it = first; it != last; ++it) it->second->store(true);
      if (book.detecting.contains(id)) {
        countdown->left.fetch_add(1);
        book.after_detection[id] = let_go;
        held = true;
      }
    }
    countdown->left.fetch_add(1);
    if (end_live_catch_up(state, id, let_go)) {
      held = true;
    } else {
      countdown->left.fetch_sub(1);
    }
  }
  if (!held) {
    countdown->then = nullptr;
    return false;
  }
  let_go();
  return true;
}

bool session_work_running(AppState& state) {
  if (state.recognition_turns.any()) return true;
  std::lock_guard lock(state.session_work.mutex);
  return !state.session_work.detecting.empty();
}

bool end_live_catch_up(AppState& state, const std::string& session_id, std::function<void()> then) {
  std::lock_guard lock(state.recognition_turns.mutex);
  auto it = state.recognition_turns.sessions.find(session_id);
  if (it == state.recognition_turns.sessions.end()) return false;
  it->second->ended.store(true);
  // Nothing that was to follow the catch-up runs for a session being deleted; its files go instead.
  it->second->after_last = std::move(then);
  return true;
}

bool note_chunk_unwritten(AppState& state, const std::string& session_id) {
  std::lock_guard lock(state.session_work.mutex);
  return state.session_work.unwritten.insert(session_id).second;
}

bool chunk_unwritten(AppState& state, const std::string& session_id) {
  std::lock_guard lock(state.session_work.mutex);
  return state.session_work.unwritten.contains(session_id);
}

// ---- detections ----

DetectionMark::DetectionMark(AppState& state, std::string session_id)
    : state_(state), session_id_(std::move(session_id)) {
  std::lock_guard lock(state_.session_work.mutex);
  state_.session_work.detecting.insert(session_id_);
}

DetectionMark::~DetectionMark() {
  std::function<void()> then;
  {
    std::lock_guard lock(state_.session_work.mutex);
    auto& detecting = state_.session_work.detecting;
    detecting.erase(detecting.find(session_id_));
    auto it = state_.session_work.after_detection.find(session_id_);
    if (!detecting.contains(session_id_) && it != state_.session_work.after_detection.end()) {
      then = std::move(it->second);
      state_.session_work.after_detection.erase(it);
    }
  }
  if (then) then();
}

}  // namespace taliven
