// The rules every provider setting, credential text and voice id must satisfy, at connect time and again at
// each use of a stored connection; and the cloud voice vocabulary (voice-id forms, the Polly engines, the OpenAI
// model and its built-in voices). Pure checks: refusals are validation errors naming the field.
//
//   if (auto ok = resolve_provider_profile(profile); !ok) return ok;          // stored settings still usable?
//   if (auto ok = validate_provider_credential(id, material); !ok) return ok;
//   if (auto ok = validate_provider_voice(id, request.voice_id); !ok) return ok;
//   auto polly = parse_polly_voice_id("amazon:neural:Joanna");               // {engine, voice}
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/provider/credential_vault.h"
#include "infrastructure/provider/https_url.h"
#include "records/records.h"
#include "records/synthesis_records.h"

namespace taliven {

// ---- limits ----

// Longest credential text, in UTF-8 bytes, untrimmed.
inline constexpr std::size_t kMaxSecretTextBytes = 16'384;
inline constexpr std::size_t kMaxRegionBytes = 64;
inline constexpr std::size_t kMaxRoutingValueBytes = 128;
inline constexpr std::size_t kMaxVoiceIdBytes = 300;
// What follows "azure:", "google:" or "ibm:".
inline constexpr std::size_t kMaxVoiceNameBytes = 200;
inline constexpr std::size_t kMaxPollyVoiceBytes = 100;

// ---- provider settings ----

// One of the five provider ids exactly, else field "provider".
Status validate_provider_id(std::string_view provider_id);
// At most 16,384 bytes, not blank, no control character anywhere; else the field given.
Status validate_secret_text(std::string_view text, const char* field);
// 1 to 64 bytes of a-z, 0-9 and "-"; absent is refused. Field "region".
Status validate_region(const std::optional<std::string>& region);
// Absent passes; else 1 to 128 bytes of ASCII letters, digits, "-", "." and "_". Field as given.
Status validate_routing_value(const std::optional<std::string>& value, const char* field);
// An https URL without user, port (443 aside), query or fragment on an Azure service domain; path "/".
Result<HttpsUrl> validate_azure_endpoint(std::string_view text);
// The same on an IBM service domain; its instance path is kept, ending in "/".
Result<HttpsUrl> validate_ibm_endpoint(std::string_view text);
// True when the text is empty or only Unicode white space (a blank endpoint counts as none).
bool is_blank_text(std::string_view text);

// Whether a stored profile can be used: its id, connected, and the settings its provider needs.
Status resolve_provider_profile(const ProviderProfile& profile);
// The credential, for "amazon" also the secret, and a session token when given.
Status validate_provider_credential(std::string_view provider_id, const SecretMaterial& material);
// A voice id of that provider's form; field "voice".
Status validate_provider_voice(std::string_view provider_id, std::string_view voice_id);

// ---- voice vocabulary ----

// The Polly engines, in order.
inline constexpr std::array<const char*, 4> kPollyEngines = {"standard", "neural", "long-form", "generative"};
// The only OpenAI model, in every OpenAI voice id and request.
inline constexpr const char* kOpenAiModel = "gpt-4o-mini-tts";
// The OpenAI voices, in the order of the built-in list.
inline constexpr std::array<const char*, 13> kOpenAiVoices = {"alloy", "ash",   "ballad",  "coral", "echo",
                                                              "fable", "nova",  "onyx",    "sage",  "shimmer",
                                                              "verse", "marin", "cedar"};

struct PollyVoiceId {
  std::string engine;
  std::string voice;
};
struct OpenAiVoiceId {
  std::string model;
  std::string voice;
};

// "amazon:" engine ":" voice (1 to 100 bytes, no control character, no ":"); else field "voice".
Result<PollyVoiceId> parse_polly_voice_id(std::string_view voice_id);
// "openai:gpt-4o-mini-tts:" and one of the 13 voices; else field "voice".
Result<OpenAiVoiceId> parse_openai_voice_id(std::string_view voice_id);
// The 13 built-in OpenAI voices, freshly built.
std::vector<VoiceSummary> openai_builtin_voices();

// ---- what one voice takes ----

// Google's Chirp 3 HD, Chirp HD and Journey voices, known by their names as the catalog lists them
// ("en-US-Chirp3-HD-Charon", "en-US-Journey-D"), take plain text only and no pitch.
bool google_voice_takes_markup(std::string_view voice_name);
// Google's Chirp HD and Journey voices refuse a speaking rate, even 1.0; Chirp 3 HD and the others take one.
bool google_voice_takes_rate(std::string_view voice_name);
// The engine's capabilities as the voice honours them: no pitch on Polly's engines other than standard, no
// markup (so no emphasis, say-as or text effects) and no pitch for Google's plain-text voices, and no rate for
// Chirp HD and Journey. Any other voice id leaves them as they are.
TtsCapabilities voice_capabilities(TtsCapabilities engine, std::string_view voice_id);

// Local emphasis on a cloud voice is imitated only with the controls that voice has: the rate, pitch or volume
// it cannot change goes back to the request's own value. A level whose pitch and volume change the voice can
// make neither of is refused (emphasis_unavailable_error). Segments of other engines and without local emphasis
// pass as they are.
Status fit_local_emphasis(const SynthesisRequest& request, SynthesisRequest& segment);
// "validation_failed" naming the field "emphasis", with its own message: the voice has nothing to imitate it with.
AppError emphasis_unavailable_error();

}  // namespace taliven
