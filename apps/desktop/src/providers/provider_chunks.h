// How a segment's text becomes requests at its provider: the budget each request is measured by (characters,
// the request text as sent, Azure's minutes of audio, Google's longest sentence) and the one chunk plan that
// the synthesize command counts, the job worker counts and the synthesis sends.
//
//   auto chunks = plan_provider_chunks(segment);   // the requests' texts and their marked sentences, or why not
//   auto count = count_provider_chunks(segment);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "application/app_error.h"
#include "records/synthesis_records.h"
#include "speech/text_preparation.h"

namespace taliven {

// ---- failure codes ----

inline constexpr const char* kCodeTextEffectRangeTooLarge = "text_effect_range_too_large";
inline constexpr const char* kCodeCompressedChunkingUnsupported = "compressed_format_chunking_unsupported";

// ---- limits ----

// The longest sentence a Google request holds, in UTF-8 bytes. Google publishes no figure, but refuses
// ("sentences that are too long") an ordinary 322-byte Spanish sentence on a Neural2 voice and Chirp 3 HD
// sentences from about 300 bytes; two thirds of that leaves room for what the service itself adds when it reads
// numbers and abbreviations out.
inline constexpr std::size_t kGoogleSentenceBytes = 200;
// Azure returns at most ten minutes of audio a request and drops the rest without an error: a request holds
// at most this many minutes, each character read at the slow end of its script's pace.
inline constexpr double kAzureMinutesPerRequest = 8.0;

// ---- the plan ----

// The budget of the segment's requests at its provider: the characters of the chunk limit (for Azure also its
// minutes of audio at the segment's rate, each character at its own script's pace), the request text each chunk becomes (markup
// and escaping included) within the provider's own limit (Polly 6,000 characters, Google 5,000 bytes, IBM 5,000
// bytes, Azure 64 KiB), and for Google the longest sentence, marked with <s> where the voice takes markup. When
// the markup cannot be built the characters alone count (the request then fails with the builder's error).
// Field "provider" for an unknown provider.
Result<ChunkBudget> provider_chunk_budget(const SynthesisRequest& segment);
// The requests of the segment as it is sent (local effects already taken out, engine_segment_of): its whole
// text in one when it carries effects (their ranges must stay valid),
// else the chunks of its budget. "text_effect_range_too_large" when effects need more than one request,
// "compressed_format_chunking_unsupported" when a format other than wav needs several, field "text" for none.
Result<std::vector<TextChunk>> plan_provider_chunks(const SynthesisRequest& segment);
// How many requests the plan makes.
Result<std::uint64_t> count_provider_chunks(const SynthesisRequest& segment);

}  // namespace taliven
