// Model registry downloads: the cached copy's check, the HTTPS GET on libcurl (https redirects only, the proxy
// chosen from the environment in a fixed order), the size cap, and SHA-256 plus the minisign check on OpenSSL
// while the body streams into the partial file. Loading a registry from a manifest is not done here.
#include "tessarine/registry.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "utf8.h"

namespace tessarine {

namespace {

// Puts a model file in the cache folder and accepts it only when its SHA-256 matches, and its
// minisign signature too if the entry has one. resolve_model_path finds the entry and checks its
// file name; fetch_verified_model then takes a matching cached copy or downloads, one call at a
// time in the process. During a transfer write_body passes each block to the partial file, the
// digest and the StreamingVerifier, all held by one BodySink. The partial file gets the target's
// name only after the checks pass.
constexpr std::size_t kReadBlock = 65536;
constexpr std::size_t kBufferedBytes = 8192;
constexpr std::size_t kPublicKeyBytes = 42;   // "Ed", key id, Ed25519 key
constexpr std::size_t kSignatureBytes = 74;   // algorithm, key id, Ed25519 signature
constexpr std::size_t kEd25519Bytes = 64;

// One lock for every fetch in the process, so two threads that want the same model cannot write
// the same partial file at once.
std::mutex& download_lock() {
  static std::mutex lock;
  return lock;
}

// Two lowercase digits per byte, high half first: 0x0f gives "0f". Digests are compared as text,
// so the expected SHA-256 has to be lowercase too.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Null when the context cannot be allocated or the digest cannot be started; callers test for it
// before the first update.
DigestContext new_digest(const EVP_MD* md) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

// Ends the digest: the context takes no more updates afterwards, so this is called once, after the
// last byte.
std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, out, &size);
  return to_hex(out, size);
}

// Strict base64: whole groups of four, padding only at the end.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // A non-empty text of whole groups has at least four characters, which keeps the padding loop's
  // index in range.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // A '=' before the final padding is refused here, and so is white space, which EVP_DecodeBlock
  // would otherwise strip at the ends.
  for (char c : text.substr(0, text.size() - padding)) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!letter) return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" comes back as 3 bytes with padding 1, and
  // the resize leaves the 2 real ones.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// ---- minisign, prehashed form ----

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The parts of a signature text that the check needs: signature covers the file's hash, and
// global_signature covers signature followed by trusted_comment.
struct Signature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, kEd25519Bytes> signature{};
  std::string trusted_comment;
  std::array<unsigned char, kEd25519Bytes> global_signature{};
};

std::expected<PublicKey, SignatureError> decode_public_key(std::string_view text) {
  const auto bad = std::unexpected(SignatureError{SignatureError::BadPublicKey{"invalid public key"}});
  auto bytes = base64_decode(text);
  // The 42 bytes are 2 for "Ed", 8 for the key id and 32 for the key; the exact size test keeps
  // both copies below in bounds.
  if (!bytes || bytes->size() != kPublicKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return bad;
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

// Splits at '\n' and drops one '\r' before it. Empty lines inside the text are kept, but a final
// newline adds none: "a\nb\n" gives two lines. The views point into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<Signature, SignatureError> decode_signature(std::string_view text) {
  const auto bad = [](const char* why) { return std::unexpected(SignatureError{SignatureError::BadSignature{why}}); };
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  const auto lines = lines_of(text);
  // The order is untrusted comment, signature, trusted comment, global signature. Lines after the
  // fourth are ignored, and only the prefix of the untrusted comment matters.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return bad("invalid signature");
  }
  auto body = base64_decode(lines[1]);
  if (!body || body->size() != kSignatureBytes) return bad("invalid signature");
  // Only the prehashed form can be checked while the file streams by.
  if ((*body)[0] != 'E' || (*body)[1] != 'D') return bad("unsupported signature algorithm");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != kEd25519Bytes) return bad("invalid signature");
  Signature sig;
  std::memcpy(sig.key_id.data(), body->data() + 2, 8);
  std::memcpy(sig.signature.data(), body->data() + 10, kEd25519Bytes);
  // Copied into a string because the line is only a view of the caller's text. These exact bytes
  // go into the global signature's message, so they must not be trimmed or altered.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), kEd25519Bytes);
  return sig;
}

// One-shot check over the complete message. Ed25519 takes no separate digest in OpenSSL, hence the
// null digest type. A failed allocation or setup counts as a failed check, and both free calls
// accept null.
bool ed25519_verify(const PublicKey& key, std::span<const unsigned char> signature, std::span<const unsigned char> message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// BLAKE2b-512 of the file as it passes, checked against the signature and its trusted comment at the end.
class StreamingVerifier {
 public:
  // Rejects a malformed key or signature before any byte is hashed, so a caller can find out
  // before it starts a transfer.
  static std::expected<StreamingVerifier, SignatureError> start(const std::string& public_key,
                                                                const std::string& signature) {
    auto key = decode_public_key(public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = decode_signature(signature);
    if (!sig) return std::unexpected(sig.error());
    // The ids only tell which key pair was used; comparing them gives a clearer error than the
    // signature mismatch that would follow.
    if (sig->key_id != key->key_id) {
      return std::unexpected(SignatureError{SignatureError::VerificationFailed{"key id mismatch"}});
    }
    DigestContext hash = new_digest(EVP_blake2b512());
    if (!hash) return std::unexpected(SignatureError{SignatureError::VerificationFailed{"hash unavailable"}});
    return StreamingVerifier(*key, std::move(*sig), std::move(hash));
  }
  void update(std::span<const unsigned char> bytes) { EVP_DigestUpdate(hash_.get(), bytes.data(), bytes.size()); }
  // Call once, after the last update, because it finalises the hash. Both signatures must hold for
  // success.
  std::expected<void, SignatureError> finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(hash_.get(), digest, &size);
    // The signed message is the 64-byte BLAKE2b-512 digest, not the file, which is why the file
    // can be hashed in blocks and never held whole.
    if (!ed25519_verify(key_, sig_.signature, std::span<const unsigned char>(digest, size))) {
      return std::unexpected(SignatureError{SignatureError::VerificationFailed{"signature mismatch"}});
    }
    // The message is the 64 signature bytes followed by the comment, which ties the comment to
    // this signature: changing either one breaks the check.
    std::vector<unsigned char> global(sig_.signature.begin(), sig_.signature.end());
    global.insert(global.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
    if (!ed25519_verify(key_, sig_.global_signature, global)) {
      return std::unexpected(SignatureError{SignatureError::VerificationFailed{"trusted comment mismatch"}});
    }
    return {};
  }

 private:
  StreamingVerifier(PublicKey key, Signature sig, DigestContext hash)
      : key_(key), sig_(std::move(sig)), hash_(std::move(hash)) {}
  PublicKey key_;
  Signature sig_;
  DigestContext hash_;
};

// ---- paths and the environment ----

// Relative, plain components only: no root, no "." or "..", no empty component, no backslash.
bool is_plain_relative(const std::filesystem::path& file) {
  const std::string& text = file.native();
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string::npos) return false;
  std::string_view rest = text;
  while (true) {
    // Walks the parts between slashes. "a/b.bin" passes; "a//b", "a/" and "a/../b" are refused,
    // the first two for an empty part. Only whole parts count, so "..a" is a plain name.
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

const char* env_value(const char* name) { return std::getenv(name); }

bool parses_as_proxy(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  // Guessing the scheme lets a bare "host:8080" pass, and the other flag accepts schemes this
  // libcurl does not support. Only the form is checked; nothing is contacted.
  const bool ok = curl_url_set(url, CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

// The first set and well-formed proxy of the fixed list, whatever the URL's scheme.
std::optional<std::string> chosen_proxy() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = env_value(name);
    if (parses_as_proxy(value)) return std::string(value);
  }
  return std::nullopt;
}

std::string no_proxy_list() {
  const char* value = env_value("NO_PROXY");
  // The lowercase name is read only when the uppercase one is unset; a NO_PROXY set to nothing
  // still wins and gives an empty list.
  if (value == nullptr) value = env_value("no_proxy");
  return value != nullptr ? value : "";
}

// ---- the cached copy ----

std::optional<std::string> sha256_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  DigestContext ctx = new_digest(EVP_sha256());
  if (!ctx) return std::nullopt;
  std::vector<char> block(kReadBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) return std::nullopt;
    // The last read usually comes up short and ends the loop, yet its bytes count: a 70000-byte
    // file gives 65536 and then 4464. gcount is therefore used, not the block size.
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return finish_hex(ctx.get());
}

// Reads a file already on disk through the same verifier a download uses; it serves cached copies,
// whose bytes never passed write_body.
std::expected<void, SignatureError> verify_file(const RegistryClient& client, const std::string& signature,
                                                const std::filesystem::path& path) {
  auto verifier = StreamingVerifier::start(client.public_key, signature);
  if (!verifier) return std::unexpected(verifier.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(SignatureError{SignatureError::Io{path, IoError{"cannot open the file"}}});
  std::vector<char> block(kReadBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) return std::unexpected(SignatureError{SignatureError::Io{path, IoError{"cannot read the file"}}});
    verifier->update(std::span(reinterpret_cast<const unsigned char*>(block.data()), static_cast<std::size_t>(in.gcount())));
  }
  return verifier->finish();
}

// ---- the download ----

struct BodySink {
  std::filesystem::path partial;
  std::uint64_t max_bytes = 0;
  // Bytes received so far, including the block that went over the limit.
  std::uint64_t total = 0;
  // Null until the first byte arrives, which also tells a failure before the body from one during
  // it.
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = nullptr;
  StreamingVerifier* verifier = nullptr;
  // The stream's own buffer, handed to setvbuf: it must not be resized or freed while the file is
  // open.
  std::vector<char> buffer;
  // The callback can only tell libcurl to stop; this flag and the next keep the reason.
  bool too_large = false;
  bool io_failed = false;

  // Created on the first byte of the final response, so a failed request leaves nothing behind.
  bool open() {
    if (file != nullptr) return true;
    file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) return false;
    buffer.resize(kBufferedBytes);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    return true;
  }
  bool close() {
    if (file == nullptr) return true;
    // fclose writes out what is still buffered, so a full disk may show up only here. The pointer
    // is cleared even on failure, since the stream is gone either way.
    const bool ok = std::fclose(file) == 0;
    file = nullptr;
    return ok;
  }
};

// libcurl calls this for each block of the body. Returning less than n makes it abort the
// transfer, which is how the size limit and write errors stop a download.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  sink.total += n;
  // Tested before the write, so the partial file never holds more than max_bytes.
  if (sink.total > sink.max_bytes) {
    sink.too_large = true;
    return 0;
  }
  if (!sink.open() || std::fwrite(data, 1, n, sink.file) != n) {
    sink.io_failed = true;
    return 0;
  }
  // Only blocks fully accepted by fwrite are hashed, in arrival order.
  EVP_DigestUpdate(sink.sha, data, n);
  if (sink.verifier != nullptr) sink.verifier->update(std::span(reinterpret_cast<const unsigned char*>(data), n));
  return n;
}

// Ignores errors, so a failed clean-up does not replace the error being reported.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool starts_with_https(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

// Twice the stated size, or kMaxModelBytes when the size is missing or zero. An entry of 100 bytes
// may bring 200. Comparing with half the maximum first keeps the doubling from overflowing and the
// result within the maximum.
std::uint64_t model_size_cap(const ModelEntry& entry) {
  if (!entry.size || *entry.size == 0) return kMaxModelBytes;
  if (*entry.size > kMaxModelBytes / 2) return kMaxModelBytes;
  return *entry.size * 2;
}

// "models/a.bin" gives "models/.a.bin.partial". Staying in the target's folder keeps the final
// rename on one file system. An empty or non-UTF-8 name becomes ".model.partial".
std::filesystem::path partial_path_for(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const std::string base = name.empty() || !valid_utf8(name) ? "model" : name;
  return target.parent_path() / ("." + base + ".partial");
}

std::expected<std::filesystem::path, RegistryError> resolve_model_path(const ModelRegistry& registry,
                                                                        const std::string& model_id) {
  auto it = registry.models.find(model_id);
  if (it == registry.models.end()) return std::unexpected(RegistryError{RegistryError::ModelNotFound{model_id}});
  const ModelEntry& entry = it->second;
  const std::filesystem::path target = registry.cache_dir / entry.file;
  // A file name that climbs out of the cache folder or names an absolute path is refused before any request.
  if (!is_plain_relative(entry.file)) {
    return std::unexpected(RegistryError{RegistryError::Download{
        DownloadError{DownloadError::Io{target, IoError{"model file path must be relative and plain"}}}}});
  }
  auto fetched =
      fetch_verified_model(registry.client, entry.url, entry.sha256, entry.signature, target, model_size_cap(entry));
  if (!fetched) return std::unexpected(RegistryError{RegistryError::Download{fetched.error()}});
  return target;
}

std::expected<void, DownloadError> fetch_verified_model(const RegistryClient& client, const std::string& url,
                                                        const std::string& sha256,
                                                        const std::optional<std::string>& signature,
                                                        const std::filesystem::path& target, std::uint64_t max_bytes) {
  // Held until return and taken before the cache is looked at: a caller that waited for the same
  // model then finds the finished file and does not download it again.
  std::lock_guard<std::mutex> held(download_lock());
  const auto signature_invalid = [&](SignatureError e) {
    return std::unexpected(DownloadError{DownloadError::SignatureInvalid{target, std::move(e)}});
  };

  // A missing or different copy leads on to the download. A copy with the right digest but a
  // failing signature is an error at once, since a new download would have to have the same digest
  // and so the same bytes.
  if (auto cached = sha256_of(target); cached && *cached == sha256) {
    if (!signature) return {};
    if (auto ok = verify_file(client, *signature, target); !ok) return signature_invalid(ok.error());
    return {};
  }
  // Reached only when a download is needed; a valid cached copy is accepted whatever its URL.
  if (!starts_with_https(url)) return std::unexpected(DownloadError{DownloadError::InsecureScheme{url}});
  std::error_code ec;
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(DownloadError{DownloadError::Io{folder, IoError{ec.message()}}});
  const std::filesystem::path partial = partial_path_for(target);

  std::optional<StreamingVerifier> verifier;
  if (signature) {
    // Started before the request, so an unusable key or signature costs no transfer.
    auto started = StreamingVerifier::start(client.public_key, *signature);
    if (!started) return signature_invalid(started.error());
    verifier.emplace(std::move(*started));
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  DigestContext sha = new_digest(EVP_sha256());
  if (!curl || !sha) return std::unexpected(DownloadError{DownloadError::Network{url, HttpError{"client unavailable"}}});
  BodySink sink;
  sink.partial = partial;
  sink.max_bytes = max_bytes;
  // The sink borrows the digest and the verifier; both are declared before it and live until this
  // function returns.
  sink.sha = sha.get();
  sink.verifier = verifier ? &*verifier : nullptr;
  const std::optional<std::string> proxy = chosen_proxy();
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed to https addresses only; anything else ends the request.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  // The proxy is set here, never left to the client's own reading of the environment.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // Set even when empty: an empty string stops libcurl from reading the no-proxy variables itself.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, no_proxy.c_str());
  if (client.ca_file) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, client.ca_file->c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  // Keeps libcurl from using signals, which are process-wide and unsuitable when several threads
  // run.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  const CURLcode code = curl_easy_perform(curl.get());

  // The sink's flags come before the curl code: a stopped callback also makes libcurl report a
  // write error, which would hide the real cause.
  if (sink.too_large) {
    sink.close();
    remove_quietly(partial);
    return std::unexpected(DownloadError{DownloadError::TooLarge{partial, max_bytes}});
  }
  if (sink.io_failed) {
    sink.close();
    return std::unexpected(DownloadError{DownloadError::Io{partial, IoError{"cannot write the partial file"}}});
  }
  if (code != CURLE_OK) {
    // Must be read before close, which clears the pointer. It decides between an Io error on the
    // partial file and a Network error on the URL.
    const bool body_started = sink.file != nullptr;
    sink.close();
    const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (body_started) return std::unexpected(DownloadError{DownloadError::Io{partial, IoError{text}}});
    return std::unexpected(DownloadError{DownloadError::Network{url, HttpError{text}}});
  }
  // An empty body never reaches write_body, so open creates the file here; otherwise it does
  // nothing. Closing before the rename makes sure the buffered bytes are written, or that the
  // failure is seen.
  if (!sink.open() || !sink.close()) {
    return std::unexpected(DownloadError{DownloadError::Io{partial, IoError{"cannot write the partial file"}}});
  }
  // Covers the bytes as they were received; the partial file is not read back.
  const std::string actual = finish_hex(sha.get());
  if (actual != sha256) {
    remove_quietly(partial);
    return std::unexpected(DownloadError{DownloadError::ChecksumMismatch{target, sha256, actual}});
  }
  if (verifier) {
    if (auto ok = verifier->finish(); !ok) {
      remove_quietly(partial);
      return signature_invalid(ok.error());
    }
  }
  // On POSIX the rename replaces an existing target in one step, so a reader sees the old file or
  // the complete new one.
  std::filesystem::rename(partial, target, ec);
  if (ec) return std::unexpected(DownloadError{DownloadError::Io{partial, IoError{ec.message()}}});
  return {};
}

}  // namespace tessarine
