// A document whose text hands part of itself to a second voice, over every pair of voice families of each
// engine's catalog and each control and effect (on the request, on the main voice's text, on the second voice's
// own text): `synthesize` and the preview give the same answer, a refused document sends nothing, every job
// `synthesize` accepted completes, and the worker sends nothing for a document refused up front. Then the same
// over generated documents with one to four voice segments. The fake answers as each service does.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "application/app_error.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "providers/cloud_synthesis_goldens.h"
#include "providers/provider_command_fixture.h"
#include "speech/text_preparation.h"
#include "support/wait_until.h"
#include "synthesis/job_worker.h"
#include "synthesis/preview_command.h"
#include "synthesis/synthesis_command.h"
#include "synthesis/voice_listing.h"
#include "synthesis/voice_resolution.h"

namespace taliven::testing {
namespace {

// Each engine's voice families as its catalog lists them.
std::string family_catalog(const std::string& provider) {
  if (provider == "azure") {
    return R"([{"ShortName":"en-US-AvaNeural","DisplayName":"Ava","Locale":"en-US"},)"
           R"({"ShortName":"en-US-JennyNeural","DisplayName":"Jenny","Locale":"en-US","StyleList":["cheerful","sad"]}])";
  }
  if (provider == "amazon") {
    return R"({"Voices":[{"Id":"Joanna","Name":"Joanna","LanguageCode":"en-US",)"
           R"("SupportedEngines":["standard","neural","long-form","generative"]}]})";
  }
  if (provider == "google") {
    std::string voices;
    for (const char* name : {"en-US-Standard-A", "en-US-Wavenet-D", "en-US-Neural2-A", "en-US-Journey-D",
                             "en-US-Chirp-HD-F", "en-US-Chirp3-HD-Charon"}) {
      voices += std::string(voices.empty() ? "" : ",") + R"({"name":")" + name + R"(","languageCodes":["en-US"]})";
    }
    return R"({"voices":[)" + voices + "]}";
  }
  return R"({"voices":[{"name":"en-US_AllisonV3Voice","language":"en-US"},)"
         R"({"name":"en-US_AllisonExpressive","language":"en-US"},{"name":"en-US_EllieNatural","language":"en-US"}]})";
}

struct Family {
  const char* provider;
  const char* voice;
};
const Family kFamilies[] = {
    {"azure", "azure:en-US-AvaNeural"},          {"azure", "azure:en-US-JennyNeural"},
    {"amazon", "amazon:standard:Joanna"},        {"amazon", "amazon:neural:Joanna"},
    {"amazon", "amazon:long-form:Joanna"},       {"amazon", "amazon:generative:Joanna"},
    {"google", "google:en-US-Standard-A"},       {"google", "google:en-US-Wavenet-D"},
    {"google", "google:en-US-Neural2-A"},        {"google", "google:en-US-Journey-D"},
    {"google", "google:en-US-Chirp-HD-F"},       {"google", "google:en-US-Chirp3-HD-Charon"},
    {"ibm", "ibm:en-US_AllisonV3Voice"},         {"ibm", "ibm:en-US_AllisonExpressive"},
    {"ibm", "ibm:en-US_EllieNatural"},           {"openai", "openai:gpt-4o-mini-tts:alloy"},
    {"openai", "openai:gpt-4o-mini-tts:echo"},
};

// "code" or "code:field"; "" for none.
std::string refusal_of(const AppError& error) {
  const std::string code = error.code;
  if (!error.safe_details || !error.safe_details->contains("field")) return code;
  return code + ":" + error.safe_details->at("field");
}

PreviewRequest preview_of(const SynthesisRequest& r) {
  return PreviewRequest{r.project_id, r.text,  r.voice_id,     r.engine_id, r.cloud_acknowledged, r.locale,
                        r.rate,       r.pitch, r.volume,       r.word_pause_ms, r.style, r.style_degree,
                        r.emphasis,   r.voice_effect, r.text_effects};
}

class SegmentVoices : public ProviderCommandFixture {
 protected:
  void SetUp() override {
    ProviderCommandFixture::SetUp();
    if (HasFatalFailure()) return;
    fake.set_handler([](const std::string& request) -> FakeReply {
      if (request.starts_with("POST ")) return answer_as_service(request);
      const std::string provider = provider_of_request(request);
      return {.body = provider == "openai" ? catalog_reply(provider) : family_catalog(provider)};
    });
    for (const std::string& provider : kProviders) {
      auto answer = connect(connect_request(provider));
      ASSERT_EQ(answer.kind, CallAnswer::Kind::ok) << answer.json;
    }
    project = create_project();
  }
  void TearDown() override {
    wait_for_queue();
    ProviderCommandFixture::TearDown();
  }

  // The document of case n: a first sentence in the main voice and a second in the other, each carrying the
  // case's tag so that every request can be told apart.
  SynthesisRequest document(std::size_t n, const Family& main) const {
    const std::string tag = "k" + std::to_string(n) + "x";
    SynthesisRequest r;
    r.project_id = project;
    r.text = tag + " hello " + tag + " from here. ";
    r.engine_id = main.provider;
    r.voice_id = main.voice;
    r.locale = "en-US";
    r.cloud_acknowledged = true;
    return r;
  }
  // Appends a sentence spoken by voice and answers its range.
  static std::pair<std::uint64_t, std::uint64_t> hand_over(SynthesisRequest& r, const std::string& voice,
                                                           std::size_t n, const std::string& locale = "en-US") {
    const std::uint64_t start = count_scalars(r.text);
    r.text += "Then k" + std::to_string(n) + "x speaks now.";
    const std::uint64_t end = count_scalars(r.text);
    r.text_effects.push_back({start, end, TextEffectKind::voice, voice, locale});
    r.text += " ";
    return {start, end};
  }

  // Requests the fake has seen that carry the tag of case n.
  std::size_t sent_for(std::size_t n) const {
    const std::string tag = "k" + std::to_string(n) + "x";
    std::size_t found = 0;
    for (const std::string& request : fake.requests()) {
      if (request.starts_with("POST ") && request.find(tag) != std::string::npos) ++found;
    }
    return found;
  }

  struct Tried {
    std::size_t n;
    std::string refusal;  // synthesize's, "" when queued
    std::string job_id;
    std::size_t preview_sent = 0;
  };

  // The preview and synthesize of one document: the same answer; nothing sent for a refused one. A refused
  // document's payload is queued behind synthesize's back, as a job checked by an older program would be, so
  // the worker is held to the same check.
  Tried attempt(std::size_t n, const SynthesisRequest& request) {
    Tried tried{n, "", "", 0};
    auto preview = preview_voice(*state, preview_of(request));
    tried.preview_sent = sent_for(n);
    auto queued = synthesize(shell, *state, request);
    if (queued) {
      tried.job_id = *queued;
    } else {
      tried.refusal = refusal_of(queued.error());
      tried.job_id = queue_unchecked(request);
    }
    // A preview is always WAV: another format is the job's alone.
    if (request.output_format == AudioFormat::wav) {
      EXPECT_EQ(preview ? "" : refusal_of(preview.error()), tried.refusal);
    }
    if (!preview) {
      EXPECT_EQ(sent_for(n), 0u) << "refused, yet sent";
    }
    return tried;
  }

  // The payload synthesize would store, without its checks.
  std::string queue_unchecked(SynthesisRequest request) {
    auto resolved = resolve_voice(*state, request.engine_id, request.voice_id);
    if (!resolved) return "";
    resolve_local_voice_ids(request.text_effects, resolved->voice, resolved->capabilities.supports_emphasis,
                            resolved->voices);
    JobRecord job;
    job.id = new_uuid_v4();
    job.project_id = request.project_id;
    job.label = "unchecked";
    job.engine_location = EngineLocation::cloud;
    job.total_units = 1000;  // more than it can send: the count is not what is held to the check here
    job.updated_at = now_ms();
    EXPECT_TRUE(enqueue_synthesis_job(*state->database, job, "{}", request).has_value());
    ensure_job_worker(shell);
    return job.id;
  }

  void wait_for_queue() {
    if (state == nullptr) return;
    ASSERT_TRUE(wait_until([&] {
      return !state->job_worker_running.load() && scalar("SELECT COUNT(*) FROM jobs WHERE status IN ('queued', 'running')") == 0;
    }));
  }

  // Every queued job completed with as many requests as it counted; a job refused up front but queued anyway
  // sent nothing if it failed.
  void expect_finished(const std::vector<Tried>& all) {
    ensure_job_worker(shell);
    wait_for_queue();
    for (const Tried& t : all) {
      SCOPED_TRACE("case " + std::to_string(t.n) + " " + t.refusal);
      auto job = get_job(*state->database, t.job_id);
      ASSERT_TRUE(job) << t.job_id;
      const std::size_t by_job = sent_for(t.n) - t.preview_sent;
      if (t.refusal.empty()) {
        EXPECT_EQ(job->status, JobStatus::completed) << job->error_code.value_or("");
        if (job->engine_location == EngineLocation::cloud) {
          EXPECT_EQ(static_cast<std::int64_t>(by_job), job->total_units);
          EXPECT_GT(t.preview_sent, 0u);
        }
      } else if (job->status == JobStatus::failed) {
        EXPECT_EQ(by_job, 0u) << *job->error_code;
        EXPECT_EQ(*job->error_code, t.refusal.substr(0, t.refusal.find(':')));
      }
    }
  }

  std::string project;
};

// What a case sets: a control of the request, or an effect on the main voice's text or on the other voice's.
enum class Where { request, main_text, voice_text };
struct Control {
  const char* what;
  Where where;
  std::optional<TextEffectKind> kind;  // an effect; none: a control of the request
  std::optional<std::string> value;
};

// The voice effect each provider offers (none: OpenAI).
std::optional<std::string> offered_effect(const std::string& provider) {
  if (provider == "azure") return "eq_car";
  if (provider == "amazon") return "whispered";
  if (provider == "google") return "handset-class-device";
  if (provider == "ibm") return std::nullopt;
  return std::nullopt;
}

void apply_control(SynthesisRequest& r, const Control& c, std::pair<std::uint64_t, std::uint64_t> voice_range) {
  const std::string what = c.what;
  if (c.where == Where::request) {
    if (what == "rate") r.rate = 1.3f;
    if (what == "pitch") r.pitch = 0.3f;
    if (what == "volume") r.volume = 0.6f;
    if (what == "emphasis") r.emphasis = EmphasisLevel::moderate;
    if (what == "style") r.style = "cheerful";
    if (what == "voice effect") r.voice_effect = offered_effect(r.engine_id);
    if (what == "mp3") r.output_format = AudioFormat::mp3;
    return;
  }
  std::optional<std::string> value = c.value;
  if (c.kind == TextEffectKind::voice_effect) value = offered_effect(r.engine_id).value_or("whispered");
  // The main voice's text starts with the case's tag, so a segment of it alone is still told apart.
  const std::size_t tag_chars = r.text.find(' ');
  const auto range =
      c.where == Where::main_text ? std::pair<std::uint64_t, std::uint64_t>{0, tag_chars} : voice_range;
  TtsTextEffect effect{range.first, range.second, *c.kind, value, std::nullopt};
  // Effects stand in text order: one on the main voice's text comes before the voice.
  if (c.where == Where::main_text) {
    r.text_effects.insert(r.text_effects.begin(), effect);
  } else {
    r.text_effects.push_back(effect);
  }
}

const Control kControls[] = {
    {"none", Where::request, std::nullopt, std::nullopt},
    {"rate", Where::request, std::nullopt, std::nullopt},
    {"pitch", Where::request, std::nullopt, std::nullopt},
    {"volume", Where::request, std::nullopt, std::nullopt},
    {"emphasis", Where::request, std::nullopt, std::nullopt},
    {"style", Where::request, std::nullopt, std::nullopt},
    {"voice effect", Where::request, std::nullopt, std::nullopt},
    {"mp3", Where::request, std::nullopt, std::nullopt},
    {"say-as", Where::main_text, TextEffectKind::say_as, "digits"},
    {"say-as", Where::voice_text, TextEffectKind::say_as, "digits"},
    {"mute", Where::main_text, TextEffectKind::mute, std::nullopt},
    {"mute", Where::voice_text, TextEffectKind::mute, std::nullopt},
    {"beep", Where::main_text, TextEffectKind::beep, std::nullopt},
    {"beep", Where::voice_text, TextEffectKind::beep, std::nullopt},
    {"rate effect", Where::main_text, TextEffectKind::rate, "1.25"},
    {"rate effect", Where::voice_text, TextEffectKind::rate, "1.25"},
    {"pitch effect", Where::main_text, TextEffectKind::pitch, "0.3"},
    {"pitch effect", Where::voice_text, TextEffectKind::pitch, "0.3"},
    {"volume effect", Where::main_text, TextEffectKind::volume, "0.5"},
    {"volume effect", Where::voice_text, TextEffectKind::volume, "0.5"},
    {"emphasis effect", Where::main_text, TextEffectKind::emphasis, "reduced"},
    {"emphasis effect", Where::voice_text, TextEffectKind::emphasis, "reduced"},
    {"whisper", Where::voice_text, TextEffectKind::whisper, std::nullopt},
    {"style effect", Where::voice_text, TextEffectKind::style, "cheerful"},
    {"voice effect", Where::voice_text, TextEffectKind::voice_effect, std::nullopt},
};

// One engine's pairs a test, so that the engines run side by side.
class SegmentVoicePairs : public SegmentVoices, public ::testing::WithParamInterface<const char*> {
 protected:
  // The engine's families: the catalog's above, or two installed voices of the system synthesizer.
  std::vector<VoiceSummary> families() {
    std::vector<VoiceSummary> found;
    if (std::string_view(GetParam()) != kWindowsNativeEngineId) {
      for (const Family& f : kFamilies) {
        if (std::string_view(f.provider) != GetParam()) continue;
        VoiceSummary voice;
        voice.id = f.voice;
        voice.language = "en-US";
        found.push_back(std::move(voice));
      }
      return found;
    }
    auto installed = list_native_voices(*state);
    if (!installed) return found;
    for (const VoiceSummary& voice : *installed) {
      if (voice.language.starts_with("en") && found.size() < 2) found.push_back(voice);
    }
    return found;
  }
};

TEST_P(SegmentVoicePairs, EveryPairOfFamiliesAndEveryControlIsAnsweredAlikeAndNothingFailsAfterSending) {
  const std::vector<VoiceSummary> voices = families();
  ASSERT_GE(voices.size(), 2u);
  std::vector<Tried> all;
  std::size_t n = 0;
  // A voice effect stays on its engine.
  for (const VoiceSummary& main : voices) {
    for (const VoiceSummary& other : voices) {
      for (const Control& control : kControls) {
        ++n;
        SCOPED_TRACE(std::to_string(n) + " " + main.id + " + " + other.id + ": " + control.what +
                     (control.where == Where::request     ? " (request)"
                      : control.where == Where::main_text ? " (main voice's text)"
                                                          : " (other voice's text)"));
        SynthesisRequest request = document(n, {GetParam(), main.id.c_str()});
        const auto range = hand_over(request, other.id, n, other.language);
        apply_control(request, control, range);
        all.push_back(attempt(n, request));
      }
    }
  }
  expect_finished(all);
}

INSTANTIATE_TEST_SUITE_P(Engines, SegmentVoicePairs, ::testing::Values("azure", "amazon", "google", "ibm", "openai", kWindowsNativeEngineId),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// What a voice does not offer and the request may still ask of the main voice is left out of the other
// voice's requests: an Azure style, a Polly voice effect.
TEST_F(SegmentVoices, AStyleOrEffectTheOtherVoiceLacksIsNotSent) {
  struct Case {
    Family main, other;
    Control control;
    const char* never_sent;
  };
  const Case cases[] = {
      {{"azure", "azure:en-US-JennyNeural"}, {"azure", "azure:en-US-AvaNeural"}, kControls[5], "cheerful"},
      {{"azure", "azure:en-US-JennyNeural"}, {"azure", "azure:en-US-AvaNeural"}, kControls[23], "cheerful"},
      {{"amazon", "amazon:standard:Joanna"}, {"amazon", "amazon:generative:Joanna"}, kControls[6], "whispered"},
      {{"amazon", "amazon:standard:Joanna"}, {"amazon", "amazon:neural:Joanna"}, kControls[24], "whispered"},
  };
  std::vector<Tried> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SynthesisRequest request = document(1000 + i, c.main);
    const auto range = hand_over(request, c.other.voice, 1000 + i);
    apply_control(request, c.control, range);
    all.push_back(attempt(1000 + i, request));
    EXPECT_EQ(all.back().refusal, "") << c.other.voice << ": " << c.control.what;
  }
  expect_finished(all);
  // The other voice's requests, the preview's and the job's, never carry it.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].other.voice) + ": " + cases[i].control.what);
    std::size_t seen = 0;
    for (const std::string& r : fake.requests()) {
      if (r.find("Then k" + std::to_string(1000 + i) + "x") == std::string::npos) continue;
      ++seen;
      EXPECT_EQ(r.find(cases[i].never_sent), std::string::npos) << request_body(r);
    }
    EXPECT_EQ(seen, 2u);
  }
}

// Generated documents of one to four voice segments over every engine's families with controls and effects
// drawn at random (fixed seed): the preview and synthesize agree and no accepted job fails.
TEST_F(SegmentVoices, GeneratedDocumentsWithSeveralVoicesNeverFailAfterSending) {
  std::mt19937 random(20261224);  // fixed: the same documents every run
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::map<std::string, std::vector<const Family*>> by_provider;
  for (const Family& f : kFamilies) by_provider[f.provider].push_back(&f);
  std::vector<Tried> all;
  for (std::size_t n = 2000; n < 2120; ++n) {
    const Family& main = kFamilies[pick(std::size(kFamilies))];
    const auto& voices = by_provider[main.provider];
    SynthesisRequest request = document(n, main);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    const std::size_t segments = 1 + pick(4);
    for (std::size_t s = 0; s < segments; ++s) {
      ranges.push_back(hand_over(request, voices[pick(voices.size())]->voice, n));
      if (pick(2) == 0) request.text += "And back to the first voice k" + std::to_string(n) + "x. ";
    }
    // A control of the request now and then, and effects on some of the voices' texts.
    const Control& wide = kControls[pick(8)];
    apply_control(request, wide, ranges.front());
    std::vector<TtsTextEffect> extra;
    for (const auto& range : ranges) {
      if (pick(3) != 0) continue;
      const Control& c = kControls[8 + pick(std::size(kControls) - 8)];
      if (c.where != Where::voice_text) continue;
      SynthesisRequest holder;
      holder.engine_id = request.engine_id;
      apply_control(holder, c, range);
      extra.push_back(holder.text_effects.front());
    }
    for (TtsTextEffect& effect : extra) request.text_effects.push_back(std::move(effect));
    std::stable_sort(request.text_effects.begin(), request.text_effects.end(),
                     [](const TtsTextEffect& a, const TtsTextEffect& b) { return a.start < b.start; });
    SCOPED_TRACE(std::to_string(n) + " " + main.voice + ", " + std::to_string(segments) + " voices, " + wide.what);
    all.push_back(attempt(n, request));
  }
  expect_finished(all);
}

}  // namespace
}  // namespace taliven::testing
