// Each cloud provider's own name for a synthesis output format, for its request. The capability records of
// the cloud engines are text_preparation.h's engine_output_formats; each mapper refuses exactly the formats
// its provider's record does not list.
//
//   auto header = azure_output_format(segment.output_format);   // "riff-24khz-16bit-mono-pcm" for wav
//   if (!header) return fail(header.error());                    // field "output_format"
#pragma once

#include "application/app_error.h"
#include "records/records.h"

namespace taliven {

// IBM's "Accept" header: "audio/wav", "audio/mp3", ... (IBM has no format names of its own).
Result<const char*> audio_format_mime(AudioFormat format);
// The "X-Microsoft-OutputFormat" header.
Result<const char*> azure_output_format(AudioFormat format);
// Polly's "OutputFormat": wav is "pcm", headerless 16 kHz samples that the request wraps into a WAV file.
Result<const char*> polly_output_format(AudioFormat format);
// Polly's "SampleRate" for the format: 16 kHz for pcm (wrapped as such) and mp3, 48 kHz for ogg_opus, the one
// rate Polly takes for it.
Result<const char*> polly_sample_rate(AudioFormat format);
Result<const char*> google_audio_encoding(AudioFormat format);
Result<const char*> openai_response_format(AudioFormat format);

}  // namespace taliven
