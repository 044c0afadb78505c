// The update check, the download page and the help links end to end: the program in serve mode over its
// bridge, its update check sent to a loopback HTTPS fake of the service, its links to a stand-in browser found
// through the desktop's handler lists under the test's own XDG folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ipc/dispatcher_serve_client.h"
#include "infrastructure/update/update_check.h"
#include "support/wait_until.h"
#include "update_fixture.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::brief;
using testing::FakeReply;
using testing::HttpResult;
using testing::kSecond;
using testing::kUpdateStart;
using testing::ok_reply;
using testing::ProgramOptions;
using testing::redirect;
using testing::serve_data_root;
using testing::ServedProgram;
using testing::TempFolder;
using testing::update_answer;

constexpr std::int64_t kStartMs = kUpdateStart / 1000000;

class UpdateServe : public ::testing::Test {
 protected:
  // The harness with its update checks on the fake at the fixed time clock_ms. The limit is waited out only
  // where the service never answers: far above a busy machine's loopback handshake.
  std::unique_ptr<ServedProgram> start(std::int64_t clock_ms = kStartMs, ProgramOptions options = {}) {
    options.extra_arguments = {"--provider-ca", testing::update_ca().ca_cert.string(), "--provider-connect-to",
                               fake.connect_to(kUpdateServiceHost), "--provider-timeout-ms", "5000",
                               "--update-clock-ms", std::to_string(clock_ms)};
    auto program = std::make_unique<ServedProgram>(xdg.path(), std::move(options));
    EXPECT_NE(program->port(), 0) << program->standard_error();
    return program;
  }
  static nlohmann::json check(ServedProgram& program, bool manual) {
    HttpResult r = program.post("check_for_updates", manual ? R"({"manual":true})" : R"({"manual":false})");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  TempFolder xdg;
  testing::FakeHttpsServer fake{testing::update_ca()};
};

TEST_F(UpdateServe, SendsExactlyTheServiceRequest) {
  auto program = start();
  fake.push(ok_reply(update_answer({{"currentVersion", "v1.0"}})));
  EXPECT_EQ(check(*program, true).dump(),
            R"({"currentVersion":"1.0.0","downloadPageUrl":null,"errorCode":null,"lastCheckedAt":"2023-11-14T22:13:20+00:00",)"
            R"("latestVersion":null,"notes":null,"publishedAt":null,"state":"up_to_date","updateAvailable":false})");
  ASSERT_EQ(fake.request_count(), 1u);
  const std::string request = fake.requests()[0];
  EXPECT_TRUE(request.starts_with("GET /api/update/check?product=Taliven&current_version=1.0.0 HTTP/1.1\r\n"
                                  "Host: updates.taliven.app\r\n"))
      << request;
  EXPECT_NE(request.find("\r\nUser-Agent: Taliven/1.0.0\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nAccept: application/json\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Taliven/0.1"), std::string::npos) << request;
}

TEST_F(UpdateServe, TurnsEveryAnswerIntoAStatus) {
  const std::string padded_ok = [] {
    std::string body = update_answer();
    return body + std::string(kMaxUpdateResponseBytes - body.size(), ' ');
  }();
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::string expected;
  };
  // An update offered on a download page whose address holds text.
  const auto offered_at = [](const std::string& url) {
    return std::vector<FakeReply>{
        ok_reply(update_answer({{"available", true}, {"latestVersion", "1.1"}, {"downloadUrl", url}}))};
  };
  std::vector<Case> cases = {
      {"available", {ok_reply(update_answer({{"available", true}, {"latestVersion", "1.1"},
                                             {"downloadUrl", "https://UPDATES.taliven.app/a/../download"}}))},
       "available - 1.1 https://updates.taliven.app/download"},
      {"download page with U+00A0, past the controls (percent-encoded)",
       {ok_reply(update_answer({{"available", true}, {"latestVersion", "1.1"},
                                {"downloadUrl", "https://updates.taliven.app/down\xc2\xa0" "load"}}))},
       "available - 1.1 https://updates.taliven.app/down%C2%A0load"},
      {"same version, other build", {ok_reply(update_answer({{"latestVersion", "1.0.0+7"}}))}, "up_to_date - 1.0.0+7 -"},
      {"newer but not said", {ok_reply(update_answer({{"latestVersion", "1.1.0"}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"said without a version", {ok_reply(update_answer({{"available", true}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"other current 1.0.1", {ok_reply(update_answer({{"currentVersion", "1.0.1"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"other current 1.0.0-beta", {ok_reply(update_answer({{"currentVersion", "1.0.0-beta"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"current V1.0.0", {ok_reply(update_answer({{"currentVersion", "V1.0.0"}}))}, "up_to_date - - -"},
      {"current 1.0", {ok_reply(update_answer({{"currentVersion", "1.0"}}))}, "up_to_date - - -"},
      {"not ok", {ok_reply(update_answer({{"ok", false}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"an extra key", {ok_reply(update_answer({{"extra", 1}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"no message", {ok_reply(update_answer({{"message", nullptr}}))}, "error UPDATE_RESPONSE_INVALID - -"},
      {"message of 2048", {ok_reply(update_answer({{"message", std::string(2048, 'm')}}))}, "up_to_date - - -"},
      {"message of 2049", {ok_reply(update_answer({{"message", std::string(2049, 'm')}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"notes of 200001", {ok_reply(update_answer({{"notes", std::string(200001, 'n')}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"publishedAt of 129", {ok_reply(update_answer({{"publishedAt", std::string(129, 'p')}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"download page elsewhere", {ok_reply(update_answer({{"downloadUrl", "https://other.example/download"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      // Control characters the address parser would drop are refused, whether or not an update is offered.
      {"download page with CR LF", {ok_reply(update_answer({{"available", true}, {"latestVersion", "1.1"},
                                                           {"downloadUrl", "https://updates.taliven.app/down\r\nload"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"download page with a tab", {ok_reply(update_answer({{"downloadUrl", "https://updates.taliven.app/\tdownload"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"download page ending in DEL", {ok_reply(update_answer({{"downloadUrl", "https://updates.taliven.app/download\x7f"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      // C1 controls (U+0085 NEL, U+009B CSI, U+009F) are controls too, not characters to percent-encode.
      {"download page with NEL", {ok_reply(update_answer({{"available", true}, {"latestVersion", "1.1"},
                                                         {"downloadUrl", "https://updates.taliven.app/down\xc2\x85" "load"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"download page with CSI", {ok_reply(update_answer({{"downloadUrl", "https://updates.taliven.app/\xc2\x9b" "download"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"download page ending in U+009F", {ok_reply(update_answer({{"downloadUrl", "https://updates.taliven.app/download\xc2\x9f"}}))},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"not JSON", {ok_reply("<html>")}, "error UPDATE_RESPONSE_INVALID - -"},
      {"body of the cap", {ok_reply(padded_ok)}, "up_to_date - - -"},
      {"body over the cap", {ok_reply(padded_ok + " ")}, "error UPDATE_RESPONSE_INVALID - -"},
      {"chunked body of the cap",
       {FakeReply{.body = padded_ok, .framing = FakeReply::Framing::chunked, .piece_size = 65536}}, "up_to_date - - -"},
      {"chunked body over the cap",
       {FakeReply{.body = padded_ok + " ", .framing = FakeReply::Framing::chunked, .piece_size = 65536}},
       "error UPDATE_RESPONSE_INVALID - -"},
      {"unavailable", {FakeReply{.status = 503, .reason = "Service Unavailable"}}, "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"closed before answering", {FakeReply{.framing = FakeReply::Framing::close_before_head}},
       "error UPDATE_NETWORK_UNAVAILABLE - -"},
      {"stalled past the limit", {FakeReply{.hold_head = std::make_shared<testing::FakeHold>()}},
       "error UPDATE_NETWORK_UNAVAILABLE - -"},
      {"two redirects followed",
       {redirect("https://updates.taliven.app/one"), redirect("/two"), ok_reply(update_answer())}, "up_to_date - - -"},
      {"a third redirect", {redirect("/one"), redirect("/two"), redirect("/three")}, "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"redirect to http", {redirect("http://updates.taliven.app/x")}, "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"redirect to another host", {redirect("https://other.example/x")}, "error UPDATE_SERVICE_UNAVAILABLE - -"},
      {"redirect with credentials", {redirect("https://user@updates.taliven.app/x")}, "error UPDATE_RESPONSE_INVALID - -"},
  };
  // The line and paragraph separators and the bidirectional controls are refused like the controls (in the
  // path, the query or the fragment), never percent-encoded and offered; their neighbours are characters like
  // U+00A0.
  const std::pair<const char*, std::string> unseen[] = {
      {"U+061C", "\u061c"}, {"U+200E", "\u200e"}, {"U+200F", "\u200f"}, {"U+2028", "\u2028"},
      {"U+2029", "\u2029"}, {"U+202A", "\u202a"}, {"U+202B", "\u202b"}, {"U+202C", "\u202c"},
      {"U+202D", "\u202d"}, {"U+202E", "\u202e"}, {"U+2066", "\u2066"}, {"U+2067", "\u2067"},
      {"U+2068", "\u2068"}, {"U+2069", "\u2069"}};
  const std::string around[] = {"https://updates.taliven.app/down{}load", "https://updates.taliven.app/download?x={}",
                                "https://updates.taliven.app/download#{}"};
  for (std::size_t i = 0; i < std::size(unseen); ++i) {
    std::string url = around[i % std::size(around)];
    url.replace(url.find("{}"), 2, unseen[i].second);
    cases.push_back({std::string("download page with ") + unseen[i].first, offered_at(url),
                     "error UPDATE_RESPONSE_INVALID - -"});
  }
  for (const auto& [text, encoded] : {std::pair{"\u200d", "%E2%80%8D"}, std::pair{"\u202f", "%E2%80%AF"},
                                      std::pair{"\u2065", "%E2%81%A5"}, std::pair{"\u206a", "%E2%81%AA"}}) {
    cases.push_back({std::string("download page with neighbour ") + encoded,
                     offered_at(std::string("https://updates.taliven.app/down") + text + "load"),
                     std::string("available - 1.1 https://updates.taliven.app/down") + encoded + "load"});
  }
  auto program = start();
  for (const Case& c : cases) {
    // A redirect followed where it must not be reaches a good answer.
    fake.set_handler([](const std::string&) { return ok_reply(update_answer()); });
    for (const FakeReply& r : c.replies) fake.push(r);
    HttpResult answered = program->post("check_for_updates", R"({"manual":true})");
    ASSERT_EQ(answered.status, 200) << c.name << ": " << answered.body;
    EXPECT_EQ(brief(nlohmann::json::parse(answered.body, nullptr, false)), c.expected) << c.name;
    // Every answer is stored and answered again at once.
    EXPECT_EQ(program->post("get_update_status", "").body, answered.body) << c.name;
  }
}

TEST_F(UpdateServe, NothingListeningIsANetworkFailure) {
  ProgramOptions options;
  options.extra_arguments = {"--provider-ca", testing::update_ca().ca_cert.string(), "--provider-connect-to",
                             "updates.taliven.app:443:127.0.0.1:1"};
  ServedProgram program(xdg.path(), std::move(options));
  ASSERT_NE(program.port(), 0) << program.standard_error();
  EXPECT_EQ(brief(check(program, true)), "error UPDATE_NETWORK_UNAVAILABLE - -");
}

// The cache outlives the program: a later start's automatic check answers it for a day, a manual one asks
// (and starts the day again).
TEST_F(UpdateServe, AnAutomaticCheckAnswersTheCacheForADayAcrossStarts) {
  fake.set_handler([](const std::string&) { return ok_reply(update_answer()); });
  const std::string first = check(*start(), true).dump();
  ASSERT_EQ(fake.request_count(), 1u);
  struct Step {
    std::int64_t seconds;  // after the first check
    bool manual;
    std::size_t requests;  // after the step
  };
  for (Step s : {Step{23 * 3600, false, 1}, Step{23 * 3600, true, 2}, Step{47 * 3600 - 1, false, 2},
                 Step{47 * 3600, false, 3}}) {
    auto program = start(kStartMs + s.seconds * 1000);
    nlohmann::json status = check(*program, s.manual);
    EXPECT_EQ(fake.request_count(), s.requests) << s.seconds;
    if (s.seconds == 23 * 3600 && !s.manual) {
      EXPECT_EQ(status.dump(), first);
    }
  }
}

TEST_F(UpdateServe, TwoChecksStartedTogetherGiveOneStatusAndOneRefusal) {
  auto program = start();
  // The service answers the first check once the other one was answered, so the first holds the permit all
  // the while. Two checks sent out together would both wait here until the program's limit ended them.
  std::promise<void> one_answered;
  std::shared_future<void> answered = one_answered.get_future().share();
  fake.set_handler([answered](const std::string&) {
    answered.wait();
    return ok_reply(update_answer());
  });
  std::once_flag once;
  auto post = [&] {
    HttpResult r = program->post("check_for_updates", R"({"manual":true})");
    std::call_once(once, [&] { one_answered.set_value(); });
    return r;
  };
  auto one = std::async(std::launch::async, post);
  auto two = std::async(std::launch::async, post);
  std::vector<HttpResult> answers{one.get(), two.get()};
  std::sort(answers.begin(), answers.end(), [](const HttpResult& a, const HttpResult& b) { return a.status < b.status; });
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(brief(nlohmann::json::parse(answers[0].body, nullptr, false)), "up_to_date - - -");
  EXPECT_EQ(answers[1].status, 400);
  EXPECT_EQ(answers[1].body, R"("UPDATE_CHECK_IN_PROGRESS")");
  EXPECT_EQ(fake.request_count(), 1u);
}

// ---- links ----

// The desktop's handler lists kept to the test's folders; with_browser adds a stand-in browser for https links
// that appends each link it is given to the file opened_links.
ProgramOptions browser_options(const TempFolder& xdg, const fs::path& opened_links, bool with_browser) {
  const fs::path config = xdg.path() / "config";
  const fs::path nothing = xdg.path() / "no-system-folders";
  fs::create_directories(config);
  fs::create_directories(nothing);
  if (with_browser) {
    testing::write_text(xdg.path() / "applications" / "taliven-test-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=/bin/sh -c 'echo \"$1\" >> " +
                            opened_links.string() + "' sh %u\nMimeType=x-scheme-handler/https;\n");
    testing::write_text(config / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=taliven-test-browser.desktop\n");
  }
  ProgramOptions options;
  options.environment = {{"XDG_CONFIG_HOME", config.string()},
                         {"XDG_CONFIG_DIRS", nothing.string()},
                         {"XDG_DATA_DIRS", nothing.string()}};
  return options;
}

// The links the stand-in browser was given, once it has been given count of them (or the test hung).
std::vector<std::string> opened_links(const fs::path& file, std::size_t count) {
  std::vector<std::string> lines;
  wait_until([&] {
    lines.clear();
    std::istringstream in(testing::read_text(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines.size() >= count;
  });
  return lines;
}

TEST_F(UpdateServe, OpensTheDownloadPageAndTheHelpLinksInTheBrowser) {
  const fs::path links = xdg.path() / "opened-links.txt";
  auto program = start(kStartMs, browser_options(xdg, links, true));
  auto download = [&](const char* cached_status) {
    if (cached_status != nullptr) testing::write_update_cache(serve_data_root(xdg), cached_status);
    return program->post("open_update_download", "").body;
  };
  EXPECT_EQ(download(nullptr), R"("UPDATE_NOT_AVAILABLE")");
  EXPECT_EQ(download(R"({"state":"available","currentVersion":"1.0.0","updateAvailable":true})"),
            R"("UPDATE_DOWNLOAD_UNAVAILABLE")");
  // A cached page on another host is never opened.
  EXPECT_EQ(download(R"({"state":"available","currentVersion":"1.0.0","updateAvailable":true,)"
                     R"("downloadPageUrl":"https://other.example/d"})"),
            R"("UPDATE_DOWNLOAD_INVALID")");
  // The failed check's status still names the page.
  testing::write_update_cache(serve_data_root(xdg),
                              R"({"state":"error","currentVersion":"1.0.0","updateAvailable":true,)"
                              R"("downloadPageUrl":"HTTPS://Updates.taliven.app/a/../d"})");
  std::vector<std::string> expected;
  auto opens = [&](const std::string& command, const std::string& body, const char* url) {
    HttpResult r = program->post(command, body);
    EXPECT_EQ(r.status, 200) << command << " " << body << ": " << r.body;
    expected.emplace_back(url);
    EXPECT_EQ(opened_links(links, expected.size()), expected) << command << " " << body;
  };
  opens("open_update_download", "", "https://updates.taliven.app/d");
  opens("open_about_link", R"({"kind":"guide"})", "https://updates.taliven.app/docs");
  opens("open_about_link", R"({"kind":"support"})", "https://updates.taliven.app/contact");
  opens("open_about_link", R"({"kind":"feedback"})", "https://updates.taliven.app/contact");
  opens("open_about_link", R"({"kind":"whatsapp"})", "https://wa.me/15555550100");

  for (const char* kind : {"Guide", "", "docs"}) {
    HttpResult r = program->post("open_about_link", std::string(R"({"kind":")") + kind + "\"}");
    EXPECT_EQ(r.status, 400) << kind;
    EXPECT_EQ(r.body, R"("ABOUT_LINK_INVALID")") << kind;
  }
  // Neither the refused page nor an invalid kind opened anything: the next link opened follows the last one.
  opens("open_about_link", R"({"kind":"support"})", "https://updates.taliven.app/contact");
}

TEST_F(UpdateServe, WithNoBrowserOpeningFails) {
  const fs::path links = xdg.path() / "opened-links.txt";
  testing::write_update_cache(
      serve_data_root(xdg),
      R"({"state":"available","currentVersion":"1.0.0","updateAvailable":true,"downloadPageUrl":"https://updates.taliven.app/d"})");
  auto program = start(kStartMs, browser_options(xdg, links, false));
  EXPECT_EQ(program->post("open_update_download", "").body, R"("UPDATE_DOWNLOAD_OPEN_FAILED")");
  EXPECT_EQ(program->post("open_about_link", R"({"kind":"guide"})").body, R"("ABOUT_LINK_OPEN_FAILED")");
}

}  // namespace
}  // namespace taliven
