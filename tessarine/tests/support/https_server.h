// Test-only network fakes for the model registry: a CA made at test time, an HTTPS server on 127.0.0.1 that
// answers fixed routes and counts requests, a proxy that only records what it was asked, and minisign
// signatures made with a fresh Ed25519 key.
//
//   TestCa ca(dir);                          // ca.ca_file: the PEM a client trusts
//   HttpsServer server(ca);                   // server.url("/m.onnx")
//   server.route("/m.onnx", {200, {}, body});
//   MinisignKey key;                          // key.public_key(), key.sign(bytes)
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;

namespace tessarine::test {

// A CA and a server certificate for 127.0.0.1 and localhost, made by the openssl command in `folder`.
struct TestCa {
  explicit TestCa(const std::filesystem::path& folder);
  std::filesystem::path ca_file, server_cert, server_key;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestCa& ca);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  void route(const std::string& path, Response response);
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  int requests(const std::string& path);

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::map<std::string, int> counts_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Answers every request with 403 after recording its first line ("CONNECT host:port HTTP/1.1").
class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> first_lines();

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class MinisignKey {
 public:
  MinisignKey();
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;
  std::string public_key() const;  // base64 of "Ed", key id, key
  // The four-line signature of the prehashed form.
  std::string sign(const std::string& bytes, const std::string& trusted_comment = "timestamp:1") const;

 private:
  EVP_PKEY* key_ = nullptr;
  unsigned char key_id_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

std::string base64(const std::string& bytes);
// 64 lowercase hexadecimal characters.
std::string sha256_hex(const std::string& bytes);

}  // namespace tessarine::test
