// The microphone probe's answer as the device test reads it, and the probe run through the fake recogniser.
#include "transcription/input_devices.h"

#include <gtest/gtest.h>

#include "infrastructure/stt/fake_recognizer_layer.h"

namespace taliven {
namespace {

// A field that cannot be used falls back alone, to 1 channel or 16000 Hz, and leaves the other one
// as read: "70000|8000" gives 1 channel but keeps 8000. Spaces around a field, a leading plus and
// a third field do no harm.
TEST(MicrophoneProbe, OutputIsReadAsChannelsAndRateWithDefaults) {
  struct Case {
    std::string output;
    std::uint16_t channels;
    std::uint32_t rate;
  } cases[] = {
      {"1|16000\r\n", 1, 16000},
      {"2|44100|x", 2, 44100},
      {" +2|+48000 ", 2, 48000},
      {"abc", 1, 16000},
      {"|", 1, 16000},
      {"70000|8000", 1, 8000},  // beyond 16 bits
      {"-1|22050", 1, 22050},
      {"2|99999999999", 2, 16000},  // beyond 32 bits
      {"2|", 2, 16000},
      {"", 1, 16000},
  };
  for (const auto& c : cases) {
    AudioInputDevice d = parse_microphone_probe(c.output);
    EXPECT_EQ(d.channels, c.channels) << c.output;
    EXPECT_EQ(d.sample_rate, c.rate) << c.output;
    // The identity is fixed whatever the probe printed, so even empty output still describes the
    // default microphone.
    EXPECT_EQ(d.id, "system-default");
    EXPECT_EQ(d.label, "System default microphone");
    EXPECT_TRUE(d.is_default);
  }
}

TEST(MicrophoneProbe, ARunIsJudgedByItsExitCodeThenItsEncoding) {
  struct Case {
    std::vector<std::string> steps;
    const char* error;  // none: answered 2 channels at 48000
  } cases[] = {
      {{"out:2|48000\n"}, nullptr},
      {{"out:2|48000\n", "exit:1"}, "microphone_permission_or_device_unavailable"},
      {{"crash"}, "microphone_permission_or_device_unavailable"},
      {{"out:2|48000\xff\n"}, "microphone_response_invalid"},
  };
  for (const auto& c : cases) {
    // The steps are passed as the fake program's arguments. In the second case it prints a valid
    // answer and then exits with 1, so the answer must be discarded; the byte 0xff in the last
    // case is never valid UTF-8.
    auto got = run_microphone_probe(ProcessCommand{fake_recognizer_path(), c.steps, {}});
    if (c.error == nullptr) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->channels, 2);
      EXPECT_EQ(got->sample_rate, 48000u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_STREQ(got.error().code, c.error);
    }
  }
  // A program that cannot be started has its own code, apart from one that starts and crashes.
  auto missing = run_microphone_probe(ProcessCommand{"/nonexistent/probe", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().code, "filesystem_operation_failed");
}

}  // namespace
}  // namespace taliven
