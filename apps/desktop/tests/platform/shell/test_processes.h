// Child processes for the tests that need a display: finding a program on PATH, starting a child that is
// ended with the object, a private Xvfb server, and the plain HTTP client that talks to WebKitWebDriver.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

// Starts helper programs, ties each one's life to an object, and speaks just enough HTTP to drive
// a server on this machine. PrivateXvfb looks its program up with find_program and keeps it in a
// Child, so the X server ends with the PrivateXvfb. A caller can take a number from free_port,
// hand it to a server it starts, and repeat http until the status it wants comes back. A missing
// program, a display that did not start and a refused connection come back as nullopt, an empty
// string and status 0.
extern char** environ;

namespace taliven::testing {

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin:/bin" : path;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    // An empty entry, as in "/a::/b", gives the bare name, which is looked up in the current
    // directory.
    std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// A child process ended (TERM, then KILL) when the object goes.
class Child {
 public:
  Child() = default;
  // args[0] must be a path, since posix_spawn does not search PATH, and env is the child's whole
  // environment: nothing is inherited.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_CLOEXEC closes this descriptor in the child, while its copies on 1 and 2 stay open.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
    // On failure pid_ is reset to -1, so that stop() never signals a process that was not started.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(null_fd);
  }
  // The source is left at -1, so its destructor does not end the child that moved here.
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 50 tries of 20 ms give the child about a second to end on TERM. waitpid also reaps it, so no
    // zombie is left.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A private X server on a display of its own; display() is empty when Xvfb is missing or did not start.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) return;
    // Starts between 90 and 489, so that test processes running side by side tend to begin apart:
    // pid 1234 gives 90 + 34 = 124.
    int number = 90 + (::getpid() % 400);
    while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
    // -noreset: a server left by its last client starts over (fonts, GL drivers), which on a busy machine
    // was seen to repeat for minutes while a client waited.
    server_ = Child({*xvfb, ":" + std::to_string(number), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                     "-noreset"}, {});
    std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::minutes(2));
    if (std::filesystem::exists(socket)) display_ = ":" + std::to_string(number);
  }
  const std::string& display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

// The zeroed address asks for port 0, so the kernel picks an unused one and getsockname reads it
// back. The socket is closed so that the caller's server can bind that number.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpAnswer {
  // Stays 0 when the connection failed or no complete head arrived.
  int status = 0;
  std::string head;
  std::string body;
};

// Each chunk is a hexadecimal size line, that many bytes and a CRLF; size 0 ends the body. For
// "5\r\nhello\r\n0\r\n\r\n", eol is 1, the data starts at 3 and the next size line at 10.
inline std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

// One HTTP/1.1 request to 127.0.0.1:port, read to the end.
inline HttpAnswer http(int port, const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra_headers = "", std::string host = "") {
  // Changes the Host header only; the connection goes to the loopback address whatever the host.
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return answer;
  }
  // "Connection: close" makes the server end the stream, which is what ends the read loop below.
  // Each line in extra_headers must bring its own CRLF.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
                        extra_headers + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos || raw.size() < 12) return answer;
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence the minimum of 12
  // above.
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  // Header names are case-insensitive, so the search uses a lowered copy and head keeps its
  // original spelling.
  std::string lower_head = answer.head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) answer.body = dechunk(answer.body);
  return answer;
}

}  // namespace taliven::testing
