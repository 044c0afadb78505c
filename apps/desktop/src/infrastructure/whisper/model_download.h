// Downloading a catalogue model over HTTPS (libcurl): the body streamed into the ".part" file and a running
// SHA-256, resumed with a Range request, redirects followed by hand under the repository's host rule, progress
// after every piece, the finished file proved by length and digest, moved into place and selected when no model
// is active. The registry of running downloads and the page's commands are ipc/transcription/.
//
//   ModelDownloadTransport transport;                    // release: system roots, 30 s connect, 60 s stall
//   auto ok = download_whisper_model(catalogue, root, "base-en-q5", flag, transport, on_progress);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/whisper/whisper.h"

namespace taliven {

inline constexpr const char* kEventSttModelDownload = "stt-model-download";
inline constexpr const char* kCodeModelDownloadInProgress = "model_download_in_progress";
inline constexpr const char* kCodeWhisperDownloadFailed = "whisper_download_failed";
inline constexpr const char* kCodeWhisperDownloadCancelled = "whisper_download_cancelled";
inline constexpr const char* kCodeWhisperDownloadInvalid = "whisper_download_invalid";
inline constexpr const char* kCodeWhisperDownloadIntegrityFailed = "whisper_download_integrity_failed";

// How the download reaches the network. Tests name their CA and send the catalogue's hosts to a loopback fake.
struct ModelDownloadTransport {
  std::optional<std::filesystem::path> ca_file;  // trusted besides the system's roots
  std::vector<std::string> connect_to;           // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that delivers nothing for this long (before its head too) fails, keeping its part file.
  std::chrono::milliseconds stall_timeout{60'000};
};

// The payload of "stt-model-download".
struct ModelDownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // the catalogue's size
};
std::string serialize_model_download_progress(const ModelDownloadProgress& progress);

using ModelDownloadSink = std::function<void(const ModelDownloadProgress&)>;
using DownloadCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The redirect rule: the target's host is the repository host, the short download domain or one of its
// sub-domains.
bool model_redirect_allowed(const SttCatalogue& catalogue, std::string_view target_url);

// Every step after the registration: lookup, an existing final file verified instead of fetched, the part file
// probed, the exchange, the body, the digest, the move and the automatic selection. The flag stops it while the
// transfer waits or between pieces, and once more before the move.
Status download_whisper_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                              std::string_view model_id, const DownloadCancelFlag& flag,
                              const ModelDownloadTransport& transport, const ModelDownloadSink& on_progress);

}  // namespace taliven
