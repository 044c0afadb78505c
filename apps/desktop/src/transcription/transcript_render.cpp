// The text of a transcript export: which segments go out, their timeline check, the timestamp form and the
// layout of each of the five formats. Nothing here touches files; the writer is transcript_export.cpp.
#include <cstdio>

#include "application/json_writer.h"
#include "application/unicode_text.h"
#include "records/answer_records.h"
#include "transcription/transcript_export.h"

namespace taliven {

namespace {

constexpr std::size_t kMaxStemCharacters = 120;
constexpr const char* kDefaultStem = "transcript";

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Cue texts of srt and vtt: each run of line ends (white space between them included) becomes one line end,
// since a blank line would end the cue early.
std::string collapse_line_end_runs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_line_end(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t run_end = i;
    std::size_t j = i;
    while (j < text.size()) {
      if (is_line_end(text[j])) {
        run_end = ++j;
        continue;
      }
      const std::size_t length = scalar_length_at(text, j);
      const std::u32string scalar = decode_utf8(text.substr(j, length));
      if (scalar.size() != 1 || !is_white_space(scalar[0])) break;
      j += length;
    }
    out.push_back('\n');
    i = run_end;  // white space after the run's last line end begins the next line and stays
  }
  return out;
}

// WebVTT reads "&" and "<" as the start of entities and tags, and a line holding "-->" as a new cue.
std::string escape_vtt(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// SubRip reads a line holding "-->" between two times as the timing line of a new cue; a space inside each
// arrow keeps the text's line one line of its own cue.
std::string escape_srt(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "-->") == 0) {
      out += "-- >";
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

Status check_timeline(std::span<const TranscriptSegment* const> kept) {
  const TranscriptSegment* previous = nullptr;
  for (const TranscriptSegment* s : kept) {
    if (s->start_ms < 0 || s->end_ms < s->start_ms || (previous != nullptr && s->start_ms < previous->start_ms) ||
        trim_white_space(std::string_view(s->edited_text)).empty()) {
      return fail(validation_error("transcript_timeline"));
    }
    previous = s;
  }
  return {};
}

}  // namespace

std::string format_timestamp_ms(std::int64_t ms, char separator) {
  const std::int64_t hours = ms / 3600000;
  const std::int64_t minutes = ((ms / 1000) % 3600) / 60;
  const std::int64_t seconds = (ms / 1000) % 60;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(seconds), separator,
                static_cast<long long>(ms % 1000));
  return text;
}

Result<std::string> render_transcript(TranscriptFormat format, std::span<const TranscriptSegment> segments) {
  std::vector<const TranscriptSegment*> kept;
  for (const TranscriptSegment& s : segments) {
    if (!s.deleted) kept.push_back(&s);
  }
  if (auto ok = check_timeline(kept); !ok) return fail(ok.error());

  if (format == TranscriptFormat::json) {
    JsonWriter w(JsonStyle::indented);
    w.begin_array();
    for (const TranscriptSegment* s : kept) write_transcript_segment(w, *s);
    w.end_array();
    return w.take();
  }
  std::string out = format == TranscriptFormat::vtt ? "WEBVTT\n\n" : "";
  std::size_t number = 0;
  for (const TranscriptSegment* s : kept) {
    if (number > 0) out += "\n\n";
    ++number;
    const std::string_view text = trim_white_space(std::string_view(s->edited_text));
    switch (format) {
      case TranscriptFormat::txt:
        out += text;
        break;
      case TranscriptFormat::md:
        out += "**" + s->speaker_label.value_or("Speaker") + " \u00b7 " + format_timestamp_ms(s->start_ms, '.') +
               "**\n\n";
        out += text;
        break;
      case TranscriptFormat::srt:
        out += std::to_string(number) + "\n" + format_timestamp_ms(s->start_ms, ',') + " --> " +
               format_timestamp_ms(s->end_ms, ',') + "\n" + escape_srt(collapse_line_end_runs(text));
        break;
      case TranscriptFormat::vtt:
        out += format_timestamp_ms(s->start_ms, '.') + " --> " + format_timestamp_ms(s->end_ms, '.') + "\n" +
               escape_vtt(collapse_line_end_runs(text));
        break;
      case TranscriptFormat::json:
        break;
    }
  }
  return out;
}

std::string transcript_file_name(std::string_view suggested_name, std::string_view extension) {
  const std::filesystem::path suggested{std::string(suggested_name)};
  const std::string file_name = suggested.filename().string();
  std::string stem;
  if (!file_name.empty() && file_name != "." && file_name != "..") stem = suggested.stem().string();
  if (!is_valid_utf8(stem)) stem.clear();
  std::u32string chars(trim_white_space(std::u32string_view(decode_utf8(stem))));
  if (chars.size() > kMaxStemCharacters) chars.resize(kMaxStemCharacters);
  for (char32_t& c : chars) {
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*') {
      c = '_';
    }
  }
  std::string name = chars.empty() ? std::string(kDefaultStem) : encode_utf8(chars);
  return name + "." + std::string(extension);
}

}  // namespace taliven
