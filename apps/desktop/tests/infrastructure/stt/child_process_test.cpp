// The child-process layer against the fake recogniser program: no shell between us and the child, the
// output pipe, exit codes, and termination that always reaps.
#include "infrastructure/stt/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "infrastructure/stt/fake_recognizer_layer.h"

namespace taliven {
namespace {

ProcessCommand fake(std::vector<std::string> steps, std::vector<std::pair<std::string, std::string>> env = {}) {
  return ProcessCommand{fake_recognizer_path(), std::move(steps), std::move(env)};
}

// Reads until the text has arrived (or the output ends).
std::string read_until(int fd, std::string_view wanted) {
  std::string got;
  char buffer[256];
  while (got.find(wanted) == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcess, ArgumentsAndEnvironmentReachTheChildWithoutAShell) {
  auto run = run_process_to_end(fake({"args", "two words", "\"quoted\" 'single'", "$HOME; echo `id` | cat > x",
                                      "env:TALIVEN_STT_LOCALE", "env:TALIVEN_STT_WAVE", "env:PATH"},
                                     {{"TALIVEN_STT_LOCALE", "en-US"}, {"TALIVEN_STT_WAVE", "/tmp/a b.wav"}}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  EXPECT_EQ(run->output,
            "[args]\n[two words]\n[\"quoted\" 'single']\n[$HOME; echo `id` | cat > x]\n"
            "[env:TALIVEN_STT_LOCALE]\n[env:TALIVEN_STT_WAVE]\n[env:PATH]\n"
            "TALIVEN_STT_LOCALE=en-US\nTALIVEN_STT_WAVE=/tmp/a b.wav\nPATH=" + path + "\n");
}

TEST(ChildProcess, ExitCodesAndUnstartablePrograms) {
  struct Case {
    std::vector<std::string> steps;
    int exit_code;
  } cases[] = {
      {{}, 0},
      {{"out:x", "exit:3"}, 3},
      {{"crash"}, 128 + SIGABRT},
  };
  for (const auto& c : cases) {
    auto run = run_process_to_end(fake(c.steps));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, c.exit_code) << testing::PrintToString(c.steps);
  }
  EXPECT_EQ(ChildProcess::start(ProcessCommand{"/nonexistent/recognizer", {}, {}}), nullptr);
  EXPECT_FALSE(run_process_to_end(ProcessCommand{"/nonexistent/recognizer", {}, {}}));
}

TEST(ChildProcess, WaitReapsOnceAndTerminateAfterTheEndIsNoError) {
  auto child = ChildProcess::start(fake({"exit:5"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 5);
  EXPECT_TRUE(child->reaped());
  child->terminate();
  EXPECT_EQ(child->wait(), 5);
}

TEST(ChildProcess, TerminateEndsARunningChildAndReapsIt) {
  auto child = ChildProcess::start(fake({"out:up\n", "hang"}));
  ASSERT_TRUE(child);
  ASSERT_EQ(read_until(child->output(), "up\n"), "up\n");
  child->terminate();
  EXPECT_TRUE(child->reaped());
  // Ended by the request itself, not by the kill after the grace.
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
  EXPECT_TRUE(process_gone(child->pid()));
}

TEST(ChildProcess, AChildIgnoringTheRequestIsKilledAfterTheGrace) {
  auto child = ChildProcess::start(fake({"ignore-term", "out:up\n", "hang"}));
  ASSERT_TRUE(child);
  ASSERT_EQ(read_until(child->output(), "up\n"), "up\n");
  const auto began = std::chrono::steady_clock::now();
  child->terminate();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1900));
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  EXPECT_TRUE(process_gone(child->pid()));
}

TEST(ChildProcess, DroppingALiveChildEndsIt) {
  auto child = ChildProcess::start(fake({"out:up\n", "hang"}));
  ASSERT_TRUE(child);
  ASSERT_EQ(read_until(child->output(), "up\n"), "up\n");
  const pid_t pid = child->pid();
  child.reset();
  EXPECT_TRUE(process_gone(pid));
}

TEST(ChildProcess, StandardInputIsTheNullDevice) {
  // A child reading its input sees the end at once instead of waiting on the core's terminal or pipe.
  auto run = run_process_to_end(ProcessCommand{"/bin/cat", {}, {}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->output, "");
}

}  // namespace
}  // namespace taliven
