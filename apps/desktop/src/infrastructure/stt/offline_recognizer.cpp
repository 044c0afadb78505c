// The offline recogniser's short scripts run to their end (installed cultures, one file's recognition), the
// locale check and capability answer over them, and the Linux layer itself, which has no script to run. The
// continuous script's start and reader are the live pipeline's.
#include "infrastructure/stt/offline_recognizer.h"

#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "application/ascii_case.h"
#include "application/unicode_text.h"

#include "infrastructure/whisper/whisper.h"

namespace taliven {

namespace {

// Stands in where there is nothing to run. With no command the list of recognisers is empty, so
// every locale check over this layer fails with kCodeOfflineLocaleNotInstalled.
class NoOfflineRecognizer final : public OfflineRecognizer {
 public:
  std::optional<ProcessCommand> script_command(OfflineScript) override { return std::nullopt; }
};

// Compares whole names: "en-us" finds "en-US", but "en" does not.
bool locale_installed(const std::vector<std::string>& names, std::string_view locale) {
  for (const auto& name : names) {
    if (equals_ignoring_ascii_case(name, locale)) return true;
  }
  return false;
}

AppError recognition_error(const char* code, const char* message_key, bool retryable) {
  return AppError{code, message_key, retryable, std::nullopt, nullptr};
}

// The library reports non-negative integers as unsigned, and is_number_integer is true for those
// as well, so the unsigned case comes first. There 9223372036854775808, one past the largest
// signed value, is refused instead of turning negative. A number with a fraction part, even 5.0,
// gives none.
std::optional<std::int64_t> read_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// One printed segment: an object with the four keys (others ignored) or an array of the four values.
std::optional<RecognizedSegment> read_native_segment(std::string_view line) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  const nlohmann::json *text = nullptr, *confidence = nullptr, *start = nullptr, *duration = nullptr;
  if (json.is_object()) {
    auto member = [&](const char* key) -> const nlohmann::json* {
      auto it = json.find(key);
      return it == json.end() ? nullptr : &*it;
    };
    text = member("text");
    confidence = member("confidence");
    start = member("startMs");
    duration = member("durationMs");
  } else if (json.is_array() && json.size() == 4) {
    text = &json[0];
    confidence = &json[1];
    start = &json[2];
    duration = &json[3];
  } else {
    return std::nullopt;
  }
  if (!text || !confidence || !start || !duration) return std::nullopt;
  // The confidence may be an integer or a fraction and is not checked against a range, and neither
  // are the times, which may be negative.
  if (!text->is_string() || !confidence->is_number()) return std::nullopt;
  auto start_ms = read_int64(*start);
  auto duration_ms = read_int64(*duration);
  if (!start_ms || !duration_ms) return std::nullopt;
  return RecognizedSegment{text->get<std::string>(), confidence->get<double>(), *start_ms, *duration_ms};
}

}  // namespace

// The result is a view into the caller's text, so that text must outlive it. For "a\n\n b\n"
// successive calls give "a", then "b" with the empty line skipped, then none.
std::optional<std::string_view> next_nonblank_line(std::string_view& rest) {
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still returned, and rest then becomes empty, which ends the
    // loop on the next call.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = trim_white_space(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

// Starts a process and blocks until it ends. A caller cannot tell a failed script from a system
// with no recognisers, as both give the empty list.
std::vector<std::string> list_installed_recognizers(OfflineRecognizer& recognizer) {
  auto command = recognizer.script_command(OfflineScript::installed_recognizers);
  if (!command) return {};
  auto run = run_process_to_end(*command);
  if (!run || run->exit_code != 0 || !is_valid_utf8(run->output)) return {};
  std::vector<std::string> names;
  // The names are copied out of the views because run, which owns the text, ends with this
  // function.
  std::string_view rest = run->output;
  while (auto line = next_nonblank_line(rest)) names.emplace_back(*line);
  return names;
}

// Empty output is a success with no segments. Segments read before a bad line are dropped with it.
Result<std::vector<RecognizedSegment>> parse_offline_segments(std::string_view output) {
  std::vector<RecognizedSegment> segments;
  while (auto line = next_nonblank_line(output)) {
    auto segment = read_native_segment(*line);
    if (!segment) {
      return fail(recognition_error(kCodeOfflineRecognitionOutputInvalid, kMessageGeneric, false));
    }
    segments.push_back(std::move(*segment));
  }
  return segments;
}

Result<std::vector<RecognizedSegment>> run_offline_recognition(OfflineRecognizer& recognizer,
                                                               const std::filesystem::path& wav,
                                                               std::string_view locale) {
  // The check runs the listing script, so a successful call starts two processes one after the
  // other.
  if (auto ok = check_offline_locale(recognizer, locale); !ok) return fail(ok.error());
  auto command = recognizer.script_command(OfflineScript::recognize_file);
  if (!command) return fail(filesystem_error());
  // ChildProcess::start lets these entries replace inherited ones of the same name, so a value
  // already set in the core's environment does not reach the script.
  command->environment.emplace_back(kEnvSttLocale, std::string(locale));
  command->environment.emplace_back(kEnvSttWave, wav.string());
  auto run = run_process_to_end(*command);
  if (!run) return fail(filesystem_error());
  // The exit code is judged before the output, so a failed script is reported as retryable
  // whatever it printed. Unreadable output from a script that exited with 0 is not retryable.
  if (run->exit_code != 0) {
    return fail(recognition_error(kCodeOfflineRecognitionFailed, kMessageNativeUnavailable, true));
  }
  if (!is_valid_utf8(run->output)) {
    return fail(recognition_error(kCodeOfflineRecognitionOutputInvalid, kMessageGeneric, false));
  }
  // By now the text is known to be valid UTF-8, so the segment texts are too.
  return parse_offline_segments(run->output);
}

std::shared_ptr<OfflineRecognizer> system_offline_recognizer() { return std::make_shared<NoOfflineRecognizer>(); }

Status check_offline_locale(OfflineRecognizer& recognizer, std::string_view locale) {
  if (locale_installed(list_installed_recognizers(recognizer), locale)) return {};
  return fail(AppError{kCodeOfflineLocaleNotInstalled, kMessageNativeUnavailable, false, std::nullopt,
                       kRemediationOpenSpeechSettings});
}

SttCapability offline_stt_capability(OfflineRecognizer& recognizer, AudioDeviceQuery& devices,
                                     std::string_view locale) {
  auto names = list_installed_recognizers(recognizer);
  // Must be worked out before names is moved into c.locales below.
  const bool matched = locale_installed(names, locale);
  SttCapability c;
  c.engine_id = kOfflineEngineId;
  c.available = matched;
  c.offline_guaranteed = matched;
  c.supports_live = matched;
  c.supports_import = matched;
  // The && keeps the device from being queried when the locale has no match.
  c.supports_desktop_audio = matched && devices.default_output_format_readable();
  c.supports_interim_results = false;
  c.supports_confidence = true;
  c.supports_word_timestamps = false;
  // The installed names are given even without a match, so a caller can still see which locales
  // would work.
  c.locales = std::move(names);
  if (!matched) c.reason_code = kCodeOfflineLocaleNotInstalled;
  return c;
}

}  // namespace taliven
