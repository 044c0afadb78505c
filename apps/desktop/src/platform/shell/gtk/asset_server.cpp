// The window's asset server on libsoup: token and Host checks, the scope check shared with serve mode,
// and single-range answers.
#include "platform/shell/gtk/asset_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "application/ids.h"

namespace taliven {

namespace {

// Bytes of the path token: 256 bits.
constexpr std::size_t kTokenBytes = 32;

std::string content_type_of(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".webm") return "audio/webm";
  return "application/octet-stream";
}

// The raw (still encoded) value of one query key.
std::optional<std::string> raw_query_value(const char* query, std::string_view name) {
  if (query == nullptr) return std::nullopt;
  std::string_view rest(query);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// One range "bytes=a-b", "bytes=a-" or "bytes=-n" within size; none when it cannot be satisfied.
std::optional<ByteRange> parse_range(std::string_view spec, std::uint64_t size) {
  if (!spec.starts_with("bytes=") || spec.find(',') != std::string_view::npos || size == 0) return std::nullopt;
  spec.remove_prefix(6);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoull(std::string(s));
  };
  auto a = number(spec.substr(0, dash));
  auto b = number(spec.substr(dash + 1));
  if (!a) {
    if (!b || *b == 0 || !spec.substr(0, dash).empty()) return std::nullopt;
    return ByteRange{*b >= size ? 0 : size - *b, size - 1};
  }
  if (!spec.substr(dash + 1).empty() && !b) return std::nullopt;
  ByteRange r{*a, b ? std::min(*b, size - 1) : size - 1};
  if (r.first >= size || r.first > r.last) return std::nullopt;
  return r;
}

void set_status(SoupServerMessage* message, int status) {
  soup_server_message_set_status(message, status, nullptr);
}

}  // namespace

std::unique_ptr<AssetServer> AssetServer::start(AssetScope scope) {
  std::unique_ptr<AssetServer> self(new AssetServer());
  self->scope_ = std::move(scope);
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return nullptr;
  self->token_ = to_hex(raw, sizeof raw);

  self->server_ = soup_server_new("server-header", nullptr, nullptr);
  if (self->server_ == nullptr) return nullptr;
  soup_server_add_handler(self->server_, nullptr, reinterpret_cast<SoupServerCallback>(&AssetServer::handle),
                          self.get(), nullptr);
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  gboolean listening = soup_server_listen(self->server_, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!listening) {
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  GSList* uris = soup_server_get_uris(self->server_);
  if (uris != nullptr) self->port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (self->port_ == 0) return nullptr;
  return self;
}

AssetServer::~AssetServer() {
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

std::string AssetServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AssetServer::url_prefix() const { return origin() + "/" + token_ + "/asset?path="; }

void AssetServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, void* self) {
  static_cast<AssetServer*>(self)->answer(message, path);
}

void AssetServer::answer(SoupServerMessage* message, const char* path) {
  SoupMessageHeaders* response = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(response, "Cache-Control", "no-store");
  soup_message_headers_replace(response, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(response, "Referrer-Policy", "no-referrer");

  // Refusals carry no body, so they tell a foreign page nothing.
  SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
  const char* host = soup_message_headers_get_one(request, "Host");
  if (host == nullptr || std::string_view(host) != "127.0.0.1:" + std::to_string(port_)) return set_status(message, 403);
  std::string expected = "/" + token_ + "/asset";
  std::string_view given = path == nullptr ? std::string_view() : std::string_view(path);
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return set_status(message, 403);
  }
  std::string_view method = soup_server_message_get_method(message);
  if (method != "GET" && method != "HEAD") return set_status(message, 405);

  auto raw = raw_query_value(g_uri_get_query(soup_server_message_get_uri(message)), "path");
  auto requested = raw ? asset_path_decode(*raw) : std::nullopt;
  if (!requested) return set_status(message, 400);
  auto file = asset_scope_open(scope_, *requested);
  if (!file) return set_status(message, 403);

  const int fd = file->fd.get();
  const std::uint64_t size = file->size;
  ByteRange range{0, size == 0 ? 0 : size - 1};
  bool partial = false;
  if (const char* spec = soup_message_headers_get_one(request, "Range")) {
    auto parsed = parse_range(spec, size);
    if (!parsed) {
      soup_message_headers_replace(response, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
      return set_status(message, 416);
    }
    range = *parsed;
    partial = true;
  }
  std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  char* bytes = static_cast<char*>(g_malloc(length == 0 ? 1 : length));
  std::uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, bytes + got, length - got, static_cast<off_t>(range.first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got != length) {
    g_free(bytes);
    return set_status(message, 500);
  }
  soup_message_headers_replace(response, "Accept-Ranges", "bytes");
  if (partial) {
    std::string content_range = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                std::to_string(size);
    soup_message_headers_replace(response, "Content-Range", content_range.c_str());
  }
  soup_server_message_set_response(message, content_type_of(file->path).c_str(), SOUP_MEMORY_TAKE, bytes, length);
  set_status(message, partial ? 206 : 200);
}

}  // namespace taliven
