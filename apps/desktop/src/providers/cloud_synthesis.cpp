// The cloud synthesis road: each provider's request for one chunk (URL, headers, body), the reply into a file
// (Google's base64 JSON decoded, Polly's raw PCM wrapped as WAV, streamed WAV sizes repaired), and the segment
// loop with its part files. The markup is cloud_markup.cpp's; sending and status mapping are provider_http's.
#include "providers/cloud_synthesis.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "application/base64.h"
#include "application/ids.h"
#include "application/unicode_text.h"
#include "application/unique_fd.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"
#include "infrastructure/provider/polly_signing.h"
#include "infrastructure/provider/provider_http.h"
#include "providers/cloud_markup.h"
#include "providers/output_formats.h"
#include "providers/provider_commands.h"
#include "providers/provider_rules.h"
#include "providers/voice_catalog.h"
#include "records/json_reader.h"
#include "speech/text_preparation.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr const char* kMessageCloudAcknowledgement = "error.cloudAcknowledgement";
constexpr const char* kJsonContentType = "application/json";
// A voice name as the markup builder takes it, in bytes.
constexpr std::size_t kMaxVoiceNameBytes = 200;
// Polly's pcm is 16-bit signed mono at the rate the request names.
constexpr std::uint32_t kPollySampleRate = 16000;
// The WAV size fields a streaming writer leaves when it cannot know the length yet.
constexpr std::uint32_t kStreamedSizeUnknown = 0xFFFFFFFF;

AppError generic_error(const char* code, bool retryable) {
  return AppError{code, kMessageGeneric, retryable, std::nullopt, nullptr};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// From the first reply-handling step on, a failure leaves no file at the output path.
Status removing_on_failure(Status outcome, const fs::path& output) {
  if (!outcome) remove_quietly(output);
  return outcome;
}

// A number of a request body computed in 64 bits; null when it is not finite.
JsonValue finite_number(double value) { return std::isfinite(value) ? json_number(value) : JsonValue{}; }

JsonMember member(std::string key, JsonValue value) { return JsonMember{std::move(key), std::move(value)}; }

Result<std::string> voice_name_after(std::string_view voice_id, std::string_view prefix) {
  if (!voice_id.starts_with(prefix)) return fail(validation_error("voice"));
  return std::string(voice_id.substr(prefix.size()));
}

Status send_and_download(const HttpClient& client, const HttpRequest& request, const fs::path& output,
                         const HttpCancelFlag& cancel) {
  auto reply = send_provider_request(client, request, cancel);
  if (!reply) return fail(reply.error());
  return removing_on_failure(download_provider_audio(std::move(*reply), output, cancel), output);
}

// ---- azure ----

Status synthesize_azure(const CloudConnection& c, const SynthesisRequest& segment, std::string_view chunk,
                        const fs::path& output, const HttpCancelFlag& cancel, const std::vector<TextRange>& sentences) {
  auto name = voice_name_after(segment.voice_id, "azure:");
  if (!name) return fail(name.error());
  auto markup = build_cloud_ssml("azure", segment.locale, *name, chunk, segment, sentences);
  if (!markup) return fail(markup.error());
  auto format = azure_output_format(segment.output_format);
  if (!format) return fail(format.error());
  HttpRequest request{"POST", c.endpoints.synthesis.text(),
                      {{"Ocp-Apim-Subscription-Key", c.secret.credential},
                       {"Content-Type", "application/ssml+xml"},
                       {"X-Microsoft-OutputFormat", *format}},
                      std::move(*markup)};
  return send_and_download(c.client, request, output, cancel);
}

// ---- amazon ----

// The Polly PCM at pcm behind a 44-byte header at output, then probed.
Status wrap_polly_pcm(const fs::path& pcm, const fs::path& output) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(pcm, ec);
  if (ec) return fail(filesystem_error());
  if (n > kMaxPollyPcmBytes) return fail(generic_error(kCodeAudioTooLarge, false));
  auto source = FileStream::open_read(pcm);
  if (!source) return fail(filesystem_error());
  auto target = FileStream::create_new(output);
  if (!target) return fail(filesystem_error());

  const auto header = pcm16_wav_header(kPollySampleRate, 1, static_cast<std::uint32_t>(n));
  if (!target->write(header)) return fail(filesystem_error());
  if (!copy_reader_to_writer(*source, *target)) return fail(filesystem_error());
  if (!target->sync()) return fail(filesystem_error());
  if (!target->close()) return fail(filesystem_error());
  return probe_wav_file(output);
}

Status synthesize_amazon(const CloudConnection& c, const SynthesisRequest& segment, std::string_view chunk,
                         const fs::path& output, const HttpCancelFlag& cancel, const std::vector<TextRange>& sentences) {
  auto voice = parse_polly_voice_id(segment.voice_id);
  if (!voice) return fail(voice.error());
  auto markup = build_cloud_ssml("amazon", segment.locale, voice->voice, chunk, segment, sentences);
  if (!markup) return fail(markup.error());
  auto format = polly_output_format(segment.output_format);
  if (!format) return fail(format.error());
  auto sample_rate = polly_sample_rate(segment.output_format);
  if (!sample_rate) return fail(sample_rate.error());
  const std::string body = encode_json_body(json_object({
      member("Engine", json_text(voice->engine)),
      member("OutputFormat", json_text(*format)),
      member("SampleRate", json_text(*sample_rate)),
      member("Text", json_text(std::move(*markup))),
      member("TextType", json_text("ssml")),
      member("VoiceId", json_text(voice->voice)),
  }));
  if (auto ok = validate_region(c.profile.region); !ok) return ok;
  auto request = sign_polly_request("POST", c.endpoints.synthesis, body, c.secret, *c.profile.region, c.signing_time_ms);
  if (!request) return fail(request.error());
  if (segment.output_format != AudioFormat::wav) return send_and_download(c.client, *request, output, cancel);

  auto reply = send_provider_request(c.client, *request, cancel);
  if (!reply) return fail(reply.error());
  fs::path pcm = output;
  pcm.replace_extension(new_uuid_v4() + ".pcm");
  Status outcome = download_provider_audio(std::move(*reply), pcm, cancel);
  if (outcome) outcome = wrap_polly_pcm(pcm, output);
  remove_quietly(pcm);
  return removing_on_failure(std::move(outcome), output);
}

// ---- openai ----

Status synthesize_openai(const CloudConnection& c, const SynthesisRequest& segment, std::string_view chunk,
                         const fs::path& output, const HttpCancelFlag& cancel) {
  auto voice = parse_openai_voice_id(segment.voice_id);
  if (!voice) return fail(voice.error());
  if (!is_neutral_control(segment.rate, 1.0f)) return fail(validation_error("unsupported_tts_control"));
  auto format = openai_response_format(segment.output_format);
  if (!format) return fail(format.error());
  HttpRequest request{"POST", c.endpoints.synthesis.text(), {}, ""};
  // The chunk goes as plain text: no markup, so effects, emphasis, style and voice effect are not rendered.
  // No speed either: the model ignores one, and the engine offers no rate (a changed rate is refused before).
  request.body = encode_json_body(json_object({
      member("input", json_text(std::string(chunk))),
      member("model", json_text(voice->model)),
      member("response_format", json_text(*format)),
      member("voice", json_text(voice->voice)),
  }));
  openai_request_headers(request, c.profile, c.secret);
  request.headers.emplace_back("Content-Type", kJsonContentType);
  return send_and_download(c.client, request, output, cancel);
}

// ---- google ----

// The one "audioContent" string of the reply; a repeat, another type or no member at all is invalid.
std::optional<std::string> google_audio_content(std::string_view body) {
  auto value = parse_json(body, JsonKeyOrder::as_written);
  if (!value || !value->is_object()) return std::nullopt;
  const JsonValue* audio = nullptr;
  for (const JsonMember& m : value->members) {
    if (m.key != "audioContent") continue;
    if (audio != nullptr || m.value.kind != JsonKind::string) return std::nullopt;
    audio = &m.value;
  }
  if (audio == nullptr) return std::nullopt;
  return audio->text;
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
  auto file = FileStream::create_new(path);
  if (!file) return fail(filesystem_error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (!file->write({data, bytes.size()}) || !file->sync() || !file->close()) return fail(filesystem_error());
  return {};
}

Status store_google_reply(HttpReply reply, const fs::path& output, const HttpCancelFlag& cancel) {
  if (auto ok = check_provider_reply(reply, cancel); !ok) return ok;
  auto body = read_provider_body(std::move(reply), kGoogleAudioByteCap, cancel);
  if (!body) return fail(body.error());
  auto content = google_audio_content(*body);
  const AppError invalid{kCodeProviderResponseInvalid, kMessageProviderResponseInvalid, true, std::nullopt, nullptr};
  if (!content) return fail(invalid);
  body->clear();
  body->shrink_to_fit();
  auto audio = base64_decode(*content);
  if (!audio) return fail(invalid);
  if (audio->empty() || audio->size() > kGoogleAudioByteCap) {
    return fail(AppError{kCodeProviderResponseTooLarge, kMessageProviderResponseTooLarge, false, std::nullopt, nullptr});
  }
  return write_new_file(output, *audio);
}

// {"ssml": markup}, or {"text": chunk} for a voice that takes no markup; such a voice refuses a pitch (Chirp
// HD and Journey a rate as well), and emphasis, style and text effects have nothing to travel in.
Result<JsonValue> google_input(const SynthesisRequest& segment, const std::string& name, std::string_view chunk,
                               const std::vector<TextRange>& sentences) {
  if (google_voice_takes_markup(name)) {
    auto markup = build_cloud_ssml("google", segment.locale, name, chunk, segment, sentences);
    if (!markup) return fail(markup.error());
    return json_object({member("ssml", json_text(std::move(*markup)))});
  }
  if (!is_language_code(segment.locale) || !is_plain_text(name, kMaxVoiceNameBytes)) return fail(validation_error("voice"));
  const bool rate_refused = !google_voice_takes_rate(name) && !is_neutral_control(segment.rate, 1.0f);
  if (!is_neutral_control(segment.pitch, 0.0f) || rate_refused) return fail(validation_error("unsupported_tts_control"));
  if (!segment.text_effects.empty() || segment.emphasis != EmphasisLevel::none || segment.style) {
    return fail(validation_error("unsupported_tts_feature"));
  }
  return json_object({member("text", json_text(std::string(chunk)))});
}

Status synthesize_google(const CloudConnection& c, const SynthesisRequest& segment, std::string_view chunk,
                         const fs::path& output, const HttpCancelFlag& cancel, const std::vector<TextRange>& sentences) {
  auto name = voice_name_after(segment.voice_id, "google:");
  if (!name) return fail(name.error());
  auto input = google_input(segment, *name, chunk, sentences);
  if (!input) return fail(input.error());
  auto encoding = google_audio_encoding(segment.output_format);
  if (!encoding) return fail(encoding.error());
  const double volume = segment.volume;
  std::vector<JsonMember> audio_config{member("audioEncoding", json_text(*encoding))};
  if (google_voice_takes_markup(*name)) {
    audio_config.push_back(member("pitch", finite_number(static_cast<double>(segment.pitch) * 20.0)));
  }
  if (google_voice_takes_rate(*name)) {
    audio_config.push_back(member("speakingRate", finite_number(static_cast<double>(segment.rate))));
  }
  audio_config.push_back(member("volumeGainDb", finite_number(volume <= 0.0 ? -96.0 : 20.0 * std::log10(volume))));
  if (segment.voice_effect) {
    audio_config.push_back(member("effectsProfileId", json_array({json_text(*segment.voice_effect)})));
  }
  HttpRequest request{"POST", c.endpoints.synthesis.text(), {}, ""};
  request.body = encode_json_body(json_object({
      member("audioConfig", json_object(std::move(audio_config))),
      member("input", std::move(*input)),
      member("voice", json_object({member("languageCode", json_text(segment.locale)), member("name", json_text(*name))})),
  }));
  request.headers = {{"x-goog-api-key", c.secret.credential}, {"Content-Type", kJsonContentType}};
  auto reply = send_provider_request(c.client, request, cancel);
  if (!reply) return fail(reply.error());
  return removing_on_failure(store_google_reply(std::move(*reply), output, cancel), output);
}

// ---- ibm ----

Status synthesize_ibm(const CloudConnection& c, const SynthesisRequest& segment, std::string_view chunk,
                      const fs::path& output, const HttpCancelFlag& cancel, const std::vector<TextRange>& sentences) {
  auto name = voice_name_after(segment.voice_id, "ibm:");
  if (!name) return fail(name.error());
  auto markup = build_cloud_ssml("ibm", segment.locale, *name, chunk, segment, sentences);
  if (!markup) return fail(markup.error());
  auto accept = audio_format_mime(segment.output_format);
  if (!accept) return fail(accept.error());
  HttpRequest request{"POST", c.endpoints.synthesis.text() + "?voice=" + form_encode(*name),
                      {{"Authorization", "Basic " + base64_encode("apikey:" + c.secret.credential)},
                       {"Accept", *accept},
                       {"Content-Type", kJsonContentType}},
                      encode_json_body(json_object({member("text", json_text(std::move(*markup)))}))};
  return send_and_download(c.client, request, output, cancel);
}

// ---- the segment ----

bool is_cancelled(const CancelFlag& cancel) { return cancel != nullptr && cancel->load(); }

AppError cloud_cancelled_error() { return generic_error(kCodeJobCancelled, false); }

fs::path part_file_beside(const fs::path& output, AudioFormat format) {
  return output.parent_path() / (".taliven-cloud-" + new_uuid_v4() + "." + to_text(format));
}

// Chunk after chunk into part files, then the single part moved or the parts joined into the output.
Status speak_chunks(AppState& state, const SynthesisRequest& segment, const std::vector<TextChunk>& chunks,
                    const CloudConnection& connection, const fs::path& output, const CancelFlag& cancel,
                    const ChunkProgress& progress, std::vector<fs::path>& parts) {
  const HttpCancelFlag flag = cancel ? cancel : http_unset_flag();
  std::uint64_t n = 0;
  for (const TextChunk& chunk : chunks) {
    if (is_cancelled(cancel)) return fail(cloud_cancelled_error());
    const fs::path part = part_file_beside(output, segment.output_format);
    CloudConnection now = connection;
    now.signing_time_ms = provider_signing_time(state);
    if (auto ok = synthesize_with_provider(now, segment, chunk.text, part, flag, chunk.sentences); !ok) return ok;
    parts.push_back(part);
    if (segment.output_format == AudioFormat::wav) {
      if (auto ok = repair_streamed_wav_sizes(part); !ok) return ok;
    }
    if (auto ok = probe_audio_file(part, segment.output_format); !ok) return ok;
    if (progress) {
      if (auto ok = progress(++n); !ok) return ok;
    }
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(output, ec)) && !fs::remove(output, ec)) return fail(filesystem_error());
  if (parts.size() > 1) return join_wav_files(parts, output);
  fs::rename(parts.front(), output, ec);
  if (ec) return fail(filesystem_error());
  return probe_audio_file(output, segment.output_format);
}

}  // namespace

AppError cloud_acknowledgement_error() {
  return AppError{kCodeCloudAcknowledgementRequired, kMessageCloudAcknowledgement, false, std::nullopt, nullptr};
}

Status synthesize_with_provider(const CloudConnection& connection, const SynthesisRequest& segment,
                                std::string_view chunk, const fs::path& output, const HttpCancelFlag& cancel,
                                const std::vector<TextRange>& sentences) {
  const std::string& id = connection.profile.provider;
  if (id == "azure") return synthesize_azure(connection, segment, chunk, output, cancel, sentences);
  if (id == "amazon") return synthesize_amazon(connection, segment, chunk, output, cancel, sentences);
  if (id == "openai") return synthesize_openai(connection, segment, chunk, output, cancel);
  if (id == "google") return synthesize_google(connection, segment, chunk, output, cancel, sentences);
  if (id == "ibm") return synthesize_ibm(connection, segment, chunk, output, cancel, sentences);
  return fail(validation_error("provider"));
}

Status repair_streamed_wav_sizes(const fs::path& path) {
  auto file = FileStream::open_read(path);
  if (!file) return fail(filesystem_error());
  auto length = file->size();
  if (!length) return fail(filesystem_error());
  const std::uint64_t total = *length;
  RiffWindow window(*file, total);
  std::array<std::uint8_t, kRiffHeaderBytes> head{};
  if (total < 44 || !window.read(0, head) || !is_riff_wave(head)) return {};
  // The chunks before "data" must be whole; the data chunk is taken to run to the end of the file. A file whose
  // walk ends, or cannot be read, before a "data" chunk is left as it is.
  std::optional<RiffChunk> data;
  auto walked = walk_riff_chunks(window, [&](const RiffChunk& chunk) -> Result<RiffStep> {
    if (!chunk.is("data")) return RiffStep::next;
    data = chunk;
    return RiffStep::stop;
  });
  if (!walked || !data) return {};
  const std::uint64_t p = data->header_offset;
  const std::uint64_t body = data->offset;
  const std::uint32_t data_size = data->length;
  const std::uint32_t riff_size = load_le32(head.data() + 4);
  const auto unknown = [](std::uint32_t v) { return v == kStreamedSizeUnknown || v == 0; };
  const bool data_unknown = unknown(data_size) && total > body;
  const bool data_is_last = data_unknown || body + data_size + data_size % 2 == total;
  if (!data_is_last || (!data_unknown && !unknown(riff_size))) return {};
  const std::uint64_t true_data = total - body;
  const std::uint64_t true_riff = total - 8;
  if (true_riff > std::numeric_limits<std::uint32_t>::max()) return {};
  file->close();
  Fd patch(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (patch.get() < 0) return fail(filesystem_error());
  const auto write_at = [&](std::uint64_t offset, std::span<const std::uint8_t> field) {
    return ::pwrite(patch.get(), field.data(), field.size(), static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(field.size());
  };
  // A known data size is written back as it was.
  if (!set_wav_sizes(total, p, data_unknown ? true_data : data_size, write_at)) return fail(filesystem_error());
  if (::fsync(patch.get()) != 0 || !patch.close_checked()) return fail(filesystem_error());
  return {};
}

Status synthesize_cloud_segment(AppState& state, const SynthesisRequest& segment, const fs::path& output,
                                const CancelFlag& cancel, const ChunkProgress& progress) {
  auto stored = read_provider_secret(state, segment.engine_id);
  if (!stored) return fail(stored.error());
  const ProviderProfile& profile = stored->profile;
  if (auto ok = resolve_provider_profile(profile); !ok) return ok;
  if (!profile.acknowledged || !segment.cloud_acknowledged) return fail(cloud_acknowledgement_error());
  if (profile.provider != segment.engine_id) return fail(validation_error("engine"));
  if (auto ok = validate_provider_credential(profile.provider, stored->material); !ok) return ok;
  if (auto ok = validate_provider_voice(profile.provider, segment.voice_id); !ok) return ok;
  auto chunks = plan_provider_chunks(segment);
  if (!chunks) return fail(chunks.error());
  if (!output.has_parent_path()) return fail(validation_error("output"));
  auto client = build_provider_http_client(provider_transport(state));
  if (!client) return fail(client.error());
  auto endpoints = resolve_provider_endpoint({profile.provider, profile.region, profile.endpoint});
  if (!endpoints) return fail(endpoints.error());

  const CloudConnection connection{*client, *endpoints, profile, stored->material, 0};
  std::vector<fs::path> parts;
  Status outcome = speak_chunks(state, segment, *chunks, connection, output, cancel, progress, parts);
  for (const fs::path& part : parts) remove_quietly(part);
  if (!outcome) remove_quietly(output);
  return outcome;
}

}  // namespace taliven
