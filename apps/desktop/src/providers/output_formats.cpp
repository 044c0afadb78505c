// The five format-name tables of the cloud providers; mp4 is an export format no cloud engine produces.
#include "providers/output_formats.h"

namespace taliven {

namespace {

// The tables below fill this struct by position, so reordering or inserting a member silently
// gives formats the wrong names. The pointers refer to string literals, which is why callers may
// keep them without copying.
struct FormatNames {
  const char* wav;
  const char* mp3;
  const char* ogg;
  const char* webm;  // null: the provider cannot produce it
};

Result<const char*> name_of(AudioFormat format, const FormatNames& names) {
  const char* name = nullptr;
  switch (format) {
    case AudioFormat::wav: name = names.wav; break;
    case AudioFormat::mp3: name = names.mp3; break;
    case AudioFormat::ogg: name = names.ogg; break;
    case AudioFormat::webm: name = names.webm; break;
    // mp4 leaves the name null and so meets the same refusal below as a null table entry.
    case AudioFormat::mp4: break;
  }
  if (name == nullptr) return fail(validation_error("output_format"));
  return name;
}

}  // namespace

Result<const char*> audio_format_mime(AudioFormat format) {
  return name_of(format, {"audio/wav", "audio/mp3", "audio/ogg;codecs=opus", "audio/webm;codecs=opus"});
}

Result<const char*> azure_output_format(AudioFormat format) {
  return name_of(format, {"riff-24khz-16bit-mono-pcm", "audio-24khz-160kbitrate-mono-mp3", "ogg-24khz-16bit-mono-opus",
                          "webm-24khz-16bit-mono-opus"});
}

Result<const char*> polly_output_format(AudioFormat format) { return name_of(format, {"pcm", "mp3", "ogg_opus", nullptr}); }

// The null entries must match those of polly_output_format, so that a format refused there is
// refused here too. For ogg the pair is "ogg_opus" at "48000"; for webm both fail with field
// "output_format".
Result<const char*> polly_sample_rate(AudioFormat format) { return name_of(format, {"16000", "16000", "48000", nullptr}); }

Result<const char*> google_audio_encoding(AudioFormat format) {
  return name_of(format, {"LINEAR16", "MP3", "OGG_OPUS", nullptr});
}

Result<const char*> openai_response_format(AudioFormat format) { return name_of(format, {"wav", "mp3", "opus", nullptr}); }

}  // namespace taliven
