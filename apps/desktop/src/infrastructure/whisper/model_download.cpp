// One model download on libcurl: requests with redirects followed by hand, the resume decision, the body streamed
// into the part file and the SHA-256 from inside libcurl's callbacks, and the finishing steps. Registration,
// events and the command answers are the caller's (ipc/transcription/download_commands.cpp).
#include "infrastructure/whisper/model_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

#include "application/json_writer.h"

namespace taliven {

namespace {

constexpr std::size_t kRehashBufferBytes = 1 << 20;  // one read of the part file when resuming
constexpr int kMaxRequests = 6;                     // the first address and at most five redirects

AppError download_error(const char* code, bool retryable) {
  return AppError{code, kMessageGeneric, retryable, std::nullopt, nullptr};
}

using Clock = std::chrono::steady_clock;

struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text.push_back(kHex[digest[i] >> 4]);
      text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

bool path_exists(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

Status delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(filesystem_error());
  return {};
}

// What the callbacks of one request decide and carry.
struct Exchange {
  enum class Outcome { none, redirect, restart, refused_status, accepted };

  // inputs
  const SttCatalogue* catalogue = nullptr;
  const SttModel* entry = nullptr;
  std::filesystem::path part_path;
  std::uint64_t resume_offset = 0;
  int requests_made = 0;
  const DownloadCancelFlag* flag = nullptr;
  const ModelDownloadSink* on_progress = nullptr;
  std::chrono::milliseconds stall_timeout{};
  CURL* curl = nullptr;

  // the answer head
  Outcome outcome = Outcome::none;
  std::string redirect_to;

  // the accepted body
  int fd = -1;
  Sha256* sha = nullptr;
  std::uint64_t received = 0;

  // why a callback stopped the transfer
  std::optional<AppError> failure;
  bool cancelled = false;

  // stall watch
  curl_off_t last_bytes = -1;
  Clock::time_point last_activity = Clock::now();
  bool stalled = false;

  bool is_cancelled() const { return *flag && (*flag)->load(); }
  void emit() const { (*on_progress)(ModelDownloadProgress{entry->id, received, entry->byte_size}); }

  // Steps 10 and 11 once a 2xx answer is in use: the old bytes into the digest, the part file opened.
  bool accept() {
    if (resume_offset > 0) {
      int in = ::open(part_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return fail_with(filesystem_error());
      std::vector<unsigned char> buffer(kRehashBufferBytes);
      while (true) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ::close(in);
          return fail_with(filesystem_error());
        }
        if (n == 0) break;
        sha->update(buffer.data(), static_cast<std::size_t>(n));
      }
      ::close(in);
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume_offset > 0 ? O_APPEND : O_TRUNC);
    fd = ::open(part_path.c_str(), flags, 0644);
    if (fd < 0) return fail_with(filesystem_error());
    received = resume_offset;
    emit();
    return true;
  }

  bool fail_with(AppError error) {
    failure = std::move(error);
    return false;
  }
};

// The end of the head: decide what this answer is. false stops the transfer.
bool on_head_complete(Exchange& x) {
  long status = 0;
  curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim head; the final one follows
  char* location = nullptr;
  curl_easy_getinfo(x.curl, CURLINFO_REDIRECT_URL, &location);
  if (status >= 300 && status < 400 && location != nullptr && x.requests_made < kMaxRequests &&
      model_redirect_allowed(*x.catalogue, location)) {
    x.outcome = Exchange::Outcome::redirect;
    x.redirect_to = location;
    return false;
  }
  if (x.resume_offset > 0 && status != 206) {
    x.outcome = Exchange::Outcome::restart;
    return false;
  }
  if (status < 200 || status > 299) {
    x.outcome = Exchange::Outcome::refused_status;
    return false;
  }
  x.outcome = Exchange::Outcome::accepted;
  return x.accept();
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x.last_activity = Clock::now();
  if (n == 2 && data[0] == '\r' && data[1] == '\n') {
    if (!on_head_complete(x)) return 0;
  }
  return n;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x.outcome != Exchange::Outcome::accepted || x.fd < 0) return 0;
  if (x.is_cancelled()) {
    x.cancelled = true;
    return 0;
  }
  if (n > x.entry->byte_size || x.received > x.entry->byte_size - n) {
    x.failure = download_error(kCodeWhisperDownloadInvalid, false);
    return 0;
  }
  x.sha->update(data, n);
  std::size_t written = 0;
  while (written < n) {
    ssize_t w = ::write(x.fd, data + written, n - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      x.failure = filesystem_error();
      return 0;
    }
    written += static_cast<std::size_t>(w);
  }
  x.received += n;
  x.emit();
  return n;
}

// Read while the transfer waits: a cancel does not wait for the next piece, and a silent peer ends the transfer.
int progress_callback(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.is_cancelled()) {
    x.cancelled = true;
    return 1;
  }
  const auto t = Clock::now();
  if (now != x.last_bytes) {
    x.last_bytes = now;
    x.last_activity = t;
  } else if (t - x.last_activity > x.stall_timeout) {
    x.stalled = true;
    return 1;
  }
  return 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One GET of url (with Range from the resume offset). The exchange says how it ended; the status says whether
// libcurl could carry it at all.
CURLcode perform_request(Exchange& x, const std::string& url, const ModelDownloadTransport& transport) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  CURL* c = curl.get();
  x.curl = c;
  x.outcome = Exchange::Outcome::none;
  x.last_bytes = -1;
  x.last_activity = Clock::now();
  ++x.requests_made;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");  // no redirect or first address downgrades to plain HTTP
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);       // the redirect rule is ours
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connect_timeout.count()));
  if (transport.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, transport.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");  // the system's roots stay trusted
  }
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  for (const auto& entry : transport.connect_to) {
    connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
  }
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  std::string range;
  if (x.resume_offset > 0) {
    range = std::to_string(x.resume_offset) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  CURLcode code = curl_easy_perform(c);
  x.curl = nullptr;
  return code;
}

Status close_part(Exchange& x) {
  if (x.fd < 0) return {};
  const bool synced = ::fsync(x.fd) == 0;
  const bool closed = ::close(x.fd) == 0;
  x.fd = -1;
  if (!synced || !closed) return fail(filesystem_error());
  return {};
}

}  // namespace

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
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  const std::string text(target_url);
  char* host = nullptr;
  bool allowed = false;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    const std::string_view h(host);
    const std::string suffix = "." + catalogue.download_domain;
    allowed = h == catalogue.repository_host || h == catalogue.download_domain ||
              (!catalogue.download_domain.empty() && h.size() > suffix.size() && h.ends_with(suffix));
  }
  curl_free(host);
  curl_url_cleanup(url);
  return allowed;
}

Status download_whisper_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                              std::string_view model_id, const DownloadCancelFlag& flag,
                              const ModelDownloadTransport& transport, const ModelDownloadSink& on_progress) {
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
  if (path_exists(final_path)) return verify_whisper_model(final_path, entry);

  std::uint64_t resume_offset = 0;
  if (struct stat info{}; ::stat(part_path.c_str(), &info) == 0) resume_offset = static_cast<std::uint64_t>(info.st_size);
  if (resume_offset > entry.byte_size) {
    if (auto ok = delete_file(part_path); !ok) return ok;
    resume_offset = 0;
  }

  Sha256 sha;
  Exchange x;
  x.catalogue = &catalogue;
  x.entry = &entry;
  x.part_path = part_path;
  x.resume_offset = resume_offset;
  x.flag = &flag;
  x.on_progress = &on_progress;
  x.stall_timeout = transport.stall_timeout;
  x.sha = &sha;

  std::string url = entry.download_url;
  CURLcode code = CURLE_OK;
  while (true) {
    code = perform_request(x, url, transport);
    if (x.outcome == Exchange::Outcome::redirect) {
      url = x.redirect_to;
      continue;
    }
    if (x.outcome == Exchange::Outcome::restart) {
      // The resumed request was answered whole or refused: start again from the first byte and the first address.
      if (auto ok = delete_file(part_path); !ok) return ok;
      x.resume_offset = 0;
      x.requests_made = 0;
      url = entry.download_url;
      continue;
    }
    break;
  }
  const auto close_status = close_part(x);
  if (x.cancelled) return fail(download_error(kCodeWhisperDownloadCancelled, true));
  if (x.failure) return fail(*x.failure);
  if (x.stalled || x.outcome != Exchange::Outcome::accepted || code != CURLE_OK) {
    return fail(download_error(kCodeWhisperDownloadFailed, true));
  }
  if (!close_status) return close_status;

  if (x.received != entry.byte_size || sha.hex() != entry.sha256) {
    (void)delete_file(part_path);
    return fail(download_error(kCodeWhisperDownloadIntegrityFailed, false));
  }
  // A removal of this model sets the flag: nothing may be installed after it answered.
  if (x.is_cancelled()) return fail(download_error(kCodeWhisperDownloadCancelled, true));
  if (::rename(part_path.c_str(), final_path.c_str()) != 0) return fail(filesystem_error());
  if (find_active_model(catalogue, data_root) == nullptr) return write_active_model(catalogue, data_root, entry.id);
  return {};
}

}  // namespace taliven
