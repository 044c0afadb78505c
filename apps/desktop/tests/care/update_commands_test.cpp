// The update check's rules that need the state at hand (its clock, its permit, its cache file) against a
// loopback HTTPS fake of the update service, through the command table; the answer table and the links run
// over the serve bridge (update_serve_test.cpp).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "projects/project_command_fixture.h"
#include "infrastructure/provider/http_client.h"
#include "infrastructure/update/update_check.h"
#include "infrastructure/update/update_status.h"
#include "update_fixture.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::brief;
using testing::FakeReply;
using testing::kSecond;
using testing::ok_reply;
using testing::update_answer;

constexpr std::int64_t kStart = testing::kUpdateStart;

class UpdateCheck : public testing::CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    PlatformLayers layers{vault};
    layers.provider_transport = std::make_shared<const HttpTransport>(
        HttpTransport{.ca_file = testing::update_ca().ca_cert,
                      .connect_to = {fake.connect_to(kUpdateServiceHost)},
                      .total_timeout = std::chrono::minutes(2)});  // reached only by a hung exchange
    return layers;
  }
  void SetUp() override {
    CommandFixture::SetUp();
    state->update_clock = [this] { return clock_ns; };
  }
  nlohmann::json check(bool manual) {
    CallAnswer a = call("check_for_updates", manual ? R"({"manual":true})" : R"({"manual":false})");
    EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    return nlohmann::json::parse(a.json, nullptr, false);
  }

  testing::FakeHttpsServer fake{testing::update_ca()};
  std::int64_t clock_ns = kStart;
};

// A failed check after an "available" one keeps the announced version, and its page still opens.
TEST_F(UpdateCheck, AFailedCheckKeepsAKnownUpdate) {
  fake.push(ok_reply(update_answer({{"available", true}, {"latestVersion", "1.2.0"}, {"notes", "n"}})));
  EXPECT_EQ(brief(check(true)), "available - 1.2.0 https://updates.taliven.app/download");
  clock_ns += 60 * kSecond;
  fake.push(FakeReply{.status = 503, .reason = "Service Unavailable"});
  nlohmann::json failed = check(true);
  EXPECT_EQ(brief(failed), "error UPDATE_SERVICE_UNAVAILABLE 1.2.0 https://updates.taliven.app/download");
  EXPECT_EQ(failed.at("updateAvailable"), true);
  EXPECT_EQ(failed.at("notes"), "n");
  EXPECT_EQ(failed.at("lastCheckedAt"), "2023-11-14T22:14:20+00:00");
  CallAnswer opened = call("open_update_download");
  EXPECT_EQ(opened.json, "null");
  EXPECT_EQ(shell.recorded_links().opened(), std::vector<std::string>{"https://updates.taliven.app/download"});
}

TEST_F(UpdateCheck, AnAutomaticCheckReusesADayAndAManualOneAlwaysAsks) {
  fake.set_handler([](const std::string&) { return ok_reply(update_answer()); });
  check(true);
  ASSERT_EQ(fake.request_count(), 1u);
  struct Step {
    std::int64_t seconds;  // after the first check
    bool manual;
    std::size_t requests;  // after the step
  };
  // A lastCheckedAt in the future counts as recent; the manual check at 60 s restarts the day.
  for (Step s : {Step{23 * 3600, false, 1}, Step{86399, false, 1}, Step{-3600, false, 1}, Step{60, true, 2},
                 Step{86400 + 59, false, 2}, Step{86400 + 60, false, 3}}) {
    clock_ns = kStart + s.seconds * kSecond;
    check(s.manual);
    EXPECT_EQ(fake.request_count(), s.requests) << s.seconds;
  }
}

// The check's answer does not depend on the cache file being written.
TEST_F(UpdateCheck, AFailedCacheWriteLeavesTheAnswerUnchanged) {
  fs::create_directories(update_status_cache_path(data_root()));
  fake.push(ok_reply(update_answer({{"available", true}, {"latestVersion", "1.1.0"}})));
  EXPECT_EQ(brief(check(true)), "available - 1.1.0 https://updates.taliven.app/download");
  EXPECT_TRUE(fs::is_directory(update_status_cache_path(data_root())));
  EXPECT_EQ(brief(nlohmann::json::parse(call("get_update_status").json)), "not_checked - - -");
}

TEST_F(UpdateCheck, ASecondCheckWhileOneRunsFailsAtOnce) {
  auto permit = state->update_check_lock.try_acquire();
  ASSERT_TRUE(permit);
  CallAnswer busy = call("check_for_updates", R"({"manual":true})");
  EXPECT_EQ(busy.kind, CallAnswer::Kind::error);
  EXPECT_EQ(busy.json, R"("UPDATE_CHECK_IN_PROGRESS")");
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace taliven
