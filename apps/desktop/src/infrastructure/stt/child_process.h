// A child program started without a shell: its program, arguments and extra environment given apart, standard
// input the null device, standard output a pipe the caller reads, standard error discarded. Used for the
// offline recogniser's processes.
//
//   ProcessCommand command{program, {"-File", script}, {{"TALIVEN_STT_LOCALE", "en-US"}}};
//   auto child = ChildProcess::start(command);       // none when it cannot be started
//   int fd = child->output();                        // the read end of standard output
//   int code = child->wait();                        // reaps it
//   child->terminate();                              // ends it (SIGTERM, then SIGKILL) and reaps it
//   auto run = run_process_to_end(command);          // {exit code, whole output}, for the short scripts
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taliven {

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;  // added to the core's own
};

class ChildProcess {
 public:
  // Started, or none when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const ProcessCommand& command);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is terminated and reaped; the pipe is closed.
  ~ChildProcess();

  // The read end of standard output, or -1 once taken or closed.
  int output() const { return output_; }
  // Hands the read end over to the caller, who closes it.
  int take_output();
  // Waits for the end; the exit code, 128 + signal for a killed child. Reaps once; later calls answer the same.
  int wait();
  // Asks the child to end, waits briefly, then kills it; reaps it. A child that has ended already is no error.
  void terminate();
  bool reaped() const { return exit_code_.has_value(); }
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}

  pid_t pid_;
  int output_;
  std::optional<int> exit_code_;
};

struct ProcessRun {
  int exit_code = 0;
  std::string output;  // standard output as read, unchecked
};

// Starts the command, reads its output to the end and reaps it; none when it cannot be started.
std::optional<ProcessRun> run_process_to_end(const ProcessCommand& command);

}  // namespace taliven
