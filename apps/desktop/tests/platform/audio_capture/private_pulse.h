// A PulseAudio daemon of one test alone: its runtime folder under the test's temporary folder, a null sink
// "desk" as the default output and a FIFO-fed pipe source "mic" as the default input.
//
// The daemon runs in the foreground as our child, in a process group of its own, and dies with the process
// that started it (PR_SET_PDEATHSIG), so a test that fails, crashes or is killed on a timeout leaves no daemon
// behind. Every command it runs is bounded in time: a stuck daemon fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace taliven::testing {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The output of a command line, and whether it succeeded.
inline std::pair<bool, std::string> run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, out};
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return {::pclose(pipe) == 0, out};
}

class PrivatePulse {
 public:
  explicit PrivatePulse(const std::filesystem::path& dir)
      : dir_(dir), runtime_(dir / "run"), fifo_(dir / "mic.fifo") {
    namespace fs = std::filesystem;
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    env_ = "XDG_RUNTIME_DIR=" + shell_quote(runtime_) + " HOME=" + shell_quote(dir_) + " ";
    if (!spawn()) return;
    // Ready once it answers; its start under load can take seconds, so only a hung daemon reaches the limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!run("pactl info >/dev/null 2>&1")) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
        if (::waitpid(pid_, &status, WNOHANG) == 0) stop();
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The module makes the FIFO itself (one made beforehand makes it fail to load).
    auto [ok, index] = run_capture(env_ + "timeout 300 pactl load-module module-pipe-source source_name=mic file=" +
                                   shell_quote(fifo_) + " format=s16le rate=16000 channels=1");
    mic_module_ = index.substr(0, index.find('\n'));
    ready_ = ok && run("pactl set-default-sink desk") && run("pactl set-default-source mic");
  }
  ~PrivatePulse() { stop(); }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ready() const { return ready_; }
  // Runs a command line with this daemon's environment, ended only when hung (5 min); whether it succeeded.
  bool run(const std::string& command) const {
    return std::system((env_ + "timeout 300 sh -c " + shell_quote(command)).c_str()) == 0;
  }
  const std::filesystem::path& runtime() const { return runtime_; }
  const std::filesystem::path& home() const { return dir_; }
  const std::filesystem::path& fifo() const { return fifo_; }
  const std::filesystem::path& log() const { return log_; }
  const std::string& mic_module() const { return mic_module_; }
  // The environment a program started beside this daemon needs to reach it (none: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> client_environment() const {
    return {{"XDG_RUNTIME_DIR", runtime_.string()}, {"HOME", dir_.string()}, {"PULSE_SERVER", std::nullopt}};
  }

  // Ends the daemon's process group and reaps it: SIGTERM, then SIGKILL after 5 s.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  bool spawn() {
    log_ = dir_ / "pulseaudio.log";
    // Everything the child needs is made before the fork: only async-signal-safe calls follow it.
    std::vector<std::string> args{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                                  "--use-pid-file=no", "--load=module-native-protocol-unix",
                                  "--load=module-null-sink sink_name=desk"};
    std::vector<std::string> env_strings{"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + dir_.string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("HOME=") &&
          !entry.starts_with("PULSE_")) {
        env_strings.push_back(entry);
      }
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) return false;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log_fd);
    ::close(null_fd);
    if (pid_ < 0) return false;
    ::setpgid(pid_, pid_);  // also here, so a kill of the group cannot come before the child's own call
    return true;
  }

  std::filesystem::path dir_, runtime_, fifo_, log_;
  std::string env_;
  std::string mic_module_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The reason a test that records from a private daemon is skipped here, or none when `pulse` is ready. The
// tests feed espeak-ng speech, converted with sox where it is not 16 kHz already.
inline std::optional<std::string> private_pulse_skip_reason(std::unique_ptr<PrivatePulse>& pulse,
                                                             const std::filesystem::path& dir) {
  if (!run_capture("command -v pulseaudio pactl paplay espeak-ng sox").first) {
    return "pulseaudio, pulseaudio-utils, espeak-ng or sox is not installed";
  }
  pulse = std::make_unique<PrivatePulse>(dir);
  if (!pulse->ready()) return "a private PulseAudio daemon could not be started here";
  return std::nullopt;
}

// Writes 16 kHz mono 16-bit PCM into a FIFO at real pace until stopped.
// - over and over (the default): a block the reader does not take in time is dropped, as a microphone's
//   samples are when nobody records;
// - once: every block is written, a late reader only delays it, and then nothing more. A pipe source passes on
//   only what it reads, so the recording's timeline is the PCM's own from its first sample.
// The writer never blocks, so it always stops.
class FifoFeeder {
 public:
  enum class Mode { repeat, once };
  FifoFeeder(const std::filesystem::path& fifo, std::string pcm, Mode mode = Mode::repeat)
      : pcm_(std::move(pcm)), mode_(mode) {
    thread_ = std::thread([this, fifo] { feed(fifo); });
  }
  ~FifoFeeder() {
    stop_.store(true);
    thread_.join();
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  static constexpr std::size_t kBlock = 640;  // 20 ms

  void feed(const std::filesystem::path& fifo) {
    using namespace std::chrono_literals;
    const std::size_t usable = pcm_.size() - pcm_.size() % kBlock;
    if (usable == 0) return;
    int fd = -1;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; !stop_.load();) {
      if (fd < 0) fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // none while no reader
      bool written = false;
      if (fd >= 0) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
          const ssize_t n = ::write(fd, pcm_.data() + at, kBlock);
          written = n == static_cast<ssize_t>(kBlock);
          if (n < 0 && errno != EAGAIN) {
            ::close(fd);  // the reader went away (its source was unloaded)
            fd = -1;
          }
        } else if ((p.revents & (POLLERR | POLLHUP)) != 0) {
          ::close(fd);
          fd = -1;
        }
      }
      if (mode_ == Mode::repeat) {
        at = (at + kBlock) % usable;
      } else if (written) {
        at += kBlock;
        if (at == usable) break;
      } else {
        // Not taken: the same block again soon, and the pace counted from then.
        std::this_thread::sleep_for(5ms);
        next = std::chrono::steady_clock::now();
        continue;
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    if (fd >= 0) ::close(fd);
  }

  std::string pcm_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace taliven::testing
