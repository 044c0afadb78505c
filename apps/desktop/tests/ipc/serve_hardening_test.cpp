// Serve mode against a misbehaving local peer: pipelined requests, bodies sent before the checks, HEAD on the
// event stream, more idle connections than the process has descriptors. The real program in serve mode on a temporary data folder.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <fstream>

#include "application/temp_folder.h"
#include "dispatcher_serve_client.h"
#include "platform/shell/serve_shell_impl.h"
#include "support/wait_until.h"

namespace taliven {
namespace {

using testing::ServedProgram;
using testing::TempFolder;

int connect_to(std::uint16_t port) { return testing::connect_to_program(port); }

// Sends the bytes on one connection and reads until the server closes it (or, hung, sends nothing for long).
std::string exchange(std::uint16_t port, const std::string& bytes) {
  constexpr int wait_ms = static_cast<int>(std::chrono::milliseconds(kHungTestDeadline).count());
  int fd = connect_to(port);
  if (fd < 0) return {};
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string data;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

struct Answer {
  int status;
  std::string body;
};

// The answers one after another, each by its Content-Length.
std::vector<Answer> answers_in(const std::string& data) {
  std::vector<Answer> out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t head_end = data.find("\r\n\r\n", at);
    if (head_end == std::string::npos || data.compare(at, 9, "HTTP/1.1 ") != 0) break;
    const std::string head = data.substr(at, head_end - at);
    std::size_t length_at = head.find("Content-Length: ");
    std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    out.push_back({std::stoi(head.substr(9, 3)), data.substr(head_end + 4, length)});
    at = head_end + 4 + length;
  }
  return out;
}

class ServeHardening : public ::testing::Test {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(program.port()) + "\r\n"; }
  std::string get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\n" + host() + "Cookie: taliven_token=" + program.token() + "\r\n" +
           extra + "\r\n";
  }
  std::string post(const std::string& command, const std::string& body, const std::string& extra = "") const {
    return "POST /ipc/" + command + " HTTP/1.1\r\n" + host() + "X-Taliven-Token: " + program.token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
  }

  TempFolder xdg;
  ServedProgram program{xdg.path()};
};

TEST_F(ServeHardening, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_NE(program.port(), 0) << program.banner();
  const std::string close = "Connection: close\r\n";
  const std::string no_job = R"({"request":{"id":"no-such-job"}})";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"GET then POST", get("/no-such-file.js") + post("get_job_audio", no_job, close), {404, 200}},
      {"POST then GET", post("get_job_audio", no_job) + get("/no-such-file.js", close), {200, 404}},
      {"three", get("/no-such-file.js") + post("get_job_audio", no_job) + get("/?token=" + program.token(), close),
       {404, 200, 200}},
  };
  for (const auto& c : cases) {
    const auto answers = answers_in(exchange(program.port(), c.bytes));
    std::vector<int> statuses;
    for (const auto& a : answers) statuses.push_back(a.status);
    EXPECT_EQ(statuses, c.statuses) << c.what;
    for (const auto& a : answers) {
      if (a.status == 200 && a.body.size() < 10) {
        EXPECT_EQ(a.body, "null") << c.what;
      }
    }
  }
}

TEST_F(ServeHardening, BodyIsReadOnlyAfterHostOriginAndTokenPassed) {
  ASSERT_NE(program.port(), 0) << program.banner();
  // A head announcing 64 MiB, and no body: a refusal must come at once, without waiting for the body.
  const std::string big = "Content-Type: application/json\r\nContent-Length: 67108864\r\n";
  const std::string good_host = host();
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"no token", "POST /ipc/get_job_audio HTTP/1.1\r\n" + good_host + big + "\r\n"},
      {"wrong token", "POST /ipc/get_job_audio HTTP/1.1\r\n" + good_host + "X-Taliven-Token: " +
                          std::string(64, '0') + "\r\n" + big + "\r\n"},
      {"foreign host", "POST /ipc/get_job_audio HTTP/1.1\r\nHost: example.com\r\nX-Taliven-Token: " +
                           program.token() + "\r\n" + big + "\r\n"},
      {"foreign origin", "POST /ipc/get_job_audio HTTP/1.1\r\n" + good_host + "Origin: http://example.com\r\n" +
                             "X-Taliven-Token: " + program.token() + "\r\n" + big + "\r\n"},
      {"a body on GET", "GET /index.html HTTP/1.1\r\n" + good_host + "Cookie: taliven_token=" + program.token() +
                            "\r\n" + big + "\r\n"},
  };
  for (const auto& c : cases) {
    const auto answers = answers_in(exchange(program.port(), c.head));
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_EQ(answers[0].status, 403) << c.what;
  }
  // The same head with the token is read to its body and answered.
  const auto fine = answers_in(exchange(program.port(), post("get_job_audio", R"({"request":{"id":"x"}})",
                                                             "Connection: close\r\n")));
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_EQ(fine[0].status, 200);
}

TEST_F(ServeHardening, HeadOnTheEventStreamAnswersWithoutStartingIt) {
  ASSERT_NE(program.port(), 0) << program.banner();
  const std::string data = exchange(program.port(), "HEAD /events HTTP/1.1\r\n" + host() + "Cookie: taliven_token=" +
                                                        program.token() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(data.starts_with("HTTP/1.1 200 OK\r\n")) << data;
  EXPECT_NE(data.find("Content-Type: text/event-stream"), std::string::npos) << data;
  EXPECT_TRUE(data.ends_with("\r\n\r\n")) << "a body followed: " << data;
}

// As many event streams as the program keeps open at once: a command is still answered, one stream more is
// refused, and a stream that closes gives its place to the next.
TEST_F(ServeHardening, TheEventStreamCapRefusesStreamsNeverCommands) {
  ASSERT_NE(program.port(), 0) << program.banner();
  constexpr std::size_t kStreamCap = serve::kMaxEventStreams;
  constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kHungTestDeadline).count());
  // The head of the answer to a new stream: "HTTP/1.1 200 OK" through ": connected", or the refusal.
  auto open_stream = [&](int& fd) {
    fd = connect_to(program.port());
    if (fd < 0) return std::string();
    const std::string request = get("/events");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    auto whole = [&] {
      if (head.starts_with("HTTP/1.1 200 ")) return head.find(": connected\n\n") != std::string::npos;
      return head.ends_with("\r\n\r\n");
    };
    while (!whole()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    return head;
  };
  std::vector<int> streams(kStreamCap, -1);
  for (std::size_t i = 0; i < kStreamCap; ++i) {
    const std::string head = open_stream(streams[i]);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << "stream " << i << ": " << head;
  }
  const std::string call = post("get_job_audio", R"({"request":{"id":"x"}})", "Connection: close\r\n");
  const auto answers = answers_in(exchange(program.port(), call));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "null");

  int refused = -1;
  EXPECT_TRUE(open_stream(refused).starts_with("HTTP/1.1 503 ")) << "one stream over the cap";
  ::close(refused);
  ::close(streams.back());
  streams.pop_back();
  // The program notices the closed stream on its own; until then a new one is refused.
  std::string head;
  EXPECT_TRUE(wait_until([&] {
    int fd = -1;
    head = open_stream(fd);
    if (head.starts_with("HTTP/1.1 200 OK\r\n")) {
      streams.push_back(fd);
      return true;
    }
    ::close(fd);
    return false;
  })) << head;
  for (int fd : streams) ::close(fd);
}

// Idle connections that never finish their head, more of them than the program may open, and than it serves on
// threads at once: an authorised call still gets its answer, not a refusal or a wait for the idle ones to time out.
TEST(ServeHardeningLimits, IdleConnectionsBeyondTheDescriptorLimitDoNotShutOutACall) {
  TempFolder xdg;
  testing::ProgramOptions options;
  options.descriptor_limit = 384;
  // The idle connections' own time-out out of reach, so an open one below shows room was made, not waited for.
  options.extra_arguments = {"--idle-timeout-s", "86400"};
  ServedProgram program(xdg.path(), options);
  ASSERT_NE(program.port(), 0) << program.banner();
  const std::string partial = "GET / HTTP/1.1\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 420; ++i) {
    int fd = connect_to(program.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  const std::string body = R"({"request":{"id":"x"}})";
  const std::string call = "POST /ipc/get_job_audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                           "\r\nX-Taliven-Token: " + program.token() + "\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const auto answers = answers_in(exchange(program.port(), call));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "null");
  // The program made room by closing the connections that had waited longest for their heads; the middle one
  // is still open.
  pollfd middle{idle[idle.size() / 2], POLLIN, 0};
  EXPECT_EQ(::poll(&middle, 1, 0), 0) << "more idle connections were closed than the call needed";
  pollfd first{idle.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, static_cast<int>(std::chrono::milliseconds(kHungTestDeadline).count())), 1);
  char byte;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
  for (int fd : idle) ::close(fd);
}

// The data folder is the user's alone: what the program creates is private, what the user made keeps its mode.
TEST(ServeModePrivacy, ReleaseProgramCreatesThePrivateDataFolder) {
  TempFolder xdg;
  const auto app = xdg.path() / "com.brimcote.taliven";
  const auto root = app / "TalivenData";
  std::filesystem::create_directories(root / "projects");
  const auto mine = root / "projects" / "notes.txt";
  std::ofstream(mine) << "mine";
  ::chmod(mine.c_str(), 0644);
  ::chmod(root.c_str(), 0755);

  testing::ProgramOptions options;
  options.program = TALIVEN_BINARY_PATH;
  TempFolder fresh;
  {
    ServedProgram program(fresh.path(), options);
    ASSERT_NE(program.port(), 0) << program.banner();
    ServedProgram existing(xdg.path(), options);
    ASSERT_NE(existing.port(), 0) << existing.banner();
  }
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  const auto fresh_root = testing::serve_data_root(fresh);
  EXPECT_EQ(mode(fresh.path() / "com.brimcote.taliven"), 0700);
  EXPECT_EQ(mode(fresh_root), 0700);
  EXPECT_EQ(mode(fresh_root / "projects"), 0700);
  EXPECT_EQ(mode(fresh_root / "taliven.sqlite3"), 0600);
  EXPECT_EQ(mode(mine), 0644);
  EXPECT_EQ(mode(root), 0755);
  EXPECT_EQ(mode(root / "taliven.sqlite3"), 0600);
}

}  // namespace
}  // namespace taliven
