// Cloud synthesis end to end: the test harness in serve mode against the real Secret Service (run through
// tools/secret-service/run-with-secret-service.sh), every provider host on the loopback fake. Queued jobs of
// three chunks send the hand-written requests and store the joined audio; a long Japanese document goes out in
// requests each service takes; compressed formats made by ffmpeg are stored and served; a preview and a
// cancelled job leave no working file; over every engine, effect and kind of text a job sends exactly the
// requests it counted, keeps every word whole and is refused or spoken exactly as its preview is.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <thread>

#include "application/temp_folder.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher_serve_client.h"
#include "providers/cloud_synthesis_goldens.h"
#include "speech/word_break.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace taliven::testing {
namespace {

bool secret_service_running() { return std::getenv("TALIVEN_TEST_SECRET_SERVICE") != nullptr; }

std::string request_of(const json& fields) { return json{{"request", fields}}.dump(); }

// The fake answers every voice list (and probe) with the provider's one voice, and the synthesis requests
// from a queue the test fills.
class ScriptedProviders {
 public:
  explicit ScriptedProviders(FakeHttpsServer& fake) : fake_(fake) {
    fake.set_handler([this](const std::string& request) -> FakeReply {
      if (request.starts_with("GET ")) {
        for (const std::string& provider : kProviders) {
          if (request.find(host_of(provider)) != std::string::npos) return {.body = catalog_reply(provider)};
        }
        return {};
      }
      std::lock_guard guard(mutex_);
      if (replies_.empty()) return {.status = 500};
      FakeReply reply = std::move(replies_.front());
      replies_.pop_front();
      return reply;
    });
  }
  void push(FakeReply reply) {
    std::lock_guard guard(mutex_);
    replies_.push_back(std::move(reply));
  }
  // The synthesis requests sent so far, in order.
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (auto& r : fake_.requests()) {
      if (r.starts_with("POST ")) out.push_back(r);
    }
    return out;
  }

  static std::string host_of(const std::string& provider) {
    if (provider == "azure") return "Host: eastus.tts.speech.microsoft.com";
    if (provider == "amazon") return "Host: polly.us-east-1.amazonaws.com";
    if (provider == "google") return "Host: texttospeech.googleapis.com";
    if (provider == "ibm") return "Host: api.us-south.text-to-speech.watson.cloud.ibm.com";
    return "Host: api.openai.com";
  }

 private:
  FakeHttpsServer& fake_;
  mutable std::mutex mutex_;
  std::deque<FakeReply> replies_;
};

// Files anywhere under the root whose names mark them as working files.
std::vector<std::string> working_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".taliven-") || name.ends_with(".pcm")) found.push_back(entry.path().string());
  }
  return found;
}

class CloudServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secret_service_running()) GTEST_SKIP() << "run through tools/secret-service/run-with-secret-service.sh";
    ProgramOptions options;
    options.extra_arguments = provider_harness_arguments(fake);
    program = std::make_unique<ServedProgram>(xdg.path(), options);
    ASSERT_NE(program->port(), 0) << program->banner();
    auto created = program->post("create_project", request_of({{"projectType", "tts_document"}, {"title", "Cloud"},
                                                               {"locale", "en-US"}}));
    ASSERT_EQ(created.status, 200) << created.body;
    project = json::parse(created.body).value("id", "");
  }
  // The keyring outlives the program: its items go with their connections, for the tests that count them.
  void TearDown() override {
    if (!program) return;
    for (const std::string& provider : connected) {
      program->post("disconnect_provider", request_of({{"provider", provider}}));
    }
  }
  fs::path data_root() const { return testing::serve_data_root(xdg); }

  void connect(const std::string& provider) {
    auto answer = program->post("connect_provider", R"({"request":)" + connect_request(provider) + "}");
    ASSERT_EQ(answer.status, 200) << answer.body;
    connected.insert(provider);
  }

  json job_request(const std::string& provider, const std::string& text, const std::string& format = "wav") {
    json r = {{"projectId", project}, {"text", text},       {"voiceId", voice_of(provider)}, {"engineId", provider},
              {"locale", "en-US"},    {"rate", 1.1},        {"cloudAcknowledged", true},     {"outputFormat", format}};
    // What each voice takes: OpenAI's model no control, Polly's neural voice no pitch, IBM no volume.
    if (provider == "openai") r["rate"] = 1.0;
    r["pitch"] = provider != "openai" && provider != "amazon" ? 0.5 : 0.0;
    r["volume"] = provider != "openai" && provider != "ibm" ? 0.5 : 1.0;
    return r;
  }

  std::string queue(const json& request) {
    auto queued = program->post("synthesize", request_of(request));
    EXPECT_EQ(queued.status, 200) << queued.body;
    if (queued.status != 200) return "";
    return json::parse(queued.body).value("jobId", "");
  }

  // The job's record as the snapshot shows it, once it left the queue and the worker (none: hung).
  json finished_job(const std::string& id) {
    json finished;
    wait_until([&] {
      auto snapshot = program->post("bootstrap_app", "");
      if (snapshot.status != 200) return false;
      for (const json& job : json::parse(snapshot.body).value("jobs", json::array())) {
        if (job.value("id", "") != id) continue;
        const std::string status = job.value("status", "");
        if (status == "completed" || status == "failed" || status == "cancelled") finished = job;
      }
      return !finished.is_null();
    });
    return finished;
  }

  json job_audio(const std::string& id) {
    auto audio = program->post("get_job_audio", request_of({{"id", id}}));
    return audio.status == 200 ? json::parse(audio.body) : json();
  }

  // The job's artifact row as "byte_size sha256", read beside the running program.
  std::string stored_artifact(const std::string& job_id) {
    auto connection = open_connection((data_root() / "taliven.sqlite3").string(), SQLITE_OPEN_READONLY);
    if (!connection) return "(no database)";
    auto st = connection->query("SELECT byte_size || ' ' || sha256 FROM job_artifacts WHERE job_id = ?1", {job_id});
    if (!st || !st->step().value_or(false)) return "(no row)";
    return st->row().optional_text(0).value_or(std::nullopt).value_or("(null)");
  }

  HttpResult asset(const std::string& path) {
    return raw_http(program->port(), "GET /asset?path=" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(program->port()) + "\r\nCookie: taliven_token=" +
                                         program->token() + "\r\nConnection: close\r\n\r\n");
  }

  TempFolder xdg;
  FakeHttpsServer fake{shared_test_ca()};
  ScriptedProviders providers{fake};
  std::unique_ptr<ServedProgram> program;
  std::string project;
  std::set<std::string> connected;
};

TEST_F(CloudServe, JobsOfEveryProviderSendExactRequestsAndStoreTheirAudio) {
  for (const std::string& provider : kProviders) {
    SCOPED_TRACE(provider);
    connect(provider);
    const ThreeChunks chunks = three_chunks(provider);
    const std::string expected_data = push_three_chunk_replies(providers, provider, 2000);
    const std::size_t before = providers.posts().size();
    const std::string id = queue(job_request(provider, chunks.text));
    json job = finished_job(id);
    ASSERT_EQ(job.value("status", ""), "completed") << job.dump();
    EXPECT_EQ(job.value("completedUnits", 0), 3);
    auto posts = providers.posts();
    ASSERT_EQ(posts.size(), before + 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(posts[before + i], golden_request(provider, chunks.inners[i], wav_format_name(provider))) << i;
    }
    json audio = job_audio(id);
    const fs::path file = audio.value("absolutePath", "");
    auto layout = read_wav_layout(file);
    ASSERT_TRUE(layout) << audio.dump();
    const std::string bytes = read_text(file);
    EXPECT_EQ(bytes.substr(layout->data_offset), expected_data);
    EXPECT_EQ(audio.value("byteSize", 0), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(stored_artifact(id), std::to_string(bytes.size()) + " " + sha256_hex(bytes));
  }
  EXPECT_TRUE(working_files(data_root()).empty());
}

TEST_F(CloudServe, ALongJapaneseDocumentIsSpokenByEveryEngineInRequestsItsServiceTakes) {
  // The fake answers as each service does: a refusal in its own shape for a request it does not take.
  fake.set_handler([](const std::string& request) -> FakeReply {
    if (!request.starts_with("POST ")) return {.body = catalog_reply(provider_of_request(request))};
    return answer_as_service(request);
  });
  // 17,600 characters without a space: sentences of kana and ideographs, each ended by the ideographic stop.
  std::string document;
  while (count_scalars(document) < 17'600) {
    document += "\u3053\u308c\u306f\u9577\u3044\u6587\u66f8\u306e\u4e00\u6587\u3067\u3059\u3002";
  }
  for (const std::string& provider : kProviders) {
    SCOPED_TRACE(provider);
    connect(provider);
    const std::size_t before = providers.posts().size();
    const std::string id = queue(job_request(provider, document));
    json job = finished_job(id);
    ASSERT_EQ(job.value("status", ""), "completed") << job.dump();
    const auto posts = providers.posts();
    const std::vector<std::string> sent(posts.begin() + static_cast<std::ptrdiff_t>(before), posts.end());
    EXPECT_GT(sent.size(), 2u);
    EXPECT_EQ(job.value("completedUnits", 0), static_cast<int>(sent.size()));
    for (const std::string& request : sent) {
      auto finding = service_finding(provider, request);
      EXPECT_FALSE(finding) << finding->rule;
    }
    EXPECT_TRUE(read_wav_layout(job_audio(id).value("absolutePath", "")));
  }
  EXPECT_TRUE(working_files(data_root()).empty());
}

TEST_F(CloudServe, CompressedFormatsAreStoredAndServed) {
  struct Case {
    const char* provider;
    const char* format;
  };
  const Case cases[] = {{"azure", "mp3"},  {"azure", "ogg"},  {"azure", "webm"}, {"amazon", "mp3"}, {"amazon", "ogg"},
                        {"openai", "mp3"}, {"openai", "ogg"}, {"google", "mp3"}, {"google", "ogg"}, {"ibm", "mp3"},
                        {"ibm", "ogg"},    {"ibm", "webm"}};
  std::string connected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.format);
    if (connected != c.provider) connect(c.provider);
    connected = c.provider;
    const std::string file = ffmpeg_audio(c.format);
    ASSERT_FALSE(file.empty());
    const std::string provider = c.provider;
    providers.push({.body = provider == "google" ? R"({"audioContent":")" + base64_encode(file) + "\"}" : file});
    const std::string id = queue(job_request(c.provider, "Hello there.", c.format));
    json job = finished_job(id);
    ASSERT_EQ(job.value("status", ""), "completed") << job.dump();
    json audio = job_audio(id);
    EXPECT_EQ(audio.value("format", ""), c.format);
    const std::string path = audio.value("absolutePath", "");
    EXPECT_TRUE(path.ends_with(std::string(".") + c.format)) << path;
    HttpResult served = asset(path);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, file);
  }
  // Two chunks in mp3 are refused before any request, at the queue or by the job.
  const auto sentences = three_chunk_sentences("ibm");
  const std::size_t before = providers.posts().size();
  auto refused = program->post("synthesize", request_of(job_request("ibm", sentences[0] + " " + sentences[1], "mp3")));
  if (refused.status == 200) {
    json job = finished_job(json::parse(refused.body).value("jobId", ""));
    EXPECT_EQ(job.value("errorCode", ""), "compressed_format_chunking_unsupported") << job.dump();
  } else {
    EXPECT_NE(refused.body.find("compressed_format_chunking_unsupported"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(providers.posts().size(), before);
  EXPECT_TRUE(working_files(data_root()).empty());
}

TEST_F(CloudServe, AFailureAtTheSecondChunkFailsTheJob) {
  struct Case {
    const char* what;
    const char* provider;
    FakeReply second;
    const char* code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"429", "azure", {.status = 429, .reason = "Too Many Requests"}, "provider_rate_limited", true},
      {"503", "azure", {.status = 503, .reason = "Service Unavailable"}, "provider_service_unavailable", true},
      {"no head before the time-out", "azure", {.framing = FakeReply::Framing::no_answer}, "provider_timeout", true},
      {"truncated body", "azure",
       {.body = wav_file(24000, 1, pcm_bytes(64, 2)), .framing = FakeReply::Framing::long_length_then_close},
       "provider_network_failed", true},
      {"not canonical base64", "google", {.body = R"({"audioContent":"Zm9v\nYmFy"})"}, "provider_response_invalid", true},
      {"empty audio", "google", {.body = R"({"audioContent":""})"}, "provider_response_too_large", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!connected.contains(c.provider)) connect(c.provider);
    const auto sentences = three_chunk_sentences(c.provider);
    providers.push(wav_reply(c.provider, pcm_bytes(200, 1)));
    providers.push(c.second);
    const std::string id = queue(job_request(c.provider, sentences[0] + " " + sentences[1] + " " + sentences[2]));
    json job = finished_job(id);
    EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
    EXPECT_EQ(job.value("errorCode", ""), c.code);
    EXPECT_EQ(job.value("retryable", !c.retryable), c.retryable);
    EXPECT_TRUE(job_audio(id).is_null());
    EXPECT_EQ(stored_artifact(id), "(no row)");
  }
  EXPECT_TRUE(working_files(data_root()).empty());
  // No output file either: the generated folder holds nothing of these jobs.
  const fs::path generated = data_root() / "projects" / project / "generated";
  EXPECT_TRUE(!fs::exists(generated) || fs::is_empty(generated));
}

TEST_F(CloudServe, PreviewAndCancelLeaveNoWorkingFile) {
  connect("azure");
  providers.push({.body = wav_file(24000, 2, pcm_bytes(1920, 1))});
  providers.push({.body = wav_file(24000, 2, pcm_bytes(1920, 2))});
  auto preview = program->post("preview_voice", request_of({{"text", "Hello there"}, {"voiceId", voice_of("azure")},
                                                            {"engineId", "azure"}, {"cloudAcknowledged", true},
                                                            {"locale", "en-US"}, {"rate", 1}, {"pitch", 0},
                                                            {"volume", 1}, {"wordPauseMs", 200}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  const fs::path preview_file = json::parse(preview.body).value("absolutePath", "");
  EXPECT_EQ(preview_file.parent_path(), data_root() / "temp" / "previews");
  EXPECT_TRUE(read_wav_layout(preview_file));

  // The second chunk is held back: the fake answers nothing until the program leaves. Left alone the job would
  // fail on the provider limit; cancelled, it ends as cancelled and the fake sees the connection close.
  const auto sentences = three_chunk_sentences("azure");
  providers.push(wav_reply("azure", pcm_bytes(200, 1)));
  providers.push({.framing = FakeReply::Framing::no_answer});
  const std::size_t before = providers.posts().size();
  const std::string id = queue(job_request("azure", sentences[0] + " " + sentences[1]));
  ASSERT_TRUE(wait_until([&] { return providers.posts().size() == before + 2; }));
  const std::size_t closed = fake.closed_connections();
  ASSERT_EQ(program->post("cancel_job", request_of({{"id", id}})).status, 200);
  json job = finished_job(id);
  EXPECT_EQ(job.value("status", ""), "cancelled") << job.dump();
  EXPECT_TRUE(wait_until([&] { return fake.closed_connections() > closed; }));
  EXPECT_TRUE(job_audio(id).is_null());
  // The job reads as cancelled at once; its worker removes the working file once the aborted request returns.
  EXPECT_TRUE(wait_until([&] { return working_files(data_root()).empty(); }));
}


// ---- one plan: what a job counts is what it sends ----

// The voices of the plan table: each engine, and Google's two kinds (markup, and text only).
struct PlanVoice {
  const char* provider;
  const char* voice;
};
const PlanVoice kPlanVoices[] = {
    {"azure", "azure:en-US-AvaNeural"},         {"amazon", "amazon:neural:Joanna"},
    {"openai", "openai:gpt-4o-mini-tts:alloy"}, {"google", "google:en-US-Neural2-A"},
    {"google", "google:en-US-Chirp3-HD-Charon"}, {"ibm", "ibm:en-US_AllisonV3Voice"},
};

// The fake as each service: Google's catalog with both kinds of voice, every synthesis answered or refused as
// the service would.
void answer_as_services(FakeHttpsServer& fake) {
  fake.set_handler([](const std::string& request) -> FakeReply {
    if (request.starts_with("POST ")) return answer_as_service(request);
    const std::string provider = provider_of_request(request);
    if (provider == "google") {
      return {.body = R"({"voices":[{"name":"en-US-Neural2-A","languageCodes":["en-US"]},)"
                      R"({"name":"en-US-Chirp3-HD-Charon","languageCodes":["en-US"]}]})"};
    }
    return {.body = catalog_reply(provider)};
  });
}

std::u32string normalised(std::string_view text) {
  std::u32string out;
  for (char32_t c : decode_utf8(text)) {
    if (is_white_space(c)) {
      if (!out.empty() && out.back() != U' ') out.push_back(U' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// What one synthesis request gives a listener, cut where it marks a sentence (<s>, <p>): the pieces heard apart.
std::vector<std::u32string> heard_pieces(const std::string& request) {
  const std::string provider = provider_of_request(request);
  const std::string body = request_body(request);
  std::string text = body;
  if (provider != "azure") {
    const json parsed = json::parse(body, nullptr, false);
    if (provider == "amazon") text = parsed.value("Text", "");
    if (provider == "ibm") text = parsed.value("text", "");
    if (provider == "openai") return {normalised(parsed.value("input", ""))};
    if (provider == "google") {
      const json& input = parsed.value("input", json::object());
      if (input.contains("text")) return {normalised(input.value("text", ""))};
      text = input.value("ssml", "");
    }
  }
  static const std::regex kMark("</?(s|p)( [^>]*)?>");
  std::vector<std::u32string> pieces;
  for (std::sregex_token_iterator it(text.begin(), text.end(), kMark, -1), end; it != end; ++it) {
    std::u32string piece = normalised(spoken_text(*it));
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return pieces;
}

// "" when the requests' pieces, in order, are the input's text from its start to its end, each ending where a
// word ends (no word of these texts is over any bound); else what went wrong. White space is not compared: a
// word pause joins a word and the stops after it without the space between.
std::string pieces_keep_words(const std::string& input, const std::vector<std::string>& requests) {
  const std::u32string text = normalised(input);
  const std::vector<std::size_t> words = word_boundaries(text);
  std::size_t at = 0;
  for (const std::string& request : requests) {
    for (const std::u32string& piece : heard_pieces(request)) {
      for (char32_t c : piece) {
        if (c == U' ') continue;
        while (at < text.size() && text[at] == U' ') ++at;
        if (at == text.size() || text[at] != c) return "not the input's next text: " + encode_utf8(piece);
        ++at;
      }
      if (!std::binary_search(words.begin(), words.end(), at)) return "a word cut after: " + encode_utf8(piece);
    }
  }
  if (at != text.size()) return "text not sent: " + encode_utf8(text.substr(at));
  return "";
}

// The longest sentence of a Google request in bytes, as the service may find its sentences; 0 for another.
std::size_t longest_google_sentence(const std::string& request) {
  if (provider_of_request(request) != "google") return 0;
  const json input = json::parse(request_body(request), nullptr, false).value("input", json::object());
  const bool ssml = input.contains("ssml");
  std::size_t longest = 0;
  for (const std::string& sentence : google_sentences(input.value(ssml ? "ssml" : "text", ""), ssml)) {
    longest = std::max(longest, trim_white_space(std::string_view(sentence)).size());
  }
  return longest;
}

// "code" or "code:field" of a refusal; "" for an answer that is not one.
std::string refusal_of(const HttpResult& answer) {
  if (answer.status == 200) return "";
  const json error = json::parse(answer.body, nullptr, false);
  if (!error.is_object() || !error.contains("code")) return "unreadable: " + answer.body;
  const json details = error.value("safeDetails", json());
  return error.value("code", "") + (details.is_object() ? ":" + details.value("field", "") : "");
}

class PlanServe : public CloudServe {
 protected:
  void SetUp() override {
    CloudServe::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    answer_as_services(fake);
    for (const std::string& provider : kProviders) connect(provider);
  }

  json plan_request(const PlanVoice& voice, const std::string& text, std::vector<TtsTextEffect> effects,
                    std::uint32_t word_pause_ms, const char* format, float rate) {
    json effect_list = json::array();
    for (const TtsTextEffect& e : effects) {
      effect_list.push_back({{"start", e.start}, {"end", e.end}, {"kind", to_text(e.kind)}, {"value", e.value ? json(*e.value) : json()}});
      if (e.voice_locale) effect_list.back()["voiceLocale"] = *e.voice_locale;
    }
    return {{"projectId", project}, {"text", text},       {"voiceId", voice.voice},   {"engineId", voice.provider},
            {"locale", "en-US"},    {"rate", rate},       {"pitch", 0},               {"volume", 1},
            {"cloudAcknowledged", true}, {"wordPauseMs", word_pause_ms}, {"outputFormat", format},
            {"textEffects", effect_list}};
  }

  // The job's row beside the running program: status, completed and total units, error code.
  struct JobRow {
    std::string status;
    std::int64_t completed = -1, total = -1;
    std::string error;
  };
  JobRow job_row(const std::string& id) {
    JobRow row;
    auto connection = open_connection((data_root() / "taliven.sqlite3").string(), SQLITE_OPEN_READONLY);
    if (!connection) return row;
    auto st = connection->query(
        "SELECT status || ' ' || completed_units || ' ' || total_units || ' ' || COALESCE(error_code, '') FROM jobs "
        "WHERE id = ?1",
        {id});
    if (!st || !st->step().value_or(false)) return row;
    std::istringstream fields(st->row().optional_text(0).value_or(std::nullopt).value_or(""));
    fields >> row.status >> row.completed >> row.total >> row.error;
    return row;
  }
  JobRow finished_row(const std::string& id) {
    JobRow row;
    wait_until([&] {
      row = job_row(id);
      return row.status == "completed" || row.status == "failed" || row.status == "cancelled";
    });
    return row;
  }

  std::vector<std::string> posts_since(std::size_t before) const {
    const auto all = providers.posts();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }

  // Every request the service takes, holds no Google sentence over the bound and keeps the input's words.
  void expect_sent_as_planned(const std::string& text, const std::vector<std::string>& sent) {
    for (const std::string& request : sent) {
      auto finding = service_finding(provider_of_request(request), request);
      EXPECT_FALSE(finding) << finding->rule;
      EXPECT_LE(longest_google_sentence(request), kGoogleSentenceBytes) << request_body(request).substr(0, 400);
    }
    EXPECT_EQ(pieces_keep_words(text, sent), "");
  }

  // The preview and the job of one request: both refuse with the same code and field, or the preview speaks and
  // the job completes with as many units as requests sent. A preview has no output format: where it speaks, a
  // job in a format the request cannot be joined in is refused with `refused_when_spoken`.
  void expect_one_plan(const json& request, const std::string& refused_when_spoken = "") {
    const std::string text = request.value("text", "");
    json fields = request;
    fields.erase("outputFormat");
    fields.erase("projectId");
    const std::size_t spoken_before = providers.posts().size();
    const HttpResult spoken = program->post("preview_voice", request_of(fields));
    std::string preview_refusal = refusal_of(spoken);
    // A request refused for what it asks is refused before its first request.
    if (preview_refusal.starts_with("validation_failed")) {
      EXPECT_EQ(providers.posts().size(), spoken_before);
    }
    if (preview_refusal.empty()) {
      expect_sent_as_planned(text, posts_since(spoken_before));
      preview_refusal = refused_when_spoken;
    }
    const std::size_t before = providers.posts().size();
    const HttpResult queued = program->post("synthesize", request_of(request));
    // Refused by the preview too, such a job may be refused for its format first.
    if (refusal_of(queued) != refused_when_spoken || refused_when_spoken.empty()) {
      EXPECT_EQ(refusal_of(queued), preview_refusal);
    }
    if (queued.status != 200) {
      EXPECT_EQ(providers.posts().size(), before);
      return;
    }
    const JobRow row = finished_row(json::parse(queued.body).value("jobId", ""));
    const auto sent = posts_since(before);
    EXPECT_EQ(row.status, "completed") << row.error;
    EXPECT_EQ(row.total, static_cast<std::int64_t>(sent.size()));
    EXPECT_EQ(row.completed, row.total);
    expect_sent_as_planned(text, sent);
  }
};

std::string repeated(const std::string& piece, std::size_t chars) {
  std::string text;
  while (count_scalars(text) < chars) text += piece;
  return text;
}

TEST_F(PlanServe, EveryEngineEffectAndTextSendsWhatItCountedAndSpeaksAsItsPreview) {
  struct Text {
    const char* what;
    std::string text;
    std::uint32_t word_pause_ms = 0;
    const char* format = "wav";
  };
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += "line " + std::to_string(i) + " alpha bravo charlie delta echo foxtrot\n";
  std::string long_sentences;
  for (const char* word : {"alpha", "bravo", "charlie"}) {
    long_sentences += repeated(std::string(word) + " kilo lima mike november, oscar papa quebec romeo ", 480) + "end. ";
  }
  const std::vector<Text> texts = {
      {"long sentences", long_sentences},
      {"long lines without a stop", lines},
      {"symbols after a word", "Happy birthday to you all " + repeated("\U0001F389", 60)},
      {"japanese", repeated("\u3053\u308c\u306f\u9577\u3044\u6587\u66f8\u306e\u4e00\u6587\u3067\u3059\u3002", 2000)},
      {"chinese", repeated("\u8fd9\u662f\u4e00\u4e2a\u5f88\u957f\u7684\u6587\u6863\uff0c\u6211\u4eec\u7528\u5b83"
                           "\u6765\u6d4b\u8bd5\u3002", 1500)},
      {"mixed scripts", repeated("Order 4096 went to \u6771\u4eac on 2026 12 18 with 1024 units. ", 1500)},
      {"word pauses wav", "Good morning, bright world.", 200, "wav"},
      {"word pauses mp3", "Good morning, bright world.", 200, "mp3"},
      {"word pauses ogg", "Good morning, bright world.", 200, "ogg"},
  };
  struct Effect {
    const char* what;
    std::optional<TextEffectKind> kind;
    std::optional<std::string> value;
    bool whole;  // over the whole text, else over its first four characters (a word of the word-pause text)
  };
  const std::vector<Effect> effects = {
      {"none", std::nullopt, std::nullopt, true},
      {"whisper", TextEffectKind::whisper, std::nullopt, true},
      {"soft", TextEffectKind::soft, std::nullopt, true},
      {"breath", TextEffectKind::breath, std::nullopt, true},
      {"drc", TextEffectKind::drc, std::nullopt, true},
      {"timbre", TextEffectKind::timbre, "0.3", true},
      {"emphasis", TextEffectKind::emphasis, "strong", true},
      {"say-as", TextEffectKind::say_as, "characters", false},
  };
  for (const PlanVoice& voice : kPlanVoices) {
    for (const Text& text : texts) {
      for (const Effect& effect : effects) {
        SCOPED_TRACE(std::string(voice.voice) + ", " + text.what + ", " + effect.what);
        std::vector<TtsTextEffect> list;
        if (effect.kind) {
          list.push_back({0, effect.whole ? count_scalars(text.text) : 4, *effect.kind, effect.value, std::nullopt});
        }
        const json request = plan_request(voice, text.text, list, text.word_pause_ms, text.format, 1.0f);
        // Words spoken one by one are joined as WAV: another format is refused before the job is queued.
        const bool compressed = std::string_view(text.format) != "wav";
        expect_one_plan(request, compressed ? "validation_failed:multi_voice_output_format" : "");
      }
    }
  }
  EXPECT_TRUE(working_files(data_root()).empty());
}

// A second voice on part of the text, through the whole program: what that voice cannot take (a pitch, a say-as
// on its text) is refused by the preview and by synthesize alike before anything is sent, and what it takes is
// spoken and completes with the requests it counted.
TEST_F(PlanServe, ASecondVoiceIsHeldToWhatItTakesBeforeAnythingIsSent) {
  const std::string first = "Hello from the first voice. ";
  const std::string text = first + "Then the second voice speaks.";
  const std::uint64_t start = count_scalars(first), end = count_scalars(text);
  struct Case {
    const char* what;
    float rate, pitch;
    std::optional<TextEffectKind> kind;  // an effect on the second voice's text
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"nothing more", 1.0f, 0.0f, std::nullopt, std::nullopt},
      {"a rate on the request", 1.3f, 0.0f, std::nullopt, std::nullopt},
      {"a pitch on the request", 1.0f, 0.3f, std::nullopt, std::nullopt},
      {"a say-as on its text", 1.0f, 0.0f, TextEffectKind::say_as, "digits"},
      {"a rate on its text", 1.0f, 0.0f, TextEffectKind::rate, "1.25"},
      {"a pitch on its text", 1.0f, 0.0f, TextEffectKind::pitch, "0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TtsTextEffect> effects = {
        {start, end, TextEffectKind::voice, "google:en-US-Chirp3-HD-Charon", std::string("en-US")}};
    if (c.kind) effects.push_back({start, end, *c.kind, c.value, std::nullopt});
    json request = plan_request({"google", "google:en-US-Neural2-A"}, text, effects, 0, "wav", c.rate);
    request["pitch"] = c.pitch;
    expect_one_plan(request);
  }
  EXPECT_TRUE(working_files(data_root()).empty());
}

// Generated requests, the same to the preview and to the queue: the same answer, code and field, for each, and
// every job accepted completes with the requests it counted.
TEST_F(PlanServe, GeneratedRequestsGetTheSameAnswerFromThePreviewAndTheQueue) {
  std::mt19937 random(20261218);  // fixed: the same inputs every run
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> pieces = {
      "Plain words here. ",      "a clause, another clause; ", "donors incl. the large ones ",
      "line without a stop\n",   "\U0001F389\U0001F389\U0001F389 ", "\u3053\u308c\u306f\u6587\u66f8\u3067\u3059\u3002",
      "\u8fd9\u662f\u6587\u6863\uff0c", "4096 1024 ", "\u6771\u4eac ", "end! ",
  };
  // Ranges from word boundary to word boundary: a range is a segment of its own, and one through a word would
  // cut it as the user asked.
  const TextEffectKind kinds[] = {TextEffectKind::whisper, TextEffectKind::soft,   TextEffectKind::breath,
                                  TextEffectKind::drc,     TextEffectKind::timbre, TextEffectKind::emphasis,
                                  TextEffectKind::say_as,  TextEffectKind::rate};
  const float rates[] = {0.5f, 1.0f, 1.5f, 2.0f};
  for (int n = 0; n < 40; ++n) {
    std::string text;
    const std::size_t target = 20 + pick(2500);
    while (count_scalars(text) < target) text += pieces[pick(pieces.size())];
    const std::uint32_t pause = pick(5) == 0 && target < 200 ? 150 : 0;
    std::vector<TtsTextEffect> effects;
    if (pause == 0 && pick(4) != 0) {
      const std::vector<std::size_t> bounds = word_boundaries(decode_utf8(text));
      const std::size_t first = pick(bounds.size() - 1);
      const std::size_t start = bounds[first];
      const std::size_t end = bounds[first + 1 + pick(bounds.size() - first - 1)];
      const TextEffectKind kind = kinds[pick(std::size(kinds))];
      std::optional<std::string> value;
      if (kind == TextEffectKind::timbre) value = "-0.4";
      if (kind == TextEffectKind::emphasis) value = pick(2) ? "moderate" : "reduced";
      if (kind == TextEffectKind::say_as) value = "digits";
      if (kind == TextEffectKind::rate) value = "1.25";
      effects.push_back({start, end, kind, value, std::nullopt});
    }
    const PlanVoice& voice = kPlanVoices[pick(std::size(kPlanVoices))];
    const float rate = std::string_view(voice.provider) == "openai" ? 1.0f : rates[pick(std::size(rates))];
    SCOPED_TRACE(std::to_string(n) + " " + voice.voice + ": " + text.substr(0, 80));
    expect_one_plan(plan_request(voice, text, effects, pause, "wav", rate));
  }
  EXPECT_TRUE(working_files(data_root()).empty());
}

}  // namespace
}  // namespace taliven::testing
