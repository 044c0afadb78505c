// The window's asset server on libsoup: the listening origin, the path token, the Host and method checks.
// What an allowed request is answered with is the asset protocol's (asset_protocol.cpp), shared with serve mode.
#include "platform/shell/gtk/asset_server.h"

#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>
#include <string_view>

#include "application/ids.h"
#include "platform/shell/asset_protocol.h"

namespace taliven {

namespace {

// Bytes of the path token: 256 bits.
constexpr std::size_t kTokenBytes = 32;

// Hands the bytes to the message as they are: an audio file is not copied again on its way out.
void append_body(SoupServerMessage* message, std::string bytes) {
  if (bytes.empty()) return;
  auto owned = std::make_unique<std::string>(std::move(bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer held) { delete static_cast<std::string*>(held); }, owned.get());
  owned.release();  // the GBytes owns it from here
  soup_message_body_append_bytes(soup_server_message_get_response_body(message), body);
  g_bytes_unref(body);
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

  const char* query = g_uri_get_query(soup_server_message_get_uri(message));
  const char* range = soup_message_headers_get_one(request, "Range");
  AssetAnswer answer = asset_protocol_answer(
      {.query = query == nullptr ? std::string_view() : std::string_view(query),
       .range = range == nullptr ? std::nullopt : std::optional<std::string_view>(range)},
      [this](std::string_view requested) { return asset_scope_open(scope_, requested); });
  std::string_view content_type;
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type") content_type = value;
    else soup_message_headers_replace(response, name.c_str(), value.c_str());
  }
  if (!content_type.empty()) {
    soup_message_headers_replace(response, "Content-Type", std::string(content_type).c_str());
    append_body(message, std::move(answer.body));
  }
  set_status(message, answer.status);
}

}  // namespace taliven
