// The update status the core tells the page, its cache file in the data folder, the rule that recognises an
// address of the update service, and the version texts the service writes.
//
//   UpdateStatus status = load_update_status(data_root);         // the default when missing or damaged
//   store_update_status(data_root, status);                       // failures ignored
//   auto url = validate_service_url("https://UPDATES.taliven.app/x");  // "https://updates.taliven.app/x"
//   auto v = parse_version_text(" v1.2-beta ");                   // 1.2.0-beta
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace taliven {

// ---- constants of the build ----

inline constexpr const char* kUpdateAppVersion = "1.0.0";
inline constexpr const char* kUpdateProductName = "Taliven";
// The update service's host, which also serves the help pages. Fixed in the build: no setting or environment
// variable changes it (tests reach a fake through the transport's connect-to map).
inline constexpr const char* kUpdateServiceHost = "updates.taliven.app";
inline constexpr const char* kUpdateServiceApiUrl = "https://updates.taliven.app/api/update/check";

inline constexpr const char* kUpdateNetworkUnavailable = "UPDATE_NETWORK_UNAVAILABLE";
inline constexpr const char* kUpdateServiceUnavailable = "UPDATE_SERVICE_UNAVAILABLE";
inline constexpr const char* kUpdateResponseInvalid = "UPDATE_RESPONSE_INVALID";

// ---- the status ----

// UpdateStatus is the shared record of records/records.h (its JSON writer is in records/answer_records.h).
// The default: "not_checked", "1.0.0", no update, every other field null.
UpdateStatus default_update_status();
// Compact JSON, every key present.
std::string serialize_update_status(const UpdateStatus& status);

std::filesystem::path update_status_cache_path(const std::filesystem::path& data_root);
// The cached status when it was stored against this service by this version; else the default.
UpdateStatus load_update_status(const std::filesystem::path& data_root);
// Replaces the cache file's content in place; failures are ignored.
void store_update_status(const std::filesystem::path& data_root, const UpdateStatus& status);

// ---- addresses ----

// The URL's normalised serialisation when it is an https URL on the service host without credentials.
std::optional<std::string> validate_service_url(std::string_view text);

// ---- versions ----

// A version text of the update service (Semantic Versioning 2.0.0).
struct ServiceVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // identifiers
  std::vector<std::string> build;        // identifiers

  bool operator==(const ServiceVersion&) const = default;
};

// Trimmed, one leading "v" (else "V") removed, "1.2" read as "1.2.0"; strict otherwise.
std::optional<ServiceVersion> parse_version_text(std::string_view text);
// Precedence: numbers, then pre-release; build metadata is ignored.
std::strong_ordering compare_versions(const ServiceVersion& a, const ServiceVersion& b);

// ---- times ----

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" of nanoseconds since the epoch.
std::string rfc3339_utc(std::int64_t unix_ns);
// Seconds since the epoch of an RFC 3339 date-time (any offset), or none.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace taliven
