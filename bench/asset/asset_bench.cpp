// Serve mode's /asset against lighttpd (Debian's static file server) serving the same file from the same
// folder, side by side in one run: the processor time each server spends on a whole answer, its wall time,
// and the time from sending a seek (a Range from a random offset, on a fresh connection) to the first body
// byte. On loopback the kernel's receiving work is charged to whichever process runs where it happens, the
// server or this client, so the processor time of server and client together is printed beside the server's.
// The serve harness stands for the program; its /asset route is the release program's. Prints the figures and
// the ratios' spread over the runs; judges nothing.
//
//   asset_bench [MiB] [runs] [serve program]   (default 400 MiB, 5 runs, this build's harness; 20 seeks a run)
//
// Another build's harness (or release program) as the third argument compares the builds on the same file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/temp_folder.h"
#include "ipc/dispatcher_serve_client.h"

namespace fs = std::filesystem;
using namespace taliven;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSeeksPerRun = 20;
constexpr std::size_t kBlock = 1024 * 1024;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User and system time of the whole process, threads that ended included, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One server as the client sees it: where it listens, the request head for a target byte range, its process.
struct Server {
  const char* name;
  std::uint16_t port;
  pid_t pid;
  std::function<std::string(const std::string& range)> request;
};

// The whole answer read to its end (the server closes); its body's bytes.
std::uint64_t fetch_whole(const Server& server) {
  int fd = testing::connect_to_program(server.port);
  if (fd < 0) return 0;
  const std::string request = server.request("");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buffer(256 * 1024);
  std::string head;
  std::uint64_t body = 0;
  bool in_body = false;
  ssize_t n;
  while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
    if (in_body) {
      body += static_cast<std::uint64_t>(n);
      continue;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    body = head.size() - end - 4;
    in_body = true;
  }
  ::close(fd);
  return body;
}

// Milliseconds from sending the seek to its first body byte; negative when none came.
double first_byte_ms(const Server& server, std::uint64_t offset) {
  const auto start = Clock::now();
  int fd = testing::connect_to_program(server.port);
  if (fd < 0) return -1;
  const std::string request = server.request("bytes=" + std::to_string(offset) + "-");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  double ms = -1;
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    got.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() > end + 4) {
      ms = ms_since(start);
      break;
    }
  }
  ::close(fd);
  return ms;
}

// This thread's user and system time, in microseconds' precision.
double thread_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_file(const fs::path& file, std::uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
  for (std::uint64_t written = 0; written < bytes; written += kBlock) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(kBlock, bytes - written)));
  }
}

// lighttpd in the foreground on the folder; its pid, or -1 when it is not installed or did not start.
pid_t start_lighttpd(const fs::path& folder, const fs::path& work, std::uint16_t port) {
  const fs::path program = "/usr/sbin/lighttpd";
  if (!fs::exists(program)) return -1;
  const fs::path config = work / "lighttpd.conf";
  std::ofstream(config) << "server.document-root = \"" << folder.string() << "\"\n"
                        << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                        << "server.errorlog = \"" << (work / "lighttpd-error.log").string() << "\"\n"
                        << "mimetype.assign = (\".wav\" => \"audio/wav\")\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "-D", "-f", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Started once it takes a connection; a server that ends first failed to start. No time bound: a busy
  // machine starts it late, and a real hang is ended by the test run's own limit.
  for (;;) {
    int fd = testing::connect_to_program(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t size = mib * 1024 * 1024;

  testing::TempFolder xdg;
  testing::ProgramOptions options;
  if (argc > 3) options.program = argv[3];
  testing::ServedProgram program(xdg.path(), options);
  if (program.port() == 0) {
    std::fprintf(stderr, "the serve harness did not start: %s\n", program.banner().c_str());
    return 1;
  }
  // Answered once the setup step has emptied the previews folder.
  if (program.post("get_job_audio", R"({"request":{"id":"x"}})").body != "null") return 1;
  const fs::path folder = testing::serve_data_root(xdg) / "temp" / "previews";
  const fs::path file = folder / "bench.wav";
  write_file(file, size);

  std::vector<Server> servers;
  servers.push_back(Server{"/asset (serve mode)", program.port(), program.pid(), [&](const std::string& range) {
                             return "GET /asset?path=" + file.string() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(program.port()) + "\r\nCookie: taliven_token=" + program.token() +
                                    "\r\nConnection: close\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") +
                                    "\r\n";
                           }});
  const std::uint16_t static_port = free_port();
  const pid_t lighttpd = start_lighttpd(folder, xdg.path(), static_port);
  if (lighttpd > 0) {
    servers.push_back(Server{"lighttpd (static)", static_port, lighttpd, [static_port](const std::string& range) {
                               return "GET /bench.wav HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(static_port) +
                                      "\r\nConnection: close\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") +
                                      "\r\n";
                             }});
  } else {
    std::printf("lighttpd is not installed (scripts/install-deps.sh installs it) or did not start: /asset alone\n");
  }

  std::printf("file: %llu MiB of random bytes, page cache warm; %d runs, %d seeks per run\n",
              static_cast<unsigned long long>(mib), runs, kSeeksPerRun);
  for (const Server& s : servers) fetch_whole(s);  // warm-up: the file in the page cache, each server's paths run once
  std::vector<double> cpu(servers.size()), both(servers.size()), wall(servers.size());
  std::vector<std::vector<double>> seeks(servers.size());
  std::vector<double> cpu_ratios, both_ratios;  // per run, /asset : lighttpd
  std::mt19937_64 random(11);
  for (int run = 0; run < runs; ++run) {
    // The servers take turns within a run, so a busy moment of the machine falls on both alike.
    std::vector<double> run_cpu(servers.size()), run_both(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const double before = cpu_ms(servers[i].pid);
      const double client_before = thread_cpu_ms();
      const auto start = Clock::now();
      const std::uint64_t got = fetch_whole(servers[i]);
      wall[i] += ms_since(start);
      run_cpu[i] = cpu_ms(servers[i].pid) - before;
      run_both[i] = run_cpu[i] + thread_cpu_ms() - client_before;
      cpu[i] += run_cpu[i];
      both[i] += run_both[i];
      if (got != size) {
        std::printf("%s sent %llu of %llu bytes\n", servers[i].name, static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(size));
      }
    }
    if (servers.size() == 2 && run_cpu[1] > 0) {
      cpu_ratios.push_back(run_cpu[0] / run_cpu[1]);
      both_ratios.push_back(run_both[0] / run_both[1]);
    }
    for (int k = 0; k < kSeeksPerRun; ++k) {
      const std::uint64_t offset = random() % (size - std::min<std::uint64_t>(size - 1, kBlock));
      for (std::size_t i = 0; i < servers.size(); ++i) seeks[i].push_back(first_byte_ms(servers[i], offset));
    }
  }
  std::printf("%-22s %16s %18s %16s %12s %18s %18s\n", "server", "cpu ms / whole", "+ client cpu ms", "wall ms / whole",
              "MiB/s", "seek 1st byte med", "seek 1st byte min");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const double w = wall[i] / runs;
    std::printf("%-22s %16.1f %18.1f %16.1f %12.0f %16.3f ms %16.3f ms\n", servers[i].name, cpu[i] / runs,
                both[i] / runs, w, static_cast<double>(mib) / (w / 1000.0), median(seeks[i]),
                *std::min_element(seeks[i].begin(), seeks[i].end()));
  }
  if (servers.size() == 2) {
    std::printf("ratio /asset : lighttpd   cpu %.2f   seek first byte (median) %.2f\n",
                cpu[1] > 0 ? cpu[0] / cpu[1] : 0.0, median(seeks[1]) > 0 ? median(seeks[0]) / median(seeks[1]) : 0.0);
    if (!cpu_ratios.empty()) {
      const auto [low, high] = std::minmax_element(cpu_ratios.begin(), cpu_ratios.end());
      const auto [both_low, both_high] = std::minmax_element(both_ratios.begin(), both_ratios.end());
      std::printf("per run: server cpu ratio median %.2f (%.2f-%.2f), server + client %.2f (%.2f-%.2f)\n",
                  median(cpu_ratios), *low, *high, median(both_ratios), *both_low, *both_high);
    }
  }
  if (lighttpd > 0) {
    ::kill(lighttpd, SIGTERM);
    ::waitpid(lighttpd, nullptr, 0);
  }
  return 0;
}
