// The asset protocol of the window: a loopback HTTP origin of the window's own (WebKitGTK's media player
// reads no custom scheme), on 127.0.0.1 and an ephemeral port, answering only under a random token in the
// path and only files inside the asset scope; ranges are answered with 206 as media elements need.
//
//   auto server = AssetServer::start(scope);           // on the event-loop thread
//   server->origin();                                  // "http://127.0.0.1:PORT", for the policy
//   server->url_prefix();                              // the page appends the encoded absolute path
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/shell/asset_scope.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GHashTable GHashTable;

namespace taliven {

class AssetServer {
 public:
  static std::unique_ptr<AssetServer> start(AssetScope scope);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  std::string origin() const;
  std::string url_prefix() const;

 private:
  AssetServer() = default;
  static void handle(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable* query,
                     void* self);
  void answer(SoupServerMessage* message, const char* path);

  AssetScope scope_;
  SoupServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace taliven
