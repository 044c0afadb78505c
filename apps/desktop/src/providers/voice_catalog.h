// Cloud voice catalogs: the providers' voice-list replies read strictly, turned into voice records by fixed
// per-provider rules, fetched (Amazon page by page, each page signed anew) and met with the 24-hour cache.
//
//   auto voices = provider_voice_list(state, "azure");   // the cache, else secret + fetch + store
//   auto fetched = fetch_provider_voice_catalog(state, profile, material);   // no cache, no database
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/credential_vault.h"
#include "records/records.h"

namespace taliven {

// ---- codes and limits ----

inline constexpr const char* kCodeProviderResponseInvalid = "provider_response_invalid";
inline constexpr const char* kCodeVoiceCatalogPaginationLimit = "voice_catalog_pagination_limit";
inline constexpr const char* kCodeVoiceCatalogTokenTooLong = "voice_catalog_token_too_long";
inline constexpr const char* kMessageProviderResponseInvalid = "error.providerResponseInvalid";
inline constexpr const char* kMessageVoiceCatalogIncomplete = "error.voiceCatalogIncomplete";
inline constexpr const char* kMessageVoiceCatalogToken = "error.voiceCatalogToken";
// Entries of one reply (azure, google, ibm), and records collected from Amazon's pages.
inline constexpr std::size_t kMaxCatalogEntries = 2000;
inline constexpr std::size_t kMaxAmazonPages = 10;
inline constexpr std::size_t kMaxAmazonVoicesPerPage = 500;
inline constexpr std::size_t kMaxAmazonEnginesPerVoice = 4;
inline constexpr std::size_t kMaxAmazonTokenBytes = 4096;
inline constexpr std::size_t kMaxGoogleLanguageCodes = 20;
// How long a stored catalog serves, from the moment of its write.
inline constexpr std::int64_t kVoiceCacheLifetimeMs = 86'400'000;

// ---- the replies ----

struct AzureVoice {
  std::string short_name, display_name, locale;
  std::optional<std::string> gender;
  std::vector<std::string> style_list;
};
struct AmazonVoice {
  std::string id, name, language_code;
  std::optional<std::string> gender;
  std::vector<std::string> supported_engines;
};
struct AmazonVoicePage {
  std::vector<AmazonVoice> voices;
  std::optional<std::string> next_token;
};
struct GoogleVoice {
  std::string name;
  std::vector<std::string> language_codes;
  std::optional<std::string> ssml_gender;
};
struct IbmVoice {
  std::string name, language;
  std::optional<std::string> gender;
};

// All or nothing; none when the body breaks any reading rule.
std::optional<std::vector<AzureVoice>> read_azure_voices(std::string_view body);
std::optional<AmazonVoicePage> read_amazon_voice_page(std::string_view body);
std::optional<std::vector<GoogleVoice>> read_google_voices(std::string_view body);
std::optional<std::vector<IbmVoice>> read_ibm_voices(std::string_view body);

// ---- text rules ----

// 1 to limit bytes without a control character.
bool is_plain_text(std::string_view text, std::size_t limit);
// 1 to 35 ASCII letters, digits and "-".
bool is_language_code(std::string_view text);
// The text when plain and at most 50 bytes, else absent.
std::optional<std::string> catalog_gender(const std::optional<std::string>& gender);
// first when plain and at most 200 bytes, else second.
std::string pick_display_name(const std::string& first, const std::string& second);
// application/x-www-form-urlencoded.
std::string form_encode(std::string_view text);

// ---- fetching and the cache ----

Result<std::vector<VoiceSummary>> fetch_provider_voice_catalog(const AppState& state, const ProviderProfile& profile,
                                                               const SecretMaterial& material);
// A fresh cached catalog, else the secret, the fetch and the store (expiring 24 hours after the write).
Result<std::vector<VoiceSummary>> provider_voice_list(AppState& state, const std::string& provider_id);

}  // namespace taliven
