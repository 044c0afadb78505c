// The registry tests' network fakes: certificates by the openssl command, a TLS server on OpenSSL serving one
// connection at a time, a recording proxy, and minisign signing on OpenSSL's Ed25519 and BLAKE2b.
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tessarine::test {

namespace {

// Runs through the shell and discards the command's output, so the arguments in the exception are
// all a failing test gets to show. A non-zero exit status throws.
void run_openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + arguments);
}

// Keeps a path with spaces as one shell word. The path must hold no single quote itself, as that
// would end the quoting.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Binds with port 0 so that the kernel picks a free port, which lets several fakes run side by
// side. The caller owns the returned descriptor.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // The chosen port exists only after bind, so it is read back from the socket and converted from
  // network byte order.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Polls in 20 ms slices rather than blocking in accept, so a set flag is noticed soon even when no
// client connects. It returns -1 only once stopping; a failed poll or accept just goes round
// again.
int accept_until_stopped(int listener, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

// Ed25519 hashes the message itself, so no digest is named and the whole message goes in with one
// call. The signature is 64 bytes.
std::string ed25519_sign(EVP_PKEY* key, const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out(64, '\0');
  std::size_t size = out.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that the resize then cuts
// off. For 42 bytes the buffer is 4 * 14 + 1 = 57 and the result 56 characters.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

TestCa::TestCa(const std::filesystem::path& folder)
    : ca_file(folder / "ca.pem"), server_cert(folder / "server.pem"), server_key(folder / "server.key") {
  std::filesystem::create_directories(folder);
  const auto ca_key = folder / "ca.key";
  const auto csr = folder / "server.csr";
  const auto extensions = folder / "server.ext";
  run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj '/CN=Registry Test CA'"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
              quoted(ca_key) + " -out " + quoted(ca_file));
  run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=registry-fake' -keyout " +
              quoted(server_key) + " -out " + quoted(csr));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it below. The IP entry is needed because url() addresses the server as
  // 127.0.0.1.
  std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n";
  run_openssl("x509 -req -days 3 -in " + quoted(csr) + " -CA " + quoted(ca_file) + " -CAkey " + quoted(ca_key) +
              " -CAcreateserial -extfile " + quoted(extensions) + " -out " + quoted(server_cert));
}

HttpsServer::HttpsServer(const TestCa& ca) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx_, ca.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the server certificate");
  }
  listener_ = listen_loopback(port_);
  // Started last, because serve() uses the context and the listener from its first connection on.
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // The flag must be set before the join, or serve() would never return. The listener and context
  // are released only after the join, as the thread may still be using them.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

void HttpsServer::route(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

// Counts requests answered with 404 too; a path never asked for gives 0.
int HttpsServer::requests(const std::string& path) {
  std::lock_guard lock(mutex_);
  return counts_[path];
}

void HttpsServer::serve() {
  for (;;) {
    const int fd = accept_until_stopped(listener_, stopping_);
    if (fd < 0) return;
    // Bounds each receive to 5 seconds, so a silent client cannot hold up this single thread, and
    // with it the destructor's join, forever.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as from a client that rejects the certificate, is neither counted
    // nor answered.
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head.push_back(c);
      // For "GET /m.onnx HTTP/1.1" the spaces are at 3 and 11, so the path is the 7 characters
      // from index 4. A query string stays part of the path.
      const std::size_t space = head.find(' ');
      const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      Response response{404, {}, "not found"};
      {
        // The response is copied under the lock, so route() can replace it while the old one is
        // being sent. Counting before replying means a client that has its answer is already in
        // requests().
        std::lock_guard lock(mutex_);
        ++counts_[path];
        if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
      }
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(response.body.size()) + "\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      out += "\r\n" + response.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

RecordingProxy::RecordingProxy() {
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> RecordingProxy::first_lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void RecordingProxy::serve() {
  for (;;) {
    const int fd = accept_until_stopped(listener_, stopping_);
    if (fd < 0) return;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply, so a client that has seen the 403 finds its line in
      // first_lines(). A connection closed without sending anything adds an empty line.
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
    // SIGPIPE.
    const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

MinisignKey::MinisignKey() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }

MinisignKey::~MinisignKey() { EVP_PKEY_free(key_); }

std::string MinisignKey::public_key() const {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
  // 2 + 8 + 32 bytes make 42, which encode to 56 characters without padding.
  return base64("Ed" + std::string(reinterpret_cast<const char*>(key_id_), 8) + raw);
}

// Signs the 64-byte BLAKE2b digest of the content, not the content itself, which the "ED" tag
// marks, against "Ed" in the public key. The second signature covers the first one's raw 64 bytes
// followed by the trusted comment, so changing either breaks it. The tag and key id are not part
// of what it covers.
std::string MinisignKey::sign(const std::string& bytes, const std::string& trusted_comment) const {
  unsigned char digest[64];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_blake2b512(), nullptr);
  const std::string signature = ed25519_sign(key_, std::string(reinterpret_cast<const char*>(digest), size));
  const std::string global = ed25519_sign(key_, signature + trusted_comment);
  return "untrusted comment: signature from a test key\n" +
         base64("ED" + std::string(reinterpret_cast<const char*>(key_id_), 8) + signature) +
         "\ntrusted comment: " + trusted_comment + "\n" + base64(global) + "\n";
}

}  // namespace tessarine::test
