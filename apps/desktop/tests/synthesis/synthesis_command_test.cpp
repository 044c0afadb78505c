// The synthesize command through the command table with the scripted system synthesizer: the stored job, its
// payload, effective settings and voice snapshot, refusals that write nothing, cloud consent, and a job that
// is queued and run although its voice snapshot could not be written.
#include <gtest/gtest.h>

#include <regex>

#include "application/json_text.h"
#include "application/app_error.h"
#include "job_worker_fixture.h"
#include "synthesis/synthesis_command.h"

namespace taliven {
namespace {

using testing::json_text;

TEST(EffectiveSettings, SortedKeysAndWidenedControls) {
  SynthesisRequest plain;
  plain.voice_id = "windows-native-tts:v1";
  plain.engine_id = "windows-native-tts";
  plain.locale = "en-US";
  plain.rate = 1.1f;
  plain.word_pause_ms = 300;  // neither the pause nor the consent is part of the settings
  plain.cloud_acknowledged = true;

  SynthesisRequest full = plain;
  full.engine_id = "azure";
  full.voice_id = "azure:Jenny";
  full.pitch = -0.25f;
  full.volume = 0.3f;
  full.style = "cheerful";
  full.style_degree = 0.01f;
  full.emphasis = EmphasisLevel::strong;
  full.voice_effect = "robot \"one\"";
  full.output_format = AudioFormat::mp3;
  full.selection_mode = SelectionMode::from_cursor;
  full.text_effects = {TtsTextEffect{0, 1, TextEffectKind::mute, std::nullopt, std::nullopt},
                       TtsTextEffect{2, 3, TextEffectKind::beep, std::nullopt, std::nullopt}};

  struct Case {
    const SynthesisRequest* request;
    std::uint64_t chunks;
    EngineLocation location;
    const char* expected;
  };
  const Case cases[] = {
      {&plain, 3, EngineLocation::local,
       R"({"chunkCount":3,"emphasis":"none","engineId":"windows-native-tts","format":"wav","locale":"en-US",)"
       R"("location":"local","pitch":0.0,"rate":1.100000023841858,"selectionMode":"entire_document","style":null,)"
       R"("styleDegree":1.0,"textEffectCount":0,"voiceEffect":null,"voiceId":"windows-native-tts:v1","volume":1.0})"},
      {&full, 7, EngineLocation::cloud,
       R"({"chunkCount":7,"emphasis":"strong","engineId":"azure","format":"mp3","locale":"en-US",)"
       R"("location":"cloud","pitch":-0.25,"rate":1.100000023841858,"selectionMode":"from_cursor",)"
       R"("style":"cheerful","styleDegree":0.009999999776482582,"textEffectCount":2,)"
       R"("voiceEffect":"robot \"one\"","voiceId":"azure:Jenny","volume":0.30000001192092896})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_settings_json(*c.request, c.chunks, c.location), c.expected);
  }
}

// Each engine has its own chunk limit, and the total is the sum over the segments. The 6000
// characters need two chunks at 3500 and three at 2800, since two of those hold only 5600.
TEST(ChunkCount, SumsSegmentsAtTheirEnginesLimits) {
  SynthesisRequest native;
  native.engine_id = "windows-native-tts";
  for (int i = 0; i < 1200; ++i) native.text += "word ";  // 6000 characters: two chunks at 3500
  SynthesisRequest amazon = native;
  amazon.engine_id = "amazon";  // three at 2800
  SynthesisRequest unknown = native;
  unknown.engine_id = "nowhere";
  // The fallback 99 keeps a failed count from passing as the expected 0; the counts below fall
  // back to 0, which none of them expects.
  EXPECT_EQ(count_synthesis_chunks({}, false).value_or(99), 0u);
  EXPECT_EQ(count_synthesis_chunks({native, native}, false).value_or(0), 4u);
  EXPECT_EQ(count_synthesis_chunks({amazon}, true).value_or(0), 3u);
  EXPECT_EQ(count_synthesis_chunks({unknown}, true).error(), validation_error("provider"));
  // Local effects and local emphasis change the audio after synthesis: the engine's requests, and so the count,
  // are those of the text without them, never one request for the whole text.
  for (TtsTextEffect effect : {TtsTextEffect{0, 6000, TextEffectKind::whisper, std::nullopt, std::nullopt},
                               TtsTextEffect{0, 6000, TextEffectKind::timbre, "0.5", std::nullopt},
                               TtsTextEffect{0, 6000, TextEffectKind::emphasis, "local:strong", std::nullopt}}) {
    // A fresh copy for each effect, so that one effect is measured at a time. Its range 0 to 6000
    // covers the whole text, and the count must still be the 3 of the plain amazon text.
    SynthesisRequest local = amazon;
    local.text_effects = {effect};
    EXPECT_EQ(count_synthesis_chunks({local}, true).value_or(0), 3u) << to_text(effect.kind);
  }
}

// Drives the command through the shell as JSON text and then reads the database to see what it
// left behind. The project, the database, the scripted synthesizer and the worker helpers come
// from WorkerFixture.
class SynthesizeCommand : public testing::WorkerFixture {
 protected:
  // A request object with the given members after the required ones.
  std::string request(const std::string& text, const std::string& more = "", const std::string& project = "") {
    // The members in more come last, and tests use that to replace a default: with "rate":3 added
    // the object holds rate twice, and the case counts on the later one being read. The text goes
    // through json_text, so control characters and quotes reach the command intact; more and
    // project are pasted as they are and must not break the JSON.
    return R"({"request":{"projectId":")" + (project.empty() ? project_id : project) + R"(","text":)" + json_text(text) +
           R"(,"voiceId":"windows-native-tts:v1","rate":1.1,"pitch":0,"volume":1)" + more + "}}";
  }

  CallAnswer synthesize(const std::string& args) { return shell->call("synthesize", args); }

  std::string job_id_of(const CallAnswer& answer) {
    // A random UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
    // The match covers the whole answer, so an additional member or a different spelling of the id
    // yields "".
    static const std::regex kAnswer(R"re(\{"jobId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re");
    std::smatch m;
    if (answer.kind != CallAnswer::Kind::ok || !std::regex_match(answer.json, m, kAnswer)) return "";
    return m[1];
  }

  // Rows any synthesis writes.
  std::int64_t written() {
    // Five counts in one sum: none can be negative, so 0 proves that all five are empty. Project,
    // profile and voice cache rows are left out, since the tests insert those themselves.
    return scalar("SELECT (SELECT COUNT(*) FROM jobs) + (SELECT COUNT(*) FROM job_inputs) + "
                  "(SELECT COUNT(*) FROM job_queue_order) + (SELECT COUNT(*) FROM voice_snapshots) + "
                  "(SELECT COUNT(*) FROM history_events WHERE event_type = 'job_queued')");
  }

  // A connected provider whose catalog (one voice, with the markup it takes) is cached; acknowledged_at null
  // when not acknowledged.
  void connect_cached_provider(bool enabled, bool acknowledged, const std::string& provider = "azure",
                               const std::string& voice_id = "azure:Jenny") {
    // Removes an earlier profile of the provider first, so a test can call this again with other
    // flags; the consent test does so four times for azure.
    exec("DELETE FROM engine_profiles WHERE engine_id = '" + provider + "'");
    exec("INSERT INTO engine_profiles(id, engine_id, label, enabled, created_at, updated_at, acknowledged_at, "
         "credential_reference) VALUES ('" + provider + "', '" + provider + "', 'Cloud', " +
         std::to_string(enabled ? 1 : 0) + ", 1, 1, " + (acknowledged ? "1" : "NULL") + ", 'provider:" + provider +
         ":0d9e0c52-5fa4-4d37-9a3e-b3b1e3c8bd7e')");
    if (provider == "openai") return;  // its voices are built in
    VoiceSummary voice;
    voice.id = voice_id;
    voice.display_name = "Voice";
    voice.language = "en-US";
    voice.engine_id = provider;
    voice.location = EngineLocation::cloud;
    voice.supports_emphasis = voice.supports_say_as = voice.supports_text_effects = true;
    // The expiry is a minute ahead, which keeps the catalog fresh while a test uses it. A failed
    // ASSERT leaves only this helper, so the test itself goes on.
    ASSERT_TRUE(store_voice_cache(*database, provider, {voice}, now_ms() + 60'000).has_value());
  }
};

// Follows one request from the answer through the stored rows to the spoken text. The worker may
// already be running while the rows are read, so the checks before the wait must use only values
// it leaves as they are; what depends on its progress comes after the wait.
TEST_F(SynthesizeCommand, QueuesTheRenderedJobWithSettingsAndSnapshot) {
  exec("INSERT INTO pronunciations(id, source, replacement, scope, case_sensitive, created_at, updated_at) "
       "VALUES ('r1', 'Taliven', 'Tally Ven', 'global', 1, 1, 1)");
  // An empty engine id stands for the system engine; settings, payload and snapshot must hold its
  // full name instead of the empty text.
  CallAnswer a = synthesize(request("Hello Taliven.", R"(,"engineId":"","locale":"en-US")"));
  const std::string id = job_id_of(a);
  ASSERT_FALSE(id.empty()) << a.json;

  EXPECT_EQ(text("SELECT label FROM jobs WHERE id = ?1", {id}), "Worker");
  EXPECT_EQ(text("SELECT engine_location FROM jobs WHERE id = ?1", {id}), "local");
  EXPECT_EQ(scalar("SELECT total_units FROM jobs WHERE id = ?1", {id}), 1);
  EXPECT_EQ(text("SELECT effective_settings_json FROM jobs WHERE id = ?1", {id}),
            R"({"chunkCount":1,"emphasis":"none","engineId":"windows-native-tts","format":"wav","locale":"en-US",)"
            R"("location":"local","pitch":0.0,"rate":1.100000023841858,"selectionMode":"entire_document",)"
            R"("style":null,"styleDegree":1.0,"textEffectCount":0,"voiceEffect":null,)"
            R"("voiceId":"windows-native-tts:v1","volume":1.0})");
  auto payload = load_job_payload(*database, id);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->engine_id, "windows-native-tts");
  EXPECT_EQ(payload->text, "Hello Tally Ven.");
  EXPECT_EQ(text("SELECT engine_id || ' ' || voice_id FROM voice_snapshots WHERE job_id = ?1", {id}),
            "windows-native-tts windows-native-tts:v1");
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = 'job_queued' AND entity_id = ?1",
                 {id}),
            R"({"kind":"tts_synthesis","location":"local"})");

  // The command's own event comes first; the worker it started sends the rest.
  wait_for_idle_worker();
  auto events = progress_events(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().completed_units, 0);
  EXPECT_EQ(events.back(), (testing::ProgressEvent{id, "completed", 1}));
  EXPECT_EQ(scripted->spoken_texts(), std::vector<std::string>{"Hello Tally Ven."});
}

TEST_F(SynthesizeCommand, TwoRequestsQueueAtConsecutivePositions) {
  const std::string first = job_id_of(synthesize(request("One.")));
  const std::string second = job_id_of(synthesize(request("Two.")));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::int64_t p1 = scalar("SELECT position FROM job_queue_order WHERE job_id = ?1", {first});
  EXPECT_EQ(scalar("SELECT position FROM job_queue_order WHERE job_id = ?1", {second}), p1 + 1);
  // Queue rows stay when the worker takes a job, so its pace does not matter here.
  wait_for_idle_worker();
}

// Each case must fail with its exact error text, and the checks after the loop cover all of them
// together: one stray row from any case makes written() differ from 0.
TEST_F(SynthesizeCommand, RefusalsWriteNothing) {
  // The status doubles as the project id, which is why the cases below name the projects archived
  // and trashed.
  for (const char* status : {"archived", "trashed"}) {
    exec(std::string("INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
                     "VALUES ('") + status + "', 'tts_document', 'Old', '" + status + "', 'en', 1, 1)");
  }
  const std::string not_connected = serialize_app_error(
      AppError{"provider_not_connected", "error.providerNotConnected", false, std::nullopt, nullptr});
  struct Case {
    const char* name;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"rate out of range", request("Hi.", R"(,"rate":3)"), serialize_app_error(validation_error("synthesis"))},
      {"malformed project id", request("Hi.", "", "bad id"), serialize_app_error(validation_error("identifier"))},
      {"malformed locale", request("Hi.", R"(,"locale":"e n")"), serialize_app_error(validation_error("locale"))},
      {"missing project", request("Hi.", "", "no-such-project"), serialize_app_error(validation_error("project"))},
      {"archived project", request("Hi.", "", "archived"), serialize_app_error(validation_error("project"))},
      {"trashed project", request("Hi.", "", "trashed"), serialize_app_error(validation_error("project"))},
      {"missing voice", request("Hi.", R"(,"voiceId":"windows-native-tts:nobody")"),
       serialize_app_error(voice_not_installed_error())},
      {"blank text", request(" \n\t "), serialize_app_error(validation_error("text"))},
      {"text rendered to blanks", request("zz zz"), serialize_app_error(validation_error("text"))},
      {"style on the system engine", request("Hi.", R"(,"style":"cheerful")"),
       serialize_app_error(validation_error("unsupported_tts_feature"))},
      {"mp3 on the system engine", request("Hi.", R"(,"outputFormat":"mp3")"),
       serialize_app_error(validation_error("unsupported_tts_feature"))},
      {"unknown engine", request("Hi.", R"(,"engineId":"nowhere")"), serialize_app_error(validation_error("engine"))},
      {"provider not connected", request("Hi.", R"(,"engineId":"ibm","voiceId":"ibm:x")"), not_connected},
  };
  // The rule turns zz into a blank, so zz zz is not blank as typed and becomes so only once the
  // rules are applied; the text check must therefore look at the rendered text. Inserting the rule
  // after the table is fine, since the cases only hold request strings until the loop.
  exec("INSERT INTO pronunciations(id, source, replacement, scope, case_sensitive, created_at, updated_at) "
       "VALUES ('blank', 'zz', ' ', 'global', 1, 1, 1)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallAnswer a = synthesize(c.args);
    EXPECT_EQ(a.kind, CallAnswer::Kind::error);
    EXPECT_EQ(a.json, c.error);
  }
  EXPECT_EQ(written(), 0);
  EXPECT_TRUE(progress_events().empty());
  EXPECT_FALSE(state->job_worker_running.load());
}

// Characters no markup can carry leave the text before anything is measured; an effect on them alone would
// reach no engine, and each engine would lose it its own way once the job ran. It is refused here, with nothing
// queued, whatever the engine and whatever it makes of the effect (engine markup, local emphasis).
TEST_F(SynthesizeCommand, AnEffectOnDroppedCharactersAloneIsRefusedOnEveryEngine) {
  struct Engine {
    const char* id;
    const char* voice;
    bool mute;      // the engine marks text silent
    bool emphasis;  // the engine emphasises, or imitates emphasis with a pitch or volume it has
  };
  const Engine engines[] = {
      {"", "windows-native-tts:v1", false, true},
      {"azure", "azure:en-US-AvaNeural", true, true},
      {"amazon", "amazon:standard:Joanna", true, true},
      {"google", "google:en-US-Neural2-A", true, true},
      {"ibm", "ibm:en-US_AllisonV3Voice", false, true},
  };
  const std::string refused = serialize_app_error(validation_error("text_effects"));
  for (const Engine& engine : engines) {
    SCOPED_TRACE(engine.voice);
    if (*engine.id != '\0') connect_cached_provider(true, true, engine.id, engine.voice);
    // The rate is given again to override the 1.1 that request() writes, and the consent is set so
    // that a cloud engine cannot be refused for lack of it.
    const std::string voice = std::string(R"(,"engineId":")") + engine.id + R"(","voiceId":")" + engine.voice +
                              R"(","cloudAcknowledged":true,"rate":1)";
    const std::string emphasis =
        voice + R"(,"textEffects":[{"start":2,"end":4,"kind":"emphasis","value":"strong"}])";
    // The two control characters sit at 2 and 3, exactly the range 2 to 4 with its end excluded,
    // so nothing of the effect is left once they are dropped. The literal is split because c and d
    // are hex digits and would otherwise become part of the \x02 escape.
    EXPECT_EQ(synthesize(request("ab\x01\x02" "cd ef.", emphasis)).json, refused);
    if (engine.mute) {
      // Hello takes 0 to 4, so the control character is at 5 and the range 5 to 6 holds nothing
      // else.
      const std::string mute = voice + R"(,"textEffects":[{"start":5,"end":6,"kind":"mute"}])";
      EXPECT_EQ(synthesize(request("Hello\x01 world.", mute)).json, refused);
    }
    // An effect that keeps a character of its own is queued.
    if (!engine.emphasis) continue;
    // One character further: 2 to 5 also takes in the c at 4, so the effect survives the drop.
    const std::string kept = voice + R"(,"textEffects":[{"start":2,"end":5,"kind":"emphasis","value":"strong"}])";
    EXPECT_FALSE(job_id_of(synthesize(request("ab\x01\x02" "cd ef.", kept))).empty());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events WHERE event_type = 'job_queued'"), 5);
  wait_for_idle_worker();
}

// An enabled profile, its acknowledgement and the consent in the request are all required. Each
// refused row clears exactly one of them, so a check that was dropped would let its row through.
TEST_F(SynthesizeCommand, CloudEnginesNeedAConnectedAcknowledgedProfileAndConsent) {
  const std::string cloud = R"(,"engineId":"azure","voiceId":"azure:Jenny")";
  struct Case {
    const char* name;
    bool enabled;
    bool acknowledged;
    bool consent;
  };
  const Case refused[] = {
      {"not connected", false, true, true},
      {"not acknowledged", true, false, true},
      {"no consent in the request", true, true, false},
  };
  const std::string expected = serialize_app_error(
      AppError{"cloud_acknowledgement_required", "error.cloudAcknowledgement", false, std::nullopt, nullptr});
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    connect_cached_provider(c.enabled, c.acknowledged);
    CallAnswer a = synthesize(request("Hi.", cloud + R"(,"cloudAcknowledged":)" + (c.consent ? "true" : "false")));
    EXPECT_EQ(a.json, expected);
  }
  EXPECT_EQ(written(), 0);

  connect_cached_provider(true, true);
  const std::string id = job_id_of(synthesize(request("Hi.", cloud + R"(,"cloudAcknowledged":true)")));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(text("SELECT engine_location FROM jobs WHERE id = ?1", {id}), "cloud");
  // The keys are sorted, so these four members stand next to each other and one search covers
  // them. The request names no locale, yet the settings hold en. An absent row falls back to the
  // empty text and fails the check.
  EXPECT_NE(text("SELECT effective_settings_json FROM jobs WHERE id = ?1", {id}).value_or("").find(
                R"("engineId":"azure","format":"wav","locale":"en","location":"cloud")"),
            std::string::npos);
  wait_for_idle_worker();
}

TEST_F(SynthesizeCommand, AStoredJobIsAnsweredAndRunEvenWithoutItsVoiceSnapshot) {
  // The trigger aborts the insert of the snapshot alone; the job rows have to be stored
  // regardless, and the command must still answer with the job id.
  exec("CREATE TRIGGER refuse_snapshot BEFORE INSERT ON voice_snapshots BEGIN SELECT RAISE(ABORT, 'full'); END");
  CallAnswer a = synthesize(request("Hello."));
  const std::string id = job_id_of(a);
  ASSERT_FALSE(id.empty()) << a.json;
  // Shows that the insert really was refused; otherwise the checks below would prove nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM voice_snapshots"), 0);
  // The worker was started: the job does not wait for the next start of the program.
  wait_for_idle_worker();
  EXPECT_EQ(job(id).status, JobStatus::completed);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 1);
}

}  // namespace
}  // namespace taliven
