// What each cloud service's public API reference documents as a valid synthesis request, as a small
// validator over the request's recorded bytes, and the refusal the service gives for what it does not accept
// (its status and its own error shape). The loopback fakes answer with these refusals, so a request the real
// service would refuse fails here too.
//
//   auto finding = service_finding("amazon", request);   // none: the service takes it
//   if (finding) finding->rule;                          // "polly.sample_rate", ...
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/unicode_text.h"
#include "infrastructure/provider/https_fake.h"

namespace taliven::testing {

struct ServiceFinding {
  std::string rule;      // which documented rule the request breaks
  bool refused = true;   // false: the service takes the request but ignores what the rule names
  FakeReply reply{};     // the service's answer when it refuses
};

// ---- reading a recorded request ----

inline std::string request_body(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}
inline std::string request_target(const std::string& request) {
  auto first = request.find(' ');
  return request.substr(first + 1, request.find(' ', first + 1) - first - 1);
}

// The markup's elements of one name with their attributes (single- or double-quoted).
inline std::vector<std::vector<std::pair<std::string, std::string>>> elements(const std::string& markup,
                                                                              const std::string& name) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  const std::string open = "<" + name;
  for (std::size_t at = markup.find(open); at != std::string::npos; at = markup.find(open, at + 1)) {
    std::size_t p = at + open.size();
    if (p < markup.size() && markup[p] != ' ' && markup[p] != '>' && markup[p] != '/') continue;  // a longer name
    std::vector<std::pair<std::string, std::string>> attributes;
    while (p < markup.size() && markup[p] != '>') {
      while (p < markup.size() && (markup[p] == ' ' || markup[p] == '/')) ++p;
      const std::size_t eq = markup.find('=', p);
      if (eq == std::string::npos || markup.find('>', p) < eq) break;
      const char quote = markup[eq + 1];
      const std::size_t close = markup.find(quote, eq + 2);
      attributes.emplace_back(markup.substr(p, eq - p), markup.substr(eq + 2, close - eq - 2));
      p = close + 1;
    }
    out.push_back(std::move(attributes));
  }
  return out;
}

// The text a listener hears: tags removed, the five entities read back.
inline std::string spoken_text(const std::string& markup) {
  std::string out;
  for (std::size_t i = 0; i < markup.size(); ++i) {
    if (markup[i] == '<') {
      i = markup.find('>', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (markup[i] == '&' && markup.find(';', i) != std::string::npos) {  // a bare "&" is read as written
      const std::size_t end = markup.find(';', i);
      const std::string entity = markup.substr(i, end - i + 1);
      out += entity == "&lt;" ? "<" : entity == "&gt;" ? ">" : entity == "&quot;" ? "\"" : entity == "&apos;" ? "'" : "&";
      i = end;
      continue;
    }
    out += markup[i];
  }
  return out;
}

inline bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

// ---- markup as XML 1.0 ----

// The characters XML 1.0 allows: TAB, LF, CR and everything from U+0020 but the surrogates, U+FFFE and U+FFFF.
inline bool xml_character(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// "&" begins one of the five entities or a character reference, ending in ";".
inline bool xml_reference_at(const std::string& text, std::size_t at) {
  const std::size_t end = text.find(';', at);
  if (end == std::string::npos) return false;
  const std::string name = text.substr(at + 1, end - at - 1);
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
         matches(name, "#[0-9]+|#x[0-9a-fA-F]+");
}

// Character data or an attribute value: allowed characters, no "<", every "&" a reference.
inline bool xml_text(const std::string& text) {
  if (!is_valid_utf8(text)) return false;
  for (char32_t c : decode_utf8(text)) {
    if (!xml_character(c)) return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') return false;
    if (text[i] == '&' && !xml_reference_at(text, i)) return false;
  }
  return true;
}

// One element root; tags closed in order; attributes name='value' or name="value"; text and values as above.
inline bool well_formed_xml(const std::string& markup) {
  std::vector<std::string> open;
  bool root_closed = false;
  std::size_t i = 0;
  while (i < markup.size()) {
    if (markup[i] != '<') {
      std::size_t next = markup.find('<', i);
      if (next == std::string::npos) next = markup.size();
      const std::string text = markup.substr(i, next - i);
      if (!xml_text(text)) return false;
      if (open.empty() && text.find_first_not_of(" \t\r\n") != std::string::npos) return false;  // outside the root
      i = next;
      continue;
    }
    if (root_closed) return false;
    std::size_t p = i + 1;
    const bool closing = p < markup.size() && markup[p] == '/';
    if (closing) ++p;
    const std::size_t name_end = markup.find_first_of(" />", p);
    if (name_end == std::string::npos || name_end == p) return false;
    const std::string name = markup.substr(p, name_end - p);
    if (!matches(name, "[A-Za-z_][A-Za-z0-9_.:-]*")) return false;
    p = name_end;
    for (;;) {
      while (p < markup.size() && markup[p] == ' ') ++p;
      if (p >= markup.size()) return false;
      if (markup[p] == '>' || (markup[p] == '/' && p + 1 < markup.size() && markup[p + 1] == '>')) break;
      if (closing) return false;
      const std::size_t eq = markup.find('=', p);
      if (eq == std::string::npos || !matches(markup.substr(p, eq - p), "[A-Za-z_][A-Za-z0-9_.:-]*")) return false;
      const char quote = eq + 1 < markup.size() ? markup[eq + 1] : '\0';
      if (quote != '\'' && quote != '"') return false;
      const std::size_t close = markup.find(quote, eq + 2);
      if (close == std::string::npos || !xml_text(markup.substr(eq + 2, close - eq - 2))) return false;
      p = close + 1;
    }
    const bool empty_element = markup[p] == '/';
    i = p + (empty_element ? 2 : 1);
    if (closing) {
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
      root_closed = open.empty();
    } else if (!empty_element) {
      open.push_back(name);
    } else {
      root_closed = open.empty();
    }
  }
  return root_closed;
}

// ---- how long markup speaks ----

// Characters a minute at rate 1 at the slow end of the published reading paces: 250 for Han and Hangul (a
// syllable each; Mandarin news is read at 250 to 270 a minute, 224 ms a character measured), 300 for kana
// (Japanese is read at about 300 a minute), 550 for Thai, Lao, Khmer, Myanmar and Devanagari letters and marks,
// 850 for alphabets (about 145 English words a minute).
inline double slow_chars_per_minute(char32_t c) {
  if ((c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1780 && c <= 0x17FF) || (c >= 0x1000 && c <= 0x109F) ||
      (c >= 0x0900 && c <= 0x097F)) {
    return 550;
  }
  if (c >= 0x3040 && c <= 0x30FF) return 300;
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
      (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF)) {
    return 250;
  }
  return 850;
}

// A prosody rate as a factor of the rate around it: a signed percentage of change, a plain factor or a level.
inline double prosody_rate_factor(const std::string& value) {
  if (matches(value, "[+-]\\d+(\\.\\d+)?%")) return 1.0 + std::stod(value) / 100.0;
  if (matches(value, "\\d+(\\.\\d+)?%")) return std::stod(value) / 100.0;
  if (matches(value, "\\d+(\\.\\d+)?")) return std::stod(value);
  const std::map<std::string, double> levels = {{"x-slow", 0.5}, {"slow", 0.64}, {"medium", 1.0}, {"fast", 1.55},
                                                {"x-fast", 2.0}, {"default", 1.0}};
  return levels.contains(value) ? levels.at(value) : 1.0;
}

// Minutes of slow speech the markup makes: each spoken character at the rate of the prosody elements around it.
inline double spoken_minutes(const std::string& markup) {
  std::vector<double> rates = {1.0};
  double minutes = 0;
  for (std::size_t i = 0; i < markup.size();) {
    if (markup[i] == '<') {
      const std::size_t end = markup.find('>', i);
      if (end == std::string::npos) break;
      const std::string tag = markup.substr(i, end - i + 1);
      if (tag.starts_with("</prosody")) {
        if (rates.size() > 1) rates.pop_back();
      } else if (tag.starts_with("<prosody") && !tag.ends_with("/>")) {
        double factor = 1.0;
        for (const auto& attributes : elements(tag, "prosody")) {
          for (const auto& [name, value] : attributes) {
            if (name == "rate") factor = prosody_rate_factor(value);
          }
        }
        rates.push_back(rates.back() * factor);
      }
      i = end + 1;
      continue;
    }
    std::size_t next = markup.find('<', i);
    if (next == std::string::npos) next = markup.size();
    for (char32_t c : decode_utf8(spoken_text(markup.substr(i, next - i)))) {
      minutes += 1.0 / (slow_chars_per_minute(c) * rates.back());
    }
    i = next;
  }
  return minutes;
}

inline std::optional<ServiceFinding> refusal(std::string rule, int status, std::string body,
                                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return ServiceFinding{std::move(rule), true,
                        FakeReply{.status = status, .reason = "Bad Request", .headers = std::move(headers),
                                  .body = std::move(body)}};
}

// ---- Amazon Polly: SynthesizeSpeech and its SSML ----

inline std::optional<ServiceFinding> polly_refusal(const char* rule, const char* type, const std::string& message) {
  return refusal(rule, 400, nlohmann::json{{"message", message}}.dump(), {{"x-amzn-ErrorType", type}});
}

inline std::optional<ServiceFinding> polly_finding(const std::string& request) {
  const auto body = nlohmann::json::parse(request_body(request), nullptr, false);
  if (!body.is_object()) return polly_refusal("polly.body", "SerializationException", "Bad body");
  const std::string engine = body.value("Engine", "standard");
  const std::string format = body.value("OutputFormat", "");
  const std::string rate = body.value("SampleRate", "");
  const std::string text = body.value("Text", "");
  static const std::set<std::string> engines = {"standard", "neural", "long-form", "generative"};
  if (!engines.contains(engine)) return polly_refusal("polly.engine", "ValidationException", "Engine");
  // Sample rates per format: pcm 8000 or 16000; mp3 and ogg_vorbis up to 24000; ogg_opus only 48000.
  const std::map<std::string, std::set<std::string>> rates = {{"pcm", {"8000", "16000"}},
                                                              {"mp3", {"8000", "16000", "22050", "24000"}},
                                                              {"ogg_vorbis", {"8000", "16000", "22050", "24000"}},
                                                              {"ogg_opus", {"48000"}}};
  if (!rates.contains(format)) return polly_refusal("polly.output_format", "ValidationException", "OutputFormat");
  if (!rate.empty() && !rates.at(format).contains(rate)) {
    return polly_refusal("polly.sample_rate", "InvalidSampleRateException", "Invalid sample rate for the format");
  }
  // At most 6,000 characters in all, of which 3,000 billed (the spoken text, tags not counted).
  if (count_scalars(text) > 6000 || count_scalars(spoken_text(text)) > 3000) {
    return polly_refusal("polly.text_length", "TextLengthExceededException", "Maximum text length exceeded");
  }
  if (body.value("TextType", "text") != "ssml") return std::nullopt;
  if (!text.starts_with("<speak")) return polly_refusal("polly.speak", "InvalidSsmlException", "Invalid SSML request");
  if (!well_formed_xml(text)) return polly_refusal("polly.xml", "InvalidSsmlException", "Invalid SSML request");
  const auto invalid = [] { return polly_refusal("polly.prosody", "InvalidSsmlException", "Invalid SSML request"); };
  for (const auto& attributes : elements(text, "prosody")) {
    if (attributes.empty()) return invalid();
    for (const auto& [name, value] : attributes) {
      if (name == "rate") {
        // A non-negative percentage of the default rate (100% unchanged), 20% to 200%, or a level.
        if (matches(value, "x-slow|slow|medium|fast|x-fast|default")) continue;
        if (!matches(value, "\\d+(\\.\\d+)?%")) return invalid();
        const double n = std::stod(value);
        if (n < 20 || n > 200) return invalid();
      } else if (name == "pitch") {
        // Only the standard engine changes the pitch.
        if (engine != "standard") return polly_refusal("polly.pitch_engine", "InvalidSsmlException", "Invalid SSML request");
        if (!matches(value, "x-low|low|medium|high|x-high|default|[+-]\\d+(\\.\\d+)?%")) return invalid();
      } else if (name == "volume") {
        if (!matches(value, "silent|x-soft|soft|medium|loud|x-loud|default|[+-]\\d+(\\.\\d+)?dB")) return invalid();
      } else {
        return invalid();
      }
    }
  }
  if (engine != "standard" && !elements(text, "emphasis").empty()) {
    return polly_refusal("polly.emphasis_engine", "InvalidSsmlException", "Invalid SSML request");
  }
  return std::nullopt;
}

// ---- Google Cloud Text-to-Speech: text:synthesize ----

inline std::optional<ServiceFinding> google_refusal(const char* rule, const std::string& message) {
  return refusal(rule, 400,
                 nlohmann::json{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}}.dump());
}

// The sentences of a request as the service may find them: the request's ends, the edges of <s> and <p>
// elements, and the stops ".", "!" and "?" before white space or the end, "。", "！" and "？" anywhere. Tags
// removed, entities read back.
inline std::vector<std::string> google_sentences(const std::string& input, bool ssml) {
  std::vector<std::string> pieces;
  if (!ssml) {
    pieces.push_back(input);
  } else {
    std::string text;
    for (std::size_t i = 0; i < input.size();) {
      if (input[i] != '<') {
        const std::size_t next = std::min(input.find('<', i), input.size());
        text += spoken_text(input.substr(i, next - i));
        i = next;
        continue;
      }
      const std::size_t end = input.find('>', i);
      if (end == std::string::npos) break;
      const std::string tag = input.substr(i, end - i + 1);
      if (matches(tag, "</?(s|p)( [^>]*)?>")) {
        pieces.push_back(text);
        text.clear();
      }
      i = end + 1;
    }
    pieces.push_back(text);
  }
  std::vector<std::string> sentences;
  for (const std::string& piece : pieces) {
    std::string sentence;
    const std::u32string chars = decode_utf8(piece);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const char32_t c = chars[i];
      sentence += encode_utf8(std::u32string(1, c));
      const bool stop = ((c == U'.' || c == U'!' || c == U'?') && (i + 1 == chars.size() || is_white_space(chars[i + 1]))) ||
                        c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
      if (stop) {
        sentences.push_back(sentence);
        sentence.clear();
      }
    }
    sentences.push_back(sentence);
  }
  return sentences;
}

// Chirp 3 HD, Chirp HD and Journey voices take text only; Chirp 3 HD takes no pitch.
inline bool google_plain_text_voice(const std::string& name) {
  return name.find("-Chirp3-HD-") != std::string::npos || name.find("-Chirp-HD-") != std::string::npos ||
         name.find("-Journey-") != std::string::npos;
}

inline std::optional<ServiceFinding> google_finding(const std::string& request) {
  const auto body = nlohmann::json::parse(request_body(request), nullptr, false);
  if (!body.is_object() || !body.contains("input") || !body.contains("voice")) {
    return google_refusal("google.body", "Invalid JSON payload received.");
  }
  const auto& input = body["input"];
  const bool ssml = input.contains("ssml");
  if (ssml == input.contains("text")) return google_refusal("google.input", "One of input.text or input.ssml is required.");
  const std::string text = ssml ? input["ssml"].get<std::string>() : input["text"].get<std::string>();
  if (text.size() > 5000) {
    return google_refusal("google.input_bytes", "Either `input.text` or `input.ssml` is longer than the limit of 5000 bytes.");
  }
  const std::string name = body["voice"].value("name", "");
  if (ssml && google_plain_text_voice(name)) {
    return google_refusal("google.ssml_voice", "This voice currently does not support SSML input.");
  }
  if (ssml && !well_formed_xml(text)) return google_refusal("google.xml", "Invalid SSML.");
  // No figure is published; an ordinary Spanish sentence of 322 bytes is refused on Neural2 voices, and Chirp 3 HD
  // sentences from about 300 bytes.
  for (const std::string& sentence : google_sentences(text, ssml)) {
    if (trim_white_space(std::string_view(sentence)).size() > 300) {
      return google_refusal("google.sentence_bytes",
                            "This request contains sentences that are too long. Consider splitting up long sentences "
                            "with sentence ending punctuation e.g. periods.");
    }
  }
  const auto config = body.value("audioConfig", nlohmann::json::object());
  if (config.contains("pitch") && name.find("-Chirp3-HD-") != std::string::npos) {
    return google_refusal("google.pitch_voice", "This voice does not support pitch parameters.");
  }
  // Chirp HD and Journey voices take no speaking rate, not even 1.0; Chirp 3 HD takes one.
  const bool rateless = name.find("-Chirp-HD-") != std::string::npos || name.find("-Journey-") != std::string::npos;
  if (config.contains("speakingRate") && rateless) {
    return google_refusal("google.rate_voice", "This voice does not support speaking rate or pitch parameters.");
  }
  static const std::set<std::string> encodings = {"LINEAR16", "MP3", "OGG_OPUS", "MULAW", "ALAW", "PCM"};
  if (!encodings.contains(config.value("audioEncoding", ""))) return google_refusal("google.encoding", "audioEncoding");
  const auto within = [&](const char* key, double low, double high) {
    return !config.contains(key) || (config[key].is_number() && config[key] >= low && config[key] <= high);
  };
  if (!within("speakingRate", 0.25, 4) || !within("pitch", -20, 20) || !within("volumeGainDb", -96, 16)) {
    return google_refusal("google.audio_config", "audioConfig out of range");
  }
  return std::nullopt;
}

// ---- IBM Watson Text to Speech: POST /v1/synthesize ----

inline std::optional<ServiceFinding> ibm_refusal(const char* rule, const std::string& message) {
  return refusal(rule, 400, nlohmann::json{{"code", 400}, {"code_description", "Bad Request"}, {"error", message}}.dump());
}

inline std::optional<ServiceFinding> ibm_finding(const std::string& request) {
  if (request_target(request).find("voice=") == std::string::npos) return ibm_refusal("ibm.voice", "voice");
  static const std::set<std::string> accepts = {"audio/wav", "audio/mp3", "audio/mpeg", "audio/ogg;codecs=opus",
                                                "audio/webm;codecs=opus", "audio/flac", "audio/l16", "audio/basic"};
  if (!accepts.contains(request_header(request, "Accept"))) return ibm_refusal("ibm.accept", "Unsupported Accept");
  const auto body = nlohmann::json::parse(request_body(request), nullptr, false);
  if (!body.is_object() || !body.contains("text")) return ibm_refusal("ibm.body", "text");
  const std::string text = body["text"];
  // At most 5 KB of text, markup included.
  if (text.size() > 5000) return ibm_refusal("ibm.text_bytes", "The text is longer than 5 KB");
  if (text.starts_with("<") && !well_formed_xml(text)) return ibm_refusal("ibm.xml", "Invalid SSML");
  for (const auto& attributes : elements(text, "prosody")) {
    for (const auto& [name, value] : attributes) {
      // IBM's prosody takes pitch and rate; the volume attribute is not supported.
      if (name != "pitch" && name != "rate") return ibm_refusal("ibm.prosody", "Unsupported prosody attribute " + name);
      if (!matches(value, "[+-]\\d+(\\.\\d+)?(%|Hz|st)|\\d+(\\.\\d+)?(Hz)?|x-low|low|medium|high|x-high|default|"
                          "x-slow|slow|fast|x-fast")) {
        return ibm_refusal("ibm.prosody", "Invalid prosody value");
      }
    }
  }
  return std::nullopt;
}

// ---- OpenAI: POST /v1/audio/speech ----

inline std::optional<ServiceFinding> openai_finding(const std::string& request) {
  const auto body = nlohmann::json::parse(request_body(request), nullptr, false);
  const auto invalid = [](const char* rule, const char* param) {
    return refusal(rule, 400,
                   nlohmann::json{{"error", {{"message", std::string("Invalid ") + param},
                                             {"type", "invalid_request_error"}, {"param", param}, {"code", nullptr}}}}
                       .dump());
  };
  if (!body.is_object()) return invalid("openai.body", "body");
  static const std::set<std::string> models = {"tts-1", "tts-1-hd", "gpt-4o-mini-tts"};
  static const std::set<std::string> formats = {"mp3", "opus", "aac", "flac", "wav", "pcm"};
  if (!models.contains(body.value("model", ""))) return invalid("openai.model", "model");
  if (!formats.contains(body.value("response_format", "mp3"))) return invalid("openai.format", "response_format");
  if (count_scalars(body.value("input", "")) > 4096) return invalid("openai.input_length", "input");
  if (body.contains("speed")) {
    if (!body["speed"].is_number() || body["speed"] < 0.25 || body["speed"] > 4) return invalid("openai.speed", "speed");
    // The reference: speed does not work with gpt-4o-mini-tts. The service takes it and speaks at its own pace.
    if (body["model"] == "gpt-4o-mini-tts") return ServiceFinding{"openai.speed_ignored", false, {}};
  }
  return std::nullopt;
}

// ---- Azure AI Speech: POST cognitiveservices/v1 ----

inline std::optional<ServiceFinding> azure_finding(const std::string& request) {
  const std::string body = request_body(request);
  // One SSML message is at most 64 KiB; a refused one is a 400 without a body.
  if (body.size() > 65536) return ServiceFinding{"azure.ssml_bytes", true, FakeReply{.status = 400, .reason = "Bad Request"}};
  if (!body.starts_with("<speak") || elements(body, "voice").empty() || !well_formed_xml(body)) {
    return ServiceFinding{"azure.ssml", true, FakeReply{.status = 400, .reason = "Bad Request"}};
  }
  // A reply holds at most 10 minutes of audio: the service cuts the rest off and answers 200.
  if (spoken_minutes(body) > 10.0) return ServiceFinding{"azure.audio_minutes", false, {}};
  return std::nullopt;
}

// ---- any provider ----

inline std::optional<ServiceFinding> service_finding(const std::string& provider, const std::string& request) {
  if (provider == "amazon") return polly_finding(request);
  if (provider == "google") return google_finding(request);
  if (provider == "ibm") return ibm_finding(request);
  if (provider == "openai") return openai_finding(request);
  return azure_finding(request);
}

// The provider whose host the request names.
inline std::string provider_of_request(const std::string& request) {
  const std::string host = request_header(request, "Host");
  if (host.find("polly.") != std::string::npos) return "amazon";
  if (host.find("texttospeech.googleapis.com") != std::string::npos) return "google";
  if (host.find("watson.cloud.ibm.com") != std::string::npos) return "ibm";
  if (host.find("api.openai.com") != std::string::npos) return "openai";
  return "azure";
}

}  // namespace taliven::testing
