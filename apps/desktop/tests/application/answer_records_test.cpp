// One golden text per record writer: key order, nulls for absent values, empty lists and sorted metadata.
#include <gtest/gtest.h>

#include <functional>

#include "records/answer_records.h"

namespace taliven {
namespace {

TEST(AnswerRecords, GoldenTexts) {
  JobRecord job;
  job.id = "j1";
  job.label = "Chapter 1";
  job.status = JobStatus::failed;
  job.engine_location = EngineLocation::cloud;
  job.completed_units = 2;
  job.total_units = 5;
  job.retry_count = 1;
  job.queue_position = -3;
  job.updated_at = 1700000000000;

  VoiceSummary voice;
  voice.id = "v1";
  voice.display_name = "Ann \"A\"";
  voice.language = "en-US";
  voice.engine_id = "windows-native-tts";
  voice.languages = {"en-US", "en-GB"};
  voice.supports_say_as = true;

  PronunciationRule rule{"r1", "GUI", "gooey", PronunciationScope::project, "p1", std::nullopt, "azure", true};
  AudioInputDevice device{"default", "Microphone", true, 2, 48000};
  SttBookmark bookmark{"b1", 1500, "Intro"};
  ProviderProfile provider;
  provider.id = "azure";
  provider.provider = "azure";
  provider.label = "Azure AI Speech";
  provider.region = "westeurope";
  HistoryEvent empty_event{"h1", "project_created", std::nullopt, {}, 5};
  HistoryEvent event{"h2", "job_queued", "j1", {{"b", "2"}, {"a", "1"}}, 6};
  UpdateStatus update;
  update.state = "idle";
  update.current_version = "1.0.0";
  update.last_checked_at = "2026-01-02T03:04:05Z";
  SttSession session;
  session.id = "s1";
  session.project_id = "p1";
  session.source_kind = "live";
  session.locale = "en-US";
  session.state = "recording";
  session.input_device_id = "default";
  session.elapsed_ms = 4000;
  session.requested_speaker_count = 2;
  session.diarization_state = "pending";
  session.created_at = 10;
  session.updated_at = 11;
  ExportResolution conflict{"conflict", "tok", "a.wav"};
  ExportResolution cancelled{"cancelled", std::nullopt, std::nullopt};

  struct Case {
    const char* name;
    std::function<std::string()> write;
    const char* expected;
  };
  const Case cases[] = {
      {"project", [] { return to_json(ProjectSummary{"p1", "Book", ProjectType::stt_live, ProjectStatus::archived, "en-US", 42}); },
       R"({"id":"p1","title":"Book","projectType":"stt_live","status":"archived","locale":"en-US","updatedAt":42})"},
      {"job without project or error", [&] { return to_json(job); },
       R"({"id":"j1","projectId":null,"label":"Chapter 1","kind":"tts_synthesis","status":"failed",)"
       R"("engineLocation":"cloud","completedUnits":2,"totalUnits":5,"errorCode":null,"retryable":false,)"
       R"("retryCount":1,"queuePosition":-3,"updatedAt":1700000000000})"},
      {"voice without styles", [&] { return to_json(voice); },
       R"({"id":"v1","displayName":"Ann \"A\"","language":"en-US","gender":null,"engineId":"windows-native-tts",)"
       R"("location":"local","quality":null,"languages":["en-US","en-GB"],"styles":[],"effects":[],)"
       R"("supportsEmphasis":false,"supportsSayAs":true,"supportsTextEffects":false})"},
      {"pronunciation", [&] { return to_json(rule); },
       R"({"id":"r1","source":"GUI","replacement":"gooey","scope":"project","projectId":"p1","locale":null,)"
       R"("engineId":"azure","caseSensitive":true})"},
      {"input device", [&] { return to_json(device); },
       R"({"id":"default","label":"Microphone","isDefault":true,"channels":2,"sampleRate":48000})"},
      {"bookmark", [&] { return to_json(bookmark); }, R"({"id":"b1","positionMs":1500,"label":"Intro"})"},
      {"provider never tested", [&] { return to_json(provider); },
       R"({"id":"azure","provider":"azure","label":"Azure AI Speech","region":"westeurope","connected":false,)"
       R"("lastTestedAt":null,"credentialHint":null,"endpoint":null,"routingProject":null,)"
       R"("routingOrganization":null,"acknowledged":false})"},
      {"history with empty metadata", [&] { return to_json(empty_event); },
       R"({"id":"h1","eventType":"project_created","entityId":null,"safeMetadata":{},"createdAt":5})"},
      {"history metadata sorted", [&] { return to_json(event); },
       R"({"id":"h2","eventType":"job_queued","entityId":"j1","safeMetadata":{"a":"1","b":"2"},"createdAt":6})"},
      {"update status", [&] { return to_json(update); },
       R"({"state":"idle","currentVersion":"1.0.0","latestVersion":null,"updateAvailable":false,"publishedAt":null,)"
       R"("lastCheckedAt":"2026-01-02T03:04:05Z","notes":null,"downloadPageUrl":null,"errorCode":null})"},
      {"settings defaults", [] { return to_json(AppSettings{}); },
       R"({"locale":"en","theme":"system","rawRecordingEnabled":false,"historyRetentionDays":90,)"
       R"("logsRetentionDays":30,"rawRecordingsRetentionDays":90,"recoveryRetentionDays":14,)"
       R"("generatedAudioRetentionDays":90,"cacheRetentionDays":30})"},
      {"session", [&] { return to_json(session); },
       R"({"id":"s1","projectId":"p1","sourceKind":"live","locale":"en-US","state":"recording","engineId":null,)"
       R"("inputDeviceId":"default","elapsedMs":4000,"rawRecordingEnabled":false,"lastErrorCode":null,)"
       R"("requestedSpeakerCount":2,"detectedSpeakerCount":0,"diarizationState":"pending",)"
       R"("diarizationErrorCode":null,"createdAt":10,"updatedAt":11})"},
      {"export conflict", [&] { return to_json(conflict); },
       R"({"status":"conflict","conflictToken":"tok","fileName":"a.wav"})"},
      {"export without token", [&] { return to_json(cancelled); },
       R"({"status":"cancelled","conflictToken":null,"fileName":null})"},
      {"history page", [&] {
         JsonWriter w;
         write_history_page(w, {empty_event}, std::nullopt);
         return w.take();
       },
       R"({"items":[{"id":"h1","eventType":"project_created","entityId":null,"safeMetadata":{},"createdAt":5}],)"
       R"("nextBefore":null})"},
      {"empty job list", [] {
         JsonWriter w;
         write_job_list(w, {});
         return w.take();
       },
       "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.expected) << c.name;
}

TEST(AnswerRecords, IndentedForm) {
  EXPECT_EQ(to_json(SttBookmark{"b1", 1, "x"}, JsonStyle::indented),
            "{\n  \"id\": \"b1\",\n  \"positionMs\": 1,\n  \"label\": \"x\"\n}");
  HistoryEvent event{"h", "t", std::nullopt, {{"k", "v"}}, 1};
  EXPECT_EQ(to_json(event, JsonStyle::indented),
            "{\n  \"id\": \"h\",\n  \"eventType\": \"t\",\n  \"entityId\": null,\n  \"safeMetadata\": {\n"
            "    \"k\": \"v\"\n  },\n  \"createdAt\": 1\n}");
}

}  // namespace
}  // namespace taliven
