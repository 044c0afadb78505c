// End to end over the loopback bridge: the real program in serve mode with real espeak-ng queues a synthesis
// job, runs it to a WAV file that the outside tools read, and stores the job's effective settings and voice
// snapshot; refused requests leave the database as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sqlite3.h>
#include <thread>

#include "application/temp_folder.h"
#include "infrastructure/audio/outside_tools.h"
#include "ipc/dispatcher_serve_client.h"
#include "application/app_error.h"
#include "infrastructure/database/database.h"
#include "synthesis/engine_synthesis.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::serve_data_root;
using testing::ServedProgram;
using testing::TempFolder;

std::string project_of(ServedProgram& program, const std::string& title) {
  json request = {{"projectType", "tts_document"}, {"title", title}, {"locale", "en-US"}};
  HttpResult created = program.post("create_project", json{{"request", request}}.dump());
  if (created.status != 200) return "";
  return json::parse(created.body).value("id", "");
}

// The first English voice the program lists, else its first voice.
std::string english_voice(ServedProgram& program) {
  HttpResult listed = program.post("list_voices", R"({"request":{"engineId":""}})");
  if (listed.status != 200) return "";
  json voices = json::parse(listed.body);
  for (const json& voice : voices) {
    if (voice.value("language", "").starts_with("en")) return voice.value("id", "");
  }
  return voices.empty() ? "" : voices.front().value("id", "");
}

std::string synthesis_body(const std::string& project, const std::string& voice, const std::string& text) {
  json request = {{"projectId", project}, {"text", text}, {"voiceId", voice}, {"locale", "en-US"},
                  {"rate", 1.1},          {"pitch", 0},   {"volume", 1}};
  return json{{"request", request}}.dump();
}

// The job's status as get_job_audio shows it: an artifact once the job completed (false: hung).
bool wait_for_audio(ServedProgram& program, const std::string& job_id) {
  return wait_until([&] {
    HttpResult audio = program.post("get_job_audio", json{{"request", {{"id", job_id}}}}.dump());
    return audio.status == 200 && audio.body != "null";
  });
}

// Reads the stopped program's database.
class StoredRows {
 public:
  explicit StoredRows(const fs::path& file) : connection_(*open_connection(file.string(), SQLITE_OPEN_READONLY)) {}
  std::optional<std::string> text(const std::string& sql, std::initializer_list<SqlValue> values = {}) {
    auto st = connection_.query(sql, values);
    if (!st || !st->step().value_or(false)) return std::nullopt;
    return st->row().optional_text(0).value_or(std::nullopt);
  }
  std::int64_t count(const std::string& table) {
    auto st = connection_.query("SELECT COUNT(*) FROM " + table);
    if (!st || !st->step().value_or(false)) return -1;
    return st->row().i64(0).value_or(-1);
  }

 private:
  Connection connection_;
};

TEST(SynthesisServe, QueuesRunsAndStoresANativeJob) {
  TempFolder xdg;
  std::string voice;
  std::string job_id;
  {
    ServedProgram program(xdg.path());
    ASSERT_NE(program.port(), 0);
    const std::string project = project_of(program, "Served");
    const std::string archived = project_of(program, "Put away");
    voice = english_voice(program);
    ASSERT_FALSE(project.empty());
    ASSERT_FALSE(voice.empty());
    ASSERT_TRUE(voice.starts_with("windows-native-tts:")) << voice;
    HttpResult put_away = program.post(
        "update_project_status", json{{"request", {{"id", archived}, {"status", "archived"}}}}.dump());
    ASSERT_EQ(put_away.status, 200) << put_away.body;

    HttpResult queued = program.post("synthesize", synthesis_body(project, voice, "Hello from the served program."));
    ASSERT_EQ(queued.status, 200) << queued.body;
    std::smatch m;
    const std::string body = queued.body;
    ASSERT_TRUE(std::regex_match(body, m, std::regex(R"re(\{"jobId":"([0-9a-f-]{36})"\})re"))) << body;
    job_id = m[1];
    ASSERT_TRUE(wait_for_audio(program, job_id));

    struct Refusal {
      const char* name;
      std::string body;
      AppError error;
    };
    const Refusal refusals[] = {
        {"archived project", synthesis_body(archived, voice, "Hello."), validation_error("project")},
        {"missing voice", synthesis_body(project, "windows-native-tts:nobody", "Hello."), voice_not_installed_error()},
        {"blank text", synthesis_body(project, voice, "  \n  "), validation_error("text")},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      HttpResult refused = program.post("synthesize", r.body);
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.body, serialize_app_error(r.error));
    }
  }  // the program stops here, so its database can be read as it left it

  StoredRows rows(serve_data_root(xdg) / "taliven.sqlite3");
  EXPECT_EQ(rows.text("SELECT status FROM jobs WHERE id = ?1", {job_id}), "completed");
  EXPECT_EQ(rows.text("SELECT effective_settings_json FROM jobs WHERE id = ?1", {job_id}),
            R"({"chunkCount":1,"emphasis":"none","engineId":"windows-native-tts","format":"wav","locale":"en-US",)"
            R"("location":"local","pitch":0.0,"rate":1.100000023841858,"selectionMode":"entire_document",)"
            R"("style":null,"styleDegree":1.0,"textEffectCount":0,"voiceEffect":null,"voiceId":")" +
                voice + R"(","volume":1.0})");
  EXPECT_EQ(rows.text("SELECT engine_id || ' ' || voice_id FROM voice_snapshots WHERE job_id = ?1", {job_id}),
            "windows-native-tts " + voice);
  // The refusals wrote nothing: one job, one payload, one queue row, one snapshot.
  for (const char* table : {"jobs", "job_inputs", "job_queue_order", "voice_snapshots"}) {
    EXPECT_EQ(rows.count(table), 1) << table;
  }

  auto relative = rows.text("SELECT relative_path FROM job_artifacts WHERE job_id = ?1", {job_id});
  ASSERT_TRUE(relative.has_value());
  const fs::path file = serve_data_root(xdg) / *relative;
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  // sox reads the header and decodes every sample; ffprobe, much slower to start, only where sox is missing.
  if (testing::tool_installed("sox")) {
    testing::ToolRun info = testing::run_tool({"soxi", "-t", file.string()});
    EXPECT_EQ(info.output, "wav\n");
    testing::ToolRun rate = testing::run_tool({"soxi", "-r", file.string()});
    EXPECT_EQ(rate.output, "48000\n");
    testing::ToolRun decoded = testing::run_tool({"sox", file.string(), "-n", "stat"});
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_NE(decoded.output.find("Samples read"), std::string::npos) << decoded.output;
  } else if (testing::tool_installed("ffprobe")) {
    testing::ToolRun probe = testing::run_tool({"ffprobe", "-v", "error", "-show_entries",
                                                "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                                                file.string()});
    EXPECT_EQ(probe.output, "pcm_s16le,48000,1\n");
  }
}

}  // namespace
}  // namespace taliven
