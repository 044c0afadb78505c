// The cloud synthesis road: each provider's request for one chunk in two steps (the payload the segment alone
// decides, where every refusal before sending is met, then the address, credential and signature of the
// connection), the reply into a file (Google's base64 JSON decoded, Polly's raw PCM wrapped as WAV, streamed WAV
// sizes repaired), and the segment loop, which builds all its requests before it sends the first, with its part
// files. The markup is cloud_markup.cpp's; sending and status mapping are provider_http's.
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

// The request's body and what its headers and address take from the segment: everything a request is refused
// for before it leaves, decided without the connection.
struct ProviderPayload {
  std::string body;
  std::string format;      // azure's "X-Microsoft-OutputFormat", ibm's "Accept"
  std::string voice_name;  // ibm's "voice" query pair
};

// ---- azure ----

Result<ProviderPayload> azure_payload(const SynthesisRequest& segment, std::string_view chunk,
                                      const std::vector<TextRange>& sentences) {
  auto name = voice_name_after(segment.voice_id, "azure:");
  if (!name) return fail(name.error());
  auto markup = build_cloud_ssml("azure", segment.locale, *name, chunk, segment, sentences);
  if (!markup) return fail(markup.error());
  auto format = azure_output_format(segment.output_format);
  if (!format) return fail(format.error());
  return ProviderPayload{std::move(*markup), std::move(*format), {}};
}

Status send_azure(const CloudConnection& c, const ProviderPayload& payload, const fs::path& output,
                  const HttpCancelFlag& cancel) {
  HttpRequest request{"POST", c.endpoints.synthesis.text(),
                      {{"Ocp-Apim-Subscription-Key", c.secret.credential},
                       {"Content-Type", "application/ssml+xml"},
                       {"X-Microsoft-OutputFormat", payload.format}},
                      payload.body};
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

Result<ProviderPayload> amazon_payload(const SynthesisRequest& segment, std::string_view chunk,
                                       const std::vector<TextRange>& sentences) {
  auto voice = parse_polly_voice_id(segment.voice_id);
  if (!voice) return fail(voice.error());
  auto markup = build_cloud_ssml("amazon", segment.locale, voice->voice, chunk, segment, sentences);
  if (!markup) return fail(markup.error());
  auto format = polly_output_format(segment.output_format);
  if (!format) return fail(format.error());
  auto sample_rate = polly_sample_rate(segment.output_format);
  if (!sample_rate) return fail(sample_rate.error());
  std::string body = encode_json_body(json_object({
      member("Engine", json_text(voice->engine)),
      member("OutputFormat", json_text(*format)),
      member("SampleRate", json_text(*sample_rate)),
      member("Text", json_text(std::move(*markup))),
      member("TextType", json_text("ssml")),
      member("VoiceId", json_text(voice->voice)),
  }));
  return ProviderPayload{std::move(body), {}, {}};
}

Status send_amazon(const CloudConnection& c, const ProviderPayload& payload, AudioFormat output_format,
                   const fs::path& output, const HttpCancelFlag& cancel) {
  if (auto ok = validate_region(c.profile.region); !ok) return ok;
  auto request =
      sign_polly_request("POST", c.endpoints.synthesis, payload.body, c.secret, *c.profile.region, c.signing_time_ms);
  if (!request) return fail(request.error());
  if (output_format != AudioFormat::wav) return send_and_download(c.client, *request, output, cancel);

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

Result<ProviderPayload> openai_payload(const SynthesisRequest& segment, std::string_view chunk) {
  auto voice = parse_openai_voice_id(segment.voice_id);
  if (!voice) return fail(voice.error());
  if (!is_neutral_control(segment.rate, 1.0f)) return fail(validation_error("unsupported_tts_control"));
  auto format = openai_response_format(segment.output_format);
  if (!format) return fail(format.error());
  // The chunk goes as plain text: no markup, so effects, emphasis, style and voice effect are not rendered.
  // No speed either: the model ignores one, and the engine offers no rate (a changed rate is refused before).
  std::string body = encode_json_body(json_object({
      member("input", json_text(std::string(chunk))),
      member("model", json_text(voice->model)),
      member("response_format", json_text(*format)),
      member("voice", json_text(voice->voice)),
  }));
  return ProviderPayload{std::move(body), {}, {}};
}

Status send_openai(const CloudConnection& c, const ProviderPayload& payload, const fs::path& output,
                   const HttpCancelFlag& cancel) {
  HttpRequest request{"POST", c.endpoints.synthesis.text(), {}, payload.body};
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

Result<ProviderPayload> google_payload(const SynthesisRequest& segment, std::string_view chunk,
                                       const std::vector<TextRange>& sentences) {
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
  std::string body = encode_json_body(json_object({
      member("audioConfig", json_object(std::move(audio_config))),
      member("input", std::move(*input)),
      member("voice", json_object({member("languageCode", json_text(segment.locale)), member("name", json_text(*name))})),
  }));
  return ProviderPayload{std::move(body), {}, {}};
}

Status send_google(const CloudConnection& c, const ProviderPayload& payload, const fs::path& output,
                   const HttpCancelFlag& cancel) {
  HttpRequest request{"POST", c.endpoints.synthesis.text(), {}, payload.body};
  request.headers = {{"x-goog-api-key", c.secret.credential}, {"Content-Type", kJsonContentType}};
  auto reply = send_provider_request(c.client, request, cancel);
  if (!reply) return fail(reply.error());
  return removing_on_failure(store_google_reply(std::move(*reply), output, cancel), output);
}

// ---- ibm ----

Result<ProviderPayload> ibm_payload(const SynthesisRequest& segment, std::string_view chunk,
                                    const std::vector<TextRange>& sentences) {
  auto name = voice_name_after(segment.voice_id, "ibm:");
  if (!name) return fail(name.error());
  auto markup = build_cloud_ssml("ibm", segment.locale, *name, chunk, segment, sentences);
  if (!markup) return fail(markup.error());
  auto accept = audio_format_mime(segment.output_format);
  if (!accept) return fail(accept.error());
  std::string body = encode_json_body(json_object({member("text", json_text(std::move(*markup)))}));
  return ProviderPayload{std::move(body), std::move(*accept), std::move(*name)};
}

Status send_ibm(const CloudConnection& c, const ProviderPayload& payload, const fs::path& output,
                const HttpCancelFlag& cancel) {
  HttpRequest request{"POST", c.endpoints.synthesis.text() + "?voice=" + form_encode(payload.voice_name),
                      {{"Authorization", "Basic " + base64_encode("apikey:" + c.secret.credential)},
                       {"Accept", payload.format},
                       {"Content-Type", kJsonContentType}},
                      payload.body};
  return send_and_download(c.client, request, output, cancel);
}

// ---- one chunk ----

Result<ProviderPayload> build_provider_payload(std::string_view provider, const SynthesisRequest& segment,
                                               std::string_view chunk, const std::vector<TextRange>& sentences) {
  if (provider == "azure") return azure_payload(segment, chunk, sentences);
  if (provider == "amazon") return amazon_payload(segment, chunk, sentences);
  if (provider == "openai") return openai_payload(segment, chunk);
  if (provider == "google") return google_payload(segment, chunk, sentences);
  if (provider == "ibm") return ibm_payload(segment, chunk, sentences);
  return fail(validation_error("provider"));
}

// The payload to the connection's provider, which built_for names.
Status send_provider_payload(const CloudConnection& c, std::string_view built_for, const ProviderPayload& payload,
                             AudioFormat output_format, const fs::path& output, const HttpCancelFlag& cancel) {
  if (built_for == "azure") return send_azure(c, payload, output, cancel);
  if (built_for == "amazon") return send_amazon(c, payload, output_format, output, cancel);
  if (built_for == "openai") return send_openai(c, payload, output, cancel);
  if (built_for == "google") return send_google(c, payload, output, cancel);
  if (built_for == "ibm") return send_ibm(c, payload, output, cancel);
  return fail(validation_error("provider"));
}

// Each request of the segment, in order, as it will be sent: the voice's form, the chunk plan and every chunk's
// payload. A segment refused here sends nothing, whichever of its chunks is at fault.
struct PlannedRequest {
  std::uint64_t chunk_number;  // from 1
  ProviderPayload payload;
};
Result<std::vector<PlannedRequest>> plan_segment_requests(const SynthesisRequest& segment) {
  if (auto ok = validate_provider_voice(segment.engine_id, segment.voice_id); !ok) return fail(ok.error());
  auto chunks = plan_provider_chunks(segment);
  if (!chunks) return fail(chunks.error());
  std::vector<PlannedRequest> planned;
  planned.reserve(chunks->size());
  for (const TextChunk& chunk : *chunks) {
    auto payload = build_provider_payload(segment.engine_id, segment, chunk.text, chunk.sentences);
    if (!payload) return fail(payload.error());
    planned.push_back({planned.size() + 1, std::move(*payload)});
  }
  return planned;
}

// ---- the segment ----

bool is_cancelled(const CancelFlag& cancel) { return cancel != nullptr && cancel->load(); }

AppError cloud_cancelled_error() { return generic_error(kCodeJobCancelled, false); }

fs::path part_file_beside(const fs::path& output, AudioFormat format) {
  return output.parent_path() / (".taliven-cloud-" + new_uuid_v4() + "." + to_text(format));
}

// Request after request into part files, then the single part moved or the parts joined into the output.
Status speak_chunks(AppState& state, const SynthesisRequest& segment, const std::vector<PlannedRequest>& requests,
                    const CloudConnection& connection, const fs::path& output, const CancelFlag& cancel,
                    const ChunkProgress& progress, std::vector<fs::path>& parts) {
  const HttpCancelFlag flag = cancel ? cancel : http_unset_flag();
  for (const PlannedRequest& planned : requests) {
    if (is_cancelled(cancel)) return fail(cloud_cancelled_error());
    const fs::path part = part_file_beside(output, segment.output_format);
    CloudConnection now = connection;
    now.signing_time_ms = provider_signing_time(state);
    if (auto ok = send_provider_payload(now, segment.engine_id, planned.payload, segment.output_format, part, flag);
        !ok) {
      return ok;
    }
    parts.push_back(part);
    if (segment.output_format == AudioFormat::wav) {
      if (auto ok = repair_streamed_wav_sizes(part); !ok) return ok;
    }
    if (auto ok = probe_audio_file(part, segment.output_format); !ok) return ok;
    if (progress) {
      if (auto ok = progress(planned.chunk_number); !ok) return ok;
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
  auto payload = build_provider_payload(id, segment, chunk, sentences);
  if (!payload) return fail(payload.error());
  return send_provider_payload(connection, id, *payload, segment.output_format, output, cancel);
}

Result<std::uint64_t> check_cloud_segment(const SynthesisRequest& segment) {
  auto planned = plan_segment_requests(segment);
  if (!planned) return fail(planned.error());
  return static_cast<std::uint64_t>(planned->size());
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
  auto requests = plan_segment_requests(segment);
  if (!requests) return fail(requests.error());
  if (!output.has_parent_path()) return fail(validation_error("output"));
  auto client = build_provider_http_client(provider_transport(state));
  if (!client) return fail(client.error());
  auto endpoints = resolve_provider_endpoint({profile.provider, profile.region, profile.endpoint});
  if (!endpoints) return fail(endpoints.error());

  const CloudConnection connection{*client, *endpoints, profile, stored->material, 0};
  std::vector<fs::path> parts;
  Status outcome = speak_chunks(state, segment, *requests, connection, output, cancel, progress, parts);
  for (const fs::path& part : parts) remove_quietly(part);
  if (!outcome) remove_quietly(output);
  return outcome;
}

}  // namespace taliven
