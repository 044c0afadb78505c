// Cloud synthesis: one segment into one audio file on its provider, one exact request per chunk (marked up,
// and signed for Amazon), each reply a part file beside the output, the parts moved or joined into it.
//
//   auto requests = check_cloud_segment(segment);   // every request built as it would be sent, none sent
//   Status ok = synthesize_cloud_segment(state, segment, output, cancel, progress);   // jobs and previews
//   // one chunk, for a caller that holds the connection itself:
//   Status ok = synthesize_with_provider({client, endpoints, profile, secret, clock_ms}, segment, chunk, part, cancel);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/provider/credential_vault.h"
#include "infrastructure/provider/http_client.h"
#include "providers/provider_chunks.h"
#include "providers/provider_endpoints.h"
#include "providers/voice_catalog.h"
#include "records/records.h"
#include "records/synthesis_records.h"
#include "speech/chunk_progress.h"

namespace taliven {

// ---- failure codes ----

inline constexpr const char* kCodeCloudAcknowledgementRequired = "cloud_acknowledgement_required";
inline constexpr const char* kCodeProviderRequestInvalid = "provider_request_invalid";

// "cloud_acknowledgement_required": the provider or the request lacks the user's consent to send the text.
AppError cloud_acknowledgement_error();

// ---- limits ----

// The most audio one Google reply may carry once decoded, and the most its JSON may take.
inline constexpr std::uint64_t kGoogleAudioByteCap = 536'870'912;
// The most PCM a wrapped Polly WAV can hold: its RIFF size, n + 36, must fit in 32 bits.
inline constexpr std::uint64_t kMaxPollyPcmBytes = 4'294'967'259;

// ---- one chunk ----

struct CloudConnection {
  const HttpClient& client;
  const ProviderEndpoints& endpoints;
  const ProviderProfile& profile;
  const SecretMaterial& secret;
  std::int64_t signing_time_ms;  // Amazon's requests are signed for this time
};

// One request for the chunk; on success the audio is at output (which must not exist), on failure nothing is.
// sentences are the chunk's pieces of cut sentences (provider_chunks.h), each marked as a sentence of its own.
Status synthesize_with_provider(const CloudConnection& connection, const SynthesisRequest& segment,
                                std::string_view chunk, const std::filesystem::path& output,
                                const HttpCancelFlag& cancel, const std::vector<TextRange>& sentences = {});

// A streamed WAV whose last chunk is "data" may carry 0 or 0xFFFFFFFF for the RIFF or data size: the true
// sizes are written in their place. Any other file is left as it is for the probe to judge.
Status repair_streamed_wav_sizes(const std::filesystem::path& path);

// ---- one segment ----

// The segment's requests built as synthesize_cloud_segment builds them before it sends the first (the voice
// id's form, the chunk plan, each chunk's markup and body), nothing sent: the refusal its synthesis would meet
// before any request, else how many requests it makes. Needs no connection, so it can run before a job is stored.
Result<std::uint64_t> check_cloud_segment(const SynthesisRequest& segment);

// The segment's audio into output in its outputFormat, progress after each chunk (progress may be empty). The
// part files are gone afterwards; after a failure the output is gone too.
Status synthesize_cloud_segment(AppState& state, const SynthesisRequest& segment, const std::filesystem::path& output,
                                const CancelFlag& cancel, const ChunkProgress& progress);

}  // namespace taliven
