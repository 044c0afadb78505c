// The provider connection rules and the cloud voice vocabulary. The hosts and suffixes the endpoint rules compare
// against are in provider_endpoints.cpp; the vault entry forms in infrastructure/provider/credential_vault.cpp.
#include "providers/provider_rules.h"

#include <algorithm>

#include "application/unicode_text.h"
#include "infrastructure/database/database.h"
#include "providers/provider_endpoints.h"
#include "speech/text_preparation.h"

namespace taliven {

namespace {

constexpr const char* kMessageEmphasisUnavailable = "error.emphasisUnsupported";

// Upper case is refused, not folded, so "US-East-1" is no region.
bool is_lower_or_digit_or_hyphen(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Leaves out spaces, colons and line ends, which matters because the routing values travel as
// request headers.
bool is_routing_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Empty parts are kept, so "amazon:neural:" gives three parts with an empty last one, and empty
// text gives one empty part. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// The shared endpoint procedure: an https URL with a host on one of the suffixes, nothing else attached.
Result<HttpsUrl> validate_endpoint(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  auto url = parse_https_url(text);
  if (!url || url->host.empty()) return fail(validation_error("endpoint"));
  if (!url->username.empty() || !url->password.empty()) return fail(validation_error("endpoint"));
  if (url->port) return fail(validation_error("endpoint"));
  // Each suffix begins with a dot, so a label must stand before it: the bare service domain is refused.
  bool on_suffix = std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view suffix) {
    // Looks at the parsed host, not the text, so a service domain that appears only in the path
    // does not count. Against the 21 bytes of ".speech.microsoft.com", the 31-byte
    // eastus.tts.speech.microsoft.com passes.
    return url->host.size() > suffix.size() && url->host.ends_with(suffix);
  });
  if (!on_suffix) return fail(validation_error("endpoint"));
  if (url->query || url->fragment) return fail(validation_error("endpoint"));
  return std::move(*url);
}

}  // namespace

// Decoding first lets multi-byte spaces count as blank too, such as the three-byte U+3000.
bool is_blank_text(std::string_view text) { return is_all_white_space(decode_utf8(text)); }

Status validate_provider_id(std::string_view provider_id) {
  // The known ids are those that have a label. A new provider needs one, and also its own branch
  // in resolve_provider_endpoint and validate_provider_voice, which refuse ids they do not name.
  if (provider_label(provider_id) == nullptr) return fail(validation_error("provider"));
  return {};
}

Status validate_secret_text(std::string_view text, const char* field) {
  // The size is tested first, so the decoding in the blank test has a bounded input. Nothing is
  // trimmed: a key pasted with a trailing line feed is refused, not repaired.
  if (text.size() > kMaxSecretTextBytes) return fail(validation_error(field));
  if (is_blank_text(text)) return fail(validation_error(field));
  if (has_control_character(text)) return fail(validation_error(field));
  return {};
}

Status validate_region(const std::optional<std::string>& region) {
  // The empty test is needed because all_of is true for an empty range.
  if (!region || region->empty() || region->size() > kMaxRegionBytes) return fail(validation_error("region"));
  if (!std::all_of(region->begin(), region->end(), is_lower_or_digit_or_hyphen)) return fail(validation_error("region"));
  return {};
}

Status validate_routing_value(const std::optional<std::string>& value, const char* field) {
  // Unset and empty differ: no value passes, an empty string is refused below.
  if (!value) return {};
  if (value->empty() || value->size() > kMaxRoutingValueBytes) return fail(validation_error(field));
  if (!std::all_of(value->begin(), value->end(), is_routing_byte)) return fail(validation_error(field));
  return {};
}

Result<HttpsUrl> validate_azure_endpoint(std::string_view text) {
  const auto& hosts = provider_host_settings();
  auto url = validate_endpoint(text, {hosts.azure_speech_suffix, hosts.azure_resource_suffix});
  if (!url) return url;
  // Whatever path the user copied is dropped: requests go to the host with fixed paths.
  url->path = "/";
  return url;
}

// The closing slash matters to join_provider_path: in standard URL resolution a relative path
// replaces whatever follows the last slash, so without it "/instances/abc" would lose "abc".
Result<HttpsUrl> validate_ibm_endpoint(std::string_view text) {
  const auto& hosts = provider_host_settings();
  auto url = validate_endpoint(text, {hosts.ibm_suffix, hosts.ibm_legacy_suffix});
  if (!url) return url;
  // An IBM service URL names its instance in the path ("/instances/<id>"); requests live under it.
  if (!url->path.ends_with('/')) url->path += '/';
  return url;
}

// Only checks, and the parsed URLs are thrown away; resolve_provider_endpoint parses the endpoint
// again when it forms the requests. Google and OpenAI need no region or endpoint, so they go
// straight to the routing values.
Status resolve_provider_profile(const ProviderProfile& profile) {
  if (auto ok = validate_provider_id(profile.provider); !ok) return ok;
  if (!profile.connected) return fail(provider_not_connected_error());
  const std::string& id = profile.provider;
  if (id == "azure") {
    // Needed even when an endpoint is stored, though resolve_provider_endpoint would then not use
    // the region.
    if (auto ok = validate_region(profile.region); !ok) return ok;
    if (profile.endpoint && !is_blank_text(*profile.endpoint)) {
      if (auto url = validate_azure_endpoint(*profile.endpoint); !url) return fail(url.error());
    }
  } else if (id == "amazon") {
    if (auto ok = validate_region(profile.region); !ok) return ok;
  } else if (id == "ibm") {
    if (!profile.endpoint) return fail(validation_error("endpoint"));
    if (auto url = validate_ibm_endpoint(*profile.endpoint); !url) return fail(url.error());
  }
  // Checked for every provider, not only for OpenAI.
  if (auto ok = validate_routing_value(profile.routing_project, "routing_project"); !ok) return ok;
  return validate_routing_value(profile.routing_organization, "routing_organization");
}

Status validate_provider_credential(std::string_view provider_id, const SecretMaterial& material) {
  if (auto ok = validate_secret_text(material.credential, "credential"); !ok) return ok;
  if (provider_id == "amazon") {
    // A missing secret gets the same field as a malformed one. For other providers a secret is not
    // looked at.
    if (!material.secret) return fail(validation_error("secret"));
    if (auto ok = validate_secret_text(*material.secret, "secret"); !ok) return ok;
  }
  // Tested whenever present, whatever the provider; an empty token is refused as blank, so "no
  // token" must be an unset value.
  if (material.session_token) return validate_secret_text(*material.session_token, "session_token");
  return {};
}

Status validate_provider_voice(std::string_view provider_id, std::string_view voice_id) {
  // A first bound only, since each form has a tighter one: a Google id ends at 7 + 200 = 207
  // bytes.
  if (voice_id.size() > kMaxVoiceIdBytes || has_control_character(voice_id)) return fail(validation_error("voice"));
  auto named = [&](std::string_view prefix) -> Status {
    if (!voice_id.starts_with(prefix)) return fail(validation_error("voice"));
    // Cannot wrap, because the prefix was just found at the start. The rest is not split, so a
    // colon inside an Azure, Google or IBM name passes.
    std::size_t rest = voice_id.size() - prefix.size();
    if (rest < 1 || rest > kMaxVoiceNameBytes) return fail(validation_error("voice"));
    return {};
  };
  if (provider_id == "azure") return named("azure:");
  if (provider_id == "google") return named("google:");
  if (provider_id == "ibm") return named("ibm:");
  if (provider_id == "amazon") {
    if (auto id = parse_polly_voice_id(voice_id); !id) return fail(id.error());
    return {};
  }
  if (provider_id == "openai") {
    if (auto id = parse_openai_voice_id(voice_id); !id) return fail(id.error());
    return {};
  }
  return fail(validation_error("voice"));
}

bool google_voice_takes_markup(std::string_view voice_name) {
  // The hyphens belong to the match: "-Chirp-HD-" does not occur in "en-US-Chirp3-HD-Charon", so
  // each family needs its own entry.
  for (std::string_view family : {"-Chirp3-HD-", "-Chirp-HD-", "-Journey-"}) {
    if (voice_name.find(family) != std::string_view::npos) return false;
  }
  return true;
}

bool google_voice_takes_rate(std::string_view voice_name) {
  // Chirp 3 HD is missing on purpose: such a voice fails google_voice_takes_markup yet passes
  // here.
  for (std::string_view family : {"-Chirp-HD-", "-Journey-"}) {
    if (voice_name.find(family) != std::string_view::npos) return false;
  }
  return true;
}

// Works on its own copy and only switches capabilities off, so a voice never gains what its engine
// lacks.
TtsCapabilities voice_capabilities(TtsCapabilities engine, std::string_view voice_id) {
  if (engine.engine_id == "amazon") {
    auto polly = parse_polly_voice_id(voice_id);
    // "amazon:neural:Joanna" loses pitch and "amazon:standard:Joanna" keeps it; an id that does
    // not parse changes nothing.
    if (polly && polly->engine != "standard") engine.supports_pitch = false;
  } else if (engine.engine_id == "google" && voice_id.starts_with("google:")) {
    // 7 is the length of "google:".
    const std::string_view name = voice_id.substr(7);
    if (!google_voice_takes_markup(name)) {
      engine.supports_pitch = engine.supports_ssml = false;
      engine.supports_emphasis = engine.supports_say_as = engine.supports_text_effects = false;
    }
    if (!google_voice_takes_rate(name)) engine.supports_rate = false;
  }
  return engine;
}

AppError emphasis_unavailable_error() {
  AppError error = validation_error("emphasis");
  // Only the message is replaced; the code and the field stay those of a validation error.
  error.message_key = kMessageEmphasisUnavailable;
  return error;
}

// Expects a segment whose controls already carry the emphasis, and puts the request's values back
// where the voice cannot follow. On a neural Polly voice the pitch returns to the request's, while
// rate and volume keep the emphasis if the engine supports them.
Status fit_local_emphasis(const SynthesisRequest& request, SynthesisRequest& segment) {
  const TtsTextEffect* last = nullptr;
  for (const auto& effect : segment.text_effects) {
    // With several emphasis effects the last one decides. The pointer refers into the segment's
    // own list, which must stay unchanged until it has been copied below.
    if (parse_local_emphasis(effect)) last = &effect;
  }
  if (last == nullptr) return {};
  auto engine = engine_output_formats(segment.engine_id);
  if (!engine) return {};  // the system synthesizer changes all three
  const TtsCapabilities voice = voice_capabilities(std::move(*engine), segment.voice_id);
  // What the level changes, read from the one table of levels on neutral controls.
  SynthesisRequest level;
  // The segment's own controls would not do for this, as they may also hold the user's pitch or
  // volume.
  level.text_effects = {*last};
  apply_local_emphasis(level);
  // Neutral is 0 for pitch and 1 for volume. Rate takes no part in the decision: a level the voice
  // could follow by rate alone is still refused.
  const bool by_pitch = voice.supports_pitch && !is_neutral_control(level.pitch, 0.0f);
  const bool by_volume = voice.supports_volume && !is_neutral_control(level.volume, 1.0f);
  // Comes before the assignments below, so a refused segment is left untouched.
  if (!by_pitch && !by_volume) return fail(emphasis_unavailable_error());
  if (!voice.supports_rate) segment.rate = request.rate;
  if (!voice.supports_pitch) segment.pitch = request.pitch;
  if (!voice.supports_volume) segment.volume = request.volume;
  return {};
}

Result<PollyVoiceId> parse_polly_voice_id(std::string_view voice_id) {
  auto parts = split_colons(voice_id);
  // Exactly three parts, so a further colon as in "amazon:neural:Joanna:x" is refused. Only the
  // form is checked, not whether Polly has such a voice with that engine.
  if (parts.size() != 3 || parts[0] != "amazon") return fail(validation_error("voice"));
  bool engine = std::any_of(kPollyEngines.begin(), kPollyEngines.end(), [&](const char* e) { return parts[1] == e; });
  if (!engine) return fail(validation_error("voice"));
  if (parts[2].empty() || parts[2].size() > kMaxPollyVoiceBytes || has_control_character(parts[2])) {
    return fail(validation_error("voice"));
  }
  // Copies the views into strings, so the result does not depend on the caller's text.
  return PollyVoiceId{std::string(parts[1]), std::string(parts[2])};
}

Result<OpenAiVoiceId> parse_openai_voice_id(std::string_view voice_id) {
  auto parts = split_colons(voice_id);
  if (parts.size() != 3 || parts[0] != "openai" || parts[1] != kOpenAiModel) return fail(validation_error("voice"));
  // A closed list, unlike Polly's names. Comparing a string_view with each entry compares the
  // characters, and case counts: "Alloy" is refused.
  bool known = std::any_of(kOpenAiVoices.begin(), kOpenAiVoices.end(), [&](const char* v) { return parts[2] == v; });
  if (!known) return fail(validation_error("voice"));
  return OpenAiVoiceId{std::string(parts[1]), std::string(parts[2])};
}

std::vector<VoiceSummary> openai_builtin_voices() {
  std::vector<VoiceSummary> voices;
  voices.reserve(kOpenAiVoices.size());
  for (const char* voice : kOpenAiVoices) {
    VoiceSummary v;
    // Built from the same constants parse_openai_voice_id compares with, so each listed id parses.
    v.id = std::string("openai:") + kOpenAiModel + ":" + voice;
    v.display_name = voice;
    // ASCII capitals lie 32 below the small letters: 'a' (97) becomes 'A' (65), "alloy" shows as
    // "Alloy". The id keeps its lower case.
    if (v.display_name[0] >= 'a' && v.display_name[0] <= 'z') v.display_name[0] = static_cast<char>(v.display_name[0] - 32);
    v.language = "multilingual";
    v.engine_id = "openai";
    v.location = EngineLocation::cloud;
    v.quality = kOpenAiModel;
    v.languages = {"multilingual"};
    voices.push_back(std::move(v));
  }
  return voices;
}

}  // namespace taliven
