// End to end with the real program in serve mode and the real espeak-ng: a job stored through the job
// repository before start-up runs to completed; its events arrive over the bridge, its WAV is 48 kHz mono
// 16-bit of a plausible length, and get_job_audio answers it with its peaks.
#include <gtest/gtest.h>

#include <regex>

#include "application/temp_folder.h"
#include "ipc/dispatcher_serve_client.h"
#include "application/ids.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/database/database.h"
#include "job_worker_fixture.h"
#include "speech/text_preparation.h"
#include "synthesis/audio_export.h"

namespace taliven {
namespace {

using testing::le16_at;
using testing::le32_at;
using testing::open_event_stream;
using testing::ServedProgram;

// Reads the server-sent events until one carries the job in a final state (or the stream ends).
std::vector<std::string> read_job_events(int fd, const std::string& job_id) {
  auto payloads = testing::read_events(
      fd, "job-progress",
      [&](const std::string& data) {
        return data.find(job_id) != std::string::npos && (data.find("\"status\":\"completed\"") != std::string::npos ||
                                                          data.find("\"status\":\"failed\"") != std::string::npos);
      });
  std::erase_if(payloads, [&](const std::string& data) { return data.find(job_id) == std::string::npos; });
  return payloads;
}

TEST(SpeechServe, QueuedJobRunsOnEspeakAndItsAudioIsAnswered) {
  testing::TempFolder xdg;
  const auto root = testing::serve_data_root(xdg);
  std::filesystem::create_directories(root);
  auto opened = open_database(root / "taliven.sqlite3");
  ASSERT_TRUE(opened.has_value());
  Database database = std::move(*opened);
  const std::string project_id = new_uuid_v4();
  const std::string job_id = new_uuid_v4();
  const std::string text =
      "The quick brown fox jumps over the lazy dog. Seven silver swans swam across the quiet lake at dawn.";
  {
    auto lock = lock_database(database);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE((*lock)->execute("INSERT INTO projects(id, project_type, title, status, locale, created_at, "
                                 "updated_at) VALUES (?1, 'tts_document', 'Serve', 'active', 'en-US', 1, 1)",
                                 {project_id}));
  }
  SynthesisRequest request;
  request.project_id = project_id;
  request.text = text;
  request.voice_id = "windows-native-tts:gmw/en-US";
  request.engine_id = kWindowsNativeEngineId;
  request.locale = "en-US";
  JobRecord job;
  job.id = job_id;
  job.project_id = project_id;
  job.label = "Serve";
  job.total_units = static_cast<std::int64_t>(count_native_chunks(text));
  job.updated_at = now_ms();
  ASSERT_TRUE(enqueue_synthesis_job(database, job, "{}", request));

  // The job waits as a failed, retryable one, so the worker leaves it alone until the event stream is open; the
  // retry then queues it and starts the worker.
  ASSERT_TRUE(transition_job_status(database, job_id, {JobStatus::queued}, JobStatus::failed, 0,
                                    std::string("app_interrupted"), true));
  ServedProgram program(xdg.path());
  ASSERT_NE(program.port(), 0) << program.banner();
  const int events = open_event_stream(program);
  ASSERT_GE(events, 0);
  testing::HttpResult retried = program.post("retry_job", R"({"request":{"id":")" + job_id + "\"}}");
  ASSERT_EQ(retried.status, 200) << retried.body;
  const auto payloads = read_job_events(events, job_id);
  ::close(events);

  std::vector<std::string> seen;
  for (const auto& p : payloads) seen.push_back(testing::parse_progress(p).status + ":" +
                                                std::to_string(testing::parse_progress(p).completed_units));
  ASSERT_EQ(job.total_units, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"queued:0", "running:0", "running:1", "completed:1"}));

  const auto file = root / "projects" / project_id / "generated" / (job_id + ".wav");
  const std::vector<std::uint8_t> wav = testing::read_bytes(file);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(le16_at(wav, 20), 1u);  // PCM
  EXPECT_EQ(le16_at(wav, 22), 1u);  // mono
  EXPECT_EQ(le32_at(wav, 24), 48000u);
  EXPECT_EQ(le16_at(wav, 34), 16u);
  // Nineteen words at about 175 words a minute, with pauses: between 4 and 12 seconds.
  const double seconds = le32_at(wav, 40) / 96000.0;
  EXPECT_GT(seconds, 4.0);
  EXPECT_LT(seconds, 12.0);

  auto digest = finalize_artifact(file);
  ASSERT_TRUE(digest.has_value());
  {
    auto lock = lock_database(database);
    auto row = (*lock)->query("SELECT byte_size, sha256 FROM job_artifacts WHERE job_id = ?1", {job_id});
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->row().i64(0).value_or(-1), digest->byte_size);
    EXPECT_EQ(row->row().text(1).value_or(""), digest->sha256);
  }

  testing::HttpResult audio = program.post("get_job_audio", R"({"request":{"id":")" + job_id + "\"}}");
  ASSERT_EQ(audio.status, 200) << audio.body;
  EXPECT_NE(audio.body.find("\"format\":\"wav\""), std::string::npos) << audio.body;
  std::smatch peaks;
  ASSERT_TRUE(std::regex_search(audio.body, peaks, std::regex(R"re("waveformPeaks":\[([^\]]*)\])re")));
  const std::string list = peaks[1];
  EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, 96);
  EXPECT_TRUE(testing::temporary_files(file.parent_path()).empty());
}

}  // namespace
}  // namespace taliven
