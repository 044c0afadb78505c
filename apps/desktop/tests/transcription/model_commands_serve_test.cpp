// The model commands over the serve-mode bridge, with a catalogue of synthetic model files: the list, placing
// and selecting a model, the capability answers, removal, and the refusals of a damaged or unknown model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/temp_folder.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"

namespace taliven {
namespace {

using nlohmann::json;
using testing::TempFolder;

class ModelCommandsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    english_ = testing::make_whisper_test_model({});
    multilingual_ = testing::make_whisper_test_model({.multilingual = true});
    json catalogue =
        testing::serve_stt_catalogue({{"base-en-q5", &english_}, {"small-multilingual-q5", &multilingual_}});
    catalogue_file_ = folder_.path() / "catalogue.json";
    testing::write_text(catalogue_file_, catalogue.dump());
    models_ = folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData" / "models" / "stt";
    testing::ProgramOptions options;
    options.extra_arguments = {"--stt-catalogue", catalogue_file_};
    program_.reset();  // one program per data folder: the last one ends before the next starts
    program_ = std::make_unique<testing::ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0);
  }

  json call(const std::string& command, const json& body, int expected_status = 200) {
    auto result = program_->post(command, body.is_null() ? "" : body.dump());
    EXPECT_EQ(result.status, expected_status) << command << " " << result.body;
    return json::parse(result.body, nullptr, false);
  }
  json capability(const std::string& locale) { return call("get_stt_capability", {{"request", {{"locale", locale}}}}); }
  json model_request(const std::string& id) { return {{"request", {{"modelId", id}}}}; }

  TempFolder folder_;
  std::string english_, multilingual_;
  std::filesystem::path catalogue_file_, models_;
  std::unique_ptr<testing::ServedProgram> program_;
};

using ordered = nlohmann::ordered_json;

json offline_capability() {
  return {{"engineId", "windows-desktop-offline-stt"}, {"available", false}, {"offlineGuaranteed", false},
          {"locales", json::array()}, {"reasonCode", "offline_locale_not_installed"}, {"supportsLive", false},
          {"supportsDesktopAudio", false}, {"supportsImport", false}, {"supportsInterimResults", false},
          {"supportsConfidence", true}, {"supportsWordTimestamps", false}};
}

ordered model_capability(const std::string& id, bool available, ordered locales, ordered reason) {
  return {{"engineId", "whisper.cpp:" + id}, {"available", available}, {"offlineGuaranteed", true},
          {"locales", std::move(locales)}, {"reasonCode", std::move(reason)}, {"supportsLive", true},
          {"supportsDesktopAudio", true}, {"supportsImport", true}, {"supportsInterimResults", false},
          {"supportsConfidence", true}, {"supportsWordTimestamps", false}};
}

TEST_F(ModelCommandsServe, ListPlaceSelectCapabilityRemove) {
  auto list = call("list_stt_models", nullptr);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dump(), json({{"id", "base-en-q5"}, {"fileName", "ggml-base.en-q5_1.bin"},
                                  {"byteSize", english_.size()}, {"installed", false}, {"active", false},
                                  {"multilingual", false}}).dump());
  EXPECT_EQ(list[1]["id"], "small-multilingual-q5");
  EXPECT_EQ(list[2]["id"], "medium-multilingual-q5");
  EXPECT_EQ(capability("en-US"), offline_capability());

  testing::write_binary(models_ / "ggml-base.en-q5_1.bin", english_);
  list = call("list_stt_models", nullptr);
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[0]["active"], false);
  EXPECT_EQ(capability("en-US"), offline_capability());  // installed is not selected

  list = call("select_stt_model", model_request("base-en-q5"));
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(testing::read_text(models_ / "active-model"), "base-en-q5");
  // Key order is part of the answer: compare the texts.
  auto result = program_->post("get_stt_capability", json({{"request", {{"locale", "en-US"}}}}).dump());
  EXPECT_EQ(result.body, model_capability("base-en-q5", true, {"en-US", "en"}, nullptr).dump());
  EXPECT_EQ(capability("de"), json::parse(model_capability("base-en-q5", false, {"en"}, "whisper_locale_not_supported").dump()));

  testing::write_binary(models_ / "ggml-small-q5_1.bin", multilingual_);
  call("select_stt_model", model_request("small-multilingual-q5"));
  auto codes = whisper_language_codes().first(99);
  std::vector<std::string> sorted(codes.begin(), codes.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(capability("xx"),
            json::parse(model_capability("small-multilingual-q5", false, sorted, "whisper_locale_not_supported").dump()));
  EXPECT_EQ(sorted.front(), "af");
  EXPECT_EQ(sorted.back(), "zh");  // "yue" has no token in the vocabulary
  auto british = capability("EN-gb");
  EXPECT_EQ(british["available"], true);
  ASSERT_EQ(british["locales"].size(), 100u);
  EXPECT_EQ(british["locales"][0], "EN-gb");
  EXPECT_EQ(british["locales"][1], "en");
  EXPECT_EQ(british["locales"][2], "zh");

  testing::write_binary(models_ / "ggml-small-q5_1.bin.part", "partial");
  list = call("remove_stt_model", model_request("small-multilingual-q5"));
  EXPECT_EQ(list[1]["installed"], false);
  EXPECT_EQ(list[1]["active"], false);
  EXPECT_FALSE(std::filesystem::exists(models_ / "ggml-small-q5_1.bin"));
  EXPECT_FALSE(std::filesystem::exists(models_ / "ggml-small-q5_1.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(models_ / "active-model"));
  EXPECT_EQ(capability("en-US"), offline_capability());
  EXPECT_EQ(list[0]["installed"], true);  // the other model stays, unselected
}

TEST_F(ModelCommandsServe, DamagedShortAndUnknownModels) {
  testing::write_binary(models_ / "ggml-base.en-q5_1.bin", english_);
  call("select_stt_model", model_request("base-en-q5"));

  std::string changed = multilingual_;
  changed[changed.size() / 2] ^= 0x01;
  testing::write_binary(models_ / "ggml-small-q5_1.bin", changed);
  auto refused = call("select_stt_model", model_request("small-multilingual-q5"), 400);
  EXPECT_EQ(refused["code"], "whisper_model_integrity_failed");
  EXPECT_EQ(refused["messageKey"], "error.nativeUnavailable");
  EXPECT_EQ(testing::read_text(models_ / "active-model"), "base-en-q5");

  testing::write_binary(models_ / "ggml-small-q5_1.bin", multilingual_.substr(0, multilingual_.size() - 1));
  refused = call("select_stt_model", model_request("small-multilingual-q5"), 400);
  EXPECT_EQ(refused["code"], "whisper_model_integrity_failed");
  EXPECT_EQ(call("list_stt_models", nullptr)[1]["installed"], false);  // one byte short is not installed

  for (const char* command : {"select_stt_model", "remove_stt_model"}) {
    refused = call(command, model_request("tiny"), 400);
    EXPECT_EQ(refused["code"], "validation_failed");
    EXPECT_EQ(refused["safeDetails"]["field"], "stt_model");
  }
  refused = call("get_stt_capability", {{"request", {{"locale", "en US"}}}}, 400);
  EXPECT_EQ(refused["safeDetails"]["field"], "locale");

  // A selection naming a model whose file went short reads as no active model.
  testing::write_binary(models_ / "ggml-base.en-q5_1.bin", english_.substr(0, english_.size() - 1));
  EXPECT_EQ(capability("en-US"), offline_capability());
  EXPECT_EQ(call("list_stt_models", nullptr)[0]["active"], false);
}

TEST_F(ModelCommandsServe, ActiveModelFileIsTrimmed) {
  testing::write_binary(models_ / "ggml-small-q5_1.bin", multilingual_);
  testing::write_text(models_ / "active-model", " small-multilingual-q5\n");
  EXPECT_EQ(call("list_stt_models", nullptr)[1]["active"], true);
  testing::write_text(models_ / "active-model", "Small-multilingual-q5");
  EXPECT_EQ(call("list_stt_models", nullptr)[1]["active"], false);
  // Removing a model without files still clears a selection that names it.
  testing::write_text(models_ / "active-model", "base-en-q5");
  call("remove_stt_model", model_request("base-en-q5"));
  EXPECT_FALSE(std::filesystem::exists(models_ / "active-model"));
}

}  // namespace
}  // namespace taliven
