// The release program in serve mode answering its dialogs and links through the page that asked: the shell
// routes' token, Host and Origin checks, a folder dialog answered, refused to another page, cancelled when the
// page's stream goes, and links handed to the asking page only.
#include <gtest/gtest.h>

#include <future>

#include "application/temp_folder.h"
#include "ipc/dispatcher_serve_client.h"
#include "ipc/runtime.h"
#include "platform/shell/serve_shell_impl.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::ServedProgram;

constexpr const char* kPage = "page-one-0001";
constexpr const char* kOtherPage = "page-two-0002";

testing::ProgramOptions release() {
  testing::ProgramOptions options;
  options.program = TALIVEN_BINARY_PATH;
  return options;
}

class PageDialogsServe : public ::testing::Test {
 protected:
  virtual testing::ProgramOptions program_options() const { return release(); }
  void SetUp() override {
    program = std::make_unique<ServedProgram>(xdg.path(), program_options());
    ASSERT_NE(program->port(), 0);
    host = "Host: 127.0.0.1:" + std::to_string(program->port()) + "\r\n";
    token = "X-Taliven-Token: " + program->token() + "\r\n";
  }

  std::string post(const std::string& path, const std::string& headers, const std::string& body) const {
    return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  HttpResult call(const std::string& path, const std::string& page, const std::string& body) const {
    std::string headers = host + token;
    if (!page.empty()) headers += "X-Taliven-Page: " + page + "\r\n";
    return testing::raw_http(program->port(), post(path, headers, body));
  }
  // The event stream of one page, read past its head.
  int stream_of(const std::string& page) const {
    int fd = testing::connect_to_program(program->port());
    if (fd < 0) return -1;
    const std::string request = "GET /events?page=" + page + " HTTP/1.1\r\n" + host +
                                "Cookie: taliven_token=" + program->token() + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find(": connected\n\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    return fd;
  }
  // The next event of that name on the stream.
  static std::string next_event(int fd, const std::string& name) {
    auto got = testing::read_events(fd, name, [](const std::string&) { return true; });
    return got.empty() ? std::string() : got.back();
  }
  static std::string id_of(const std::string& request) {
    const std::size_t at = request.find(R"("id":")");
    return at == std::string::npos ? std::string() : request.substr(at + 6, 36);
  }
  // Starts the restore folder picker as a call of the page, answered on another thread.
  std::future<HttpResult> pick_folder(const std::string& page) {
    return std::async(std::launch::async, [this, page] { return call("/ipc/inspect_restore_backup", page, "{}"); });
  }
  // Sends the folder picker's call of the page on a connection of its own, left open for its answer.
  int send_pick_folder(const std::string& page) const {
    const std::string ask = post("/ipc/inspect_restore_backup", host + token + "X-Taliven-Page: " + page + "\r\n", "{}");
    int fd = testing::connect_to_program(program->port());
    if (fd >= 0) ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    return fd;
  }
  // Everything the program sends on the connection until it closes it.
  static std::string answer_on(int fd) {
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
  }
  // Waits until the page's stream has carried this many dialog requests.
  static std::size_t dialogs_asked(int stream, std::size_t count) {
    return testing::read_events(stream, "shell-dialog",
                                [count, n = std::size_t{0}](const std::string&) mutable { return ++n == count; })
        .size();
  }

  testing::TempFolder xdg;
  std::unique_ptr<ServedProgram> program;
  std::string host, token;
};

TEST_F(PageDialogsServe, ShellRoutesHoldTheBridgeChecks) {
  const std::string port = std::to_string(program->port());
  const std::string body = R"({"path":"/"})";
  const std::string cookie = "Cookie: taliven_token=" + program->token() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"token header", post("/shell/list-folder", host + token, body), 200},
      {"token cookie", post("/shell/list-folder", host + cookie, body), 200},
      {"no token", post("/shell/list-folder", host, body), 403},
      {"wrong token", post("/shell/list-folder", host + "X-Taliven-Token: " + std::string(64, 'a') + "\r\n", body), 403},
      {"foreign host", post("/shell/list-folder", "Host: evil.example:" + port + "\r\n" + token, body), 403},
      {"foreign origin", post("/shell/list-folder", host + token + "Origin: http://evil.example\r\n", body), 403},
      {"same origin", post("/shell/list-folder", host + token + "Origin: http://127.0.0.1:" + port + "\r\n", body), 200},
      {"answer without token", post("/shell/answer-dialog", host, R"({"id":"x","path":null})"), 403},
      {"listing by GET", "GET /shell/list-folder HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n", 404},
      {"unknown shell route", post("/shell/run", host + token, "{}"), 404},
      {"body that is not an object", post("/shell/list-folder", host + token, "[1]"), 400},
      {"relative path", post("/shell/list-folder", host + token, R"({"path":"etc"})"), 400},
      {"missing folder", post("/shell/list-folder", host + token, R"({"path":"/no/such/folder"})"), 400},
  };
  for (const auto& c : cases) {
    HttpResult r = testing::raw_http(program->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head << "\n" << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
  HttpResult missing = call("/shell/list-folder", "", R"({"path":"/no/such/folder","extensions":["wav"]})");
  EXPECT_EQ(missing.body,
            R"({"code":"folder_missing","messageKey":"chooser.folderMissing","remediation":null,"retryable":false,)"
            R"("safeDetails":null})");
}

TEST_F(PageDialogsServe, TheAskingPageAnswersAndNoOtherCan) {
  // A real backup, moved under a name with a blank and a non-ASCII letter.
  HttpResult created = program->post("create_backup", "");
  ASSERT_EQ(created.status, 200) << created.body;
  const fs::path backup = xdg.path() / "a b\xC3\xA4" "ckup";
  fs::rename(created.body.substr(1, created.body.size() - 2), backup);
  int mine = stream_of(kPage);
  int other = stream_of(kOtherPage);
  ASSERT_GE(mine, 0);
  ASSERT_GE(other, 0);

  auto picked = pick_folder(kPage);
  const std::string request = next_event(mine, "shell-dialog");
  ASSERT_FALSE(request.empty());
  EXPECT_NE(request.find(R"("kind":"folder")"), std::string::npos) << request;
  EXPECT_NE(request.find(R"("places":[{"place":"home")"), std::string::npos) << request;
  const std::string id = id_of(request);

  const std::string answer = R"({"id":")" + id + R"(","path":")" + backup.string() + R"("})";
  struct Case {
    const char* name;
    std::string page;
    std::string body;
    int status;
  };
  const Case refused[] = {
      {"another page", kOtherPage, answer, 403},
      {"no page", "", answer, 403},
      {"relative path", kPage, R"({"id":")" + id + R"(","path":"backups"})", 400},
      {"unknown dialog", kPage, R"({"id":"00000000-0000-4000-8000-000000000000","path":null})", 404},
  };
  for (const auto& c : refused) EXPECT_EQ(call("/shell/answer-dialog", c.page, c.body).status, c.status) << c.name;

  // Still open after the refusals: the page's own answer is taken, and it is what the call gets.
  EXPECT_EQ(call("/shell/answer-dialog", kPage, answer).status, 200);
  HttpResult inspected = picked.get();
  // The picked folder reached the restore check, which found the backup there.
  EXPECT_EQ(inspected.status, 200) << inspected.body;
  EXPECT_NE(inspected.body.find(R"("token":")"), std::string::npos) << inspected.body;
  // Answered once: a second answer finds no dialog.
  EXPECT_EQ(call("/shell/answer-dialog", kPage, answer).status, 404);
  ::close(mine);
  ::close(other);
}

TEST_F(PageDialogsServe, ADialogIsCancelledWhenItsPageGoesOrWasNeverThere) {
  // A call from no page, or from a page without a stream, has nobody to ask.
  EXPECT_EQ(call("/ipc/inspect_restore_backup", "", "{}").body, "null");
  EXPECT_EQ(call("/ipc/inspect_restore_backup", "page-without-stream", "{}").body, "null");

  int fd = stream_of(kPage);
  auto picked = pick_folder(kPage);
  ASSERT_FALSE(next_event(fd, "shell-dialog").empty());
  ::close(fd);  // the tab closed
  ASSERT_EQ(picked.wait_for(kHungTestDeadline), std::future_status::ready);
  EXPECT_EQ(picked.get().body, "null");

  // Cancelled by the page itself.
  fd = stream_of(kPage);
  picked = pick_folder(kPage);
  const std::string id = id_of(next_event(fd, "shell-dialog"));
  EXPECT_EQ(call("/shell/answer-dialog", kPage, R"({"id":")" + id + R"(","path":null})").status, 200);
  EXPECT_EQ(picked.get().body, "null");
  ::close(fd);
}

// More unanswered dialogs of one page than the runtime has blocking threads: another page's dialog is still
// sent at once and answered, and the first page's are all cancelled when it goes.
TEST_F(PageDialogsServe, OnePagesUnansweredDialogsHoldBackNoOtherPage) {
  constexpr std::size_t kWaiting = Runtime::kDefaultMaxBlocking + 8;
  int mine = stream_of(kPage);
  int other = stream_of(kOtherPage);
  ASSERT_GE(mine, 0);
  ASSERT_GE(other, 0);

  std::vector<std::future<HttpResult>> unanswered;
  for (std::size_t i = 0; i < kWaiting; ++i) unanswered.push_back(pick_folder(kPage));
  const auto asked = testing::read_events(
      mine, "shell-dialog", [n = std::size_t{0}](const std::string&) mutable { return ++n == kWaiting; });
  ASSERT_EQ(asked.size(), kWaiting);

  auto picked = pick_folder(kOtherPage);
  const auto theirs = testing::read_events(other, "shell-dialog", [](const std::string&) { return true; });
  ASSERT_EQ(theirs.size(), 1u) << "the other page's dialog was never sent";
  EXPECT_EQ(call("/shell/answer-dialog", kOtherPage, R"({"id":")" + id_of(theirs[0]) + R"(","path":null})").status,
            200);
  HttpResult answered = picked.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "null");

  ::close(mine);  // the first page's tab closed
  for (auto& call : unanswered) {
    HttpResult cancelled = call.get();
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, "null");
  }
  ::close(other);
}

// More unanswered dialogs of one page than the program serves requests on threads at once: each call waits
// for its dialog on no thread, so another page's commands are still answered, and the first page's calls are
// all answered (cancelled) when it goes.
// More unanswered dialogs than the program serves requests on threads at once, spread over as few pages as
// their cap of waiting calls allows: each call waits for its dialog on no thread, so another page's commands
// are still answered, and every page's calls are answered (cancelled) when it goes.
TEST_F(PageDialogsServe, UnansweredDialogsHoldNoRequestThread) {
  constexpr std::size_t kWaiting = serve::kMaxRequestThreads + 44;
  const std::size_t per_page = serve::waiting_call_caps(serve::kMaxOpenConnections).per_page;
  const std::size_t page_count = (kWaiting + per_page - 1) / per_page;
  std::vector<int> streams;
  std::vector<int> calls;
  for (std::size_t p = 0; p < page_count; ++p) {
    const std::string page = "page-many-" + std::to_string(1000 + p);
    streams.push_back(stream_of(page));
    ASSERT_GE(streams.back(), 0);
    const std::size_t mine = kWaiting / page_count + (p < kWaiting % page_count ? 1 : 0);
    for (std::size_t i = 0; i < mine; ++i) {
      calls.push_back(send_pick_folder(page));
      ASSERT_GE(calls.back(), 0) << "call " << calls.size();
    }
    ASSERT_EQ(dialogs_asked(streams.back(), mine), mine) << page;
  }
  ASSERT_EQ(calls.size(), kWaiting);

  // Another page's command, and one of its own that reads a body.
  EXPECT_EQ(call("/ipc/get_job_audio", kOtherPage, R"({"request":{"id":"x"}})").body, "null");
  EXPECT_EQ(call("/ipc/bootstrap_app", kOtherPage, "{}").status, 200);

  for (int fd : streams) ::close(fd);  // the tabs closed: every call they made is answered
  for (int fd : calls) {
    const std::string answer = answer_on(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nnull")) << answer;
  }
}

// The program under the common limit of 1,024 descriptors.
class PageDialogsServeAtTheCommonLimit : public PageDialogsServe {
 protected:
  static constexpr rlim_t kDescriptors = 1024;
  testing::ProgramOptions program_options() const override {
    testing::ProgramOptions options = release();
    options.descriptor_limit = kDescriptors;
    return options;
  }
};

// One page leaves as many dialogs unanswered as a page may: its next call is refused at once in words, while
// another page's command, dialog and import are answered; once the first page goes, it is answered again.
TEST_F(PageDialogsServeAtTheCommonLimit, OnePagesWaitingCallsAtTheirCapLeaveRoomForOtherPages) {
  const std::size_t cap = serve::waiting_call_caps(kDescriptors - serve::kDescriptorsKeptForTheCore).per_page;
  int mine = stream_of(kPage);
  int other = stream_of(kOtherPage);
  ASSERT_GE(mine, 0);
  ASSERT_GE(other, 0);
  std::vector<int> calls;
  for (std::size_t i = 0; i < cap; ++i) {
    calls.push_back(send_pick_folder(kPage));
    ASSERT_GE(calls.back(), 0) << "call " << i;
  }
  ASSERT_EQ(dialogs_asked(mine, cap), cap);

  const AppError too_many{"serve_too_many_waiting_calls", "error.tooManyWaitingCalls", true, std::nullopt, nullptr};
  for (const char* command : {"/ipc/inspect_restore_backup", "/ipc/get_job_audio"}) {
    HttpResult refused = call(command, kPage, R"({"request":{"id":"x"}})");
    EXPECT_EQ(refused.status, 400) << command;
    EXPECT_EQ(refused.body, serialize_app_error(too_many)) << command;
  }

  // The other page: a command, a dialog it answers, and an import (refused, as no recogniser is installed).
  EXPECT_EQ(call("/ipc/get_job_audio", kOtherPage, R"({"request":{"id":"x"}})").body, "null");
  auto picked = pick_folder(kOtherPage);
  const std::string id = id_of(next_event(other, "shell-dialog"));
  EXPECT_EQ(call("/shell/answer-dialog", kOtherPage, R"({"id":")" + id + R"(","path":null})").status, 200);
  ASSERT_EQ(picked.wait_for(kHungTestDeadline), std::future_status::ready);
  EXPECT_EQ(picked.get().body, "null");
  HttpResult imported = call("/ipc/import_media_for_transcription", kOtherPage,
                             R"({"request":{"projectId":"project-0001"},"locale":"en-US","speakerCount":1})");
  EXPECT_EQ(imported.status, 400);
  EXPECT_NE(imported.body.find(R"("code":"offline_locale_not_installed")"), std::string::npos) << imported.body;

  ::close(mine);  // the first page's tab closed: its calls are answered, and it has room again
  for (int fd : calls) {
    const std::string answer = answer_on(fd);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nnull")) << answer;
  }
  EXPECT_EQ(call("/ipc/get_job_audio", kPage, R"({"request":{"id":"x"}})").body, "null");
  ::close(other);
}

// Seven pages leave as many dialogs unanswered as a page may: the eighth still has its whole share, one more
// of any full page is refused in words, and a ninth page with none waiting is still answered.
TEST_F(PageDialogsServeAtTheCommonLimit, EveryPageKeepsItsOwnShareOfWaitingCalls) {
  const std::size_t cap = serve::waiting_call_caps(kDescriptors - serve::kDescriptorsKeptForTheCore).per_page;
  std::vector<int> streams;
  std::vector<int> calls;
  std::vector<std::string> pages;
  for (std::size_t p = 0; p < serve::kPagesWithAFullShare; ++p) {
    pages.push_back("page-full-" + std::to_string(1000 + p));
    streams.push_back(stream_of(pages.back()));
    ASSERT_GE(streams.back(), 0);
    for (std::size_t i = 0; i < cap; ++i) {
      calls.push_back(send_pick_folder(pages.back()));
      ASSERT_GE(calls.back(), 0) << pages.back() << " call " << i;
    }
    ASSERT_EQ(dialogs_asked(streams.back(), cap), cap) << pages.back() << " was refused part of its share";
  }

  const AppError too_many{"serve_too_many_waiting_calls", "error.tooManyWaitingCalls", true, std::nullopt, nullptr};
  for (const std::string& page : {pages.front(), pages.back()}) {
    HttpResult refused = call("/ipc/get_job_audio", page, R"({"request":{"id":"x"}})");
    EXPECT_EQ(refused.status, 400) << page;
    EXPECT_EQ(refused.body, serialize_app_error(too_many)) << page;
  }
  // A page with none waiting: a command, and a dialog it answers.
  EXPECT_EQ(call("/ipc/get_job_audio", kOtherPage, R"({"request":{"id":"x"}})").body, "null");
  int other = stream_of(kOtherPage);
  ASSERT_GE(other, 0);
  auto picked = pick_folder(kOtherPage);
  const std::string id = id_of(next_event(other, "shell-dialog"));
  EXPECT_EQ(call("/shell/answer-dialog", kOtherPage, R"({"id":")" + id + R"(","path":null})").status, 200);
  ASSERT_EQ(picked.wait_for(kHungTestDeadline), std::future_status::ready);
  EXPECT_EQ(picked.get().body, "null");

  for (int fd : streams) ::close(fd);  // the tabs closed: every call they made is answered
  for (int fd : calls) EXPECT_TRUE(answer_on(fd).ends_with("\r\n\r\nnull"));
  ::close(other);
}

TEST_F(PageDialogsServe, LinksOpenInTheAskingPage) {
  int mine = stream_of(kPage);
  int other = stream_of(kOtherPage);
  EXPECT_EQ(call("/ipc/open_about_link", kPage, R"({"kind":"guide"})").status, 200);
  EXPECT_EQ(next_event(mine, "shell-open-url"), R"({"url":"https://updates.taliven.app/docs"})");
  // The other page heard nothing of it: the next link it gets is its own.
  EXPECT_EQ(call("/ipc/open_about_link", kOtherPage, R"({"kind":"support"})").status, 200);
  EXPECT_EQ(next_event(other, "shell-open-url"), R"({"url":"https://updates.taliven.app/contact"})");
  // With no page to ask, opening fails as it does without a browser.
  EXPECT_EQ(call("/ipc/open_about_link", "", R"({"kind":"guide"})").body, R"("ABOUT_LINK_OPEN_FAILED")");
  ::close(mine);
  ::close(other);
}

}  // namespace
}  // namespace taliven
