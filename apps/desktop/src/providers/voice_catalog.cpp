// The providers' voice-list replies, their conversion into voice records, the fetch and the cache meeting of
// voice listing and voice resolution. Requests go through infrastructure/provider/; the cache rows are the
// database's.
#include "providers/voice_catalog.h"

#include <algorithm>

#include "application/base64.h"
#include "application/ids.h"
#include "application/unicode_text.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/polly_signing.h"
#include "infrastructure/provider/provider_http.h"
#include "providers/provider_endpoints.h"
#include "providers/provider_rules.h"
#include "records/json_reader.h"
#include "records/record_reader.h"

namespace taliven {

namespace {

// ---- reading ----

ReadResult<std::vector<std::string>> read_text_list(const JsonValue& v) {
  // An empty array passes and gives an empty list; null, an object or a bare string fails here
  // before any item is looked at.
  if (!v.is_array()) return read_failure("list");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    // One item of another kind fails the whole list, so ["cheerful", 3] gives an error and not the
    // one readable name.
    if (item.kind != JsonKind::string) return read_failure("list item");
    out.push_back(item.text);
  }
  return out;
}

// Calls read_one on each item in reply order and stops at the first failure, whose own error is
// handed up unchanged. The caller therefore gets either as many records as the array has items or
// none at all.
template <typename T, typename ReadOne>
ReadResult<std::vector<T>> read_record_list(const JsonValue& v, ReadOne read_one) {
  if (!v.is_array()) return read_failure("records");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto one = read_one(item);
    if (!one) return read_failure(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// One record of a reply read by its shape; store(out, i, value) keeps field i.
template <typename T, typename Store>
ReadResult<T> read_reply_record(const JsonValue& v, const RecordShape& shape, Store store) {
  T out;
  // store's status goes back to read_record, so a value of the wrong kind fails the record. On
  // failure the half-filled out is dropped, and only the error leaves.
  auto read = read_record(v, shape, [&](std::size_t i, const JsonValue& value) { return store(out, i, value); });
  if (!read) return read_failure(std::move(read.error()));
  return out;
}

// The position in this table is the number the switch in read_azure_voice goes by: ShortName is 0,
// StyleList is 4. Adding or moving an entry means changing the switch with it, or values land in
// the wrong member.
constexpr RecordField kAzureFields[] = {{"ShortName", FieldNeed::required},
                                        {"DisplayName", FieldNeed::required},
                                        {"Locale", FieldNeed::required},
                                        {"Gender", FieldNeed::optional_inner},
                                        {"StyleList", FieldNeed::defaulted}};
constexpr RecordShape kAzureShape{"AzureVoice", kAzureFields};

ReadResult<AzureVoice> read_azure_voice(const JsonValue& v) {
  auto store = [](AzureVoice& out, std::size_t field, const JsonValue& value) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.short_name, read_text_value(value));
      case 1: return assign(out.display_name, read_text_value(value));
      case 2: return assign(out.locale, read_text_value(value));
      case 3: return assign(out.gender, read_optional_text_value(value));
      // Reached for index 4 alone, as the table has five entries.
      default: return assign(out.style_list, read_text_list(value));
    }
  };
  return read_reply_record<AzureVoice>(v, kAzureShape, store);
}

// Tied by position to the switch in read_amazon_voice in the same way as the Azure table: Id is 0
// and SupportedEngines is 4.
constexpr RecordField kAmazonVoiceFields[] = {{"Id", FieldNeed::required},
                                              {"Name", FieldNeed::required},
                                              {"LanguageCode", FieldNeed::required},
                                              {"Gender", FieldNeed::optional_inner},
                                              {"SupportedEngines", FieldNeed::defaulted}};
constexpr RecordShape kAmazonVoiceShape{"AmazonVoice", kAmazonVoiceFields};

ReadResult<AmazonVoice> read_amazon_voice(const JsonValue& v) {
  auto store = [](AmazonVoice& out, std::size_t field, const JsonValue& value) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.id, read_text_value(value));
      case 1: return assign(out.name, read_text_value(value));
      case 2: return assign(out.language_code, read_text_value(value));
      case 3: return assign(out.gender, read_optional_text_value(value));
      default: return assign(out.supported_engines, read_text_list(value));
    }
  };
  return read_reply_record<AmazonVoice>(v, kAmazonVoiceShape, store);
}

// Index 0 is the voices and index 1 the token; read_amazon_voice_page tells them apart by field ==
// 0 alone, so a third entry here would be read as a token.
constexpr RecordField kAmazonPageFields[] = {{"Voices", FieldNeed::defaulted}, {"NextToken", FieldNeed::optional_inner}};
constexpr RecordShape kAmazonPageShape{"AmazonVoicePage", kAmazonPageFields};

// Here the list comes before the gender, unlike in the Azure and Amazon tables, so case 1 reads a
// list and the default reads the optional text.
constexpr RecordField kGoogleVoiceFields[] = {{"name", FieldNeed::required},
                                              {"languageCodes", FieldNeed::defaulted},
                                              {"ssmlGender", FieldNeed::optional_inner}};
constexpr RecordShape kGoogleVoiceShape{"GoogleVoice", kGoogleVoiceFields};

ReadResult<GoogleVoice> read_google_voice(const JsonValue& v) {
  auto store = [](GoogleVoice& out, std::size_t field, const JsonValue& value) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.name, read_text_value(value));
      case 1: return assign(out.language_codes, read_text_list(value));
      default: return assign(out.ssml_gender, read_optional_text_value(value));
    }
  };
  return read_reply_record<GoogleVoice>(v, kGoogleVoiceShape, store);
}

constexpr RecordField kIbmVoiceFields[] = {
    {"name", FieldNeed::required}, {"language", FieldNeed::required}, {"gender", FieldNeed::optional_inner}};
constexpr RecordShape kIbmVoiceShape{"IbmVoice", kIbmVoiceFields};

ReadResult<IbmVoice> read_ibm_voice(const JsonValue& v) {
  auto store = [](IbmVoice& out, std::size_t field, const JsonValue& value) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.name, read_text_value(value));
      case 1: return assign(out.language, read_text_value(value));
      default: return assign(out.gender, read_optional_text_value(value));
    }
  };
  return read_reply_record<IbmVoice>(v, kIbmVoiceShape, store);
}

// Shared by both catalog shapes, which differ just in the record name they carry. It has to stay a
// single field, because read_voices_object ignores the field index.
constexpr RecordField kVoicesField[] = {{"voices", FieldNeed::defaulted}};
constexpr RecordShape kGoogleCatalogShape{"GoogleVoiceCatalog", kVoicesField};
constexpr RecordShape kIbmCatalogShape{"IbmVoiceCatalog", kVoicesField};

// The stored-text regime: members in text order, so a repeated key reaches the record reader and fails.
std::optional<JsonValue> parse_reply(std::string_view body) {
  auto parsed = parse_json(body, JsonKeyOrder::as_written);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A reply of the form {"voices": [...]}.
template <typename T>
std::optional<std::vector<T>> read_voices_object(std::string_view body, const RecordShape& shape,
                                                 ReadResult<T> (*read_one)(const JsonValue&)) {
  auto value = parse_reply(body);
  if (!value) return std::nullopt;
  std::vector<T> out;
  // The index goes unnamed since "voices" is the one field in either shape. The error is swallowed
  // below: callers learn that the body was refused, not why.
  auto read = read_record(*value, shape, [&](std::size_t, const JsonValue& v) -> ReadStatus {
    return assign(out, read_record_list<T>(v, read_one));
  });
  if (!read) return std::nullopt;
  return out;
}

// ---- conversions ----

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Sets what the four cloud converters have in common. Each caller passes the same word that it
// puts in front of the first colon of the voice id, so engine_id and the id prefix agree.
VoiceSummary cloud_record(const char* engine) {
  VoiceSummary v;
  v.engine_id = engine;
  v.location = EngineLocation::cloud;
  return v;
}

std::optional<VoiceSummary> from_azure(const AzureVoice& a) {
  // An entry that was read well but has an unusable name or locale is dropped alone, through the
  // empty optional that convert_all skips. A reading failure, by contrast, refuses the whole
  // reply.
  if (!is_plain_text(a.short_name, 200) || !is_language_code(a.locale)) return std::nullopt;
  VoiceSummary v = cloud_record("azure");
  v.id = "azure:" + a.short_name;
  v.display_name = pick_display_name(a.display_name, a.short_name);
  v.language = a.locale;
  v.gender = catalog_gender(a.gender);
  // With no styles the text is just "Neural"; with a list of 14 it is "Neural · 14 styles". The
  // count is that of the list as read, which is also what goes into styles.
  v.quality = a.style_list.empty() ? std::string("Neural")
                                   : "Neural \u00b7 " + std::to_string(a.style_list.size()) + " styles";
  v.languages = {a.locale};
  v.styles = a.style_list;
  v.effects = {"eq_car", "eq_telecomhp8k"};
  // Compared with the full short name, so a longer name that merely starts with one of these does
  // not get emphasis.
  v.supports_emphasis =
      a.short_name == "en-US-DavisNeural" || a.short_name == "en-US-JaneNeural" || a.short_name == "en-US-GuyNeural";
  v.supports_say_as = v.supports_text_effects = true;
  return v;
}

// Turns one voice into one record per accepted engine. An id V with engines "standard" and
// "neural" gives amazon:standard:V and amazon:neural:V, so the engine can be told from the voice
// id. Records are added to the caller's vector, which lets fetch_amazon count them across pages.
void append_amazon(std::vector<VoiceSummary>& out, const AmazonVoice& a) {
  if (!is_plain_text(a.id, 100) || !is_language_code(a.language_code)) return;
  // The cut comes before the engine names are checked: of five listed engines the fifth is not
  // looked at, even if one of the first four is skipped as unknown.
  std::size_t engines = std::min(a.supported_engines.size(), kMaxAmazonEnginesPerVoice);
  for (std::size_t i = 0; i < engines; ++i) {
    const std::string& engine = a.supported_engines[i];
    // engine is a std::string, so == compares the characters and not the pointer kept in
    // kPollyEngines.
    if (std::none_of(kPollyEngines.begin(), kPollyEngines.end(), [&](const char* e) { return engine == e; })) continue;
    VoiceSummary v = cloud_record("amazon");
    v.id = "amazon:" + engine + ":" + a.id;
    v.display_name = pick_display_name(a.name, a.id);
    v.language = a.language_code;
    v.gender = catalog_gender(a.gender);
    v.quality = engine;
    v.languages = {a.language_code};
    // The effects follow the engine and not the voice, so two records of the same voice can
    // differ. An accepted engine outside these branches is given no effects here.
    if (engine == "standard") {
      v.effects = {"drc", "soft", "whispered"};
    } else if (engine == "neural" || engine == "long-form") {
      v.effects = {"drc"};
    }
    v.supports_emphasis = v.supports_text_effects = engine == "standard";
    v.supports_say_as = true;
    out.push_back(std::move(v));
  }
}

std::optional<VoiceSummary> from_google(const GoogleVoice& g) {
  if (!is_plain_text(g.name, 200)) return std::nullopt;
  std::vector<std::string> codes;
  // Codes that fail the check are skipped without using up the limit. From ["en_US", "en-GB",
  // "en-AU"] the first is refused for its underscore, and the voice keeps the other two, with
  // en-GB as its language.
  for (const auto& code : g.language_codes) {
    if (codes.size() == kMaxGoogleLanguageCodes) break;
    if (is_language_code(code)) codes.push_back(code);
  }
  // A voice left without a usable code is dropped, which also keeps codes.front() below valid.
  if (codes.empty()) return std::nullopt;
  VoiceSummary v = cloud_record("google");
  v.id = "google:" + g.name;
  v.display_name = g.name;
  // Copied out before codes is moved into languages further down; after that move front() could no
  // longer be relied on.
  v.language = codes.front();
  v.gender = catalog_gender(g.ssml_gender);
  // The first match decides, and the match is case-sensitive. A name holding both "Chirp" and
  // "Neural" is labelled "Chirp neural", because "Neural" is tried last.
  if (contains(g.name, "Wavenet")) {
    v.quality = "WaveNet";
  } else if (contains(g.name, "Chirp")) {
    v.quality = "Chirp neural";
  } else if (contains(g.name, "Studio")) {
    v.quality = "Studio neural";
  } else if (contains(g.name, "Neural")) {
    v.quality = "Neural";
  } else {
    v.quality = "Standard";
  }
  v.languages = std::move(codes);
  v.effects = {"headphone-class-device", "handset-class-device", "large-automotive-class-device",
               "telephony-class-application"};
  // A plain-text voice renders no markup.
  v.supports_emphasis = v.supports_say_as = v.supports_text_effects = google_voice_takes_markup(g.name);
  return v;
}

std::optional<VoiceSummary> from_ibm(const IbmVoice& i) {
  if (!is_plain_text(i.name, 200) || !is_language_code(i.language)) return std::nullopt;
  // Tested at the end of the name only. This one flag decides the styles and the emphasis, and the
  // quality text as well unless "Natural" is found first.
  const bool expressive = i.name.ends_with("Expressive");
  VoiceSummary v = cloud_record("ibm");
  v.id = "ibm:" + i.name;
  v.display_name = i.name;
  v.language = i.language;
  v.gender = catalog_gender(i.gender);
  // A name that contains "Natural" and also ends in "Expressive" is labelled "Natural", yet it
  // still gets the four styles and emphasis below.
  v.quality = contains(i.name, "Natural") ? "Natural" : expressive ? "Expressive neural" : "Enhanced neural";
  v.languages = {i.language};
  if (expressive) v.styles = {"cheerful", "empathetic", "neutral", "uncertain"};
  v.supports_emphasis = expressive;
  v.supports_say_as = true;
  return v;
}

AppError catalog_error(const char* code, const char* message_key, bool retryable) {
  return AppError{code, message_key, retryable, std::nullopt, nullptr};
}
// A reply that cannot be read is marked retryable, since the next one may be whole; a catalog over
// the limit is not, as asking again would bring the same size.
AppError reply_invalid() { return catalog_error(kCodeProviderResponseInvalid, kMessageProviderResponseInvalid, true); }
AppError too_many() { return catalog_error(kCodeVoiceCatalogTooLarge, kMessageVoiceCatalogTooLarge, false); }

// One GET under the exchange's rules, its body read under the voice-list cap.
Result<std::string> fetch_body(const HttpClient& client, const HttpRequest& request) {
  auto reply = send_provider_request(client, request, http_unset_flag());
  // The reply is checked while it is still borrowed and only then moved into the body reader, so
  // the check cannot be put after the read.
  if (!reply) return fail(reply.error());
  if (auto ok = check_provider_reply(*reply, http_unset_flag()); !ok) return fail(ok.error());
  return read_provider_body(std::move(*reply), kVoiceListByteCap, http_unset_flag());
}

template <typename Entry, typename Convert>
Result<std::vector<VoiceSummary>> convert_all(const std::vector<Entry>& entries, Convert convert) {
  // Counts the entries as received, before convert drops any: 2000 pass, while 2001 fail even if
  // some of them would have been left out.
  if (entries.size() > kMaxCatalogEntries) return fail(too_many());
  std::vector<VoiceSummary> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    // An empty result leaves the entry out without an error, so the list may be shorter than the
    // reply, and may be empty.
    if (auto record = convert(entry)) out.push_back(std::move(*record));
  }
  return out;
}

// Follows the page tokens until one is missing or empty, collecting into one vector. Every early
// way out is a failure, so records gathered from earlier pages are never returned as a partial
// list.
Result<std::vector<VoiceSummary>> fetch_amazon(const AppState& state, const HttpClient& client, const HttpsUrl& voices,
                                               const ProviderProfile& profile, const SecretMaterial& material) {
  // Comes ahead of the loop because each signature dereferences profile.region.
  if (auto ok = validate_region(profile.region); !ok) return fail(ok.error());
  std::vector<VoiceSummary> records;
  std::optional<std::string> token;
  for (std::size_t pages = 0;; ) {
    // Counts requests. If the tenth page still names a next one, the eleventh turn stops here and
    // fails before sending anything.
    if (pages == kMaxAmazonPages) return fail(catalog_error(kCodeVoiceCatalogPaginationLimit, kMessageVoiceCatalogIncomplete, true));
    ++pages;
    // Starts from the plain voices address on each turn, so the query holds the latest token alone
    // and not a chain of them.
    HttpsUrl page = voices;
    // The token has to be encoded and in place before signing, since a SigV4 signature covers the
    // query; changing the page afterwards would make the signature fail.
    if (token) page.query = "NextToken=" + sigv4_query_encode(*token);
    auto request = sign_polly_request("GET", page, "", material, *profile.region, provider_signing_time(state));
    if (!request) return fail(request.error());
    auto body = fetch_body(client, *request);
    if (!body) return fail(body.error());
    auto read = read_amazon_voice_page(*body);
    if (!read) return fail(reply_invalid());
    std::size_t considered = std::min(read->voices.size(), kMaxAmazonVoicesPerPage);
    for (std::size_t i = 0; i < considered; ++i) append_amazon(records, read->voices[i]);
    // Counts records, not voices. One page of 500 voices with 4 engines each makes exactly 2000
    // and passes; a single record more on the next page fails.
    if (records.size() > kMaxCatalogEntries) return fail(too_many());
    // An empty or absent token ends the list; one that cannot be sent back means pages are left that this
    // listing cannot reach, so it fails rather than pass for the whole list.
    if (!read->next_token || read->next_token->empty()) return records;
    // is_plain_text would refuse an overlong token too, but as an invalid reply. Testing the size
    // first gives it an error code of its own, and leaves control characters as the only thing the
    // next check can find.
    if (read->next_token->size() > kMaxAmazonTokenBytes) {
      return fail(catalog_error(kCodeVoiceCatalogTokenTooLong, kMessageVoiceCatalogToken, true));
    }
    if (!is_plain_text(*read->next_token, kMaxAmazonTokenBytes)) return fail(reply_invalid());
    token = std::move(read->next_token);
  }
}

}  // namespace

// ---- reading ----

std::optional<std::vector<AzureVoice>> read_azure_voices(std::string_view body) {
  auto value = parse_reply(body);
  if (!value) return std::nullopt;
  // Azure's reply is a bare array, with no object around it, so it does not go through
  // read_voices_object.
  auto list = read_record_list<AzureVoice>(*value, read_azure_voice);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::optional<AmazonVoicePage> read_amazon_voice_page(std::string_view body) {
  auto value = parse_reply(body);
  if (!value) return std::nullopt;
  AmazonVoicePage out;
  auto read = read_record(*value, kAmazonPageShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    if (field == 0) return assign(out.voices, read_record_list<AmazonVoice>(v, read_amazon_voice));
    return assign(out.next_token, read_optional_text_value(v));
  });
  if (!read) return std::nullopt;
  return out;
}

std::optional<std::vector<GoogleVoice>> read_google_voices(std::string_view body) {
  return read_voices_object<GoogleVoice>(body, kGoogleCatalogShape, read_google_voice);
}

std::optional<std::vector<IbmVoice>> read_ibm_voices(std::string_view body) {
  return read_voices_object<IbmVoice>(body, kIbmCatalogShape, read_ibm_voice);
}

// ---- text rules ----

bool is_plain_text(std::string_view text, std::size_t limit) {
  // Empty text fails as well, so callers use this as their test for a missing name. The limit is
  // in bytes: a two-byte UTF-8 letter counts twice.
  return !text.empty() && text.size() <= limit && !has_control_character(text);
}

bool is_language_code(std::string_view text) {
  if (text.empty() || text.size() > 35) return false;
  // Looks at the characters only and not at the form of a tag: "en-US" passes and "en_US" does
  // not, but "---" would pass too.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> catalog_gender(const std::optional<std::string>& gender) {
  // A gender that is missing, empty, too long or holds a control character costs the voice its
  // gender, not its place in the catalog.
  if (!gender || !is_plain_text(*gender, 50)) return std::nullopt;
  return gender;
}

// second is returned unchecked. Both callers pass an id that they have already put through
// is_plain_text.
std::string pick_display_name(const std::string& first, const std::string& second) {
  return is_plain_text(first, 200) ? first : second;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Made unsigned before the shift: where char is signed, a byte such as 0xC3 would be negative
    // and c >> 4 would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: 0xC3 gives 12 and 3, hence "%C3". The two bytes of "é" become "%C3%A9",
      // and "a b" becomes "a+b" by the branch above.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- fetching and the cache ----

Result<std::vector<VoiceSummary>> fetch_provider_voice_catalog(const AppState& state, const ProviderProfile& profile,
                                                               const SecretMaterial& material) {
  // The profile and the credential are both checked before a client is built, so a refused one
  // sends no request. This holds for openai too, although its list needs no network.
  if (auto ok = resolve_provider_profile(profile); !ok) return fail(ok.error());
  const std::string& id = profile.provider;
  if (auto ok = validate_provider_credential(id, material); !ok) return fail(ok.error());
  if (id == "openai") return openai_builtin_voices();
  // Lets in the four providers handled below and nothing else. The end of the function relies on
  // it by taking whatever is neither azure nor google for ibm.
  if (id != "azure" && id != "google" && id != "ibm" && id != "amazon") return fail(validation_error("provider"));

  auto client = build_provider_http_client(provider_transport(state));
  if (!client) return fail(client.error());
  auto endpoints = resolve_provider_endpoint({id, profile.region, profile.endpoint});
  if (!endpoints) return fail(endpoints.error());
  // An endpoint can resolve without a voices address; this has to be ruled out before the
  // dereferences below.
  if (!endpoints->voices) return fail(validation_error("endpoint"));
  // Amazon leaves here because its requests are signed page by page, while the other three send
  // one GET with the key in a header.
  if (id == "amazon") return fetch_amazon(state, *client, *endpoints->voices, profile, material);

  HttpRequest request{"GET", endpoints->voices->text(), {}, ""};
  if (id == "azure") request.headers.emplace_back("Ocp-Apim-Subscription-Key", material.credential);
  if (id == "google") request.headers.emplace_back("x-goog-api-key", material.credential);
  // Basic authentication with the literal user name "apikey" and the credential as the password,
  // joined by a colon before encoding.
  if (id == "ibm") request.headers.emplace_back("Authorization", "Basic " + base64_encode("apikey:" + material.credential));
  auto body = fetch_body(*client, request);
  if (!body) return fail(body.error());
  if (id == "azure") {
    auto voices = read_azure_voices(*body);
    if (!voices) return fail(reply_invalid());
    return convert_all(*voices, from_azure);
  }
  if (id == "google") {
    auto voices = read_google_voices(*body);
    if (!voices) return fail(reply_invalid());
    return convert_all(*voices, from_google);
  }
  // Only ibm is left at this point.
  auto voices = read_ibm_voices(*body);
  if (!voices) return fail(reply_invalid());
  return convert_all(*voices, from_ibm);
}

Result<std::vector<VoiceSummary>> provider_voice_list(AppState& state, const std::string& provider_id) {
  if (state.database == nullptr) return fail(database_error());
  // A failing cache read ends the call; it is not treated as a miss, so it does not lead to a
  // fetch.
  auto cached = load_cached_voices(*state.database, provider_id, now_ms());
  if (!cached) return fail(cached.error());
  // The outer layer is the Result and the inner one says whether a list was found. Presence is
  // tested, not length, so a cached empty list is an answer too.
  if (*cached) return std::move(**cached);
  // The secret is read only after a miss, so a list served from the cache does not touch the
  // credential.
  auto secret = read_provider_secret(state, provider_id);
  if (!secret) return fail(secret.error());
  auto voices = fetch_provider_voice_catalog(state, secret->profile, secret->material);
  if (!voices) return fail(voices.error());
  // A list the cache refuses is not answered either: both callers see the same catalog or none.
  if (auto stored = store_voice_cache(*state.database, provider_id, *voices, now_ms() + kVoiceCacheLifetimeMs); !stored) {
    return fail(stored.error());
  }
  return voices;
}

}  // namespace taliven
