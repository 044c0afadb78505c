// Identifiers, clock and digests shared by every part of the core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace taliven {

// A random version-4 UUID in lower-case hyphenated text, from a cryptographic source.
std::string new_uuid_v4();

// Current UTC time as signed milliseconds since the Unix epoch.
std::int64_t now_ms();

// The UTC time of ms as "%Y%m%d-%H%M%S", the form file and folder names carry.
std::string utc_file_stamp(std::int64_t ms);

// 64 lower-case hexadecimal characters of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal text of the bytes.
std::string to_hex(const unsigned char* bytes, std::size_t size);

// Incremental SHA-256 for files read in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace taliven
