// Runs the real program in serve mode on a temporary data folder and talks to its loopback bridge with raw
// HTTP, so the tests see exactly the bytes a browser would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/temp_folder.h"
#include "support/wait_until.h"

namespace taliven::testing {

// The data root serve mode makes under the XDG data home it is given.
inline std::filesystem::path serve_data_root(const TempFolder& xdg) {
  return xdg.path() / "com.brimcote.taliven" / "TalivenData";
}

struct HttpResult {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends one raw request on a fresh connection and reads until the peer closes or the length is met (status 0
// when nothing came within the timeout: a hung program, unless a test asks for less).
inline HttpResult raw_http(std::uint16_t port, const std::string& request,
                           std::chrono::seconds timeout = kHungTestDeadline) {
  HttpResult result;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval receive_timeout{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return result;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  char buffer[65536];
  for (;;) {
    std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) {
        std::size_t length = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) break;
      }
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t head_end = data.find("\r\n\r\n");
  if (data.size() < 12 || head_end == std::string::npos) return result;
  result.status = std::stoi(data.substr(9, 3));
  result.head = data.substr(0, head_end);
  result.body = data.substr(head_end + 4);
  return result;
}

struct ProgramOptions {
  std::vector<std::string> extra_arguments{};
  std::vector<std::pair<std::string, std::optional<std::string>>> environment{};  // none: unset
  std::optional<rlim_t> file_size_limit{};  // bytes; writes beyond it fail instead of ending the process
  std::optional<rlim_t> descriptor_limit{};  // open files, as `ulimit -n`
  // The test harness by default (the program's serve start with the test seams as options); the release
  // program where a test checks the program as installed.
  std::string program = TALIVEN_SERVE_HARNESS_PATH;
  // The program's arguments before the extra ones; none: "--serve --port 0".
  std::optional<std::vector<std::string>> arguments{};
  // Whether the constructor waits for the banner line; a test that stops the program during its start reads
  // it later with read_banner().
  bool wait_for_banner = true;
};

// The program (the test harness unless the options name another) started with --serve --port 0 (unless the
// options give other arguments); stopped when this goes away.
class ServedProgram {
 public:
  ServedProgram(const std::filesystem::path& xdg_data_home, ProgramOptions options = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test process that aborts takes its program with it instead of leaving it serving.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::setenv("XDG_DATA_HOME", xdg_data_home.c_str(), 1);
      for (const auto& [name, value] : options.environment) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
      if (options.file_size_limit) {
        rlimit limit{*options.file_size_limit, *options.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);  // kept across exec: the write fails with EFBIG
      }
      if (options.descriptor_limit) {
        rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> args{options.program};
      const std::vector<std::string> serve{"--serve", "--port", "0"};
      for (const auto& a : options.arguments.value_or(serve)) args.push_back(a);
      for (const auto& a : options.extra_arguments) args.push_back(a);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (options.wait_for_banner) read_banner();
  }
  // Reads the banner line, which comes first; it names the port and the token (none when the program ended).
  void read_banner() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    banner_ = line;
    std::size_t colon = line.find("127.0.0.1:");
    std::size_t token_at = line.find("token=");
    if (colon != std::string::npos && token_at != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 10)));
      token_ = line.substr(token_at + 6);
    }
  }
  ~ServedProgram() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);  // a test that stopped it and then failed
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::string& banner() const { return banner_; }

  // Waits for the process to end on its own; its exit status, or -1 after the timeout.
  int wait_exit(std::chrono::milliseconds timeout = kHungTestDeadline) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Ends the process (SIGTERM) and waits for it; the pipes stay readable.
  void stop() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);  // a test that stopped it and then failed
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }
  // Everything written to standard output after the banner (call after the process ended).
  std::string standard_output() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // Everything written to standard error so far (call after the process ended).
  std::string standard_error() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  HttpResult post(const std::string& command, const std::string& body, bool with_token = true,
                  std::chrono::seconds timeout = kHungTestDeadline) {
    std::string request = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n";
    if (with_token) request += "X-Taliven-Token: " + token_ + "\r\n";
    return raw_http(port_, request + "\r\n" + body, timeout);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string banner_;
};

// A connection to 127.0.0.1:port whose reads wait until a hung program's deadline; -1 when it cannot connect.
inline int connect_to_program(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval receive_timeout{static_cast<time_t>(std::chrono::seconds(kHungTestDeadline).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens the program's /events stream (token in its cookie) and reads past its head; -1 when it cannot connect.
// A read waits until a hung program's deadline.
inline int open_event_stream(const ServedProgram& program) {
  int fd = connect_to_program(program.port());
  if (fd < 0) return -1;
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                              "\r\nCookie: taliven_token=" + program.token() + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The stream's head ends with its first comment line.
  std::string head;
  char c;
  while (head.find(": connected\n\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return fd;
}

// For a wait that only its outcome ends: a benchmark's, whose hang the test run's own limit ends.
inline constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();

// The data of the stream's events named `name`, read until `done` holds for one of them (it is included), the
// stream ends or the time runs out (never with kNoDeadline, whose reads also wait as long as it takes).
template <typename Done>
std::vector<std::string> read_events(int fd, const std::string& name, Done done,
                                     std::chrono::milliseconds timeout = kHungTestDeadline) {
  std::vector<std::string> payloads;
  std::string buffer;
  const std::string prefix = "event: " + name + "\ndata: ";
  const bool bounded = timeout != kNoDeadline;
  if (!bounded) {
    const timeval forever{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  }
  const auto until =
      bounded ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
  char chunk[4096];
  while (!bounded || std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;  // a stop and continue of this process, e.g. around a child's run
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (!frame.starts_with(prefix)) continue;
      payloads.push_back(frame.substr(prefix.size()));
      if (done(payloads.back())) return payloads;
    }
  }
  return payloads;
}

}  // namespace taliven::testing
