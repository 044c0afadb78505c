// The thread counts of a run follow the processors the process may use, not the machine's: a probe program
// runs pinned to 1, 2 and all of this process's processors (the mask passes through fork and exec, as with
// taskset) and reports what it started.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The processors this test process may use, in order.
std::vector<int> own_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

// The probe's "name value" lines, run on the first `count` of this process's processors.
std::map<std::string, unsigned long long> run_probe_on(const std::vector<int>& processors, std::size_t count) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(processors[i], &set);
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
    execl(TESSARINE_THREAD_PROBE, TESSARINE_THREAD_PROBE, static_cast<char*>(nullptr));
    _exit(4);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::map<std::string, unsigned long long> values;
  std::istringstream lines(text);
  std::string name;
  unsigned long long value = 0;
  while (lines >> name >> value) values[name] = value;
  return values;
}

TEST(ThreadCounts, FollowTheProcessorsTheProcessMayUse) {
  const std::vector<int> processors = own_processors();
  ASSERT_FALSE(processors.empty());
  const unsigned long long all = processors.size();
  struct Case {
    std::size_t pinned;
    unsigned long long pool_workers, window_workers, embed_workers;
  };
  std::vector<Case> cases = {
      // One processor: no pool worker, the windows on the calling thread, one embedding worker.
      {1, 0, 0, 1},
      {2, 1, 2, 2},
  };
  // All of them: the pool's 2 at most; a worker per processor up to 16, or one per batch where the 64 windows
  // form fewer batches (ceil(64 / workers) windows each, up to 16); embedding workers up to 8 (a third of the
  // processors, at least 4: 15 of the 20 jobs are single clips).
  const unsigned long long threads = std::min(all, 16ull), per = (64 + threads - 1) / threads;
  const unsigned long long window_workers = threads < 2 ? 0 : per <= 16 ? (64 + per - 1) / per : threads;
  cases.push_back({processors.size(), std::min(all - 1, 2ull), window_workers,
                   std::min({std::max(4ull, all / 3), 8ull, all})});
  for (const Case& c : cases) {
    if (c.pinned > processors.size()) continue;  // a one-processor machine has the first row only
    const auto seen = run_probe_on(processors, c.pinned);
    ASSERT_FALSE(seen.empty()) << c.pinned << " processors: the probe failed";
    EXPECT_EQ(seen.at("processors"), c.pinned);
    EXPECT_EQ(seen.at("pool-workers"), c.pool_workers) << c.pinned << " processors";
    EXPECT_EQ(seen.at("window-workers"), c.window_workers) << c.pinned << " processors";
    EXPECT_EQ(seen.at("embed-workers"), c.embed_workers) << c.pinned << " processors";
  }
}

}  // namespace
