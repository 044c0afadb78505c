// The SSML document four cloud providers receive for one chunk: text effects as elements, the segment's
// emphasis, style and voice effect, one prosody element in the provider's own grammar holding the controls
// that differ from their defaults (not for google) and the provider's root element. Anything the provider or
// the voice cannot express is refused, so a request that leaves carries exactly what was asked.
//
//   auto markup = build_cloud_ssml("azure", segment.locale, "en-US-AvaNeural", chunk, segment);
//   if (!markup) return fail(markup.error());     // always a validation error naming the field
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "records/synthesis_records.h"
#include "speech/text_preparation.h"

namespace taliven {

// "&" first, then "<", ">", the double quote and the apostrophe.
std::string escape_xml_text(std::string_view text);

// A present value that parses whole as a finite number within [low, high]; else field "text_effect".
Result<float> parse_effect_number(const std::optional<std::string>& value, float low, float high);

// Rounded to a whole number, ties to even, sign always written: 10.2 "+10%", -0.4 "-0%".
std::string format_markup_percent(float value);
// Exactly two decimals of the exact binary value, ties to even: 0.125 "0.12".
std::string format_style_degree(float value);

// provider "azure", "amazon", "google" or "ibm" (amazon's engine is read from segment.voice_id); fields "voice",
// "text_effects", "text_effect", "style", "voice_effect", "unsupported_tts_control" (a pitch on a Polly engine
// other than standard, a volume for IBM), "unsupported_tts_feature" (emphasis on such a Polly engine) or
// "provider" when refused. Each range of sentences (characters of text, ascending, not overlapping) becomes an
// <s> element of its own: the elements of effects and emphasis open across its edges are closed there and opened
// again inside, so the document nests.
Result<std::string> build_cloud_ssml(std::string_view provider, std::string_view locale, std::string_view voice_name,
                                     std::string_view text, const SynthesisRequest& segment,
                                     const std::vector<TextRange>& sentences = {});

}  // namespace taliven
