// The download commands over the serve-mode bridge against a loopback HTTPS repository serving synthetic model
// files: progress events, installation and automatic selection, one download per model, cancel and resume,
// removal during a download, and an id outside the catalogue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "application/temp_folder.h"
#include "infrastructure/provider/https_fake.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"

namespace taliven {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::TempFolder;

const testing::TestCa& repository_ca() {
  static TempFolder folder;
  static const testing::TestCa ca = testing::TestCa::make(folder.path(), {"models.test"});
  return ca;
}

std::string range_of(const std::string& request) { return testing::request_header(request, "Range"); }

std::string progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total) {
  return R"({"modelId":")" + id + R"(","downloadedBytes":)" + std::to_string(downloaded) + R"(,"totalBytes":)" +
         std::to_string(total) + "}";
}

class ModelDownloadServe : public ::testing::Test {
 protected:
  void SetUp() override {
    english_ = testing::make_whisper_test_model({});
    multilingual_ = testing::make_whisper_test_model({.multilingual = true});
    json catalogue = testing::serve_stt_catalogue(
        {{"base-en-q5", &english_}, {"small-multilingual-q5", &multilingual_}}, "https://models.test/files/");
    catalogue["download"] = {{"caFile", repository_ca().ca_cert},
                             {"connectTo", {server_.connect_to("models.test")}},
                             {"stallMs", 600'000}};  // only a hung transfer stalls
    const auto file = folder_.path() / "catalogue.json";
    testing::write_text(file, catalogue.dump());
    models_ = folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData" / "models" / "stt";
    testing::ProgramOptions options;
    options.extra_arguments = {"--stt-catalogue", file};
    program_.reset();  // one program per data folder: the last one ends before the next starts
    program_ = std::make_unique<testing::ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0);
    events_ = testing::open_event_stream(*program_);
    ASSERT_GE(events_, 0);
  }
  void TearDown() override {
    if (events_ >= 0) ::close(events_);
  }

  testing::HttpResult post(const std::string& command, const std::string& id) {
    return program_->post(command, json({{"request", {{"modelId", id}}}}).dump());
  }
  // The model's download events up to the one with downloadedBytes `until`.
  std::vector<std::string> events_until(const std::string& id, std::uint64_t until, std::uint64_t total) {
    const std::string last = progress(id, until, total);
    return testing::read_events(events_, "stt-model-download", [&](const std::string& d) { return d == last; });
  }

  TempFolder folder_;
  testing::FakeHttpsServer server_{repository_ca()};
  std::string english_, multilingual_;
  std::filesystem::path models_;
  std::unique_ptr<testing::ServedProgram> program_;
  int events_ = -1;
};

TEST_F(ModelDownloadServe, FreshDownloadInstallsSelectsAndReportsEachPiece) {
  const std::size_t total = english_.size();
  server_.push(FakeReply{.status = 200, .body = english_, .piece_size = 1 << 20});
  auto answer = post("download_stt_model", "base-en-q5");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto list = json::parse(answer.body);
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(testing::read_text(models_ / "active-model"), "base-en-q5");
  EXPECT_FALSE(std::filesystem::exists(models_ / "ggml-base.en-q5_1.bin.part"));

  auto events = events_until("base-en-q5", total, total);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), progress("base-en-q5", 0, total));  // key order is part of the payload
  EXPECT_EQ(events.back(), progress("base-en-q5", total, total));
  std::uint64_t before = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto bytes = json::parse(events[i])["downloadedBytes"].get<std::uint64_t>();
    EXPECT_GT(bytes, before) << "one event per piece written, each with more bytes";
    before = bytes;
  }
  auto capability = json::parse(program_->post("get_stt_capability", R"({"request":{"locale":"en-US"}})").body);
  EXPECT_EQ(capability["engineId"], "whisper.cpp:base-en-q5");
  EXPECT_EQ(capability["available"], true);

  // Another model downloaded while one is active leaves the selection alone.
  server_.push(FakeReply{.status = 200, .body = multilingual_, .piece_size = 1 << 20});
  answer = post("download_stt_model", "small-multilingual-q5");
  ASSERT_EQ(answer.status, 200) << answer.body;
  list = json::parse(answer.body);
  EXPECT_EQ(list[1]["installed"], true);
  EXPECT_EQ(list[1]["active"], false);
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(testing::read_text(models_ / "active-model"), "base-en-q5");
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(ModelDownloadServe, OneDownloadPerModelCancelThenResume) {
  const std::size_t total = english_.size();
  const std::size_t piece = 100'000;
  // The repository holds all but the first piece: the download is registered and waiting on it.
  const auto rest = std::make_shared<testing::FakeHold>();
  server_.push(FakeReply{.status = 200, .body = english_, .piece_size = piece, .hold_rest = rest});
  auto first = std::async(std::launch::async, [&] { return post("download_stt_model", "base-en-q5"); });
  ASSERT_FALSE(events_until("base-en-q5", piece, total).empty());

  auto second = post("download_stt_model", "base-en-q5");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(json::parse(second.body)["code"], "model_download_in_progress");
  for (const char* idle : {"small-multilingual-q5", "tiny"}) {
    auto answer = post("cancel_stt_model_download", idle);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "null");
  }
  // Released after the idle cancels were answered, the running download installs.
  rest->release();
  auto installed = first.get();
  ASSERT_EQ(installed.status, 200) << "an idle cancel stopped the running download: " << installed.body;
  ASSERT_FALSE(events_until("base-en-q5", total, total).empty());
  ASSERT_EQ(post("remove_stt_model", "base-en-q5").status, 200);

  // Held again, the download ends at its own cancel (the stall limit lies beyond the test).
  server_.push(FakeReply{.status = 200, .body = english_, .piece_size = piece,
                         .hold_rest = std::make_shared<testing::FakeHold>()});
  auto held = std::async(std::launch::async, [&] { return post("download_stt_model", "base-en-q5"); });
  ASSERT_FALSE(events_until("base-en-q5", piece, total).empty());
  EXPECT_EQ(post("cancel_stt_model_download", "base-en-q5").body, "null");
  auto answer = held.get();
  ASSERT_EQ(answer.status, 400);
  auto error = json::parse(answer.body);
  EXPECT_EQ(error["code"], "whisper_download_cancelled");
  EXPECT_EQ(error["retryable"], true);
  ASSERT_EQ(std::filesystem::file_size(models_ / "ggml-base.en-q5_1.bin.part"), piece);

  // The next download goes on from the part file.
  server_.set_handler([&](const std::string& request) {
    if (range_of(request) == "bytes=" + std::to_string(piece) + "-") {
      return FakeReply{.status = 206, .reason = "Partial Content", .body = english_.substr(piece)};
    }
    return FakeReply{.status = 500, .reason = "Unexpected"};
  });
  answer = post("download_stt_model", "base-en-q5");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto events = events_until("base-en-q5", total, total);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), progress("base-en-q5", piece, total));  // the resumed download's first event
  EXPECT_EQ(events.back(), progress("base-en-q5", total, total));
  EXPECT_EQ(testing::read_text(models_ / "ggml-base.en-q5_1.bin"), english_);
}

TEST_F(ModelDownloadServe, RemovalDuringTheBodyInstallsNothing) {
  const std::size_t total = english_.size();
  server_.push(FakeReply{.status = 200, .body = english_, .piece_size = 100'000,
                         .hold_rest = std::make_shared<testing::FakeHold>()});
  auto download = std::async(std::launch::async, [&] { return post("download_stt_model", "base-en-q5"); });
  ASSERT_FALSE(events_until("base-en-q5", 100'000, total).empty());

  auto removed = post("remove_stt_model", "base-en-q5");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json::parse(removed.body)[0]["installed"], false);
  auto answer = download.get();
  EXPECT_EQ(json::parse(answer.body)["code"], "whisper_download_cancelled");
  EXPECT_FALSE(std::filesystem::exists(models_ / "ggml-base.en-q5_1.bin"));
  EXPECT_FALSE(std::filesystem::exists(models_ / "active-model"));
  auto list = json::parse(program_->post("list_stt_models", "").body);
  EXPECT_EQ(list[0]["installed"], false);
}

TEST_F(ModelDownloadServe, IdOutsideTheCatalogueIsRefusedAndUnregistered) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second would be "in progress" if the key stayed
    auto answer = post("download_stt_model", "tiny");
    ASSERT_EQ(answer.status, 400);
    auto error = json::parse(answer.body);
    EXPECT_EQ(error["code"], "validation_failed");
    EXPECT_EQ(error["safeDetails"]["field"], "stt_model");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace taliven
