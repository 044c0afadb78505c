// The four model commands over the catalogue of the shared state. Each runs on the event-loop thread and
// reads the model folder afresh. The download and its cancel are download_commands.cpp.
#include "transcription/model_commands.h"

#include <sys/stat.h>

#include <cstdio>

#include "infrastructure/database/database.h"
#include "infrastructure/stt/offline_recognizer.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/dispatcher.h"
#include "records/command_argument.h"
#include "records/request_records.h"
#include "transcription/download_commands.h"
#include "transcription/session_work.h"

namespace taliven {

namespace {

void answer_model_list(Invoke& invoke, AppState& state) {
  answer_record(invoke, serialize_stt_model(list_speech_models(*state.stt_catalogue, state.data_root)));
}

// Deletes what stands at the path; a path whose metadata cannot be read is skipped.
Status delete_if_present(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (std::remove(path.c_str()) != 0) return fail(filesystem_error());
  return {};
}

}  // namespace

SttCapability stt_capability_for(AppState& state, std::string_view locale) {
  SttCapability fallback = offline_stt_capability(*state.offline_recognizer, *state.audio_devices, locale);
  return check_model_locale(*state.stt_catalogue, state.data_root, locale, std::move(fallback));
}

Status remove_stt_model(AppState& state, std::string_view model_id) {
  const SttCatalogue& catalogue = *state.stt_catalogue;
  auto entry = find_stt_model(catalogue, model_id);
  if (!entry) return fail(entry.error());
  // Chunks a session captured and still waits to recognise with it would be left with no way on.
  if (auto ok = refuse_needed_model_removal(state, (*entry)->id); !ok) return ok;
  // A running download of this model must not move its file into place after the removal answered.
  if (auto ok = cancel_stt_model_download(state, (*entry)->id); !ok) return ok;
  const auto dir = stt_models_dir(state.data_root);
  if (auto ok = delete_if_present(dir / (*entry)->file_name); !ok) return ok;
  if (auto ok = delete_if_present(dir / ((*entry)->file_name + kModelPartSuffix)); !ok) return ok;
  if (read_active_model(catalogue, state.data_root) == (*entry)->id) {
    if (auto ok = delete_if_present(dir / kActiveModelFileName); !ok) return ok;
  }
  return {};
}

void get_stt_capability_command(Invoke invoke) {
  auto request = read_argument(request_argument("get_stt_capability", invoke.arguments),
                               &deserialize_stt_capability_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "get_stt_capability");
  if (state == nullptr) return;
  if (auto ok = validate_locale(request->locale); !ok) return answer_app_error(invoke, ok.error());
  answer_record(invoke, serialize_stt_capability(stt_capability_for(*state, request->locale)));
}

void list_stt_models_command(Invoke invoke) {
  AppState* state = app_state_or_refuse(invoke, "list_stt_models");
  if (state == nullptr) return;
  answer_model_list(invoke, *state);
}

void select_stt_model_command(Invoke invoke) {
  auto request = parse_stt_model_request(request_argument("select_stt_model", invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "select_stt_model");
  if (state == nullptr) return;
  if (auto ok = write_active_model(*state->stt_catalogue, state->data_root, request->model_id); !ok) {
    return answer_app_error(invoke, ok.error());
  }
  answer_model_list(invoke, *state);
}

void remove_stt_model_command(Invoke invoke) {
  auto request = parse_stt_model_request(request_argument("remove_stt_model", invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "remove_stt_model");
  if (state == nullptr) return;
  if (auto ok = remove_stt_model(*state, request->model_id); !ok) return answer_app_error(invoke, ok.error());
  answer_model_list(invoke, *state);
}

}  // namespace taliven
