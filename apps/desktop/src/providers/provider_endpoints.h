// Where each provider's requests go: the public hosts and domain suffixes, the three request URLs of a
// connection (synthesis, connection test, voice list) and the number of requests a segment needs.
//
//   auto endpoints = resolve_provider_endpoint({"azure", profile.region, profile.endpoint});
//   endpoints->synthesis.text();   // https://eastus.tts.speech.microsoft.com/cognitiveservices/v1
//   auto chunks = count_provider_chunks(segment);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "infrastructure/provider/https_url.h"
#include "records/synthesis_records.h"
#include "speech/text_preparation.h"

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
// How the segment's chunks are measured at its provider: the characters of the chunk limit (for Azure also no
// more than about 8 minutes of speech at the segment's rate and its slowest script), and the request text each
// chunk becomes (markup and escaping included) within the provider's own limit: Polly 6,000 characters, Google
// 5,000 bytes, IBM 5,000 bytes, Azure 64 KiB. When the markup cannot be built the
// characters alone count (the request then fails with the builder's error). Field "provider" for an unknown one.
Result<ChunkBudget> provider_chunk_budget(const SynthesisRequest& segment);
// The requests a segment of a cloud engine needs at its provider's budget.
Result<std::uint64_t> count_provider_chunks(const SynthesisRequest& segment);

}  // namespace taliven
