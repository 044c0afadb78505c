// A session's turn at recognising its chunk files, kept in the shared state's registry: who holds or waits for
// one, and what is to run once the session's last chunk is recognised. Ending a catch-up is the registry's own.
#include <atomic>
#include <mutex>

#include "transcription/live_chunks.h"
#include "transcription/live_pipeline.h"

namespace taliven {

// Joins the session's shared entry, making it if this is the first turn, and counts itself as a
// holder. The entry therefore exists exactly as long as some turn of the session does, whether
// that turn is waiting, taken or merely registered.
RecognitionTurn::RecognitionTurn(AppState& state, const std::string& session_id)
    : state_(state), session_id_(session_id) {
  std::lock_guard lock(state_.recognition_turns.mutex);
  auto& turn = state_.recognition_turns.sessions[session_id_];
  if (!turn) turn = std::make_shared<ChunkRecognitionTurn>();
  ++turn->holders;
  turn_ = turn;
}

void RecognitionTurn::take() {
  std::unique_lock lock(state_.recognition_turns.mutex);
  // A repeated call must return here: waiting would be for this object's own busy mark, which
  // nobody else clears.
  if (taken_) return;
  state_.recognition_turns.released.wait(lock, [this] { return !turn_->busy; });
  turn_->busy = true;
  taken_ = true;
}

void RecognitionTurn::give_back() {
  {
    std::lock_guard lock(state_.recognition_turns.mutex);
    if (!taken_) return;
    taken_ = false;
    turn_->busy = false;
  }
  // One condition variable serves the turns of every session, so all waiters are woken and each
  // checks its own session's busy mark; waking one could pick a waiter of another session.
  state_.recognition_turns.released.notify_all();
}

RecognitionTurn::~RecognitionTurn() {
  std::function<void()> then;
  {
    std::lock_guard lock(state_.recognition_turns.mutex);
    if (taken_) turn_->busy = false;
    if (--turn_->holders == 0) {
      then = std::move(turn_->after_last);
      state_.recognition_turns.sessions.erase(session_id_);
    }
  }
  state_.recognition_turns.released.notify_all();
  // Runs after the registry's mutex is released, because the callback may itself ask about or
  // register a turn, which locks the same mutex.
  if (then) then();
}

bool RecognitionTurn::ended() const { return turn_->ended.load(); }

std::shared_ptr<RecognitionTurn> register_recognition_turn(AppState& state, const std::string& session_id) {
  return std::make_shared<RecognitionTurn>(state, session_id);
}

bool live_chunks_recognising(AppState& state, const std::string& session_id) {
  std::lock_guard lock(state.recognition_turns.mutex);
  return state.recognition_turns.sessions.contains(session_id);
}

bool run_after_live_catch_up(AppState& state, const std::string& session_id, std::function<void()> then) {
  // The lookup and the hand-over share one lock, so the last turn cannot leave in between and
  // strand the callback.
  std::lock_guard lock(state.recognition_turns.mutex);
  auto it = state.recognition_turns.sessions.find(session_id);
  if (it == state.recognition_turns.sessions.end()) return false;
  it->second->after_last = std::move(then);
  return true;
}

}  // namespace taliven
