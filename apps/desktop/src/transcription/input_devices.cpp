// list_audio_input_devices and test_audio_input: the default microphone as the engine of a new session sees
// it. With a selected Whisper model its format is read from the capture layer; otherwise the offline recogniser
// must know the locale, and the test asks its probe for the format.
#include "transcription/input_devices.h"

#include <charconv>

#include "application/paths.h"
#include "application/unicode_text.h"
#include "infrastructure/database/database.h"
#include "infrastructure/stt/offline_recognizer.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "transcription/live_pipeline.h"

namespace taliven {

namespace {

constexpr const char* kDeviceLabel = "System default microphone";
constexpr const char* kCodeMicrophoneResponseInvalid = "microphone_response_invalid";
// Each default replaces only its own piece, so a probe answer with a readable channel count and an
// unreadable rate keeps the count and takes 16000.
constexpr std::uint16_t kProbeChannelsDefault = 1;
constexpr std::uint32_t kProbeRateDefault = 16000;

// Every failure built here shares one message and one remediation; the code alone tells a missing
// microphone from an unreadable probe answer.
AppError unavailable(const char* code) {
  return AppError{code, kMessageNativeUnavailable, false, std::nullopt, kRemediationOpenSpeechSettings};
}

AudioInputDevice device(std::uint16_t channels, std::uint32_t rate) {
  return AudioInputDevice{kInputSystemDefault, kDeviceLabel, true, channels, rate};
}

// Accepts a piece only when all of it is a decimal number that fits T: "44100" passes, while "",
// "-1", "44100Hz" and, for 16 bits, "70000" give nullopt.
template <typename T>
std::optional<T> read_unsigned(std::string_view piece) {
  // std::from_chars takes no leading plus, so one is dropped first; a second one still fails the
  // parse.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::string_view trim_ascii_space(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // Some non-space character exists by now, so the search from the end cannot return npos.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

struct DeviceCommand {
  AppState* state = nullptr;
  std::string locale;
};

// On nullopt the invoke has already been answered and the caller must return without answering
// again. The order of the checks decides which error is reported when several things are wrong:
// reading the locale, then the state, then the locale's validity.
std::optional<DeviceCommand> read_device_command(Invoke& invoke, const char* command) {
  auto locale = read_argument(CommandArgument{command, "locale", invoke.arguments}, &read_text_value);
  if (!locale) {
    answer_error_string(invoke, locale.error());
    return std::nullopt;
  }
  auto state = app_state_arg(command, invoke);
  if (!state) {
    answer_error_string(invoke, state.error());
    return std::nullopt;
  }
  if (auto ok = validate_locale(*locale); !ok) {
    answer_app_error(invoke, ok.error());
    return std::nullopt;
  }
  return DeviceCommand{*state, std::move(*locale)};
}

bool has_active_model(AppState& state) { return find_active_model(*state.stt_catalogue, state.data_root) != nullptr; }

}  // namespace

Result<AudioInputDevice> default_microphone_device(AudioCapture& capture) {
  auto format = capture.default_format(CaptureSource::microphone);
  // Whatever else the capture layer returns becomes the same unavailable error, and its detail is
  // dropped.
  if (!std::holds_alternative<CaptureFormat>(format)) return fail(unavailable(kCodeMicrophoneUnavailable));
  const CaptureFormat& f = std::get<CaptureFormat>(format);
  return device(f.channels, f.sample_rate);  // the sample format is not looked at here
}

// Only the ends of the output are trimmed: "2|44100|x\n" gives 2 and 44100, but "2 | 44100" leaves
// a space in both pieces and gives 1 and 16000. Without a bar the whole text is the channel count
// and the rate takes its default.
AudioInputDevice parse_microphone_probe(std::string_view output) {
  std::string_view text = trim_ascii_space(output);
  const auto bar = text.find('|');
  std::string_view first = text.substr(0, bar);
  std::string_view second = bar == std::string_view::npos ? std::string_view{} : text.substr(bar + 1);
  second = second.substr(0, second.find('|'));
  return device(read_unsigned<std::uint16_t>(first).value_or(kProbeChannelsDefault),
                read_unsigned<std::uint32_t>(second).value_or(kProbeRateDefault));
}

// Fails on a process that cannot be run, a non-zero exit or output that is not UTF-8. Other text
// succeeds, since the parser falls back to defaults.
Result<AudioInputDevice> run_microphone_probe(const ProcessCommand& command) {
  auto run = run_process_to_end(command);
  if (!run) return fail(filesystem_error());
  if (run->exit_code != 0) return fail(unavailable(kCodeMicrophoneUnavailable));
  if (!is_valid_utf8(run->output)) return fail(unavailable(kCodeMicrophoneResponseInvalid));
  return parse_microphone_probe(run->output);
}

void list_audio_input_devices_command(Invoke invoke) {
  auto command = read_device_command(invoke, "list_audio_input_devices");
  if (!command) return;
  AppState& state = *command->state;
  Result<AudioInputDevice> found = device(0, 0);  // the offline path measures nothing
  // With an active model the offline recogniser's locale check is skipped; the locale has only
  // passed validate_locale.
  if (has_active_model(state)) {
    found = default_microphone_device(audio_capture(state));
  } else if (auto ok = check_offline_locale(*state.offline_recognizer, command->locale); !ok) {
    found = fail(ok.error());
  }
  if (!found) return answer_app_error(invoke, found.error());
  // The answer is an array holding the one default device.
  answer_record(invoke, "[" + to_json(*found) + "]");
}

void test_audio_input_command(Invoke invoke) {
  auto command = read_device_command(invoke, "test_audio_input");
  if (!command) return;
  AppState& state = *command->state;
  // A placeholder, since Result needs a value; each branch below replaces it or returns.
  Result<AudioInputDevice> found = fail(unavailable(kCodeMicrophoneUnavailable));
  if (has_active_model(state)) {
    found = default_microphone_device(audio_capture(state));
  } else if (auto ok = check_offline_locale(*state.offline_recognizer, command->locale); !ok) {
    found = fail(ok.error());
  } else {
    auto probe = state.offline_recognizer->script_command(OfflineScript::microphone_probe);
    if (!probe) return answer_app_error(invoke, filesystem_error());
    // The probe process gets the locale through its environment, so it must be added before the
    // run.
    probe->environment.emplace_back(kEnvSttLocale, command->locale);
    found = run_microphone_probe(*probe);
  }
  if (!found) return answer_app_error(invoke, found.error());
  answer_record(invoke, to_json(*found));
}

}  // namespace taliven
