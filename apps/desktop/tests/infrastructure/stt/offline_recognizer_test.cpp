// The offline recogniser's short scripts run through the layer over the fake recogniser program: the
// installed cultures, the locale match and one file's recognition with its line rules.
#include "infrastructure/stt/offline_recognizer.h"

#include <gtest/gtest.h>

#include "infrastructure/stt/fake_recognizer_layer.h"
#include "infrastructure/whisper/whisper.h"

namespace taliven {
namespace {

TEST(OfflineRecognizer, InstalledCulturesAreTheTrimmedNonBlankLinesOfASuccessfulRun) {
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> cultures;
  } cases[] = {
      {{"out:en-US\r\n\n  de-DE \t\nfr-FR"}, {"en-US", "de-DE", "fr-FR"}},
      {{}, {}},
      {{"out:en-US\n", "exit:1"}, {}},
      {{"out:en-US\n\xff\n"}, {}},
      {{"crash"}, {}},
  };
  for (const auto& c : cases) {
    FakeRecognizerLayer layer(fake_recognizer_path());
    layer.steps[OfflineScript::installed_recognizers] = c.steps;
    EXPECT_EQ(list_installed_recognizers(layer), c.cultures) << testing::PrintToString(c.steps);
  }
  EXPECT_TRUE(list_installed_recognizers(*system_offline_recognizer()).empty());
}

TEST(OfflineRecognizer, CapabilityListsWhatIsInstalledAndMatchesOnlyTheWholeLocale) {
  struct NoDesktop final : AudioDeviceQuery {
    bool default_output_format_readable() override { return false; }
  } devices;
  auto layer = fake_recognizer_with("en-US\nde-DE\n");
  SttCapability matched = offline_stt_capability(*layer, devices, "en-us");
  EXPECT_TRUE(matched.available);
  EXPECT_TRUE(matched.supports_live);
  EXPECT_FALSE(matched.supports_desktop_audio);
  EXPECT_EQ(matched.locales, (std::vector<std::string>{"en-US", "de-DE"}));
  EXPECT_FALSE(matched.reason_code);

  SttCapability prefix = offline_stt_capability(*layer, devices, "en");
  EXPECT_FALSE(prefix.available);
  EXPECT_TRUE(prefix.supports_confidence);
  EXPECT_EQ(prefix.reason_code, std::optional<std::string>(kCodeOfflineLocaleNotInstalled));
  EXPECT_STREQ(check_offline_locale(*layer, "en").error().code, kCodeOfflineLocaleNotInstalled);
}

struct RecognitionCase {
  const char* name;
  std::string locale;
  std::vector<std::string> steps;
  std::vector<RecognizedSegment> segments;
  const char* error;  // none for success
};

TEST(OfflineRecognizer, PerFileRecognitionReadsItsLines) {
  const std::string a = R"({"text":" hello ","confidence":0.5,"startMs":10,"durationMs":20})";
  const std::string b = R"({"text":"world","confidence":1,"startMs":-5,"durationMs":0})";
  const RecognitionCase cases[] = {
      {"no line", "en-US", {}, {}, nullptr},
      {"blank lines and CRLF", "en-US", {"out:\r\n" + a + "\r\n\r\n  \n" + b}, {{" hello ", 0.5, 10, 20}, {"world", 1, -5, 0}}, nullptr},
      {"an extra key", "en-US", {"out:{\"text\":\"x\",\"confidence\":0.25,\"startMs\":1,\"durationMs\":2,\"words\":[]}\n"},
       {{"x", 0.25, 1, 2}}, nullptr},
      {"the array form", "en-US", {"out:[\"x\",0.75,3,4]\n"}, {{"x", 0.75, 3, 4}}, nullptr},
      {"a lower-case locale", "en-us", {"out:" + a}, {{" hello ", 0.5, 10, 20}}, nullptr},
      {"no durationMs", "en-US", {"out:" + a + "\n{\"text\":\"x\",\"confidence\":1,\"startMs\":1}\n"}, {},
       kCodeOfflineRecognitionOutputInvalid},
      {"a fractional startMs", "en-US", {"out:{\"text\":\"x\",\"confidence\":1,\"startMs\":1.5,\"durationMs\":2}"}, {},
       kCodeOfflineRecognitionOutputInvalid},
      {"text after the object", "en-US", {"out:" + a + " x"}, {}, kCodeOfflineRecognitionOutputInvalid},
      {"plain text", "en-US", {"out:Recognizing...\n"}, {}, kCodeOfflineRecognitionOutputInvalid},
      {"broken UTF-8", "en-US", {"out:{\"text\":\"\xc3\",\"confidence\":1,\"startMs\":1,\"durationMs\":2}"}, {},
       kCodeOfflineRecognitionOutputInvalid},
      {"a non-zero exit", "en-US", {"out:" + a, "exit:2"}, {}, kCodeOfflineRecognitionFailed},
      {"a crash", "en-US", {"crash"}, {}, kCodeOfflineRecognitionFailed},
      {"a locale prefix", "en", {"out:" + a}, {}, kCodeOfflineLocaleNotInstalled},
  };
  for (const auto& c : cases) {
    auto layer = fake_recognizer_with("en-US\n");
    layer->steps[OfflineScript::recognize_file] = c.steps;
    auto got = run_offline_recognition(*layer, "/tmp/in.wav", c.locale);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().code;
      EXPECT_EQ(*got, c.segments) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_STREQ(got.error().code, c.error) << c.name;
    }
  }
}

TEST(OfflineRecognizer, PerFileScriptGetsItsInputsInTheEnvironment) {
  auto layer = fake_recognizer_with("en-US\n");
  layer->steps[OfflineScript::recognize_file] = {"env-segment:TALIVEN_STT_LOCALE", "env-segment:TALIVEN_STT_WAVE",
                                                 "env-segment:TALIVEN_STT_RAW_DIR"};
  auto got = run_offline_recognition(*layer, "/tmp/a file.wav", "en-us");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].text, "en-us");
  EXPECT_EQ((*got)[1].text, "/tmp/a file.wav");
  EXPECT_EQ((*got)[2].text, "unset");
}

TEST(OfflineRecognizer, NoRecogniserFailsBeforeAnyRecognition) {
  auto got = run_offline_recognition(*system_offline_recognizer(), "/tmp/in.wav", "en-US");
  ASSERT_FALSE(got);
  EXPECT_STREQ(got.error().code, kCodeOfflineLocaleNotInstalled);
  EXPECT_EQ(got.error().message_key, std::string(kMessageNativeUnavailable));
}

TEST(OfflineRecognizer, NextNonblankLineTrimsAndSkips) {
  std::string_view rest = "  a \r\n\n\t\r\nb\n \xe2\x80\x83\n";  // the last line is an em space
  EXPECT_EQ(next_nonblank_line(rest), std::optional<std::string_view>("a"));
  EXPECT_EQ(next_nonblank_line(rest), std::optional<std::string_view>("b"));
  EXPECT_EQ(next_nonblank_line(rest), std::nullopt);
}

}  // namespace
}  // namespace taliven
