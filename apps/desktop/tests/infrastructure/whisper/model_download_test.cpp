// The model download against a scripted loopback HTTPS server: fresh and resumed transfers, the part file's
// outcomes, redirects under the host rule, a stall, a cancel while the server pauses, and refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "application/temp_folder.h"
#include "infrastructure/provider/https_fake.h"
#include "infrastructure/whisper/model_download.h"
#include "infrastructure/whisper/whisper_fixtures.h"

namespace taliven {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::TempFolder;

const testing::TestCa& download_ca() {
  static TempFolder folder;
  static const testing::TestCa ca =
      testing::TestCa::make(folder.path(), {"models.test", "dl.test", "cdn.dl.test", "evil.test"});
  return ca;
}

std::string model_bytes() {
  std::string bytes(200'000, '\0');
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

std::string range_of(const std::string& request) { return testing::request_header(request, "Range"); }

class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest() : server_(download_ca()), bytes_(model_bytes()) {
    catalogue_ = testing::whisper_test_catalogue({bytes_, "", ""}, "https://models.test/files/");
    transport_.ca_file = download_ca().ca_cert;
    for (const char* host : {"models.test", "dl.test", "cdn.dl.test", "evil.test"}) {
      transport_.connect_to.push_back(server_.connect_to(host));
    }
    // Only a hung transfer stalls this long; the stall's own test sets a short limit.
    transport_.stall_timeout = 2min;
    models_ = stt_models_dir(root_.path());
    part_ = models_ / "ggml-base.en-q5_1.bin.part";
    final_ = models_ / "ggml-base.en-q5_1.bin";
  }

  Status download(std::string_view id = "base-en-q5") {
    events_.clear();
    return download_whisper_model(catalogue_, root_.path(), id, flag_, transport_, [this](const auto& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(p.downloaded_bytes);
      EXPECT_EQ(p.total_bytes, bytes_.size());
    });
  }
  static FakeReply whole(std::string body, std::size_t piece = 50'000) {
    return FakeReply{.status = 200, .body = std::move(body), .piece_size = piece};
  }
  static FakeReply partial(std::string body) {
    return FakeReply{.status = 206, .reason = "Partial Content", .body = std::move(body)};
  }
  static FakeReply redirect(const std::string& to) {
    return FakeReply{.status = 302, .reason = "Found", .headers = {{"Location", to}}};
  }

  TempFolder root_;
  testing::FakeHttpsServer server_;
  std::string bytes_;
  SttCatalogue catalogue_;
  HttpTransport transport_ = model_download_transport();
  HttpCancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path models_, part_, final_;
  std::mutex mutex_;
  std::vector<std::uint64_t> events_;
};

TEST_F(ModelDownloadTest, FreshDownloadInstallsAndSelects) {
  server_.push(whole(bytes_));
  ASSERT_TRUE(download());
  EXPECT_EQ(testing::read_text(final_), bytes_);
  EXPECT_FALSE(std::filesystem::exists(part_));
  EXPECT_EQ(testing::read_text(models_ / "active-model"), "base-en-q5");
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.front(), 0u);
  EXPECT_EQ(events_.back(), bytes_.size());
  EXPECT_TRUE(std::is_sorted(events_.begin(), events_.end()));
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_TRUE(request.starts_with("GET /files/ggml-base.en-q5_1.bin HTTP/1.1\r\nHost: models.test\r\n")) << request;
  EXPECT_EQ(request.find("User-Agent"), std::string::npos);  // no user agent of our own
  EXPECT_EQ(range_of(request), "");

  // Present and intact: proved, not fetched; nothing is sent, nothing is emitted.
  ASSERT_TRUE(download());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ModelDownloadTest, AnotherActiveModelKeepsItsSelection) {
  const auto other = testing::make_whisper_test_model({.multilingual = true});
  catalogue_ = testing::whisper_test_catalogue({bytes_, other, ""}, "https://models.test/files/");
  testing::install_whisper_test_model(root_.path(), catalogue_, "small-multilingual-q5", other);
  ASSERT_TRUE(write_active_model(catalogue_, root_.path(), "small-multilingual-q5"));
  server_.push(whole(bytes_));
  ASSERT_TRUE(download());
  EXPECT_TRUE(std::filesystem::exists(final_));
  EXPECT_EQ(testing::read_text(models_ / "active-model"), "small-multilingual-q5");
}

TEST_F(ModelDownloadTest, ResumeAnswers) {
  struct Case {
    const char* name;
    std::size_t part_length;
    std::vector<FakeReply> replies;
    std::vector<std::string> ranges;  // of each request seen
    std::uint64_t first_event;
  };
  const std::size_t all = bytes_.size();
  const Case cases[] = {
      {"206 continues", 1000, {partial(bytes_.substr(1000))}, {"bytes=1000-"}, 1000},
      {"200 starts over", 1000, {whole(bytes_), whole(bytes_)}, {"bytes=1000-", ""}, 0},
      {"whole part, 416 fetches again", all,
       {FakeReply{.status = 416, .reason = "Range Not Satisfiable"}, whole(bytes_)},
       {"bytes=" + std::to_string(all) + "-", ""}, 0},
      {"whole part, empty 206 goes to the digest", all, {partial("")}, {"bytes=" + std::to_string(all) + "-"}, all},
      {"longer part deleted first", all + 5, {whole(bytes_)}, {""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models_);
    const std::size_t before = server_.requests().size();
    std::string part = bytes_.substr(0, std::min(c.part_length, all));
    part.resize(c.part_length, 'x');
    testing::write_binary(part_, part);
    for (const auto& r : c.replies) server_.push(r);
    ASSERT_TRUE(download());
    EXPECT_EQ(testing::read_text(final_), bytes_);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) EXPECT_EQ(range_of(requests[before + i]), c.ranges[i]);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front(), c.first_event);
    EXPECT_EQ(events_.back(), all);
  }
}

TEST_F(ModelDownloadTest, BodyRefusalsAndWhatStays) {
  std::string changed = bytes_;
  changed[12345] ^= 0x20;
  struct Case {
    const char* name;
    FakeReply reply;
    const char* code;
    bool part_kept;
    const char* message_key;  // a lost connection names the network; the server's refusals do not
  };
  const Case cases[] = {
      {"bytes past the size", whole(bytes_ + "extra", 1000), "whisper_download_invalid", true, "error.generic"},
      {"one changed byte", whole(changed), "whisper_download_integrity_failed", false, "error.generic"},
      {"a short body", whole(bytes_.substr(0, 1000)), "whisper_download_integrity_failed", false, "error.generic"},
      {"cut connection",
       FakeReply{.status = 200, .body = bytes_.substr(0, 5000),
                 .framing = FakeReply::Framing::long_length_then_close, .announced_length = bytes_.size()},
       "whisper_download_failed", true, "stt.modelDownloadUnreachable"},
      {"status 404", FakeReply{.status = 404, .reason = "Not Found", .body = "no"}, "whisper_download_failed", false,
       "error.generic"},
      {"redirect outside the rule", redirect("https://evil.test/x"), "whisper_download_failed", false,
       "error.generic"},
      {"plain HTTP redirect", redirect("http://cdn.dl.test/x"), "whisper_download_failed", false, "error.generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models_);
    server_.push(c.reply);
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().code, c.code);
    EXPECT_STREQ(result.error().message_key, c.message_key);
    EXPECT_EQ(std::filesystem::exists(part_), c.part_kept);
    EXPECT_FALSE(std::filesystem::exists(final_));
    if (c.part_kept) {
      EXPECT_LE(std::filesystem::file_size(part_), bytes_.size());
    }
  }
}

TEST_F(ModelDownloadTest, RedirectsUnderTheRule) {
  server_.push(redirect("https://dl.test/a"));
  server_.push(redirect("https://cdn.dl.test/b"));
  server_.push(redirect("/c"));  // relative: the same host
  server_.push(redirect("https://models.test/d"));
  server_.push(redirect("https://cdn.dl.test/e"));
  server_.push(whole(bytes_));
  ASSERT_TRUE(download());  // five redirects are followed
  EXPECT_EQ(server_.requests().size(), 6u);
  EXPECT_NE(server_.requests()[3].find("Host: cdn.dl.test"), std::string::npos);

  std::filesystem::remove_all(models_);
  for (int i = 0; i < 6; ++i) server_.push(redirect("https://cdn.dl.test/r" + std::to_string(i)));
  auto sixth = download();
  ASSERT_FALSE(sixth);
  EXPECT_STREQ(sixth.error().code, "whisper_download_failed");
  EXPECT_EQ(server_.requests().size(), 12u);  // the sixth redirect is not followed
  EXPECT_FALSE(model_redirect_allowed(catalogue_, "https://xdl.test/"));
  EXPECT_FALSE(model_redirect_allowed(catalogue_, "https://dl.test.evil.test/"));
}

TEST_F(ModelDownloadTest, StallEndsTheTransferAndKeepsThePart) {
  const auto never = std::make_shared<testing::FakeHold>();
  server_.push(FakeReply{.status = 200, .body = bytes_, .piece_size = 20'000, .hold_rest = never});
  transport_.stall_timeout = 1000ms;
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, "whisper_download_failed");
  EXPECT_STREQ(result.error().message_key, "stt.modelDownloadUnreachable");
  EXPECT_TRUE(result.error().retryable);
  EXPECT_EQ(std::filesystem::file_size(part_), 20'000u);
}

// The server holds everything after the first piece, and the stall limit lies beyond the test: the flag alone
// ends the transfer.
TEST_F(ModelDownloadTest, CancelWhileTheServerPausesThenResume) {
  const auto never = std::make_shared<testing::FakeHold>();
  server_.push(FakeReply{.status = 200, .body = bytes_, .piece_size = 30'000, .hold_rest = never});
  auto result = download_whisper_model(catalogue_, root_.path(), "base-en-q5", flag_, transport_,
                                       [this](const ModelDownloadProgress& p) {
                                         if (p.downloaded_bytes == 30'000u) flag_->store(true);
                                       });
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, "whisper_download_cancelled");
  EXPECT_TRUE(result.error().retryable);
  EXPECT_EQ(std::filesystem::file_size(part_), 30'000u);

  flag_->store(false);
  server_.set_handler([this](const std::string& request) {
    return range_of(request) == "bytes=30000-" ? partial(bytes_.substr(30'000)) : whole(bytes_);
  });
  ASSERT_TRUE(download());
  EXPECT_EQ(events_.front(), 30'000u);
  EXPECT_EQ(testing::read_text(final_), bytes_);
}

TEST_F(ModelDownloadTest, CancelJustBeforeTheMoveInstallsNothing) {
  // The flag set once the last piece is written: as a removal of the model does.
  server_.push(whole(bytes_, bytes_.size()));
  auto result = download_whisper_model(catalogue_, root_.path(), "base-en-q5", flag_, transport_,
                                       [this](const ModelDownloadProgress& p) {
                                         if (p.downloaded_bytes == bytes_.size()) flag_->store(true);
                                       });
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, "whisper_download_cancelled");
  EXPECT_FALSE(std::filesystem::exists(final_));
  EXPECT_FALSE(std::filesystem::exists(models_ / "active-model"));
}

TEST_F(ModelDownloadTest, DamagedFinalFileAndUnknownId) {
  testing::write_binary(final_, bytes_.substr(1) + "x");
  auto damaged = download();
  ASSERT_FALSE(damaged);
  EXPECT_STREQ(damaged.error().code, "whisper_model_integrity_failed");
  auto unknown = download("tiny");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), validation_error("stt_model"));
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace taliven
