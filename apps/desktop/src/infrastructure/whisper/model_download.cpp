// One model download: the request with redirects followed by hand, the resume decision, the body streamed into
// the part file and the SHA-256 piece by piece, and the finishing steps. Registration, events and the command
// answers are the caller's (transcription/download_commands.cpp).
#include "infrastructure/whisper/model_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "application/ids.h"
#include "application/json_writer.h"
#include "application/unique_fd.h"

namespace taliven {

namespace {

constexpr int kMaxRequests = 6;  // the first address and at most five redirects

AppError download_error(const char* code, bool retryable) {
  return AppError{code, kMessageGeneric, retryable, std::nullopt, nullptr};
}

// The model server not reached, or lost on the way: the user's network is the thing to check.
constexpr const char* kMessageDownloadUnreachable = "stt.modelDownloadUnreachable";

AppError transfer_error(HttpFault fault) {
  if (fault == HttpFault::cancelled) return download_error(kCodeWhisperDownloadCancelled, true);
  if (fault == HttpFault::network || fault == HttpFault::timeout_before_head) {
    return AppError{kCodeWhisperDownloadFailed, kMessageDownloadUnreachable, true, std::nullopt, nullptr};
  }
  return download_error(kCodeWhisperDownloadFailed, true);
}

Status delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(filesystem_error());
  return {};
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A URL's parts through libcurl's parser; a relative reference resolves against base.
struct ParsedUrl {
  ParsedUrl() : handle(curl_url()) {}
  ~ParsedUrl() { curl_url_cleanup(handle); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  bool set(const std::string& text) { return handle != nullptr && curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK; }
  std::optional<std::string> get(CURLUPart part) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  }
  CURLU* handle;
};

// The Location of a redirect answer as an absolute address, or none.
std::optional<std::string> redirect_target(const std::string& from, std::string_view location) {
  ParsedUrl url;
  if (!url.set(from) || !url.set(std::string(location))) return std::nullopt;
  return url.get(CURLUPART_URL);
}

// One GET from the entry's address, following redirects the rule allows; the answer in use, whatever its status.
HttpResult<HttpReply> fetch(const HttpClient& client, const SttCatalogue& catalogue, const SttModel& entry,
                            std::uint64_t resume_offset, const HttpCancelFlag& flag) {
  HttpRequest request{"GET", entry.download_url, {}, ""};
  if (resume_offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(resume_offset) + "-");
  for (int requested = 1;; ++requested) {
    auto reply = client.send(request, flag);
    if (!reply) return reply;
    const int status = reply->status();
    if (status < 300 || status > 399 || requested >= kMaxRequests) return reply;
    auto location = reply->header("Location");
    if (!location) return reply;
    auto target = redirect_target(request.url, *location);
    if (!target || !model_redirect_allowed(catalogue, *target)) return reply;
    request.url = std::move(*target);
  }
}

}  // namespace

HttpTransport model_download_transport() {
  HttpTransport transport;
  transport.connect_timeout = std::chrono::seconds(30);
  transport.total_timeout = std::chrono::milliseconds(0);
  transport.stall_timeout = std::chrono::seconds(60);
  transport.send_user_agent = false;
  return transport;
}

std::string serialize_model_download_progress(const ModelDownloadProgress& p) {
  JsonWriter w;
  w.begin_object();
  w.key("modelId").string(p.model_id);
  w.key("downloadedBytes").u64(p.downloaded_bytes);
  w.key("totalBytes").u64(p.total_bytes);
  w.end_object();
  return w.take();
}

bool model_redirect_allowed(const SttCatalogue& catalogue, std::string_view target_url) {
  ParsedUrl url;
  if (!url.set(std::string(target_url))) return false;
  // Plain HTTP would hand the model's bytes to anyone on the path: never followed.
  if (url.get(CURLUPART_SCHEME) != "https") return false;
  auto host = url.get(CURLUPART_HOST);
  if (!host) return false;
  const std::string& domain = catalogue.download_domain;
  return *host == catalogue.repository_host || *host == domain ||
         (!domain.empty() && host->size() > domain.size() + 1 && host->ends_with("." + domain));
}

Status download_whisper_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                              std::string_view model_id, const HttpCancelFlag& flag, const HttpTransport& transport,
                              const ModelDownloadSink& on_progress) {
  auto found = find_stt_model(catalogue, model_id);
  if (!found) return fail(found.error());
  const SttModel& entry = **found;
  const auto dir = stt_models_dir(data_root);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(filesystem_error());
  const auto final_path = dir / entry.file_name;
  const auto part_path = dir / (entry.file_name + kModelPartSuffix);

  // A file already in place is proved, never fetched again (a damaged one must be removed first).
  if (struct stat info{}; ::stat(final_path.c_str(), &info) == 0) return verify_whisper_model(final_path, entry);

  std::uint64_t resume_offset = 0;
  if (struct stat info{}; ::stat(part_path.c_str(), &info) == 0) resume_offset = static_cast<std::uint64_t>(info.st_size);
  if (resume_offset > entry.byte_size) {
    if (auto ok = delete_file(part_path); !ok) return ok;
    resume_offset = 0;
  }

  auto client = HttpClient::build(transport);
  if (!client) return fail(download_error(kCodeWhisperDownloadFailed, true));
  auto reply = fetch(*client, catalogue, entry, resume_offset, flag);
  if (reply && resume_offset > 0 && reply->status() != 206) {
    // The resumed request was answered whole or refused: start again from the first byte.
    { HttpReply first = std::move(*reply); }  // its connection closes before the next request
    if (auto ok = delete_file(part_path); !ok) return ok;
    resume_offset = 0;
    reply = fetch(*client, catalogue, entry, 0, flag);
  }
  if (!reply) return fail(transfer_error(reply.error()));
  if (reply->status() < 200 || reply->status() > 299) return fail(download_error(kCodeWhisperDownloadFailed, true));

  Sha256 sha;
  if (resume_offset > 0) {
    if (auto ok = hash_file_into(part_path, sha); !ok) return ok;
  }
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (resume_offset > 0 ? O_APPEND : O_TRUNC);
  Fd part(::open(part_path.c_str(), mode, 0644));
  if (part.get() < 0) return fail(filesystem_error());
  std::uint64_t received = resume_offset;
  auto emit = [&] { on_progress(ModelDownloadProgress{entry.id, received, entry.byte_size}); };
  emit();

  while (true) {
    auto piece = reply->next_chunk(flag);
    if (!piece) return fail(transfer_error(piece.error()));
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (bytes.size() > entry.byte_size - received) return fail(download_error(kCodeWhisperDownloadInvalid, false));
    sha.update(bytes.data(), bytes.size());
    if (!write_all(part.get(), bytes.data(), bytes.size())) return fail(filesystem_error());
    received += bytes.size();
    emit();
  }
  const bool synced = ::fsync(part.get()) == 0;
  if (!part.close_checked() || !synced) return fail(filesystem_error());

  if (received != entry.byte_size || sha.finish_hex() != entry.sha256) {
    (void)delete_file(part_path);
    return fail(download_error(kCodeWhisperDownloadIntegrityFailed, false));
  }
  // A removal of this model sets the flag: nothing may be installed after it answered.
  if (flag && flag->load()) return fail(download_error(kCodeWhisperDownloadCancelled, true));
  if (::rename(part_path.c_str(), final_path.c_str()) != 0) return fail(filesystem_error());
  if (find_active_model(catalogue, data_root) == nullptr) return write_active_model(catalogue, data_root, entry.id);
  return {};
}

}  // namespace taliven
