// The providers' public hosts and the request URLs formed from a connection's settings. Sending the requests is
// infrastructure/provider/provider_http.cpp's work.
#include "providers/provider_endpoints.h"

#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>

#include "application/unicode_text.h"
#include "providers/cloud_markup.h"
#include "providers/provider_rules.h"
#include "speech/text_preparation.h"

namespace taliven {

namespace {

struct Paths {
  const char* list;
  const char* synthesis;
};

Result<ProviderEndpoints> endpoints_under(const HttpsUrl& base, Paths paths, bool keep_base_path, bool has_voices) {
  auto list = join_provider_path(base, paths.list, keep_base_path);
  if (!list) return fail(list.error());
  auto synthesis = join_provider_path(base, paths.synthesis, keep_base_path);
  if (!synthesis) return fail(synthesis.error());
  ProviderEndpoints out{std::move(*synthesis), *list, std::nullopt};
  if (has_voices) out.voices = std::move(*list);
  return out;
}

// "https://" + host + "/", refused with field as given when it does not parse.
Result<HttpsUrl> base_of_host(const std::string& host, const char* field) {
  auto url = parse_https_url("https://" + host + "/");
  if (!url) return fail(validation_error(field));
  return std::move(*url);
}

}  // namespace

const ProviderHostSettings& provider_host_settings() {
  static const ProviderHostSettings settings;
  return settings;
}

Result<HttpsUrl> join_provider_path(const HttpsUrl& base, std::string_view relative, bool keep_base_path) {
  HttpsUrl copy = base;
  if (!keep_base_path) copy.path.assign(1, '/');
  copy.query.reset();
  copy.fragment.reset();
  auto joined = resolve_https_path(copy, relative);
  if (!joined) return fail(validation_error("endpoint"));
  return std::move(*joined);
}

Result<ProviderEndpoints> resolve_provider_endpoint(const ProviderConnectionSettings& settings) {
  const auto& hosts = provider_host_settings();
  const std::string& id = settings.provider;
  if (id == "azure") {
    if (settings.endpoint && !is_blank_text(*settings.endpoint)) {
      auto base = validate_azure_endpoint(*settings.endpoint);
      if (!base) return fail(base.error());
      if (base->host.empty()) return fail(validation_error("endpoint"));
      if (base->host.ends_with(hosts.azure_resource_suffix)) {
        return endpoints_under(*base, {"tts/cognitiveservices/voices/list", "tts/cognitiveservices/v1"}, false, true);
      }
      return endpoints_under(*base, {"cognitiveservices/voices/list", "cognitiveservices/v1"}, false, true);
    }
    if (auto ok = validate_region(settings.region); !ok) return fail(ok.error());
    auto base = base_of_host(*settings.region + hosts.azure_regional_domain, "region");
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"cognitiveservices/voices/list", "cognitiveservices/v1"}, false, true);
  }
  if (id == "amazon") {
    if (auto ok = validate_region(settings.region); !ok) return fail(ok.error());
    auto base = base_of_host(hosts.polly_host_prefix + *settings.region + hosts.polly_host_suffix, "region");
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"v1/voices", "v1/speech"}, false, true);
  }
  if (id == "openai") {
    auto base = base_of_host(hosts.openai_host, "endpoint");
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"v1/models", "v1/audio/speech"}, false, false);
  }
  if (id == "google") {
    auto base = base_of_host(hosts.google_host, "endpoint");
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"v1/voices", "v1/text:synthesize"}, false, true);
  }
  if (id == "ibm") {
    if (!settings.endpoint) return fail(validation_error("endpoint"));
    auto base = validate_ibm_endpoint(*settings.endpoint);
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"v1/voices", "v1/synthesize"}, true, true);
  }
  return fail(validation_error("provider"));
}

namespace {

// The documented most of one request's text, markup included.
constexpr std::size_t kPollyTextChars = 6000;     // characters of "Text", tags included
constexpr std::size_t kGoogleInputBytes = 5000;   // bytes of input.ssml or input.text
constexpr std::size_t kIbmTextBytes = 5000;       // "5 KB" of "text", markup included
constexpr std::size_t kAzureSsmlBytes = 65536;    // one SSML message

std::size_t escaped_length(char32_t c, std::size_t plain) {
  switch (c) {
    case U'&': return 5;
    case U'<':
    case U'>': return 4;
    case U'"':
    case U'\'': return 6;
    default: return plain;
  }
}
std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
std::size_t escaped_utf8_bytes(char32_t c) { return escaped_length(c, utf8_length(c)); }
std::size_t escaped_characters(char32_t c) { return escaped_length(c, 1); }

// Azure returns at most ten minutes of audio a request and drops the rest without an error, so a request is
// also sized by the audio it makes: this many minutes at the pace of the segment's slowest script.
constexpr double kAzureMinutesPerRequest = 8.0;
// Characters a minute at rate 1, at a brisk reading pace, by script: letters of alphabets (about 170 English
// words), Thai, Lao, Khmer and Myanmar letters and marks, and one syllable per Han, kana or Hangul character.
constexpr double kAlphabeticCharsPerMinute = 1000.0;
constexpr double kSoutheastAsianCharsPerMinute = 600.0;
constexpr double kSyllabicCharsPerMinute = 360.0;

double chars_per_minute(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_YI:
      return kSyllabicCharsPerMinute;
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return kSoutheastAsianCharsPerMinute;
    default:
      return kAlphabeticCharsPerMinute;
  }
}

// The characters of one Azure request: the minute budget at the slowest script the text holds, spoken at the
// segment's rate (rate 2 says twice as much in a minute).
std::size_t azure_audio_chars(const SynthesisRequest& segment) {
  double slowest = kAlphabeticCharsPerMinute;
  for (char32_t c : decode_utf8(segment.text)) slowest = std::min(slowest, chars_per_minute(c));
  const double chars = std::floor(kAzureMinutesPerRequest * slowest * static_cast<double>(segment.rate));
  return chars < 1.0 ? 1 : static_cast<std::size_t>(chars);
}

// The provider's own name of the voice, as the markup builder takes it.
std::optional<std::string> markup_voice_name(const SynthesisRequest& segment) {
  const std::string& id = segment.engine_id;
  if (id == "amazon") {
    auto polly = parse_polly_voice_id(segment.voice_id);
    return polly ? std::optional<std::string>(polly->voice) : std::nullopt;
  }
  const std::string prefix = id + ":";
  if (!segment.voice_id.starts_with(prefix)) return std::nullopt;
  return segment.voice_id.substr(prefix.size());
}

}  // namespace

Result<ChunkBudget> provider_chunk_budget(const SynthesisRequest& segment) {
  auto limit = provider_chunk_limit(segment.engine_id);
  if (!limit) return fail(limit.error());
  ChunkBudget budget{*limit};
  const std::string& id = segment.engine_id;
  if (id == "azure") budget.max_chars = std::min(*limit, azure_audio_chars(segment));
  if (id == "openai") return budget;  // plain text, limited in characters only
  auto name = markup_voice_name(segment);
  if (!name) return budget;
  if (id == "google" && !google_voice_takes_markup(*name)) {
    budget.max_sent = kGoogleInputBytes;
    budget.sent_cost = utf8_length;
    return budget;
  }
  // The markup around an empty text is what every chunk adds to its own escaped characters.
  SynthesisRequest bare = segment;
  bare.text_effects.clear();
  auto markup = build_cloud_ssml(id, segment.locale, *name, "", bare);
  if (!markup) return budget;
  if (id == "amazon") {
    budget.max_sent = kPollyTextChars;
    budget.sent_overhead = count_scalars(*markup);
    budget.sent_cost = escaped_characters;
    return budget;
  }
  budget.max_sent = id == "google" ? kGoogleInputBytes : id == "ibm" ? kIbmTextBytes : kAzureSsmlBytes;
  budget.sent_overhead = markup->size();
  budget.sent_cost = escaped_utf8_bytes;
  return budget;
}

Result<std::uint64_t> count_provider_chunks(const SynthesisRequest& segment) {
  auto budget = provider_chunk_budget(segment);
  if (!budget) return fail(budget.error());
  return static_cast<std::uint64_t>(split_text_chunks(segment.text, *budget).size());
}

}  // namespace taliven
