// The program's end in process, with the scripted system synthesizer: a job the end reaches between two chunks
// stops there and is left "running" with no audio, for the next start to mark interrupted and retryable; one
// rendered whole before it completes; the job queued behind stays queued; a work thread still running is joined
// before the end returns, no thread starts after it, and the state leaves the shell's registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/app_end.h"
#include "speech/chunked_text.h"
#include "synthesis/job_worker_fixture.h"

namespace taliven {
namespace {

using testing::temporary_files;
using testing::text_of_chunks;

struct EndCase {
  const char* name;
  int end_after_chunk;  // the end begins once this chunk of three is answered
  JobStatus status;     // as the end leaves the job
  bool audio;
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class AppEndTest : public testing::WorkerFixture, public ::testing::WithParamInterface<EndCase> {
 protected:
  // The job is left running and the worker never clears its flag after the end: nothing is waited for here.
  void TearDown() override {
    shell.reset();
    runtime.reset();
  }
};

TEST_P(AppEndTest, TheEndStopsAJobAtItsNextChunkOrLetsItCompleteAndJoinsEveryThread) {
  const EndCase& c = GetParam();
  const std::string id = enqueue(request_of(text_of_chunks(3)));
  const std::string behind = enqueue(request_of("Queued behind."));
  std::atomic<bool> ended_by_hook{false};
  for (int chunk = 1; chunk <= 3; ++chunk) {
    ScriptedChunk answer = ScriptedChunk::stream(build_scripted_wav({.data_bytes = 960}));
    if (chunk == c.end_after_chunk) {
      answer.after = [this, &ended_by_hook] {
        stop_app_work(*state);
        ended_by_hook = true;
      };
    }
    scripted->push_chunk(answer);
  }
  // A thread work left running, which lets go only once the end has begun.
  std::atomic<bool> let_go{false};
  std::atomic<bool> thread_done{false};
  ASSERT_TRUE(spawn_work_thread(*state, [&] {
    wait_until([&] { return let_go.load(); });
    thread_done = true;
  }));
  std::thread gate([&] {
    wait_until([&] { return state->ending.load(); });
    let_go = true;
  });

  ensure_job_worker(*shell);
  ASSERT_TRUE(wait_until([&] { return ended_by_hook.load(); }));
  end_app(*shell);
  gate.join();

  EXPECT_TRUE(thread_done.load()) << "the end returned before its work thread ended";
  EXPECT_FALSE(spawn_work_thread(*state, [] {}));
  EXPECT_EQ(shell->registry().get<AppState>(), nullptr);
  EXPECT_EQ(job(id).status, c.status) << job(id).error_code.value_or("");
  EXPECT_EQ(job(behind).status, JobStatus::queued);
  EXPECT_EQ(scripted->spoken_texts().size(), static_cast<std::size_t>(c.end_after_chunk));
  EXPECT_EQ(std::filesystem::exists(generated_folder() / (id + ".wav")), c.audio);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_artifacts WHERE job_id = ?1", {id}), c.audio ? 1 : 0);
  EXPECT_TRUE(temporary_files(generated_folder()).empty());

  // What the next start makes of it.
  ASSERT_TRUE(recover_interrupted_jobs(*database).has_value());
  const JobRecord after = job(id);
  if (c.audio) {
    EXPECT_EQ(after.status, JobStatus::completed);
  } else {
    EXPECT_EQ(after.status, JobStatus::failed);
    EXPECT_EQ(after.error_code, "app_interrupted");
    EXPECT_TRUE(after.retryable);
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, AppEndTest,
                         ::testing::Values(EndCase{"between the first and second chunk", 1, JobStatus::running, false},
                                           EndCase{"after the last chunk", 3, JobStatus::completed, true}),
                         [](const auto& info) { return info.param.end_after_chunk == 1 ? "Between" : "AfterLast"; });

}  // namespace
}  // namespace taliven
