// The job worker on a real database with the scripted system synthesizer: a job from queue to artifact,
// its events, cancellation between chunks, word pauses joined around one pause file, failures, the order of
// jobs, a single worker, and the back-off when the queue cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "application/app_state.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "job_worker_fixture.h"
#include "speech/chunked_text.h"
#include "synthesis/audio_export.h"
#include "synthesis/job_worker.h"

namespace taliven {
namespace {

using testing::le32_at;
using testing::ProgressEvent;
using testing::read_bytes;
using testing::temporary_files;
using testing::text_of_chunks;

class JobWorkerTest : public testing::WorkerFixture {};

TEST_F(JobWorkerTest, JobRunsToCompletedWithArtifactAndOneEventPerChunk) {
  const std::string id = enqueue(request_of(text_of_chunks(3)));
  ASSERT_EQ(job(id).total_units, 3);
  run_worker();

  const JobRecord done = job(id);
  EXPECT_EQ(done.status, JobStatus::completed);
  EXPECT_EQ(done.completed_units, 3);
  EXPECT_EQ(progress_events(id), (std::vector<ProgressEvent>{{id, "running", 0},
                                                             {id, "running", 1},
                                                             {id, "running", 2},
                                                             {id, "running", 3},
                                                             {id, "completed", 3}}));
  const std::string relative = "projects/" + project_id + "/generated/" + id + ".wav";
  EXPECT_EQ(text("SELECT relative_path FROM job_artifacts WHERE job_id = ?1", {id}), relative);
  const auto file = data_root / relative;
  auto digest = finalize_artifact(file);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(scalar("SELECT byte_size FROM job_artifacts WHERE job_id = ?1", {id}), digest->byte_size);
  EXPECT_EQ(text("SELECT sha256 FROM job_artifacts WHERE job_id = ?1", {id}), digest->sha256);
  EXPECT_EQ(text("SELECT artifact_kind FROM job_artifacts WHERE job_id = ?1", {id}), "audio");
  // The scripted engine answers 960 data bytes per character of each chunk.
  const auto bytes = read_bytes(file);
  std::uint64_t expected_data = 0;
  for (const auto& chunk : scripted->spoken_texts()) expected_data += chunk.size() * 960;
  EXPECT_EQ(le32_at(bytes, 40), expected_data);
  EXPECT_EQ(le32_at(bytes, 24), 48000u);
  EXPECT_TRUE(temporary_files(generated_folder()).empty());
  EXPECT_FALSE(state->job_worker_running.load());
  EXPECT_EQ((*state->cancellation_flags.lock(kCodeJobLockFailed))->size(), 0u);
}

TEST_F(JobWorkerTest, CancelBetweenChunksEndsCancelledWithoutArtifact) {
  const std::string id = enqueue(request_of(text_of_chunks(3)));
  // What cancel_job does, between the first and the second chunk.
  ScriptedChunk first = ScriptedChunk::stream(build_scripted_wav({}));
  first.after = [this, id] {
    ASSERT_TRUE(set_cancel_flag(state->cancellation_flags, id, kCodeJobLockFailed).value_or(false));
    ASSERT_TRUE(transition_job_status(*database, id, {JobStatus::queued, JobStatus::running}, JobStatus::cancelled, 0,
                                      std::nullopt, false));
  };
  scripted->push_chunk(first);
  run_worker();

  EXPECT_EQ(job(id).status, JobStatus::cancelled);
  EXPECT_EQ(scripted->spoken_texts().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_artifacts WHERE job_id = ?1", {id}), 0);
  EXPECT_FALSE(std::filesystem::exists(generated_folder() / (id + ".wav")));
  auto events = progress_events(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, "cancelled");
  EXPECT_TRUE(temporary_files(generated_folder()).empty());
}

TEST_F(JobWorkerTest, RunningJobWritesUnderAWorkingNameAndRenamesWhenFinished) {
  const std::string id = enqueue(request_of(text_of_chunks(3)));
  const auto final_file = generated_folder() / (id + ".wav");
  const auto working = job_working_path(final_file);
  EXPECT_EQ(working.parent_path(), final_file.parent_path());
  bool seen_working = false, seen_final = true;
  ScriptedChunk first = ScriptedChunk::stream(build_scripted_wav({.data_bytes = 960}));
  scripted->push_chunk(first);
  ScriptedChunk second = ScriptedChunk::stream(build_scripted_wav({.data_bytes = 960}));
  // While the job runs (its first chunk written), a kill would leave only the working file.
  second.after = [&] {
    seen_working = std::filesystem::exists(working);
    seen_final = std::filesystem::exists(final_file);
  };
  scripted->push_chunk(second);
  run_worker();

  EXPECT_EQ(job(id).status, JobStatus::completed);
  EXPECT_TRUE(seen_working);
  EXPECT_FALSE(seen_final);
  EXPECT_TRUE(std::filesystem::exists(final_file));
  EXPECT_FALSE(std::filesystem::exists(working));
}

TEST(JobWorkingFiles, StartUpRemovesOnlyTheWorkingFiles) {
  testing::TempFolder temp;
  const auto generated = temp.path() / "projects" / "p1" / "generated";
  std::filesystem::create_directories(generated);
  std::filesystem::create_directories(temp.path() / "projects" / "p2");  // no generated folder
  for (const char* name : {".taliven-job-a.wav", ".taliven-job-b.ogg", "a.wav", ".taliven-segment-x.wav"}) {
    std::ofstream(generated / name) << "x";
  }
  remove_job_working_files(temp.path());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(generated)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".taliven-segment-x.wav", "a.wav"}));
}

TEST_F(JobWorkerTest, CancelledBeforeItStartsStaysCancelledWithoutEvents) {
  const std::string id = enqueue(request_of("Never spoken."));
  ASSERT_TRUE(transition_job_status(*database, id, {JobStatus::queued}, JobStatus::cancelled, 0, std::nullopt, false));
  run_worker();
  EXPECT_EQ(job(id).status, JobStatus::cancelled);
  EXPECT_TRUE(progress_events(id).empty());
  EXPECT_TRUE(scripted->spoken_texts().empty());
}

TEST_F(JobWorkerTest, WordPausesJoinThreeSegmentsAroundOnePauseFile) {
  SynthesisRequest request = request_of("one two three");
  request.word_pause_ms = 300;
  const std::string id = enqueue(request);
  ASSERT_EQ(job(id).total_units, 3);
  run_worker();

  ASSERT_EQ(job(id).status, JobStatus::completed) << job(id).error_code.value_or("");
  EXPECT_EQ(scripted->spoken_texts(), (std::vector<std::string>{"one", "two", "three"}));
  const auto bytes = read_bytes(generated_folder() / (id + ".wav"));
  constexpr std::uint32_t kPauseBytes = 300 * 48 * 2;  // 300 ms of 48 kHz mono 16-bit
  ASSERT_EQ(le32_at(bytes, 40), 3 * 960 + 3 * 960 + 5 * 960 + 2 * kPauseBytes);
  // segment one, the pause, segment two, the pause, segment three
  const std::size_t data = bytes.size() - le32_at(bytes, 40);
  auto silent = [&](std::size_t from, std::size_t count) {
    return std::all_of(bytes.begin() + data + from, bytes.begin() + data + from + count, [](auto b) { return b == 0; });
  };
  EXPECT_TRUE(silent(2880, kPauseBytes));
  EXPECT_TRUE(silent(2 * 2880 + kPauseBytes, kPauseBytes));
  EXPECT_FALSE(silent(2880 + kPauseBytes, 2880));
  std::vector<std::int64_t> units;
  for (const auto& e : progress_events(id)) units.push_back(e.completed_units);
  EXPECT_EQ(units, (std::vector<std::int64_t>{0, 1, 2, 3, 3}));
  EXPECT_TRUE(temporary_files(generated_folder()).empty());
}

TEST_F(JobWorkerTest, FailuresEndTheJobFailedWithTheirCodeAndNoOutput) {
  struct Case {
    const char* what;
    std::function<SynthesisRequest()> request;
    std::optional<AppError> engine_failure;
    const char* code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"engine fails", [&] { return request_of("Hello there."); }, native_speech_error(), kCodeWindowsSpeechFailed,
       true},
      {"word pauses into mp3",
       [&] {
         SynthesisRequest r = request_of("two words");
         r.word_pause_ms = 300;
         r.output_format = AudioFormat::mp3;
         return r;
       },
       std::nullopt, kCodeValidationFailed, false},
      {"voice not installed", [&] { return request_of("Hello.", "windows-native-tts:gone"); }, std::nullopt,
       kCodeVoiceNotInstalled, false},
  };
  for (const Case& c : cases) {
    if (c.engine_failure) scripted->push_chunk(ScriptedChunk::failing(*c.engine_failure));
    const std::string id = enqueue(c.request());
    run_worker();
    const JobRecord failed = job(id);
    EXPECT_EQ(failed.status, JobStatus::failed) << c.what;
    EXPECT_EQ(failed.error_code, std::optional<std::string>(c.code)) << c.what;
    EXPECT_EQ(failed.retryable, c.retryable) << c.what;
    EXPECT_EQ(failed.completed_units, 0) << c.what;
    EXPECT_FALSE(std::filesystem::exists(generated_folder() / (id + ".wav"))) << c.what;
    EXPECT_EQ(progress_events(id).back().status, "failed") << c.what;
  }
  EXPECT_TRUE(temporary_files(generated_folder()).empty());
}

TEST_F(JobWorkerTest, MissingPayloadFailsThatJobAndTheNextOneStillRuns) {
  const std::string broken = enqueue(request_of("First."));
  const std::string next = enqueue(request_of("Second."));
  exec("DELETE FROM job_inputs WHERE job_id = '" + broken + "'");
  run_worker();
  EXPECT_EQ(job(broken).status, JobStatus::failed);
  EXPECT_EQ(job(broken).error_code, std::optional<std::string>("job_payload_missing"));
  EXPECT_FALSE(job(broken).retryable);
  EXPECT_EQ(job(next).status, JobStatus::completed);
}

TEST_F(JobWorkerTest, JobsRunInQueueOrderOneAtATimeFromOneWorker) {
  // Slow chunks: a second worker would start the second job while the first one speaks.
  for (int i = 0; i < 2; ++i) {
    ScriptedWav wav;
    wav.data_bytes = 960;
    ScriptedChunk slow = ScriptedChunk::stream(build_scripted_wav(wav));
    slow.delay = std::chrono::milliseconds(60);
    scripted->push_chunk(slow);
  }
  const std::string a = enqueue(request_of("Job A."));
  const std::string b = enqueue(request_of("Job B."));
  const std::string c = enqueue(request_of("Job C."));
  // C moves in front of B before the worker reaches either.
  exec("UPDATE job_queue_order SET position = 5 WHERE job_id = '" + b + "'");
  ensure_job_worker(*shell);
  ensure_job_worker(*shell);
  wait_for_idle_worker();

  std::vector<std::string> order;
  for (const auto& e : progress_events()) {
    if (e.status == "running" && e.completed_units == 0) order.push_back(e.job_id);
    if (e.status == "completed") order.push_back(e.job_id + " done");
  }
  EXPECT_EQ(order, (std::vector<std::string>{a, a + " done", c, c + " done", b, b + " done"}));
}

TEST_F(JobWorkerTest, EmptyQueueEndsTheWorkerAndTheNextEnsureStartsAnother) {
  run_worker();
  EXPECT_FALSE(state->job_worker_running.load());
  const std::string id = enqueue(request_of("Later."));
  run_worker();
  EXPECT_EQ(job(id).status, JobStatus::completed);
}

// The worker's body on this thread, started as ensure_job_worker starts it: it returns only once it gave up,
// and then leaves the flag off. A worker that never gives up hangs here until the test is called hung.
void run_worker_until_it_ends(Shell& shell, AppState& state) {
  state.job_worker_running.store(true);
  run_job_worker(shell);
  EXPECT_FALSE(state.job_worker_running.load()) << "the worker ended but still counts as running";
}

TEST_F(JobWorkerTest, JobWhoseStatusCannotChangeEndsTheWorkerAfterItsBackoff) {
  const std::string id = enqueue(request_of("Stuck."));
  // The queue reads fine but no status change goes through, so the job stays queued.
  exec("CREATE TRIGGER block_status BEFORE UPDATE OF status ON jobs BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  run_worker_until_it_ends(*shell, *state);
  EXPECT_EQ(job(id).status, JobStatus::queued);
  // Once the status can change again, the next start runs the job.
  exec("DROP TRIGGER block_status");
  run_worker();
  EXPECT_EQ(job(id).status, JobStatus::completed);
}

TEST_F(JobWorkerTest, UnreadableQueueEndsTheWorkerAfterItsBackoff) {
  // Without its queue table every read of the queue fails; each start tries again and gives up again.
  exec("DROP TABLE job_queue_order");
  run_worker_until_it_ends(*shell, *state);
  run_worker_until_it_ends(*shell, *state);
}

}  // namespace
}  // namespace taliven
