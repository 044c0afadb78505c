// The default microphone as the page's device commands answer it, and the offline recogniser's probe of it.
//
//   commands.cpp: {"list_audio_input_devices", S, list_audio_input_devices_command}
//   AudioInputDevice d = parse_microphone_probe("2|44100\n");   // channels 2, sampleRate 44100
#pragma once

#include <string_view>

#include "application/app_error.h"
#include "infrastructure/stt/child_process.h"
#include "platform/audio_capture/audio_capture.h"
#include "platform/shell/shell.h"
#include "records/records.h"

namespace taliven {

// Measured on the default input device; its sample format is not looked at.
Result<AudioInputDevice> default_microphone_device(AudioCapture& capture);
// "channels|rate": each piece an unsigned decimal ("+" allowed), else 1 and 16000; further pieces ignored.
AudioInputDevice parse_microphone_probe(std::string_view output);
// Runs the probe to its end and reads its one line.
Result<AudioInputDevice> run_microphone_probe(const ProcessCommand& command);

void list_audio_input_devices_command(Invoke invoke);
void test_audio_input_command(Invoke invoke);

}  // namespace taliven
