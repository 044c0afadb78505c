// Registration and unregistration of model downloads in the shared cancellation flags, the download task, its
// progress events and the cancel command. The download itself is infrastructure/whisper/model_download.cpp.
#include "transcription/download_commands.h"

#include "infrastructure/whisper/model_download.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/dispatcher.h"
#include "records/command_argument.h"
#include "records/request_records.h"

namespace taliven {

namespace {

// Inserts a fresh flag under the model's key unless a download already holds it.
Result<CancelFlag> register_download(AppState& state, const std::string& model_id) {
  auto lock = state.cancellation_flags.lock(kCodeModelDownloadLockFailed);
  if (!lock) return fail(lock.error());
  const std::string key = model_download_cancel_key(model_id);
  if ((*lock)->contains(key)) return fail(generic_error(kCodeModelDownloadInProgress));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**lock)[key] = flag;
  return flag;
}

void download_stt_model_task(Invoke invoke) {
  auto request = parse_stt_model_request(request_argument("download_stt_model", invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("download_stt_model", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  AppState& s = **state;
  auto flag = register_download(s, request->model_id);
  if (!flag) return answer_app_error(invoke, flag.error());

  EventEmitter& emitter = invoke.shell->emitter();
  auto on_progress = [&emitter](const ModelDownloadProgress& progress) {
    emitter.emit(kEventSttModelDownload, serialize_model_download_progress(progress));
  };
  const HttpTransport transport = s.stt_download_transport ? *s.stt_download_transport : model_download_transport();
  auto done = download_whisper_model(*s.stt_catalogue, s.data_root, request->model_id, *flag, transport, on_progress);
  // A poisoned lock leaves the key: later downloads of this model are refused rather than run twice.
  (void)remove_cancel_flag(s.cancellation_flags, model_download_cancel_key(request->model_id),
                           kCodeModelDownloadLockFailed);
  if (!done) return answer_app_error(invoke, done.error());
  answer_record(invoke, serialize_stt_model(list_speech_models(*s.stt_catalogue, s.data_root)));
}

}  // namespace

Status cancel_stt_model_download(AppState& state, std::string_view model_id) {
  auto set = set_cancel_flag(state.cancellation_flags, model_download_cancel_key(std::string(model_id)),
                             kCodeModelDownloadLockFailed);
  if (!set) return fail(set.error());
  return {};
}

// The transfer blocks its runtime worker for its whole length, as a synthesis job does.
void download_stt_model_command(Invoke invoke) { spawn_command_task(std::move(invoke), download_stt_model_task); }

void cancel_stt_model_download_command(Invoke invoke) {
  auto request = parse_stt_model_request(request_argument("cancel_stt_model_download", invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("cancel_stt_model_download", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  if (auto ok = cancel_stt_model_download(**state, request->model_id); !ok) return answer_app_error(invoke, ok.error());
  answer_null(invoke);
}

}  // namespace taliven
