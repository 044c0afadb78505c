// The shared state's construction: what a caller leaves null becomes the release catalogue or the system's
// layer. It lives with start-up because only start-up may see every layer it picks from.
#include "application/app_state.h"
#include "application/file_system.h"
#include "infrastructure/diarization/diarization_host.h"
#include "infrastructure/stt/offline_recognizer.h"
#include "infrastructure/whisper/whisper.h"
#include "platform/audio_capture/audio_capture.h"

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
      audio_devices(devices ? std::move(devices) : make_capture_device_query()),
      file_system(files ? std::move(files) : make_posix_file_system()),
      diarization_models(models ? std::move(models)
                                : std::make_shared<const DiarizationModels>(release_diarization_models())) {}

}  // namespace taliven
