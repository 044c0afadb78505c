// Serve mode's /asset route on a long recording (a sparse file of 400 MiB): HEAD, a whole GET and a seek
// keep the serving process's peak memory near its idle figure, and the first bytes go out before the file is
// read; ranges and whole answers are byte-exact, and a file cut short while sent ends its answer. The test
// harness in serve mode on a temporary data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

#include "application/temp_folder.h"
#include "ipc/dispatcher_serve_client.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::ServedProgram;
using testing::TempFolder;

// About 70 minutes of 48 kHz 16-bit stereo.
constexpr std::uint64_t kLongFileBytes = 400ull * 1024 * 1024;
// How far above its idle peak the serving process may go while it answers: a few blocks and buffers.
constexpr long kPeakAllowanceKib = 8 * 1024;

// One field of a /proc/PID file ("VmHWM:", "rchar:"), in its own unit; -1 when there is none.
long long proc_field(pid_t pid, const char* file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::stoll(line.substr(name.size()));
  }
  return -1;
}
long long peak_kib(pid_t pid) { return proc_field(pid, "status", "VmHWM:"); }
long long bytes_read(pid_t pid) { return proc_field(pid, "io", "rchar:"); }

// What came back for one request, the body counted rather than kept: its length and its last bytes.
struct Streamed {
  std::string head;
  std::uint64_t body_bytes = 0;
  std::string first, last;  // up to 16 bytes each
};

// Sends the request and reads until the peer closes, keeping the head and the body's ends only.
Streamed stream(std::uint16_t port, const std::string& request) {
  Streamed out;
  int fd = testing::connect_to_program(port);
  if (fd < 0) return out;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buffer(256 * 1024);
  std::string pending;
  bool in_body = false;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      pending.append(got);
      std::size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      out.head = pending.substr(0, end);
      in_body = true;
      got = std::string_view(pending).substr(end + 4);
    }
    if (out.first.size() < 16) out.first.append(got.substr(0, 16 - out.first.size()));
    out.last = (out.last + std::string(got.substr(got.size() > 16 ? got.size() - 16 : 0)));
    if (out.last.size() > 16) out.last.erase(0, out.last.size() - 16);
    out.body_bytes += got.size();
    if (!pending.empty() && in_body) pending.clear();
  }
  ::close(fd);
  return out;
}

class AssetStreamingServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(program.port(), 0) << program.banner();
    // Answered once the setup step has emptied the previews folder.
    ASSERT_EQ(program.post("get_job_audio", R"({"request":{"id":"x"}})").body, "null");
    file = testing::serve_data_root(xdg) / "temp" / "previews" / "long.wav";
    // Sparse: a head and a tail written, the hole between read as zeros and never stored.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "RIFFhead", 8, 0), 8);
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(kLongFileBytes - 4)), 4);
    ::close(fd);
  }
  std::string request(const std::string& method, const std::string& extra = "") const {
    return method + " /asset?path=" + file.string() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
           "\r\nCookie: taliven_token=" + program.token() + "\r\nConnection: close\r\n" + extra + "\r\n";
  }

  // A connection whose whole GET of the long file has been read up to its first body bytes and no further;
  // -1 when they never came.
  int whole_get_read_to_its_first_bytes() const {
    int fd = testing::connect_to_program(program.port());
    if (fd < 0) return -1;
    const std::string get = request("GET");
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::string got;
    char c;
    while (got.find("RIFFhead") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    if (got.find("RIFFhead") != std::string::npos) return fd;
    ::close(fd);
    return -1;
  }

  TempFolder xdg;
  ServedProgram program{xdg.path()};
  fs::path file;
};

TEST_F(AssetStreamingServe, ALongRecordingIsServedInBoundedMemory) {
  // Idle, after one small answer has been through every part of the route.
  ASSERT_EQ(stream(program.port(), request("GET", "Range: bytes=0-3\r\n")).first, "RIFF");
  const long long idle = peak_kib(program.pid());
  ASSERT_GT(idle, 0);

  const Streamed head = stream(program.port(), request("HEAD"));
  EXPECT_TRUE(head.head.starts_with("HTTP/1.1 200 ")) << head.head;
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(kLongFileBytes)), std::string::npos) << head.head;
  EXPECT_EQ(head.body_bytes, 0u);

  const Streamed whole = stream(program.port(), request("GET"));
  EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200 ")) << whole.head;
  EXPECT_EQ(whole.body_bytes, kLongFileBytes);
  EXPECT_EQ(whole.first.substr(0, 8), "RIFFhead");
  EXPECT_TRUE(whole.last.ends_with("tail"));

  const std::uint64_t seek_to = 300ull * 1024 * 1024;
  const Streamed seek = stream(program.port(), request("GET", "Range: bytes=" + std::to_string(seek_to) + "-\r\n"));
  EXPECT_TRUE(seek.head.starts_with("HTTP/1.1 206 ")) << seek.head;
  EXPECT_NE(seek.head.find("Content-Range: bytes " + std::to_string(seek_to) + "-" + std::to_string(kLongFileBytes - 1) +
                           "/" + std::to_string(kLongFileBytes)),
            std::string::npos)
      << seek.head;
  EXPECT_EQ(seek.body_bytes, kLongFileBytes - seek_to);
  EXPECT_TRUE(seek.last.ends_with("tail"));

  EXPECT_LE(peak_kib(program.pid()) - idle, kPeakAllowanceKib) << "idle peak " << idle << " KiB";
}

TEST_F(AssetStreamingServe, TheFirstBytesGoOutBeforeTheFileIsRead) {
  const long long before = bytes_read(program.pid());
  ASSERT_GE(before, 0);
  // The head and the file's first bytes, and then nothing more is read from the socket: the program can
  // only have read what the socket's buffers hold beyond them.
  const int fd = whole_get_read_to_its_first_bytes();
  ASSERT_GE(fd, 0);
  EXPECT_LT(bytes_read(program.pid()) - before, static_cast<long long>(kLongFileBytes / 4));
  ::close(fd);
}

// One answer read off a kept-alive connection by its Content-Length: the head and the body whole; an empty
// head when the connection closed first.
struct Answer {
  std::string head;
  std::string body;
};
Answer read_answer(int fd, std::string& pending) {
  Answer out;
  char buffer[65536];
  auto fill = [&] {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return out;
  }
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  const std::size_t at = head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
  while (pending.size() < length) {
    if (!fill()) return out;
  }
  out.head = head;
  out.body = pending.substr(0, length);
  pending.erase(0, length);
  return out;
}

// Ranges of a file of patterned bytes, longer than the part the kernel is handed at a time, one after
// another on one kept-alive connection: each body is exactly the bytes asked for, and the next answer
// starts where the last one ended.
TEST_F(AssetStreamingServe, RangesAndWholeAnswersAreByteExact) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 123;
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  const fs::path pattern = file.parent_path() / "pattern.wav";
  {
    std::ofstream out(pattern, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string size = std::to_string(kSize);
  const std::string last = std::to_string(kSize - 1);
  struct Case {
    std::string range;  // empty: none
    int status;
    std::size_t first, length;
  };
  const Case cases[] = {
      {"", 200, 0, kSize},
      {"bytes=0-0", 206, 0, 1},
      {"bytes=-1", 206, kSize - 1, 1},
      {"bytes=" + last + "-", 206, kSize - 1, 1},
      {"bytes=" + std::to_string(kSize - 10) + "-" + std::to_string(kSize + 100), 206, kSize - 10, 10},
      {"bytes=1048570-1048585", 206, 1048570, 16},
      {"bytes=100-", 206, 100, kSize - 100},
      {"bytes=-" + std::to_string(kSize + 5), 206, 0, kSize},
      {"bytes=" + size + "-", 416, 0, 0},
      {"", 200, 0, kSize},
  };
  int fd = testing::connect_to_program(program.port());
  ASSERT_GE(fd, 0);
  std::string pending;
  for (const auto& c : cases) {
    const std::string get = "GET /asset?path=" + pattern.string() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(program.port()) + "\r\nCookie: taliven_token=" + program.token() + "\r\n" +
                            (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    const Answer answer = read_answer(fd, pending);
    ASSERT_TRUE(answer.head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.range << "\n" << answer.head;
    EXPECT_EQ(answer.body.size(), c.length) << c.range;
    EXPECT_TRUE(answer.body == std::string_view(bytes).substr(c.first, c.length)) << c.range;
    if (c.status == 206) {
      EXPECT_NE(answer.head.find("Content-Range: bytes " + std::to_string(c.first) + "-" +
                                 std::to_string(c.first + c.length - 1) + "/" + size),
                std::string::npos)
          << answer.head;
    }
  }
  ::close(fd);
}

// The file cut short while its answer is being sent: the connection is closed once the bytes that are left
// went out (its head promised more), and the program answers the next request.
TEST_F(AssetStreamingServe, AFileCutShortWhileSentEndsItsAnswer) {
  const int fd = whole_get_read_to_its_first_bytes();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::truncate(file.c_str(), 1024 * 1024), 0);
  std::uint64_t body = 8;  // "RIFFhead"
  std::vector<char> buffer(256 * 1024);
  ssize_t n;
  while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) body += static_cast<std::uint64_t>(n);
  EXPECT_EQ(n, 0) << "the connection broke instead of closing";
  EXPECT_LT(body, kLongFileBytes);
  ::close(fd);
  EXPECT_EQ(stream(program.port(), request("GET", "Range: bytes=0-3\r\n")).first, "RIFF");
}

// A peer that goes while its answer is being sent (a media element seeking away): its connection ends, and
// the program keeps serving.
TEST_F(AssetStreamingServe, APeerThatLeavesMidAnswerLeavesTheProgramServing) {
  for (int i = 0; i < 3; ++i) {
    const int fd = whole_get_read_to_its_first_bytes();
    ASSERT_GE(fd, 0) << "answer " << i;
    ::close(fd);  // unread bytes left: the peer's side is reset
  }
  EXPECT_EQ(stream(program.port(), request("GET", "Range: bytes=0-3\r\n")).first, "RIFF");
  EXPECT_EQ(program.post("get_job_audio", R"({"request":{"id":"x"}})").body, "null");
}

}  // namespace
}  // namespace taliven
