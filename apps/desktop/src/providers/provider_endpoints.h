// Where each provider's requests go: the public hosts and domain suffixes and the three request URLs of a
// connection (synthesis, connection test, voice list). How many requests a segment needs is provider_chunks.h's.
//
//   auto endpoints = resolve_provider_endpoint({"azure", profile.region, profile.endpoint});
//   endpoints->synthesis.text();   // https://eastus.tts.speech.microsoft.com/cognitiveservices/v1
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "infrastructure/provider/https_url.h"

namespace taliven {

// The providers' documented public endpoints.
struct ProviderHostSettings {
  std::string azure_regional_domain = ".tts.speech.microsoft.com";      // <region> + this
  std::string azure_speech_suffix = ".speech.microsoft.com";             // custom endpoints, speech paths
  std::string azure_resource_suffix = ".cognitiveservices.azure.com";    // custom endpoints, "tts/" paths
  std::string polly_host_prefix = "polly.";                              // polly.<region>.amazonaws.com
  std::string polly_host_suffix = ".amazonaws.com";
  std::string openai_host = "api.openai.com";
  std::string google_host = "texttospeech.googleapis.com";
  std::string ibm_suffix = ".text-to-speech.watson.cloud.ibm.com";        // today's service URLs
  std::string ibm_legacy_suffix = ".watsonplatform.net";                  // service URLs of older instances
};
const ProviderHostSettings& provider_host_settings();

// The settings an endpoint is formed from: a stored profile's, or a connect request's.
struct ProviderConnectionSettings {
  std::string provider;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
};

struct ProviderEndpoints {
  HttpsUrl synthesis;
  HttpsUrl probe;
  std::optional<HttpsUrl> voices;  // none for openai, whose voices are built in
};

// The three URLs; validation fields "provider", "region" or "endpoint".
Result<ProviderEndpoints> resolve_provider_endpoint(const ProviderConnectionSettings& settings);
// A fixed relative path under a base (query and fragment dropped); field "endpoint" when it fails. The base's
// path is dropped to "/" except for IBM, whose service URL carries its instance path.
Result<HttpsUrl> join_provider_path(const HttpsUrl& base, std::string_view relative, bool keep_base_path);
}  // namespace taliven
