// The cloud markup builder: escaping, the number forms, the text effects by kind and provider, and the
// nesting of emphasis, style, voice effect, prosody and root. Sending the markup is cloud_synthesis.cpp's work.
#include "providers/cloud_markup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "application/unicode_text.h"
#include "providers/provider_rules.h"
#include "providers/voice_catalog.h"
#include "speech/text_preparation.h"

namespace taliven {

namespace {

constexpr std::size_t kMaxMarkupVoiceNameBytes = 200;
constexpr std::size_t kMaxMarkupStyleBytes = 64;
// The W3C's synthesis namespace and the Azure speech extensions.
constexpr const char* kSsmlNamespace = "http://www.w3.org/2001/10/synthesis";
constexpr const char* kMsttsNamespace = "http://www.w3.org/2001/mstts";

constexpr std::array<const char*, 6> kSayAsValues = {"digits", "cardinal", "ordinal", "date", "characters", "telephone"};
constexpr std::array<const char*, 3> kEmphasisLevels = {"reduced", "moderate", "strong"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<const char*, N>& texts) {
  return std::any_of(texts.begin(), texts.end(), [&](const char* t) { return value == t; });
}

std::string wrap(std::string_view open, const std::string& body, std::string_view close) {
  std::string out;
  out.reserve(open.size() + body.size() + close.size());
  out.append(open).append(body).append(close);
  return out;
}

std::string wrap_amazon_effect(std::string_view effect, const std::string& body) {
  if (effect == "soft") return wrap("<amazon:effect phonation='soft'>", body, "</amazon:effect>");
  return wrap("<amazon:effect name='" + std::string(effect) + "'>", body, "</amazon:effect>");
}

bool amazon_effect(std::string_view value) { return value == "whispered" || value == "soft" || value == "drc"; }

// ---- prosody in each provider's grammar ----
// Azure and IBM take signed percentages of change. Polly takes the rate as a percentage of the default
// (100% unchanged), the volume in decibels, and a pitch only on its standard engine. IBM takes no volume at
// all. An attribute at its default is left out; a prosody element left without attributes is not written.

bool neutral_percent(const std::string& text) { return text == "+0%" || text == "-0%"; }

// " name='value'", or empty when the value says no change.
std::string attribute(const char* name, const std::string& value) {
  return value.empty() ? std::string() : std::string(" ") + name + "='" + value + "'";
}

std::string rate_attribute(std::string_view provider, float rate) {
  if (provider == "amazon") {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(rate * 100.0f));
    return std::string_view(text) == "100%" ? std::string() : attribute("rate", text);
  }
  const std::string percent = format_markup_percent((rate - 1.0f) * 100.0f);
  return neutral_percent(percent) ? std::string() : attribute("rate", percent);
}

// None when the voice cannot change its pitch (Polly's engines other than standard).
std::optional<std::string> pitch_attribute(std::string_view provider, std::string_view engine, float pitch) {
  const std::string percent = format_markup_percent(pitch * 50.0f);
  if (neutral_percent(percent)) return std::string();
  if (provider == "amazon" && engine != "standard") return std::nullopt;
  return attribute("pitch", percent);
}

// None when the provider cannot change the volume (IBM).
std::optional<std::string> volume_attribute(std::string_view provider, float volume) {
  if (provider == "amazon") {
    if (volume <= 0.0f) return attribute("volume", "silent");
    char text[32];
    std::snprintf(text, sizeof text, "%+.1fdB", 20.0 * std::log10(static_cast<double>(volume)));
    const std::string_view db(text);
    return db == "+0.0dB" || db == "-0.0dB" ? std::string() : attribute("volume", text);
  }
  const std::string percent = format_markup_percent((volume - 1.0f) * 100.0f);
  if (neutral_percent(percent)) return std::string();
  if (provider == "ibm") return std::nullopt;
  return attribute("volume", percent);
}

std::string wrap_prosody(const std::string& attributes, const std::string& body) {
  return attributes.empty() ? body : wrap("<prosody" + attributes + ">", body, "</prosody>");
}

// The segment's rate, pitch and volume; field "unsupported_tts_control" for one the voice cannot change.
Result<std::string> segment_prosody(std::string_view provider, std::string_view engine, const SynthesisRequest& segment,
                                    std::string body) {
  auto pitch = pitch_attribute(provider, engine, segment.pitch);
  auto volume = volume_attribute(provider, segment.volume);
  if (!pitch || !volume) return fail(validation_error("unsupported_tts_control"));
  return wrap_prosody(rate_attribute(provider, segment.rate) + *pitch + *volume, body);
}

// The group's inner text wrapped in one effect's element, or the effect's refusal.
Result<std::string> render_effect(std::string_view provider, std::string_view engine, const TtsTextEffect& effect,
                                  const std::string& inner) {
  const auto refused = [] { return fail(validation_error("text_effect")); };
  const std::string_view value = effect.value ? std::string_view(*effect.value) : std::string_view();
  switch (effect.kind) {
    case TextEffectKind::say_as:
      if (!effect.value || !one_of(value, kSayAsValues)) return refused();
      return wrap("<say-as interpret-as='" + std::string(value) + "'>", inner, "</say-as>");
    case TextEffectKind::mute:
      if (provider == "ibm") return refused();  // IBM takes no volume, silent included
      return wrap("<prosody volume='silent'>", inner, "</prosody>");
    case TextEffectKind::beep: return wrap("<say-as interpret-as='expletive'>", inner, "</say-as>");
    case TextEffectKind::rate: {
      auto n = parse_effect_number(effect.value, 0.5f, 2.0f);
      if (!n) return fail(n.error());
      return wrap_prosody(rate_attribute(provider, *n), inner);
    }
    case TextEffectKind::pitch: {
      auto n = parse_effect_number(effect.value, -1.0f, 1.0f);
      if (!n) return fail(n.error());
      auto attribute = pitch_attribute(provider, engine, *n);
      if (!attribute) return fail(validation_error("text_effect"));
      return wrap_prosody(*attribute, inner);
    }
    case TextEffectKind::volume: {
      auto n = parse_effect_number(effect.value, 0.0f, 1.0f);
      if (!n) return fail(n.error());
      auto attribute = volume_attribute(provider, *n);
      if (!attribute) return fail(validation_error("text_effect"));
      return wrap_prosody(*attribute, inner);
    }
    case TextEffectKind::emphasis:
      if (!effect.value || !one_of(value, kEmphasisLevels)) return refused();
      if (provider == "amazon" && engine != "standard") return refused();  // only standard voices emphasise
      return wrap("<emphasis level='" + std::string(value) + "'>", inner, "</emphasis>");
    case TextEffectKind::style:
      if (!effect.value || !is_plain_text(value, kMaxMarkupStyleBytes)) return refused();
      if (provider == "azure") {
        return wrap("<mstts:express-as style='" + escape_xml_text(value) + "'>", inner, "</mstts:express-as>");
      }
      if (provider == "ibm") return wrap("<express-as style='" + escape_xml_text(value) + "'>", inner, "</express-as>");
      if (provider == "amazon" && value == "newscaster") return wrap("<amazon:domain name='news'>", inner, "</amazon:domain>");
      return refused();
    case TextEffectKind::voice_effect:
      if (!effect.value || !is_plain_text(value, kMaxMarkupStyleBytes)) return refused();
      if (provider == "amazon" && amazon_effect(value)) return wrap_amazon_effect(value, inner);
      return refused();
    default: return refused();  // soft, breath, whisper, drc, timbre and voice are never markup
  }
}

std::string escaped_range(const std::u32string& chars, std::size_t from, std::size_t to) {
  return escape_xml_text(encode_utf8(std::u32string_view(chars).substr(from, to - from)));
}

// The text with its effects as elements; groups of equal ranges in order, none overlapping.
Result<std::string> render_text(std::string_view provider, std::string_view engine, std::string_view text,
                                const std::vector<TtsTextEffect>& effects) {
  const std::u32string chars = decode_utf8(text);
  std::vector<const TtsTextEffect*> sorted;
  sorted.reserve(effects.size());
  for (const auto& effect : effects) sorted.push_back(&effect);
  std::stable_sort(sorted.begin(), sorted.end(), [](const TtsTextEffect* a, const TtsTextEffect* b) {
    return a->start != b->start ? a->start < b->start : a->end < b->end;
  });

  std::string out;
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    const std::uint64_t start = sorted[i]->start;
    const std::uint64_t end = sorted[i]->end;
    if (start < prev || start >= end || end > chars.size()) return fail(validation_error("text_effects"));
    std::string inner = escaped_range(chars, start, end);
    for (; i < sorted.size() && sorted[i]->start == start && sorted[i]->end == end; ++i) {
      auto wrapped = render_effect(provider, engine, *sorted[i], inner);
      if (!wrapped) return fail(wrapped.error());
      inner = std::move(*wrapped);
    }
    out += escaped_range(chars, prev, start);
    out += inner;
    prev = end;
  }
  out += escaped_range(chars, prev, chars.size());
  return out;
}

// The effects that reach into [from, to), clipped to it and counted from its start.
std::vector<TtsTextEffect> effects_within(const std::vector<TtsTextEffect>& effects, std::size_t from, std::size_t to) {
  std::vector<TtsTextEffect> clipped;
  for (const auto& effect : effects) {
    const std::uint64_t start = std::max<std::uint64_t>(effect.start, from);
    const std::uint64_t end = std::min<std::uint64_t>(effect.end, to);
    if (start >= end) continue;
    TtsTextEffect copy = effect;
    copy.start = start - from;
    copy.end = end - from;
    clipped.push_back(std::move(copy));
  }
  return clipped;
}

// The text with its effects and the segment's emphasis; each marked sentence an <s> element of its own, the
// stretches between them as they are.
Result<std::string> render_body(std::string_view provider, std::string_view engine, std::string_view text,
                                const SynthesisRequest& segment, const std::vector<TextRange>& sentences) {
  const auto emphasised = [&](std::string body) {
    if (segment.emphasis == EmphasisLevel::none) return body;
    return wrap(std::string("<emphasis level='") + to_text(segment.emphasis) + "'>", body, "</emphasis>");
  };
  auto whole = render_text(provider, engine, text, segment.text_effects);  // refuses bad ranges as one text
  if (!whole) return whole;
  if (segment.emphasis != EmphasisLevel::none && provider == "amazon" && engine != "standard") {
    return fail(validation_error("unsupported_tts_feature"));
  }
  if (sentences.empty()) return emphasised(std::move(*whole));

  const std::u32string chars = decode_utf8(text);
  std::string out;
  const auto append_run = [&](std::size_t from, std::size_t to, bool sentence) -> Status {
    if (from >= to) return {};
    const std::u32string_view run = std::u32string_view(chars).substr(from, to - from);
    auto body = render_text(provider, engine, encode_utf8(run), effects_within(segment.text_effects, from, to));
    if (!body) return fail(body.error());
    if (!sentence && is_all_white_space(run) && body->find('<') == std::string::npos) {
      out += *body;  // the space between two sentences
      return {};
    }
    out += sentence ? wrap("<s>", emphasised(std::move(*body)), "</s>") : emphasised(std::move(*body));
    return {};
  };
  std::size_t p = 0;
  for (const TextRange& sentence : sentences) {
    const std::size_t start = std::min(std::max<std::size_t>(sentence.start, p), chars.size());
    const std::size_t end = std::min(std::max(sentence.end, start), chars.size());
    if (auto ok = append_run(p, start, false); !ok) return fail(ok.error());
    if (auto ok = append_run(start, end, true); !ok) return fail(ok.error());
    p = end;
  }
  if (auto ok = append_run(p, chars.size(), false); !ok) return fail(ok.error());
  return out;
}

Result<std::string> apply_style(std::string_view provider, const SynthesisRequest& segment, std::string body) {
  if (!segment.style) return body;
  const std::string& style = *segment.style;
  if (!is_plain_text(style, kMaxMarkupStyleBytes)) return fail(validation_error("style"));
  if (provider == "azure") {
    return wrap("<mstts:express-as style='" + escape_xml_text(style) + "' styledegree='" +
                    format_style_degree(segment.style_degree) + "'>",
                body, "</mstts:express-as>");
  }
  if (provider == "ibm") return wrap("<express-as style='" + escape_xml_text(style) + "'>", body, "</express-as>");
  if (provider == "amazon" && style == "newscaster") return wrap("<amazon:domain name='news'>", body, "</amazon:domain>");
  return fail(validation_error("style"));
}

// The amazon effect wraps the body; azure's becomes an attribute of the voice element; google's travels in
// its audio configuration.
Result<std::string> apply_voice_effect(std::string_view provider, const SynthesisRequest& segment, std::string body) {
  if (!segment.voice_effect) return body;
  const std::string& effect = *segment.voice_effect;
  if (provider == "azure" && (effect == "eq_car" || effect == "eq_telecomhp8k")) return body;
  if (provider == "amazon" && amazon_effect(effect)) return wrap_amazon_effect(effect, body);
  if (provider == "google") return body;
  return fail(validation_error("voice_effect"));
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<float> parse_effect_number(const std::optional<std::string>& value, float low, float high) {
  if (!value) return fail(validation_error("text_effect"));
  auto number = parse_effect_float(*value);
  if (!number || *number < low || *number > high) return fail(validation_error("text_effect"));
  return *number;
}

std::string format_markup_percent(float value) {
  // printf rounds the exact binary value with ties to even and keeps the sign of a negative zero.
  char text[64];
  std::snprintf(text, sizeof text, "%+.0f%%", static_cast<double>(value));
  return text;
}

std::string format_style_degree(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

Result<std::string> build_cloud_ssml(std::string_view provider, std::string_view locale, std::string_view voice_name,
                                     std::string_view text, const SynthesisRequest& segment,
                                     const std::vector<TextRange>& sentences) {
  if (!is_language_code(locale)) return fail(validation_error("voice"));
  if (!is_plain_text(voice_name, kMaxMarkupVoiceNameBytes)) return fail(validation_error("voice"));
  if (segment.text_effects.size() > kMaxTextEffects) return fail(validation_error("text_effects"));

  // Polly's engine decides what its markup may hold; the voice id names it.
  std::string engine;
  if (provider == "amazon") {
    auto polly = parse_polly_voice_id(segment.voice_id);
    if (!polly) return fail(polly.error());
    engine = polly->engine;
  }
  auto body = render_body(provider, engine, text, segment, sentences);
  if (!body) return body;
  body = apply_style(provider, segment, std::move(*body));
  if (!body) return body;
  body = apply_voice_effect(provider, segment, std::move(*body));
  if (!body) return body;
  if (provider != "google") {
    body = segment_prosody(provider, engine, segment, std::move(*body));
    if (!body) return body;
  }
  const std::string lang = escape_xml_text(locale);
  if (provider == "azure") {
    const std::string effect =
        segment.voice_effect ? " effect='" + escape_xml_text(*segment.voice_effect) + "'" : std::string();
    return std::string("<speak xmlns='") + kSsmlNamespace + "' xmlns:mstts='" + kMsttsNamespace +
           "' version='1.0' xml:lang='" + lang + "'><voice name='" + escape_xml_text(voice_name) + "'" + effect + ">" +
           *body + "</voice></speak>";
  }
  if (provider == "amazon" || provider == "google" || provider == "ibm") {
    return "<speak version='1.0' xml:lang='" + lang + "'>" + *body + "</speak>";
  }
  return fail(validation_error("provider"));
}

}  // namespace taliven
