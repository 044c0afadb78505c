// The continuous recogniser of an offline microphone session: its start (process, registry entry, reader
// thread) and the reader that turns its lines into interim events and committed segments. Stopping it is
// stop_live_recognizer's.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ids.h"
#include "application/unicode_text.h"
#include "infrastructure/database/database.h"
#include "infrastructure/stt/offline_recognizer.h"
#include "ipc/events.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_files.h"
#include "transcription/session_work.h"

namespace taliven {

namespace {

// The size of one read, not a limit on a line: a longer line gathers in the pending text over
// several reads.
constexpr std::size_t kReadBuffer = 8192;
constexpr const char* kCodeRecognizerOutputUnavailable = "recognizer_output_unavailable";
constexpr const char* kCodeRecordingInterrupted = "recording_interrupted";

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// limit to return: the largest value plus 1 stays the largest value.
std::int64_t add_saturating_i64(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A member that is missing or null is absent; one of another type makes the line unreadable.
template <typename T>
bool read_optional(const nlohmann::json* value, std::optional<T>& out) {
  if (value == nullptr || value->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value->is_string()) return false;
    out = value->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value->is_number()) return false;
    out = value->get<double>();
  } else {
    // The unsigned case comes first because the JSON library also reports unsigned numbers as
    // integers; a value above the signed maximum is refused here instead of wrapping to a negative
    // time. A fraction such as 1500.5 matches neither case and is refused too.
    if (value->is_number_unsigned()) {
      auto v = value->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(v);
    } else if (value->is_number_integer()) {
      out = value->get<std::int64_t>();
    } else {
      return false;
    }
  }
  return true;
}

struct RecognitionLine {
  std::string kind;
  std::optional<std::string> text;
  std::optional<double> confidence;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> duration_ms;
};

// Serves one run of one session on the thread that calls run(). The run id is what ties it to its
// registry entry, since a later start of the same session puts another entry under the same key.
class RecognizerOutputReader {
 public:
  RecognizerOutputReader(AppState& state, EventEmitter& emitter, std::string session_id, std::string run_id,
                         std::int64_t base_offset)
      : state_(state), emitter_(emitter), session_id_(std::move(session_id)), run_id_(std::move(run_id)),
        base_offset_(std::max<std::int64_t>(base_offset, 0)) {}

  // Owns the descriptor and closes it whichever way reading ended. The registry is consulted only
  // afterwards, and the session is marked only if the entry removed was this run's own; after a
  // stop or a newer start the session's state is left alone.
  void run(int fd) {
    const bool to_the_end = read_lines(fd);
    ::close(fd);
    if (!release_own_process(to_the_end)) return;
    mark_interrupted();
  }

 private:
  // True at the end of the output; false after a read failure or a line that is not UTF-8.
  bool read_lines(int fd) {
    std::string pending;
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal that interrupted the read is no end of output, so the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EPIPE) return false;
      if (n <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      // Handles every complete line gathered so far and keeps the rest for the next read: after
      // "ab\ncd", "ab" is handled and "cd" waits. The lines are views into the pending text, so it
      // is trimmed only once the loop is done.
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        if (!handle_raw_line(std::string_view(pending).substr(start, end - start))) return false;
      }
      pending.erase(0, start);
    }
    // A last line that came without its newline is still handled, so a final segment is not lost
    // when the process ends.
    return pending.empty() || handle_raw_line(pending);
  }

  // Only text that is not UTF-8 gives false and ends the reading. A line that is valid text but
  // not a usable message, such as stray log output, is skipped and reading goes on.
  bool handle_raw_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    if (auto parsed = parse(line)) handle(*parsed);
    return true;
  }

  static std::optional<RecognitionLine> parse(std::string_view line) {
    // With exceptions switched off, malformed input comes back as a discarded value, which is
    // tested next.
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    const nlohmann::json *kind = nullptr, *text = nullptr, *confidence = nullptr, *start = nullptr,
                         *duration = nullptr;
    if (json.is_object()) {
      auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = json.find(key);
        return it == json.end() ? nullptr : &*it;
      };
      kind = member("kind"), text = member("text"), confidence = member("confidence");
      start = member("startMs"), duration = member("durationMs");
    } else if (json.is_array() && json.size() == 5) {
      // A line may also be an array of exactly five values, taken by position in this order; null
      // stands for an absent one.
      kind = &json[0], text = &json[1], confidence = &json[2], start = &json[3], duration = &json[4];
    } else {
      return std::nullopt;
    }
    if (kind == nullptr || !kind->is_string()) return std::nullopt;
    RecognitionLine out{kind->get<std::string>(), {}, {}, {}, {}};
    // One member of the wrong type rejects the whole line, so a segment is never stored with a
    // time or confidence silently left out.
    if (!read_optional(text, out.text) || !read_optional(confidence, out.confidence) ||
        !read_optional(start, out.start_ms) || !read_optional(duration, out.duration_ms)) {
      return std::nullopt;
    }
    return out;
  }

  // A line without text, or of a kind other than these two, has no effect. Interim text is only
  // emitted as an event; a segment is also stored.
  void handle(const RecognitionLine& line) {
    if (!line.text) return;
    if (line.kind == "interim") {
      if (trim_white_space(*line.text).empty()) return;
      emit_stt_interim(emitter_, session_id_, *line.text, std::max<std::int64_t>(line.start_ms.value_or(0), 0));
    } else if (line.kind == "segment") {
      commit(line);
    }
  }

  // Moves the segment from the run's clock to the session's and stores it before announcing it.
  // With a base offset of 60000, a start of 1500 and a duration of 800 give 61500 to 62300. A
  // missing start falls back to the base offset, a missing duration gives an end equal to the
  // start, and negative values count as 0.
  void commit(const RecognitionLine& line) {
    Database& db = *state_.database;
    const std::int64_t start =
        line.start_ms ? add_saturating_i64(base_offset_, std::max<std::int64_t>(*line.start_ms, 0)) : base_offset_;
    const std::int64_t end =
        line.duration_ms ? add_saturating_i64(start, std::max<std::int64_t>(*line.duration_ms, 0)) : start;
    auto committed = commit_transcript_segment(db, session_id_, *line.text, line.confidence, start, end);
    if (!committed) return;  // the phrase is lost; the next one may still be stored
    emit_stt_segment(emitter_, *committed);
    if (auto session = load_stt_session(db, session_id_)) (void)write_recovery_manifest(state_, *session);
  }

  // Removes and reaps this run's entry. False when the entry was gone (a stop owns the process) or belongs to a
  // newer run (a resume or a switch started it), so the session is not this reader's to mark.
  bool release_own_process(bool to_the_end) {
    auto processes = state_.recognizer_processes.lock(kCodeRecognizerLockFailed);
    if (!processes) return false;
    auto it = (*processes)->find(session_id_);
    if (it == (*processes)->end() || !it->second || it->second->run_id != run_id_) return false;
    std::shared_ptr<RecognizerProcess> entry = std::move(it->second);
    (*processes)->erase(it);
    if (entry->process) {
      // When reading broke off early the process may still be running, and waiting for it could
      // then last without end, so it is told to terminate first.
      if (!to_the_end) entry->process->terminate();
      entry->process->wait();
    }
    return true;
  }

  void mark_interrupted() {
    // Ended by the program's end: the session stays recording and the next start marks it interrupted.
    if (session_work_closing(state_)) return;
    Database& db = *state_.database;
    auto session = load_stt_session(db, session_id_);
    // Read afresh from the database: a session paused, completed or deleted while the output was
    // being drained must not turn recoverable.
    if (!session || session->state != "recording") return;
    auto updated = set_stt_session_state(db, session_id_, "recoverable", std::string(kCodeRecordingInterrupted));
    if (!updated) return;
    (void)write_recovery_manifest(state_, *updated);
    emit_stt_session(emitter_, *updated);
  }

  AppState& state_;
  EventEmitter& emitter_;
  const std::string session_id_;
  const std::string run_id_;
  const std::int64_t base_offset_;
};

AppError retryable_error(const char* code, const char* message_key) {
  return AppError{code, message_key, true, std::nullopt, nullptr};
}

// The reader on a thread of its own; false when no thread can be made.
bool spawn_recognizer_reader(AppState& state, EventEmitter& emitter, const std::string& session_id,
                             const std::string& run_id, int fd, std::int64_t base_offset) {
  // The strings are copied into the thread's closure, but the state and the emitter are held by
  // reference and must outlive it. The descriptor passes to the reader only if the thread starts;
  // otherwise the caller still has to close it.
  return spawn_session_work(state, [&state, &emitter, session_id, run_id, fd, base_offset] {
    RecognizerOutputReader(state, emitter, session_id, run_id, base_offset).run(fd);
  });
}

}  // namespace

void read_recognizer_output(AppState& state, EventEmitter& emitter, const std::string& session_id,
                            const std::string& run_id, int output, std::int64_t base_offset) {
  RecognizerOutputReader(state, emitter, session_id, run_id, base_offset).run(output);
}

// Whatever can be refused without a process, namely the folder, the locale and the command, is
// checked before one is started. From then on each failing path terminates the process before
// returning its error.
Status start_continuous_recognizer(AppState& state, EventEmitter& emitter, const SttSession& session) {
  std::optional<std::filesystem::path> raw_dir;
  // The raw audio folder is made when the user's recording is to be kept or when two or more
  // speakers were requested; otherwise the child gets no folder variable at all.
  if (session.raw_recording_enabled || session.requested_speaker_count >= 2) {
    auto folder = stt_recording_path(state, session);
    if (!folder) return fail(folder.error());
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail(filesystem_error());
    // Made absolute so that the path means the same to the child whatever its working directory
    // is.
    raw_dir = std::filesystem::absolute(*folder, ec);
    if (ec) return fail(filesystem_error());
  }
  if (auto ok = check_offline_locale(*state.offline_recognizer, session.locale); !ok) return fail(ok.error());
  auto command = state.offline_recognizer->script_command(OfflineScript::continuous);
  if (!command) return fail(filesystem_error());
  command->environment.emplace_back(kEnvSttLocale, session.locale);
  if (raw_dir) command->environment.emplace_back(kEnvSttRawDir, raw_dir->string());

  auto entry = std::make_shared<RecognizerProcess>(RecognizerProcess{new_uuid_v4(), ChildProcess::start(*command)});
  if (!entry->process) return fail(filesystem_error());
  const int output = entry->process->take_output();
  if (output < 0) {
    entry->process->terminate();
    return fail(retryable_error(kCodeRecognizerOutputUnavailable, kMessageNativeUnavailable));
  }
  std::shared_ptr<RecognizerProcess> replaced;
  {
    auto processes = state.recognizer_processes.lock(kCodeRecognizerLockFailed);
    if (!processes) {
      ::close(output);
      entry->process->terminate();
      return fail(retryable_error(kCodeRecognizerLockFailed, kMessageGeneric));
    }
    auto& slot = (**processes)[session.id];
    // Registered before the reader starts: a process that ends at once would otherwise let its
    // reader find no entry and leave the session recording. On a session's first start the slot is
    // new and the replaced entry is null.
    replaced = std::exchange(slot, entry);
    // A replaced recogniser would keep the microphone and its reader would go on committing: end it here.
    if (replaced && replaced->process) replaced->process->terminate();
  }
  // The time already elapsed becomes the base for this run's segments, so a resumed session
  // continues its timeline instead of starting again at 0.
  const std::int64_t base_offset = std::max<std::int64_t>(session.elapsed_ms, 0);
  if (!spawn_recognizer_reader(state, emitter, session.id, entry->run_id, output, base_offset)) {
    // Nobody would read or reap it: take the entry back (it is still ours unless a stop took it) and end it.
    auto processes = state.recognizer_processes.lock(kCodeRecognizerLockFailed);
    if (processes) {
      auto it = (*processes)->find(session.id);
      // Compared by identity, not just by session: another start may have put its own entry here
      // meanwhile, and that one must stay.
      if (it != (*processes)->end() && it->second == entry) (*processes)->erase(it);
    }
    ::close(output);
    entry->process->terminate();
    return fail(filesystem_error());
  }
  return {};
}

}  // namespace taliven
