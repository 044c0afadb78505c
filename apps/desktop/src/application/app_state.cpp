// The shared state's construction (the speech-model catalogue and recogniser layers defaulted) and its
// cancellation-flag operations. The map lock is held only to register, set or remove.
#include "application/app_state.h"

#include "infrastructure/diarization/diarization_host.h"
#include "infrastructure/stt/offline_recognizer.h"
#include "infrastructure/whisper/whisper.h"

namespace taliven {

AppState::AppState(std::filesystem::path root, std::shared_ptr<Database> db, std::shared_ptr<NativeSpeech> speech,
                   std::shared_ptr<const SttCatalogue> catalogue, std::shared_ptr<OfflineRecognizer> recognizer,
                   std::shared_ptr<AudioDeviceQuery> devices, std::shared_ptr<FileSystem> files,
                   std::shared_ptr<const DiarizationModels> models)
    : data_root(std::move(root)),
      database_path(data_root / "taliven.sqlite3"),
      database(std::move(db)),
      native_speech(std::move(speech)),
      stt_catalogue(catalogue ? std::move(catalogue) : std::make_shared<const SttCatalogue>(release_stt_catalogue())),
      offline_recognizer(recognizer ? std::move(recognizer) : system_offline_recognizer()),
      audio_devices(devices ? std::move(devices) : system_audio_device_query()),
      file_system(files ? std::move(files) : make_posix_file_system()),
      diarization_models(models ? std::move(models)
                                : std::make_shared<const DiarizationModels>(release_diarization_models())) {}

Result<CancelFlag> register_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code) {
  auto lock = flags.lock(lock_code);
  if (!lock) return fail(lock.error());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**lock)[key] = flag;
  return flag;
}

Result<bool> set_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code) {
  auto lock = flags.lock(lock_code);
  if (!lock) return fail(lock.error());
  auto it = (*lock)->find(key);
  if (it == (*lock)->end()) return false;
  it->second->store(true);
  return true;
}

Status remove_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code) {
  auto lock = flags.lock(lock_code);
  if (!lock) return fail(lock.error());
  (*lock)->erase(key);
  return {};
}

}  // namespace taliven
