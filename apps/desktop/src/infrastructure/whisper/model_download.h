// Downloading a catalogue model over HTTPS with the core's HTTP client: the body streamed into the ".part" file
// and a running SHA-256, resumed with a Range request, redirects followed by hand under the repository's host
// rule, progress after every piece, the finished file proved by length and digest, moved into place and selected
// when no model is active. The registry of running downloads and the page's commands are transcription/.
//
//   HttpTransport transport = model_download_transport();   // release: system roots, 30 s connect, 60 s stall
//   auto ok = download_whisper_model(catalogue, root, "base-en-q5", flag, transport, on_progress);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "infrastructure/provider/http_client.h"
#include "infrastructure/whisper/whisper.h"

namespace taliven {

inline constexpr const char* kEventSttModelDownload = "stt-model-download";
inline constexpr const char* kCodeModelDownloadInProgress = "model_download_in_progress";
inline constexpr const char* kCodeWhisperDownloadFailed = "whisper_download_failed";
inline constexpr const char* kCodeWhisperDownloadCancelled = "whisper_download_cancelled";
inline constexpr const char* kCodeWhisperDownloadInvalid = "whisper_download_invalid";
inline constexpr const char* kCodeWhisperDownloadIntegrityFailed = "whisper_download_integrity_failed";

// The release transport of model downloads: no user agent, no total time limit (a model is up to 540 MB),
// 30 s to connect, and a transfer that delivers nothing for 60 s fails. Tests add their CA and connect-to map.
HttpTransport model_download_transport();

// The payload of "stt-model-download".
struct ModelDownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // the catalogue's size
};
std::string serialize_model_download_progress(const ModelDownloadProgress& progress);

using ModelDownloadSink = std::function<void(const ModelDownloadProgress&)>;

// The redirect rule: an https target whose host is the repository host, the short download domain or one of
// its sub-domains.
bool model_redirect_allowed(const SttCatalogue& catalogue, std::string_view target_url);

// Every step after the registration: lookup, an existing final file verified instead of fetched, the part file
// probed, the exchange, the body, the digest, the move and the automatic selection. The flag stops it while the
// transfer waits or between pieces, and once more before the move.
Status download_whisper_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                              std::string_view model_id, const HttpCancelFlag& flag, const HttpTransport& transport,
                              const ModelDownloadSink& on_progress);

}  // namespace taliven
