// The continuous recogniser of an offline microphone session: its process, its registry entry and its reader.
#include <system_error>

#include "infrastructure/stt/offline_recognizer.h"
#include "ipc/transcription/live_pipeline.h"
#include "ipc/transcription/session_files.h"

namespace taliven {

Status start_continuous_recognizer(AppState& state, EventEmitter&, const SttSession& session) {
  if (session.raw_recording_enabled || session.requested_speaker_count >= 2) {
    auto folder = stt_recording_path(state, session);
    if (!folder) return fail(folder.error());
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail(filesystem_error());
  }
  if (auto ok = check_offline_locale(*state.offline_recognizer, session.locale); !ok) return fail(ok.error());
  return fail(AppError{"recognizer_output_unavailable", kMessageNativeUnavailable, true, std::nullopt, nullptr});
}

}  // namespace taliven
