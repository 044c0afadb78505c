// posix_spawn with the descriptors set up by file actions: nothing runs between fork and exec in our code.
#include "infrastructure/stt/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// POSIX leaves this declaration to the program. ChildProcess::start reads the parent's environment
// through it.
extern char** environ;

namespace taliven {

namespace {

constexpr auto kTerminateGrace = std::chrono::milliseconds(2000);
constexpr auto kTerminatePoll = std::chrono::milliseconds(10);

// Turns a waitpid status into one number in the shell's manner: a child ended by SIGTERM (15)
// gives 143, one ended by SIGKILL (9) gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const ProcessCommand& command) {
  int pipe_fds[2];
  // With close-on-exec on both ends, the child keeps only the copy made on its standard output,
  // and programs started elsewhere do not hold the pipe open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;

  std::vector<std::string> env_texts;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The "=" is part of the comparison, so a given LANG replaces "LANG=C" but leaves
    // "LANGUAGE=en" alone.
    for (const auto& [name, value] : command.environment) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env_texts.push_back(std::move(entry));
  }
  for (const auto& [name, value] : command.environment) env_texts.push_back(name + "=" + value);
  // The pointers are taken only once env_texts is complete, because a growing vector moves its
  // strings. Both text vectors must outlive the spawn call.
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string program = command.program.string();
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write end is closed next, whether or not the spawn worked. While it stayed open,
  // a reader would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0]));
}

// May block for the whole grace period if the child ignores SIGTERM.
ChildProcess::~ChildProcess() {
  if (!exit_code_) terminate();
  if (output_ >= 0) ::close(output_);
}

int ChildProcess::take_output() { return std::exchange(output_, -1); }

// The stored code keeps a reaped pid from being waited for again, as the system may have given it
// to another process. If waitpid fails, the code is -1.
int ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  exit_code_ = got == pid_ ? exit_code_of(status) : -1;
  return *exit_code_;
}

// Polls with WNOHANG for up to two seconds so that a child that ends early is reaped at once. An
// unreaped child keeps its pid, so the later SIGKILL still reaches the right process.
void ChildProcess::terminate() {
  if (exit_code_) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exit_code_ = exit_code_of(status);
      return;
    }
    if (got < 0 && errno != EINTR) {
      exit_code_ = -1;
      return;
    }
    std::this_thread::sleep_for(kTerminatePoll);
  }
  ::kill(pid_, SIGKILL);
  wait();
}

std::optional<ProcessRun> run_process_to_end(const ProcessCommand& command) {
  auto child = ChildProcess::start(command);
  if (!child) return std::nullopt;
  ProcessRun run;
  char buffer[8192];
  // The output is drained before wait, because a child that fills the pipe would block and never
  // exit.
  for (;;) {
    ssize_t n = ::read(child->output(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  run.exit_code = child->wait();
  return run;
}

}  // namespace taliven
