// The cloud synthesis requests written out by hand for the tests, and the replies each provider's fake gives
// (Polly raw PCM, Google base64 JSON, OpenAI and IBM streamed WAV with placeholder sizes).
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/base64.h"
#include "application/temp_folder.h"
#include "application/ids.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/provider/https_fake.h"
#include "infrastructure/provider/polly_signing.h"
#include "providers/provider_chunks.h"
#include "providers/provider_command_fixture.h"
#include "providers/service_rules.h"
#include "speech/text_preparation.h"

namespace taliven::testing {

// ---- replies the fakes give ----

// 16-bit PCM samples: n bytes of a pattern that differs per seed.
inline std::string pcm_bytes(std::size_t n, int seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed * 31) & 0xff);
  return out;
}

// A 16-bit PCM WAV; streamed: RIFF and data sizes as 0xFFFFFFFF, as a streaming writer leaves them.
inline std::string wav_file(std::uint32_t rate, std::uint16_t channels, const std::string& data, bool streamed = false) {
  auto header = pcm16_wav_header(rate, channels, static_cast<std::uint32_t>(data.size()));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  if (streamed) {
    out.replace(4, 4, "\xff\xff\xff\xff");
    out.replace(40, 4, "\xff\xff\xff\xff");
  }
  return out + data;
}

// The reply each provider gives for audio in wav: Polly raw PCM, Google base64 in JSON, OpenAI and IBM streamed.
inline FakeReply wav_reply(const std::string& provider, const std::string& data) {
  if (provider == "amazon") return {.body = data};
  if (provider == "google") return {.body = R"({"audioContent":")" + base64_encode(wav_file(24000, 1, data)) + "\"}"};
  return {.body = wav_file(24000, 1, data, provider == "openai" || provider == "ibm")};
}

// A small file of the format made by ffmpeg ("mp3", "ogg" or "webm"), once per test process; empty when
// ffmpeg cannot make it.
inline std::string ffmpeg_audio(const std::string& extension) {
  static TempFolder folder;
  const std::filesystem::path file = folder.path() / ("tone." + extension);
  if (!std::filesystem::exists(file)) {
    const std::string codec = extension == "mp3" ? "libmp3lame" : "libopus";
    const std::string command = "ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=0.2 -c:a " +
                                codec + " -y '" + file.string() + "'";
    if (std::system(command.c_str()) != 0) return "";
  }
  return read_text(file);
}

// Audio in the format the request asks for, as its service sends it.
inline FakeReply service_audio_reply(const std::string& provider, const std::string& request) {
  const auto body = nlohmann::json::parse(request_body(request), nullptr, false);
  std::string asked;
  if (provider == "amazon") asked = body.value("OutputFormat", "");
  if (provider == "google") asked = body["audioConfig"].value("audioEncoding", "");
  if (provider == "openai") asked = body.value("response_format", "");
  if (provider == "ibm") asked = request_header(request, "Accept");
  if (provider == "azure") asked = request_header(request, "X-Microsoft-OutputFormat");
  const char* extension = nullptr;
  if (asked.find("mp3") != std::string::npos || asked == "MP3") extension = "mp3";
  if (asked.find("ogg") != std::string::npos || asked == "OGG_OPUS" || asked == "opus") extension = "ogg";
  if (asked.find("webm") != std::string::npos) extension = "webm";
  if (extension == nullptr) return wav_reply(provider, pcm_bytes(320, 5));
  const std::string file = ffmpeg_audio(extension);
  if (provider == "google") return {.body = R"({"audioContent":")" + base64_encode(file) + "\"}"};
  return {.body = file};
}

// The fake answering as the services do: the refusal of a request its service does not take, in the service's
// own shape, else audio in the format asked for.
inline FakeReply answer_as_service(const std::string& request) {
  const std::string provider = provider_of_request(request);
  if (auto finding = service_finding(provider, request); finding && finding->refused) return finding->reply;
  return service_audio_reply(provider, request);
}

// ---- the requests, written out ----

inline std::string post(const std::string& host, const std::string& target, const std::string& headers,
                        const std::string& body) {
  const bool own_accept = headers.find("Accept: ") != std::string::npos;
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Taliven/0.1\r\n" +
         (own_accept ? "" : "Accept: */*\r\n") + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

inline std::string polly_authorization(const std::string& body) {
  SigV4Parts parts;
  parts.method = "POST";
  parts.path = "/v1/speech";
  parts.headers = {{"content-type", "application/json"},
                   {"host", "polly.us-east-1.amazonaws.com"},
                   {"x-amz-date", "20260102T030405Z"}};
  parts.payload_hash = sha256_hex(body);
  parts.date_time = "20260102T030405Z";
  parts.region = "us-east-1";
  parts.service = "polly";
  return "AWS4-HMAC-SHA256 Credential=AKID/20260102/us-east-1/polly/aws4_request, "
         "SignedHeaders=content-type;host;x-amz-date, Signature=" +
         sigv4_sign(parts, "polly-secret/K+1").signature;
}

// The request of one chunk, for the controls rate 1.1, pitch 0.5 and volume 0.5 where the voice takes them
// (Polly's neural Joanna changes no pitch, IBM no volume, OpenAI's model none of them), wav output, locale
// en-US. Each prosody is in its provider's grammar: Polly's rate a percentage of the default, its volume in dB.
inline std::string golden_request(const std::string& provider, const std::string& inner, const std::string& format = "wav") {
  const std::string prosody = "<prosody rate='+10%' pitch='+25%' volume='-50%'>" + inner + "</prosody>";
  const std::string polly_prosody = "<prosody rate='110%' volume='-6.0dB'>" + inner + "</prosody>";
  if (provider == "azure") {
    const std::string ssml =
        "<speak xmlns='http://www.w3.org/2001/10/synthesis' xmlns:mstts='http://www.w3.org/2001/mstts' "
        "version='1.0' xml:lang='en-US'><voice name='en-US-AvaNeural'>" + prosody + "</voice></speak>";
    return post("eastus.tts.speech.microsoft.com", "/cognitiveservices/v1",
                "Ocp-Apim-Subscription-Key: azure-key-1\r\nContent-Type: application/ssml+xml\r\n"
                "X-Microsoft-OutputFormat: " + format + "\r\n",
                ssml);
  }
  if (provider == "amazon") {
    const std::string body = R"({"Engine":"neural","OutputFormat":")" + format +
                             R"(","SampleRate":")" + (format == "ogg_opus" ? "48000" : "16000") +
                             R"(","Text":"<speak version='1.0' xml:lang='en-US'>)" + polly_prosody +
                             R"(</speak>","TextType":"ssml","VoiceId":"Joanna"})";
    return post("polly.us-east-1.amazonaws.com", "/v1/speech",
                "Content-Type: application/json\r\nx-amz-date: 20260102T030405Z\r\nAuthorization: " +
                    polly_authorization(body) + "\r\n",
                body);
  }
  if (provider == "openai") {
    return post("api.openai.com", "/v1/audio/speech",
                "Authorization: Bearer sk-openai-1\r\nOpenAI-Project: proj_1\r\nOpenAI-Organization: org-1\r\n"
                "Content-Type: application/json\r\n",
                R"({"input":")" + inner + R"(","model":"gpt-4o-mini-tts","response_format":")" + format +
                    R"(","voice":"alloy"})");
  }
  if (provider == "google") {
    return post("texttospeech.googleapis.com", "/v1/text:synthesize",
                "x-goog-api-key: google-key-1\r\nContent-Type: application/json\r\n",
                R"({"audioConfig":{"audioEncoding":")" + format +
                    R"(","pitch":10.0,"speakingRate":1.100000023841858,"volumeGainDb":-6.020599913279624},)"
                    R"("input":{"ssml":"<speak version='1.0' xml:lang='en-US'>)" + inner +
                    R"(</speak>"},"voice":{"languageCode":"en-US","name":"en-US-Neural2-A"}})");
  }
  return post("api.us-south.text-to-speech.watson.cloud.ibm.com", "/instances/abc/v1/synthesize?voice=en-US_AllisonV3Voice",
              "Authorization: Basic YXBpa2V5OmlibS1rZXktMQ==\r\nAccept: " + format + "\r\nContent-Type: application/json\r\n",
              R"({"text":"<speak version='1.0' xml:lang='en-US'><prosody rate='+10%' pitch='+25%'>)" + inner +
                  R"(</prosody></speak>"})");
}

inline const char* wav_format_name(const std::string& provider) {
  if (provider == "azure") return "riff-24khz-16bit-mono-pcm";
  if (provider == "amazon") return "pcm";
  if (provider == "google") return "LINEAR16";
  if (provider == "ibm") return "audio/wav";
  return "wav";
}

inline const char* voice_of(const std::string& provider) {
  if (provider == "azure") return "azure:en-US-AvaNeural";
  if (provider == "amazon") return "amazon:neural:Joanna";
  if (provider == "openai") return "openai:gpt-4o-mini-tts:alloy";
  if (provider == "google") return "google:en-US-Neural2-A";
  return "ibm:en-US_AllisonV3Voice";
}

inline std::string connect_request(const std::string& provider) {
  if (provider == "azure") return azure_connect();
  if (provider == "amazon") return amazon_connect();
  if (provider == "openai") return openai_connect();
  if (provider == "google") return google_connect();
  return ibm_connect();
}

// Three sentences of one word each, too long for two to share a chunk at the provider's limit.
inline std::vector<std::string> three_chunk_sentences(const std::string& provider) {
  const std::size_t length = *provider_chunk_limit(provider) * 3 / 5;
  return {std::string(length, 'a') + ".", std::string(length, 'b') + ".", std::string(length, 'c') + "."};
}

// A text its provider sends as three requests, and what each request carries inside its markup.
struct ThreeChunks {
  std::string text;
  std::vector<std::string> inners;
};

// Words of `length` bytes in all ending in `stop`, the first capitalised: "Alpha alpha alp.".
inline std::string words_of(const std::string& word, std::size_t length, char stop) {
  std::string text = word;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  while (text.size() < length) text += " " + word;
  text.resize(length - 1);
  if (text.back() == ' ') text.back() = word[0];
  return text + stop;
}

// Google takes no sentence over its bound in bytes. Its first request holds whole sentences of just that many,
// as many as its characters hold; each of the next two holds one sentence as long, cut at its commas into
// clauses of the bound, each clause marked as a sentence of its own. The others' three one-word sentences,
// the last two parted by spaces the chunking folds.
inline ThreeChunks three_chunks(const std::string& provider) {
  if (provider != "google") {
    const auto sentences = three_chunk_sentences(provider);
    return {sentences[0] + " " + sentences[1] + "  " + sentences[2], sentences};
  }
  const std::size_t bound = kGoogleSentenceBytes;
  const std::size_t fill = (*provider_chunk_limit(provider) + 1) / (bound + 1);  // with a space between each
  ThreeChunks chunks;
  std::string sentences;
  for (std::size_t i = 0; i < fill; ++i) sentences += (i ? " " : "") + words_of("alpha", bound, '.');
  chunks.text = sentences;
  chunks.inners.push_back(sentences);
  for (const char* word : {"bravo", "charlie"}) {
    std::string sentence, marked;
    for (std::size_t i = 0; i < fill; ++i) {
      const std::string clause = words_of(word, bound, i + 1 < fill ? ',' : '.');
      sentence += (i ? " " : "") + clause;
      marked += (i ? " <s>" : "<s>") + clause + "</s>";
    }
    chunks.text += "  " + sentence;
    chunks.inners.push_back(marked);
  }
  return chunks;
}

// One voice in each provider's catalog reply: the voice the requests above name.
// The replies of a three-chunk job pushed to a fake in order, each with PCM data of its own (first_size bytes,
// then 2 more each); their data joined as the job's file must hold it.
template <typename Fake>
std::string push_three_chunk_replies(Fake& fake, const std::string& provider, std::size_t first_size) {
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    const std::string data = pcm_bytes(first_size + 2 * i, i);
    joined += data;
    fake.push(wav_reply(provider, data));
  }
  return joined;
}

inline std::string catalog_reply(const std::string& provider) {
  if (provider == "azure") return R"([{"ShortName":"en-US-AvaNeural","DisplayName":"Ava","Locale":"en-US"}])";
  if (provider == "amazon") {
    return R"({"Voices":[{"Id":"Joanna","Name":"Joanna","LanguageCode":"en-US","SupportedEngines":["neural"]}]})";
  }
  if (provider == "google") return R"({"voices":[{"name":"en-US-Neural2-A","languageCodes":["en-US"]}]})";
  return R"({"voices":[{"name":"en-US_AllisonV3Voice","language":"en-US","gender":"female","url":"u"}]})";
}

inline const std::vector<std::string> kProviders = {"azure", "amazon", "openai", "google", "ibm"};

}  // namespace taliven::testing
