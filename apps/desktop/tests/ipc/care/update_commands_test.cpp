// The update check against a loopback HTTPS fake of the update service (a throw-away CA and a certificate for
// the service host, reached through the transport's connect-to map), and the download and help-link commands
// with the recording link opener, all through the command table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../project_command_fixture.h"
#include "infrastructure/provider/http_client.h"
#include "infrastructure/provider/https_fake.h"
#include "infrastructure/update/update_check.h"
#include "infrastructure/update/update_status.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::FakeReply;

const testing::TestCa& update_ca() {
  static testing::TempFolder folder;
  // Both statics are built on the first call and shared by all tests of the process, so the
  // certificates are made once. The folder is declared first because the CA is written into it. It
  // is also destroyed last, so the files outlive the object that points at them.
  static const testing::TestCa ca = testing::TestCa::make(folder.path(), {kUpdateServiceHost});
  return ca;
}

// Times are nanoseconds since 1970. kStart is 1700000000 s, which the tests expect to read as
// 2023-11-14T22:13:20+00:00.
constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kStart = 1700000000 * kSecond;

// A good answer of the service; patch changes or removes (null) keys.
std::string answer(const nlohmann::json& patch = nlohmann::json::object()) {
  // The default answer means "up to date". It has no latestVersion, notes or publishedAt key, so a
  // case that needs one adds it through the patch.
  nlohmann::json body = {{"ok", true}, {"available", false}, {"currentVersion", "1.0.0"},
                         {"downloadUrl", "https://updates.taliven.app/download"}, {"message", ""}};
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // A null removes the key instead of sending a JSON null, so {"message", nullptr} tests a
    // missing message. Any other value replaces the key or adds it, as {"extra", 1} does.
    if (it->is_null()) body.erase(it.key());
    else body[it.key()] = *it;
  }
  return body.dump();
}

FakeReply ok_reply(std::string body) { return FakeReply{.body = std::move(body)}; }

// The location goes out unchanged, so a case can give a full address or only a path such as
// "/two".
FakeReply redirect(const std::string& location) {
  return FakeReply{.status = 302, .reason = "Found", .headers = {{"Location", location}}};
}

// Each test gets a new fixture object and with it its own fake server, so request counts start at
// zero. Cases looped inside one test share the server and the stored status.
class UpdateCheck : public testing::CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    PlatformLayers layers{vault};
    // The commands still ask for the real service host, and the certificate is checked against the
    // throw-away CA. Only the connection is led to the fake. The limit of 1500 ms lies below the
    // 3000 ms delay of the stalled case, which is how that case runs into it.
    layers.provider_transport = std::make_shared<const HttpTransport>(
        HttpTransport{.ca_file = update_ca().ca_cert,
                      .connect_to = {fake.connect_to(kUpdateServiceHost)},
                      .total_timeout = std::chrono::milliseconds(1500)});
    return layers;
  }
  void SetUp() override {
    CommandFixture::SetUp();
    // The base SetUp has to run first, because state is used here. The lambda reads clock_ns at
    // each call, so a test moves time by assigning the member.
    state->update_clock = [this] { return clock_ns; };
  }
  nlohmann::json check(bool manual) {
    CallAnswer a = call("check_for_updates", manual ? R"({"manual":true})" : R"({"manual":false})");
    // A check that fails is still a successful command: the failure is in the status as state
    // "error" with an errorCode. Only a refusal to check at all, as when another check runs, comes
    // back as a command error.
    EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    last_answer = a.json;
    return nlohmann::json::parse(a.json, nullptr, false);
  }
  // "state errorCode latestVersion downloadPageUrl" of a status.
  static std::string brief(const nlohmann::json& s) {
    // at() throws on a missing key, so all four keys must be in the status even when they are
    // null. A null prints as "-", which makes a plain up-to-date status read "up_to_date - - -".
    auto text = [&](const char* key) { return s.at(key).is_null() ? std::string("-") : s.at(key).get<std::string>(); };
    return text("state") + " " + text("errorCode") + " " + text("latestVersion") + " " + text("downloadPageUrl");
  }

  testing::FakeHttpsServer fake{update_ca()};
  std::int64_t clock_ns = kStart;
  std::string last_answer;  // the last check's JSON as the page receives it
};

TEST_F(UpdateCheck, SendsExactlyTheServiceRequest) {
  // The service writes its current version as "v1.0", which has to count as equal to 1.0.0. The
  // status then shows 1.0.0, not the service's spelling.
  fake.push(ok_reply(answer({{"currentVersion", "v1.0"}})));
  nlohmann::json status = check(true);
  // Comparing the whole text catches added and missing keys as well as wrong values. The keys come
  // in alphabetical order because nlohmann::json sorts object keys by default.
  EXPECT_EQ(status.dump(),
            R"({"currentVersion":"1.0.0","downloadPageUrl":null,"errorCode":null,"lastCheckedAt":"2023-11-14T22:13:20+00:00",)"
            R"("latestVersion":null,"notes":null,"publishedAt":null,"state":"up_to_date","updateAvailable":false})");
  ASSERT_EQ(fake.request_count(), 1u);
  const std::string request = fake.requests()[0];
  // The prefix pins the request line and makes Host the first header. Host carries the service
  // name without a port, although the connection goes to a loopback port.
  EXPECT_TRUE(request.starts_with("GET /api/update/check?product=Taliven&current_version=1.0.0 HTTP/1.1\r\n"
                                  "Host: updates.taliven.app\r\n"))
      << request;
  EXPECT_NE(request.find("\r\nUser-Agent: Taliven/1.0.0\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nAccept: application/json\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Taliven/0.1"), std::string::npos) << request;
}

TEST_F(UpdateCheck, TurnsEveryAnswerIntoAStatus) {
  // JSON allows blanks after the value, so padding changes only the length. This body is exactly
  // kMaxUpdateResponseBytes long and accepted, and one more blank makes it refused. The plain
  // answer must be shorter than the cap, or the subtraction would wrap around.
  const std::string padded_ok = [] {
    std::string body = answer();
    return body + std::string(kMaxUpdateResponseBytes - body.size(), ' ');
  }();
  struct Case {
    const char* name;
    // One reply for each request the check is expected to make, in order; a followed redirect uses
    // up one and asks for the next.
    std::vector<FakeReply> replies;
    const char* expected;
  };
  // The order of the cases matters, because each check leaves its status for the next one. A
  // failed check after an "available" one keeps the announced version, so the successful "same
  // version" case has to stand between "available" and the first error, or that error would show
  // 1.1 instead of "-". A new "available" case needs a successful up-to-date case after it too.
  const std::vector<Case> cases = {
      {"available", {ok_reply(answer({{"available", true}, {"latestVersion", "1.1"},
                                      {"downloadUrl", "https://UPDATES.taliven.app/a/../download"}}))},
       "available - 1.1 https://updates.taliven.app/download"},
      {"same version, other build", {ok_reply(answer({{"latestVersion", "1.0.0+7"}}))}, "up_to_date - 1.0.0+7 -"},
      {"newer but not said", {ok_reply(answer({{"latestVersion", "1.1.0"}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"said without a version", {ok_reply(answer({{"available", true}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"other current 1.0.1", {ok_reply(answer({{"currentVersion", "1.0.1"}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"other current 1.0.0-beta", {ok_reply(answer({{"currentVersion", "1.0.0-beta"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"current V1.0.0", {ok_reply(answer({{"currentVersion", "V1.0.0"}}))}, "up_to_date - - -"},
      {"current 1.0", {ok_reply(answer({{"currentVersion", "1.0"}}))}, "up_to_date - - -"},
      {"not ok", {ok_reply(answer({{"ok", false}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"an extra key", {ok_reply(answer({{"extra", 1}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"no message", {ok_reply(answer({{"message", nullptr}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"message of 2048", {ok_reply(answer({{"message", std::string(2048, 'm')}}))}, "up_to_date - - -"},
      {"message of 2049", {ok_reply(answer({{"message", std::string(2049, 'm')}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"notes of 200001", {ok_reply(answer({{"notes", std::string(200001, 'n')}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"publishedAt of 129", {ok_reply(answer({{"publishedAt", std::string(129, 'p')}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"download page elsewhere", {ok_reply(answer({{"downloadUrl", "https://other.example/download"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"not JSON", {ok_reply("<html>")}, "error UPDATE_RESPONSE_INVALID - -"},
      {"body of the cap", {ok_reply(padded_ok)}, "up_to_date - - -"},
      {"body over the cap", {ok_reply(padded_ok + " ")}, "error UPDATE_RESPONSE_INVALID - -"},
      {"chunked body of the cap", {FakeReply{.body = padded_ok, .framing = FakeReply::Framing::chunked, .piece_size = 65536}},
       "up_to_date - - -"},
      {"chunked body over the cap",
       {FakeReply{.body = padded_ok + " ", .framing = FakeReply::Framing::chunked, .piece_size = 65536}},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"unavailable", {FakeReply{.status = 503, .reason = "Service Unavailable"}}, "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"closed before answering", {FakeReply{.framing = FakeReply::Framing::close_before_head}},
       "error UPDATE_NETWORK_UNAVAILABLE - -"},
      {"stalled past the limit", {FakeReply{.delay_before_head = std::chrono::milliseconds(3000)}},
       "error UPDATE_NETWORK_UNAVAILABLE - -"},
      {"two redirects followed",
       {redirect("https://updates.taliven.app/one"), redirect("/two"), ok_reply(answer())}, "up_to_date - - -"},
      {"a third redirect", {redirect("/one"), redirect("/two"), redirect("/three")},
       "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"redirect to http", {redirect("http://updates.taliven.app/x")},
       "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"redirect to another host", {redirect("https://other.example/x")},
       "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"redirect with credentials", {redirect("https://user@updates.taliven.app/x")},
       "error UPDATE_RESPONSE_INVALID - -"},
  };
  for (const Case& c : cases) {
    // A redirect followed where it must not be reaches a good answer.
    fake.set_handler([](const std::string&) { return ok_reply(answer()); });
    // All replies are queued before the check starts, since a single check may use up several of
    // them.
    for (const FakeReply& r : c.replies) fake.push(r);
    // The clock stands still during the loop, so an automatic check would reuse the status of the
    // case before. A manual one asks each time.
    nlohmann::json status = check(true);
    EXPECT_EQ(brief(status), c.expected) << c.name;
    // Every answer is stored and answered again at once.
    EXPECT_EQ(call("get_update_status").json, last_answer) << c.name;
  }
}

TEST_F(UpdateCheck, NothingListeningIsANetworkFailure) {
  // This transport leads the service host to port 1 on loopback instead of the fixture's fake, and
  // fetch_update_status is called directly, without the command table. The connection is refused
  // at once, so the test need not wait for a timeout.
  HttpTransport transport{.ca_file = update_ca().ca_cert, .connect_to = {"updates.taliven.app:443:127.0.0.1:1"}};
  auto result = fetch_update_status(transport, "t");
  // The assertion has to stop the test here, because std::get below throws when the result holds a
  // status instead of an error code.
  ASSERT_TRUE(std::holds_alternative<const char*>(result));
  EXPECT_STREQ(std::get<const char*>(result), kUpdateNetworkUnavailable);
}

// A failed check after an "available" one keeps the announced version, and its page still opens.
TEST_F(UpdateCheck, AFailedCheckKeepsAKnownUpdate) {
  fake.push(ok_reply(answer({{"available", true}, {"latestVersion", "1.2.0"}, {"notes", "n"}})));
  EXPECT_EQ(brief(check(true)), "available - 1.2.0 https://updates.taliven.app/download");
  // The minute tells the two checks apart: lastCheckedAt below must be 22:14:20, the time of the
  // failed check, not 22:13:20.
  clock_ns += 60 * kSecond;
  fake.push(FakeReply{.status = 503, .reason = "Service Unavailable"});
  nlohmann::json failed = check(true);
  // State and error code come from the failed check, while the version, notes and page are carried
  // over from the earlier one.
  EXPECT_EQ(brief(failed), "error UPDATE_SERVICE_UNAVAILABLE 1.2.0 https://updates.taliven.app/download");
  EXPECT_EQ(failed.at("updateAvailable"), true);
  EXPECT_EQ(failed.at("notes"), "n");
  EXPECT_EQ(failed.at("lastCheckedAt"), "2023-11-14T22:14:20+00:00");
  // The state is "error" now, so opening the page must depend on updateAvailable and not on the
  // state being "available".
  CallAnswer opened = call("open_update_download");
  EXPECT_EQ(opened.json, "null");
  EXPECT_EQ(shell.recorded_links().opened(), std::vector<std::string>{"https://updates.taliven.app/download"});
}

TEST_F(UpdateCheck, AnAutomaticCheckReusesADayAndAManualOneAlwaysAsks) {
  // A handler answers any number of requests, so a check that wrongly asks shows up as a wrong
  // count and not as a failed connection.
  fake.set_handler([](const std::string&) { return ok_reply(answer()); });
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
    // Each time is set from kStart and not added to the step before. The manual check at 60 s
    // stores that time, so at 86400 + 59 the status is 86399 s old and reused. At 86400 + 60 it is
    // exactly 86400 s old and the service is asked again.
    clock_ns = kStart + s.seconds * kSecond;
    check(s.manual);
    EXPECT_EQ(fake.request_count(), s.requests) << s.seconds;
  }
}

TEST_F(UpdateCheck, ASecondCheckWhileOneRunsFailsAtOnce) {
  // Holding the permit stands in for a running check, without a second thread. It has to stay in
  // scope until the command has answered.
  auto permit = state->update_check_lock.try_acquire();
  ASSERT_TRUE(permit);
  CallAnswer busy = call("check_for_updates", R"({"manual":true})");
  EXPECT_EQ(busy.kind, CallAnswer::Kind::error);
  EXPECT_EQ(busy.json, R"("UPDATE_CHECK_IN_PROGRESS")");
  // The refusal comes before any request is sent, even though the check was manual.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(UpdateCheck, OpensTheDownloadPageAndTheHelpLinks) {
  // Nothing has been checked or stored yet, so there is no update to open.
  EXPECT_EQ(call("open_update_download").json, R"("UPDATE_NOT_AVAILABLE")");
  // Writes the stored status straight to its file, so the open command can be tested with statuses
  // a check would not store, such as a page on another host.
  auto cache = [&](const std::string& status) {
    testing::write_text(update_status_cache_path(data_root()),
                        R"({"serviceApiUrl":"https://updates.taliven.app/api/update/check","status":)" + status + "}");
  };
  // The update is known but the status names no page, which has its own error code.
  cache(R"({"state":"available","currentVersion":"1.0.0","updateAvailable":true})");
  EXPECT_EQ(call("open_update_download").json, R"("UPDATE_DOWNLOAD_UNAVAILABLE")");
  // The address is checked again when it is opened, so a stored page on a foreign host is refused
  // even though the status says "available".
  cache(R"({"state":"available","currentVersion":"1.0.0","updateAvailable":true,"downloadPageUrl":"https://other.example/d"})");
  EXPECT_EQ(call("open_update_download").json, R"("UPDATE_DOWNLOAD_INVALID")");
  EXPECT_TRUE(shell.recorded_links().opened().empty());
  // Scheme and host are compared without regard to case, and the opener receives them in lower
  // case. The state "error" does not matter while updateAvailable is true.
  cache(R"({"state":"error","currentVersion":"1.0.0","updateAvailable":true,"downloadPageUrl":"HTTPS://Updates.taliven.app/d"})");
  EXPECT_EQ(call("open_update_download").json, "null");

  for (const char* kind : {"guide", "support", "feedback", "whatsapp"}) {
    EXPECT_EQ(call("open_about_link", std::string(R"({"kind":")") + kind + "\"}").json, "null") << kind;
  }
  // Kinds must match exactly: "guide" opens a page, "Guide" does not.
  for (const char* kind : {"Guide", "", "docs"}) {
    EXPECT_EQ(call("open_about_link", std::string(R"({"kind":")") + kind + "\"}").json, R"("ABOUT_LINK_INVALID")") << kind;
  }
  // The full list in order also shows that the refused calls opened nothing. "support" and
  // "feedback" share one page, so the contact address appears twice.
  EXPECT_EQ(shell.recorded_links().opened(),
            (std::vector<std::string>{"https://updates.taliven.app/d", "https://updates.taliven.app/docs",
                                      "https://updates.taliven.app/contact", "https://updates.taliven.app/contact",
                                      "https://wa.me/15555550100"}));
}

}  // namespace
}  // namespace taliven
