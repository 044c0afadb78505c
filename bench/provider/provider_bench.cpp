// A 256 MiB audio reply from the loopback TLS fake, streamed into a file by download_provider_audio and by a
// bare libcurl transfer writing to a file, one after the other in one process; prints each time, their ratio
// and how far the resident set grew during the provider download. `provider_bench MIB` sends a reply of that many
// MiB instead (`provider_bench 4` only shows that both transfers run). Neither transfer has a time limit of
// its own, so a busy machine only makes the figures slower; a transfer that fails ends the run with status 1.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "application/ids.h"
#include "infrastructure/provider/https_fake.h"
#include "infrastructure/provider/provider_http.h"

namespace {

using namespace taliven;
constexpr std::size_t kBodyMib = 256;
constexpr const char* kUrl = "https://api.openai.com/v1/audio/speech";

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t write_file(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// Seconds of one transfer; negative when it failed.
double bare_libcurl(const testing::FakeHttpsServer& fake, const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  CURL* easy = curl_easy_init();
  curl_slist* connect_to = curl_slist_append(nullptr, fake.connect_to("api.openai.com").c_str());
  curl_easy_setopt(easy, CURLOPT_URL, kUrl);
  curl_easy_setopt(easy, CURLOPT_CAINFO, testing::shared_test_ca().ca_cert.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  auto start = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(easy);
  std::fflush(file);
  fsync(fileno(file));
  double took = seconds_since(start);
  std::fclose(file);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "bare transfer failed: %s\n", curl_easy_strerror(code));
    return -1;
  }
  return took;
}

double provider_download(const testing::FakeHttpsServer& fake, const std::filesystem::path& path) {
  HttpTransport transport;
  transport.ca_file = testing::shared_test_ca().ca_cert;
  transport.connect_to = {fake.connect_to("api.openai.com")};
  // No limits of the program's own (libcurl's connect default stays, far beyond any loopback handshake).
  transport.connect_timeout = std::chrono::milliseconds(0);
  transport.total_timeout = std::chrono::milliseconds(0);
  auto start = std::chrono::steady_clock::now();
  auto client = build_provider_http_client(transport);
  if (!client) {
    std::fprintf(stderr, "provider client: %s\n", client.error().code);
    return -1;
  }
  auto reply = send_provider_request(*client, {"GET", kUrl, {}, ""}, http_unset_flag());
  if (!reply) {
    std::fprintf(stderr, "provider request failed: %s\n", reply.error().code);
    return -1;
  }
  if (auto written = download_provider_audio(std::move(*reply), path, http_unset_flag()); !written) {
    std::fprintf(stderr, "provider download failed: %s\n", written.error().code);
    return -1;
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::max<std::size_t>(std::strtoull(argv[1], nullptr, 10), 1) : kBodyMib;
  const std::size_t body_bytes = mib << 20;
  auto folder = std::filesystem::temp_directory_path() / ("taliven-bench-" + new_uuid_v4());
  std::filesystem::create_directories(folder);
  testing::FakeHttpsServer fake(testing::shared_test_ca());
  testing::FakeReply reply;
  reply.body.assign(body_bytes, '\x5a');
  reply.piece_size = 1u << 20;
  fake.set_handler([&](const std::string&) { return reply; });

  double bare = bare_libcurl(fake, folder / "bare.bin");
  long rss_before = max_rss_kib();
  double ours = provider_download(fake, folder / "ours.bin");
  long growth_kib = max_rss_kib() - rss_before;
  double bare_again = bare_libcurl(fake, folder / "bare2.bin");
  std::filesystem::remove_all(folder);
  if (bare < 0 || ours < 0 || bare_again < 0) return 1;

  double best_bare = std::min(bare, bare_again);
  std::printf("bare libcurl      %.3f s (%.3f s again)\n", bare, bare_again);
  std::printf("download_provider %.3f s\n", ours);
  std::printf("ratio             %.3f (goal at most 1.15)\n", ours / best_bare);
  std::printf("memory growth     %.1f MiB (goal at most 16)\n", growth_kib / 1024.0);
  return 0;
}
