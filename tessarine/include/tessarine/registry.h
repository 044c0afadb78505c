// The model registry: known models (address, digest, optional signature) and a cache folder of verified copies.
// The only place the package touches the network; a file is moved to its name only after its SHA-256 and, when
// given, its signature (minisign, prehashed Ed25519) have been checked while it streamed in.
//
//   ModelRegistry registry;
//   registry.cache_dir = "/var/cache/models";
//   registry.models["powerset_int8"] = ModelEntry{"https://...", "<64 hex>", "seg/powerset_int8.onnx"};
//   auto path = resolve_model_path(registry, "powerset_int8");   // or a RegistryError
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tessarine/error.h"

namespace tessarine {

// The signer's minisign public key built into the package. The published models' signer is not known to this
// build: until it is set here every signed model is refused with BadPublicKey.
inline constexpr const char* kBuiltInPublicKey = "";

// How downloads reach the network: the CA bundle that HTTPS servers are checked against (none: the system's
// store) and the public key signatures are checked with.
struct RegistryClient {
  std::optional<std::filesystem::path> ca_file;
  std::string public_key = kBuiltInPublicKey;
};

struct ModelEntry {
  std::string url;
  std::string sha256;          // 64 lowercase hexadecimal characters
  std::filesystem::path file;  // relative to the cache folder: plain components only
  std::optional<std::string> signature;
  std::optional<std::uint64_t> size;
};

struct ModelRegistry {
  std::map<std::string, std::pair<std::string, std::string>> profiles;
  std::map<std::string, ModelEntry> models;
  std::map<std::string, std::map<std::string, std::string>> aliases;
  std::filesystem::path cache_dir;
  RegistryClient client;
};

// The largest file a download may write.
inline constexpr std::uint64_t kMaxModelBytes = 1073741824;

// Twice the entry's size when it has one above 0, never above kMaxModelBytes.
std::uint64_t model_size_cap(const ModelEntry& entry);
// "." + the target's file name + ".partial" beside it ("model" for a name that is missing or not UTF-8).
std::filesystem::path partial_path_for(const std::filesystem::path& target);

// A verified local copy of the model, downloaded when the cache holds none.
std::expected<std::filesystem::path, RegistryError> resolve_model_path(const ModelRegistry& registry,
                                                                        const std::string& model_id);

// The target holds a verified copy afterwards; one download or check at a time in the process.
std::expected<void, DownloadError> fetch_verified_model(const RegistryClient& client, const std::string& url,
                                                        const std::string& sha256,
                                                        const std::optional<std::string>& signature,
                                                        const std::filesystem::path& target, std::uint64_t max_bytes);

}  // namespace tessarine
