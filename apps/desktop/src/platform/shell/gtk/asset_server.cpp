// The window's asset server on libsoup: the listening origin, the path token, the Host and method checks, and
// the body handed to libsoup one block at a time. What an allowed request is answered with is the asset
// protocol's (asset_protocol.cpp), shared with serve mode.
#include "platform/shell/gtk/asset_server.h"

#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "application/ids.h"
#include "platform/shell/asset_protocol.h"

namespace taliven {

namespace {

// Bytes of the path token: 256 bits.
constexpr std::size_t kTokenBytes = 32;

// One answer's body on its way out: the opened file and how far it was read. Freed with the message.
struct BodyStream {
  AssetAnswer answer;
  std::uint64_t offset = 0;
};

// Appends the body's next block; libsoup writes it, drops it (the body keeps nothing it wrote), and asks for
// the next with "wrote-chunk", so one block at a time is held. A file that cannot be read to its announced
// length ends the connection: its head promised more.
void append_next_block(SoupServerMessage* message, BodyStream* stream) {
  if (stream->offset >= stream->answer.body_length) return;
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(kAssetBlockBytes, stream->answer.body_length - stream->offset));
  auto block = static_cast<char*>(g_malloc(capacity));
  auto n = asset_body_read(stream->answer, stream->offset, block, capacity);
  if (!n || *n == 0) {
    g_free(block);
    // The peer sees the answer end short; the empty last chunk lets libsoup finish the message instead of
    // waiting for bytes that will never come.
    if (GSocket* socket = soup_server_message_get_socket(message)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    soup_message_body_complete(soup_server_message_get_response_body(message));
    return;
  }
  stream->offset += *n;
  soup_message_body_append_take(soup_server_message_get_response_body(message), reinterpret_cast<guchar*>(block), *n);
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
       .range = range == nullptr ? std::nullopt : std::optional<std::string_view>(range),
       .get = method == "GET",
       .if_range = soup_message_headers_get_one(request, "If-Range") != nullptr},
      [this](std::string_view requested) { return asset_scope_open(scope_, requested); });
  for (const auto& [name, value] : answer.headers) soup_message_headers_replace(response, name.c_str(), value.c_str());
  set_status(message, answer.status);
  // Never accumulated: libsoup would otherwise keep every block written, and answer a Range of its own.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
  if (!answer.file) return;
  soup_message_headers_set_content_length(response, static_cast<goffset>(answer.body_length));
  if (method != "GET") return;  // a HEAD answer has the head alone
  auto* stream = new BodyStream{std::move(answer), 0};
  g_signal_connect_data(
      message, "wrote-chunk",
      G_CALLBACK(+[](SoupServerMessage* m, gpointer held) { append_next_block(m, static_cast<BodyStream*>(held)); }),
      stream, [](gpointer held, GClosure*) { delete static_cast<BodyStream*>(held); }, static_cast<GConnectFlags>(0));
  append_next_block(message, stream);
}

}  // namespace taliven
