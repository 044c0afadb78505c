// What each engine takes: the chunk limit of every cloud provider and the capability records of the cloud
// engines and of the system's own synthesizer. What one voice of an engine honours is providers/'s.
#include "speech/text_preparation.h"

namespace taliven {

Result<std::size_t> provider_chunk_limit(std::string_view provider_id) {
  if (provider_id == "azure") return 8000;
  if (provider_id == "amazon") return 2800;
  if (provider_id == "openai") return 4096;
  if (provider_id == "google") return 4000;
  if (provider_id == "ibm") return 4800;
  return fail(validation_error("provider"));
}

Result<TtsCapabilities> engine_output_formats(std::string_view engine_id) {
  using F = AudioFormat;
  TtsCapabilities caps;
  caps.engine_id = std::string(engine_id);
  caps.location = EngineLocation::cloud;
  // gpt-4o-mini-tts ignores a speed, so openai offers no rate rather than drop one.
  caps.supports_rate = engine_id != "openai";
  if (engine_id == "azure") {
    caps.supports_pitch = caps.supports_volume = caps.supports_ssml = caps.supports_styles = true;
    caps.supports_emphasis = caps.supports_say_as = caps.supports_text_effects = caps.supports_voice_effects = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg, F::webm};
    caps.max_input_chars = 8000;
  } else if (engine_id == "amazon") {
    caps.supports_pitch = caps.supports_volume = caps.supports_ssml = caps.supports_styles = true;
    caps.supports_emphasis = caps.supports_say_as = caps.supports_text_effects = caps.supports_voice_effects = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg};
    caps.max_input_chars = 2800;
  } else if (engine_id == "openai") {
    caps.output_formats = {F::wav, F::mp3, F::ogg};
    caps.max_input_chars = 4096;
  } else if (engine_id == "google") {
    caps.supports_pitch = caps.supports_volume = caps.supports_ssml = true;
    caps.supports_emphasis = caps.supports_say_as = caps.supports_text_effects = caps.supports_voice_effects = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg};
    caps.max_input_chars = 4000;
  } else if (engine_id == "ibm") {
    caps.supports_pitch = caps.supports_ssml = caps.supports_styles = true;
    caps.supports_emphasis = caps.supports_say_as = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg, F::webm};
    caps.max_input_chars = 4800;
  } else {
    return fail(validation_error("engine"));
  }
  return caps;
}

TtsCapabilities windows_native_capabilities() {
  TtsCapabilities caps;
  caps.engine_id = kWindowsNativeEngineId;
  caps.location = EngineLocation::local;
  caps.supports_rate = caps.supports_pitch = caps.supports_volume = true;
  caps.output_formats = {AudioFormat::wav};
  caps.max_input_chars = kMaxSynthesisChars;
  return caps;
}

}  // namespace taliven
