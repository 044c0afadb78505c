// Connection profiles of the five cloud providers and their cached voice catalogs. Secrets never come
// here: a profile keeps only the reference by which the credential vault finds one.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "application/json_writer.h"
#include "infrastructure/database/database.h"
#include "records/answer_records.h"

namespace taliven {

namespace {
// Largest stored catalog in UTF-8 bytes; stricter than the table's character CHECK.
constexpr std::size_t kMaxCatalogBytes = 2000000;

AppError fixed_error(const char* code) { return AppError{code, kMessageGeneric, false, std::nullopt, nullptr}; }

// Gives a provider's position in known_providers, used as its sort key. An unknown id gets the
// list's size, so with five providers it gets 5 and sorts after places 0 to 4.
std::size_t list_place(std::string_view provider_id) {
  const auto& providers = known_providers();
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (provider_id == providers[i].id) return i;
  }
  return providers.size();
}

// Stands in for a provider that has no stored row. Id and provider are the same text, as in rows
// written by save_provider_profile; the fields not set here keep the initial values of
// ProviderProfile.
ProviderProfile default_profile(const ProviderInfo& info) {
  ProviderProfile profile;
  profile.id = info.id;
  profile.provider = info.id;
  profile.label = info.label;
  return profile;
}

// The column order is a contract with map_provider_profile_rows, which reads by index. The IN list
// repeats the ids of known_providers, so a new provider has to be added in both places or its
// stored row will not be listed.
constexpr const char* kProfileQuery =
    "SELECT id, engine_id, label, region, enabled, last_tested_at, credential_reference, endpoint, routing_project, "
    "routing_organization, acknowledged_at FROM engine_profiles WHERE engine_id IN "
    "('azure','amazon','openai','google','ibm') ORDER BY engine_id";

// Optional text member: absent or null is absent; another type fails.
bool read_optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent, null and non-text members all fail, but an empty string is accepted as present.
bool read_required_text(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An absent list leaves the vector as it was and succeeds. Null fails here, unlike in
// read_optional_text. A wrong item stops the loop with earlier items already appended, so the
// caller must discard the output on failure.
bool read_text_list(const nlohmann::json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// An absent flag keeps the value the caller's field already had. Only a JSON boolean is accepted:
// 0, 1 and null fail.
bool read_flag(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Turns one catalog entry back into a voice, or gives nothing if any member is unfit. The member
// names must match what write_voice_list produces, since store_voice_cache writes the cache with
// it.
std::optional<VoiceSummary> read_cached_voice(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  VoiceSummary voice;
  std::string location;
  // The five required members are id, displayName, language, engineId and location; the others may
  // be missing. The chain stops at the first failure, and the half-filled voice is then dropped.
  if (!read_required_text(object, "id", voice.id) || !read_required_text(object, "displayName", voice.display_name) ||
      !read_required_text(object, "language", voice.language) ||
      !read_required_text(object, "engineId", voice.engine_id) || !read_required_text(object, "location", location) ||
      !read_optional_text(object, "gender", voice.gender) || !read_optional_text(object, "quality", voice.quality) ||
      !read_text_list(object, "languages", voice.languages) || !read_text_list(object, "styles", voice.styles) ||
      !read_text_list(object, "effects", voice.effects) ||
      !read_flag(object, "supportsEmphasis", voice.supports_emphasis) ||
      !read_flag(object, "supportsSayAs", voice.supports_say_as) ||
      !read_flag(object, "supportsTextEffects", voice.supports_text_effects)) {
    return std::nullopt;
  }
  // The location is read as text first because it has to map to a known engine location;
  // unrecognised text rejects the voice.
  auto parsed_location = parse_engine_location(location);
  if (!parsed_location) return std::nullopt;
  voice.location = *parsed_location;
  return voice;
}
}  // namespace

// This order is the order in which profiles are shown, as list_place takes its positions from
// here. The vector is built once, on the first call, so the returned reference stays valid for
// callers to keep.
const std::vector<ProviderInfo>& known_providers() {
  static const std::vector<ProviderInfo> providers = {
      {"azure", "Azure AI Speech"},
      {"amazon", "Amazon Polly"},
      {"google", "Google Cloud Text-to-Speech"},
      {"ibm", "IBM Watson Text to Speech"},
      {"openai", "OpenAI Text to Speech"},
  };
  return providers;
}

// Doubles as the test for a known provider: save_provider_profile refuses an id for which this
// returns nullptr.
const char* provider_label(std::string_view provider_id) {
  for (const auto& info : known_providers()) {
    if (provider_id == info.id) return info.label;
  }
  return nullptr;
}

// Records a connection as enabled, tested and acknowledged, all at the current time. It does no
// testing itself, so a caller should arrive here only after the connection has been tried.
Result<ProviderProfile> save_provider_profile(Database& database, const std::string& provider_id,
                                              const ProviderConnection& connection) {
  const char* label = provider_label(provider_id);
  if (label == nullptr) return fail(validation_error("provider"));
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // ?1 fills both id and engine_id, and ?5 fills all four timestamps, so eight values serve
  // thirteen columns. On a conflict, created_at and label keep their stored values while the
  // connection's own columns are replaced, including by null where the new connection leaves one
  // empty.
  auto saved = conn.execute(
      "INSERT INTO engine_profiles(id, engine_id, label, region, credential_reference, enabled, last_tested_at, "
      "created_at, updated_at, endpoint, routing_project, routing_organization, acknowledged_at) "
      "VALUES (?1, ?1, ?2, ?3, ?4, 1, ?5, ?5, ?5, ?6, ?7, ?8, ?5) ON CONFLICT(id) DO UPDATE SET "
      "region = excluded.region, credential_reference = excluded.credential_reference, enabled = 1, "
      "last_tested_at = excluded.last_tested_at, updated_at = excluded.updated_at, endpoint = excluded.endpoint, "
      "routing_project = excluded.routing_project, routing_organization = excluded.routing_organization, "
      "acknowledged_at = excluded.acknowledged_at",
      {provider_id, label, connection.region, connection.credential_reference, now, connection.endpoint,
       connection.routing_project, connection.routing_organization});
  if (!saved) return fail(saved.error());
  // Cached voices came from the previous connection, which may have had another region or account.
  // Dropping them in the same transaction means the new connection cannot be committed beside the
  // old catalog.
  auto dropped = conn.execute("DELETE FROM provider_voice_cache WHERE provider_id = ?1", {provider_id});
  if (!dropped) return fail(dropped.error());
  if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  // Filled from the values just written instead of a second query. The credential reference itself
  // is not passed on; the profile gets only the fixed hint.
  ProviderProfile profile;
  profile.id = provider_id;
  profile.provider = provider_id;
  profile.label = label;
  profile.endpoint = connection.endpoint;
  profile.region = connection.region;
  profile.routing_project = connection.routing_project;
  profile.routing_organization = connection.routing_organization;
  profile.acknowledged = true;
  profile.connected = true;
  profile.last_tested_at = now;
  profile.credential_hint = kCredentialHint;
  return profile;
}

// Steps through the statement until it ends, so it needs one that has not been stepped yet and
// whose columns are those of kProfileQuery, in that order.
Result<std::vector<ProviderProfile>> map_provider_profile_rows(Statement& statement) {
  std::vector<ProviderProfile> profiles;
  for (;;) {
    auto has_row = statement.step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return profiles;
    Row row = statement.row();
    auto id = row.text(0);
    auto engine_id = row.text(1);
    auto label = row.text(2);
    auto region = row.optional_text(3);
    auto enabled = row.flag(4);
    auto last_tested_at = row.optional_i64(5);
    auto reference = row.optional_text(6);
    auto endpoint = row.optional_text(7);
    auto routing_project = row.optional_text(8);
    auto routing_organization = row.optional_text(9);
    auto acknowledged_at = row.optional_i64(10);
    // For the optional columns this tests whether the read worked, not whether a value is there: a
    // NULL region is a successful read holding an empty optional and passes.
    if (!id || !engine_id || !label || !region || !enabled || !last_tested_at || !reference || !endpoint ||
        !routing_project || !routing_organization || !acknowledged_at) {
      return fail(database_error());
    }
    ProviderProfile profile;
    profile.id = std::move(*id);
    profile.provider = std::move(*engine_id);
    profile.label = std::move(*label);
    profile.region = std::move(*region);
    // Connected means only that the row is enabled; a disconnected provider keeps its row and is
    // still listed.
    profile.connected = *enabled;
    profile.last_tested_at = *last_tested_at;
    // The reference itself stays in the database; the page learns only that one is stored.
    if (reference->has_value()) profile.credential_hint = kCredentialHint;
    profile.endpoint = std::move(*endpoint);
    profile.routing_project = std::move(*routing_project);
    profile.routing_organization = std::move(*routing_organization);
    // The time of acknowledgement is reduced to a yes or no. disconnect_all_providers sets the
    // column to NULL, which turns this back to false.
    profile.acknowledged = acknowledged_at->has_value();
    profiles.push_back(std::move(profile));
  }
}

// Merges stored rows with defaults so that each known provider has an entry, even before anything
// was saved. Only the query needs the lock; merging and sorting work on the local vector.
Result<std::vector<ProviderProfile>> list_provider_profiles(Database& database) {
  std::vector<ProviderProfile> profiles;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    auto statement = (*lock)->query(kProfileQuery);
    if (!statement) return fail(statement.error());
    auto rows = map_provider_profile_rows(*statement);
    if (!rows) return fail(rows.error());
    profiles = std::move(*rows);
  }
  for (const auto& info : known_providers()) {
    bool present = std::any_of(profiles.begin(), profiles.end(),
                               [&](const ProviderProfile& profile) { return profile.provider == info.id; });
    if (!present) profiles.push_back(default_profile(info));
  }
  // The query sorts by id, which puts amazon before azure, and defaults were appended at the end.
  // With only openai and amazon stored, the list is amazon, openai, azure, google, ibm before this
  // sort and azure, amazon, google, ibm, openai after it.
  std::stable_sort(profiles.begin(), profiles.end(), [](const ProviderProfile& a, const ProviderProfile& b) {
    return list_place(a.provider) < list_place(b.provider);
  });
  return profiles;
}

// Searches the merged list, so a known provider that was never saved yields its default profile,
// not an error. Only an id outside the list fails.
Result<ProviderProfile> get_provider_profile(Database& database, const std::string& provider_id) {
  auto profiles = list_provider_profiles(database);
  if (!profiles) return fail(profiles.error());
  for (auto& profile : *profiles) {
    if (profile.provider == provider_id) return std::move(profile);
  }
  return fail(validation_error("provider"));
}

// An empty result covers three cases: no row, a disabled row, and an enabled row whose reference
// is NULL. Callers can treat them all as having no credential to look up.
Result<std::optional<std::string>> get_credential_reference(Database& database, const std::string& provider_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(
      "SELECT credential_reference FROM engine_profiles WHERE id = ?1 AND enabled = 1", {provider_id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<std::string>();
  return statement->row().optional_text(0);
}

// Disconnects without forgetting the setup: label, region, endpoint and routing stay in the row
// for a later reconnection. The references are cleared, so a caller that needs them must fetch
// them before this runs.
Status disconnect_all_providers(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // The WHERE leaves out rows that are already disabled and hold no reference, so calling this
  // twice does not move their updated_at.
  auto disabled = conn.execute(
      "UPDATE engine_profiles SET enabled = 0, credential_reference = NULL, acknowledged_at = NULL, updated_at = ?1 "
      "WHERE credential_reference IS NOT NULL OR enabled = 1",
      {now_ms()});
  if (!disabled) return fail(disabled.error());
  auto dropped = conn.execute("DELETE FROM provider_voice_cache");
  if (!dropped) return fail(dropped.error());
  return commit_transaction(*transaction);
}

// Replaces the provider's whole catalog; nothing is merged with the earlier one. The expiry is the
// caller's choice and is stored as given.
Status store_voice_cache(Database& database, const std::string& provider_id, const std::vector<VoiceSummary>& voices,
                         std::int64_t expires_at) {
  JsonWriter w;
  write_voice_list(w, voices);
  std::string text = w.take();
  // Measured on the serialized text, before the lock is taken. Exactly 2000000 bytes pass and one
  // more fails, in which case an earlier catalog stays in place.
  if (text.size() > kMaxCatalogBytes) return fail(AppError{kCodeVoiceCatalogTooLarge, kMessageVoiceCatalogTooLarge, false, std::nullopt, nullptr});
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto stored = (*lock)->execute(
      "INSERT INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(provider_id) DO UPDATE SET voices_json = excluded.voices_json, expires_at = excluded.expires_at, "
      "updated_at = excluded.updated_at",
      {provider_id, text, expires_at, now_ms()});
  if (!stored) return fail(stored.error());
  return {};
}

// An empty optional means there is no usable cache and the voices must be fetched. A stored empty
// array is different: it comes back as a present but empty list.
Result<std::optional<std::vector<VoiceSummary>>> load_cached_voices(Database& database,
                                                                     const std::string& provider_id,
                                                                     std::int64_t now) {
  std::optional<std::string> text;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    // The comparison is strict, so a catalog whose expires_at equals now has already expired.
    // Expired rows are only passed over here, not deleted. The value of now must be in the same
    // unit as the one given to store_voice_cache.
    auto statement = (*lock)->query(
        "SELECT voices_json FROM provider_voice_cache WHERE provider_id = ?1 AND expires_at > ?2", {provider_id, now});
    if (!statement) return fail(statement.error());
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return std::optional<std::vector<VoiceSummary>>();
    auto stored = statement->row().text(0);
    if (!stored) return fail(stored.error());
    text = std::move(*stored);
  }
  // With the last argument false, the library returns a discarded value on malformed text instead
  // of throwing. The check below must therefore come before any use of the result.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return fail(fixed_error(kCodeVoiceCacheInvalid));
  std::vector<VoiceSummary> voices;
  voices.reserve(parsed.size());
  for (const auto& item : parsed) {
    auto voice = read_cached_voice(item);
    // One bad entry rejects the entire catalog, so callers do not receive a list with voices
    // silently missing.
    if (!voice) return fail(fixed_error(kCodeVoiceCacheInvalid));
    voices.push_back(std::move(*voice));
  }
  return std::optional<std::vector<VoiceSummary>>(std::move(voices));
}

}  // namespace taliven
