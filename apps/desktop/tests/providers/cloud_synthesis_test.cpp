// Cloud synthesis against the loopback fake: each provider's exact requests for a three-chunk segment and the
// joined artifact, one-chunk markup, every voice, format and script checked against what its service documents
// (and each documented rule against the form it refuses), the request and reply edge cases, failures at the
// second chunk, the refusals that send nothing, cancellation, and the repair of streamed WAV sizes.
#include "providers/cloud_synthesis.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "application/base64.h"
#include "application/ids.h"
#include "application/unicode_text.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/provider/polly_signing.h"
#include "infrastructure/provider/provider_http.h"
#include "providers/cloud_synthesis_goldens.h"
#include "providers/provider_command_fixture.h"
#include "providers/provider_rules.h"
#include "speech/text_preparation.h"
#include "support/wait_until.h"
#include "synthesis/engine_synthesis.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace taliven::testing {

namespace {

// The data body of a WAV file.
std::string wav_data(const fs::path& path) {
  // A file that doesn't parse yields a readable marker instead of a failure here, so the caller's
  // comparison with the expected samples fails and shows why.
  auto layout = read_wav_layout(path);
  if (!layout) return "(not a wav)";
  std::ifstream in(path, std::ios::binary);
  // Offset and length both come from the parsed layout, not from a fixed 44-byte header, so chunks
  // placed before the data don't shift what is compared.
  in.seekg(static_cast<std::streamoff>(layout->data_offset));
  std::string data(layout->data_length, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// Files of the folder other than the output itself.
std::vector<std::string> leftovers(const fs::path& folder, const fs::path& output) {
  std::vector<std::string> names;
  // A folder that was never created counts as having no leftovers; directory_iterator would throw
  // on it.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The comparison is on the full path, so the output must be given as the iterator spells it,
    // under the same folder. An empty path matches no entry, and then the output itself is listed
    // too.
    if (entry.path() != output) names.push_back(entry.path().filename().string());
  }
  return names;
}

// Shared ground for the tests that go through the connected profile and the whole segment. A test
// connects a provider, queues replies on the fake, calls synthesize, then compares sent() and the
// output folder with what it expects. The request log is never cleared; sent_before marks where
// the part of interest begins.
class CloudSynthesis : public ProviderCommandFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the output folder lies under the data root, which
    // belongs to that fixture.
    ProviderCommandFixture::SetUp();
    fs::create_directories(out_folder());
  }
  fs::path out_folder() const { return data_root() / "out"; }
  // One fixed path serves every synthesis of a test, so a test that synthesizes repeatedly removes
  // the file in between. Otherwise a check that no file exists, or a comparison of its content,
  // could see an earlier result.
  fs::path output() const { return out_folder() / "segment.wav"; }

  // Connects the provider (its probe is answered by the fake's default) and counts requests from there.
  void connect_provider(const std::string& provider) {
    auto answer = connect(connect_request(provider));
    // ASSERT in a helper returns from the helper only. The calling test runs on after a refused
    // connection, with sent_before unchanged.
    ASSERT_EQ(answer.kind, CallAnswer::Kind::ok) << answer.json;
    // Taken after the connection is made, so the connection's own requests fall before the mark
    // and sent() starts with the first synthesis request.
    sent_before = fake.request_count();
  }
  std::vector<std::string> sent() const {
    // Copies the tail of the fake's log. With 4 requests logged and sent_before at 1, the last 3
    // are returned, oldest first.
    auto all = fake.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(sent_before), all.end()};
  }

  // Builds an acceptable, consenting request with controls away from their defaults, so that the
  // prosody markup or parameters show up in the exact requests. Tests then change single fields of
  // it.
  static SynthesisRequest segment_for(const std::string& provider, std::string text) {
    SynthesisRequest s;
    s.engine_id = provider;
    s.voice_id = voice_of(provider);
    s.locale = "en-US";
    s.cloud_acknowledged = true;
    s.text = std::move(text);
    // Each control is set only where the provider is given it here: openai gets none of the three,
    // amazon no pitch, ibm no volume, while azure and google get all. The golden requests count on
    // these same values.
    if (provider != "openai") s.rate = 1.1f;
    if (provider != "openai" && provider != "amazon") s.pitch = 0.5f;
    if (provider != "openai" && provider != "ibm") s.volume = 0.5f;
    return s;
  }

  // Runs one segment through synthesize_cloud_segment into the fixed output path. A null cancel
  // flag is replaced by a fresh one that stays false, and a null seen simply drops the progress
  // numbers.
  Status synthesize(const SynthesisRequest& segment, CancelFlag cancel = nullptr, std::vector<std::uint64_t>* seen = nullptr) {
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    // Progress always reports success, so the callback itself never stops a synthesis; it only
    // records the number handed over for each finished chunk.
    ChunkProgress progress = [seen](std::uint64_t n) -> Status {
      if (seen) seen->push_back(n);
      return {};
    };
    return synthesize_cloud_segment(*state, segment, output(), cancel, progress);
  }

  // Length of the fake's request log when the provider was last connected. Connecting another
  // provider moves it forward, which is why one test can loop over providers and still count from
  // zero each time.
  std::size_t sent_before = 0;
};

// Runs the same scenario for each provider: a text that needs three chunks, three queued replies,
// and one file that must hold the three sample runs in order.
TEST_F(CloudSynthesis, ThreeChunksAreThreeExactRequestsJoinedInOrder) {
  for (const std::string& provider : kProviders) {
    SCOPED_TRACE(provider);
    connect_provider(provider);
    const ThreeChunks chunks = three_chunks(provider);
    // The replies must be queued before the synthesis starts, as it sends its requests within the
    // call. The helper hands back the sample bytes that the joined file should contain.
    const std::string expected_data = push_three_chunk_replies(fake, provider, 1000);
    std::vector<std::uint64_t> seen;
    auto ok = synthesize(segment_for(provider, chunks.text), nullptr, &seen);
    ASSERT_TRUE(ok) << ok.error().code;
    auto requests = sent();
    // Fatal on purpose: the loop below indexes the first three requests and would read past the
    // end of a shorter list.
    ASSERT_EQ(requests.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // The whole request is compared, headers and body alike, so a change in header order,
      // escaping or number format shows up here as well as a wrong cut between chunks.
      EXPECT_EQ(requests[i], golden_request(provider, chunks.inners[i], wav_format_name(provider))) << i;
    }
    EXPECT_EQ(wav_data(output()), expected_data);
    // Progress counts finished chunks from 1, once per chunk and in order.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
    // Nothing but the joined file may stay in the folder, so any per-chunk working file must be
    // gone once the join is done.
    EXPECT_TRUE(leftovers(out_folder(), output()).empty());
    fs::remove(output());
  }
}

// Checks how nested markup is ordered when several effects meet on one short text. The text "2026
// & go" also shows that the ampersand is escaped while the tags around it are not.
TEST_F(CloudSynthesis, OneChunkCarriesTheMarkupItsProviderTakes) {
  using K = TextEffectKind;
  struct Case {
    const char* provider;
    std::function<void(SynthesisRequest&)> setup;
    std::string inner;  // inside the prosody element (google: inside speak)
  };
  // Nesting runs from the outside in. Azure, google and ibm put emphasis around the say-as
  // element, and azure and ibm put the style around both. Amazon has no emphasis here: the voice
  // effect encloses the news domain, which encloses the say-as.
  const std::vector<Case> cases = {
      {"azure",
       [](SynthesisRequest& s) {
         // The effect covers the first four characters, "2026", so the closing tag falls before
         // the space and the rest of the text stays outside it.
         s.text_effects = {{0, 4, K::say_as, "date", std::nullopt}};
         s.emphasis = EmphasisLevel::moderate;
         s.style = "cheerful";
         // 0.125 is exact in binary and lies halfway between 0.12 and 0.13, so it pins the
         // rounding to two decimals: the expected markup has 0.12, the even neighbour.
         s.style_degree = 0.125f;
       },
       "<mstts:express-as style='cheerful' styledegree='0.12'><emphasis level='moderate'><say-as interpret-as='date'>"
       "2026</say-as> &amp; go</emphasis></mstts:express-as>"},
      {"amazon",
       [](SynthesisRequest& s) {
         s.text_effects = {{0, 4, K::say_as, "cardinal", std::nullopt}};
         s.style = "newscaster";
         s.voice_effect = "drc";
       },
       "<amazon:effect name='drc'><amazon:domain name='news'><say-as "
       "interpret-as='cardinal'>2026</say-as> &amp; go</amazon:domain></amazon:effect>"},
      {"google",
       [](SynthesisRequest& s) {
         s.text_effects = {{0, 4, K::say_as, "digits", std::nullopt}};
         s.emphasis = EmphasisLevel::reduced;
       },
       "<emphasis level='reduced'><say-as interpret-as='digits'>2026</say-as> &amp; go</emphasis>"},
      {"ibm",
       [](SynthesisRequest& s) {
         s.text_effects = {{0, 4, K::say_as, "ordinal", std::nullopt}};
         s.emphasis = EmphasisLevel::strong;
         s.style = "GoodNews";
       },
       "<express-as style='GoodNews'><emphasis level='strong'><say-as interpret-as='ordinal'>2026</say-as> &amp; "
       "go</emphasis></express-as>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    connect_provider(c.provider);
    fake.push(wav_reply(c.provider, pcm_bytes(100, 1)));
    SynthesisRequest segment = segment_for(c.provider, "2026 & go");
    // Applied after segment_for, so the case's fields are laid over the usual rate, pitch and
    // volume. The expected string therefore holds only what stands inside the prosody element.
    c.setup(segment);
    auto ok = synthesize(segment);
    ASSERT_TRUE(ok) << ok.error().code;
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], golden_request(c.provider, c.inner, wav_format_name(c.provider)));
    fs::remove(output());
  }
}

// The first chunk succeeds and the second fails in a different way each time. Whatever the cause,
// the error code and its retry flag must come through, no third request may go out, and the folder
// must end up empty.
TEST_F(CloudSynthesis, FailureAtTheSecondChunkLeavesNothing) {
  // Only the four-byte tag at the front differs from a proper WAV, so the transfer itself succeeds
  // and the failure can only come from reading the audio.
  const std::string broken_wav = wav_file(24000, 1, pcm_bytes(64, 2)).replace(0, 4, "RIFX");
  struct Case {
    const char* what;
    const char* provider;
    FakeReply second;
    const char* code;
    bool retryable;
  };
  // Limits, outages, time-outs and cut transfers are marked retryable, since the same request may
  // succeed later; unusable audio and an overlong sentence are not. "Zh==" decodes to one byte but
  // leaves non-zero bits in its last digit, where the canonical form is "Zg==", so it is refused
  // as an invalid reply. An empty audioContent gets a code of its own and isn't retryable.
  const std::vector<Case> cases = {
      {"rate limited", "azure", {.status = 429, .reason = "Too Many Requests"}, "provider_rate_limited", true},
      {"unavailable", "openai", {.status = 503, .reason = "Service Unavailable"}, "provider_service_unavailable", true},
      {"throttled by header", "amazon", {.status = 400, .headers = {{"x-amzn-ErrorType", "ThrottlingException"}}},
       "provider_rate_limited", true},
      {"no head before the time-out", "ibm", {.framing = FakeReply::Framing::no_answer}, "provider_timeout", true},
      {"truncated body", "azure",
       {.body = wav_file(24000, 1, pcm_bytes(64, 2)), .framing = FakeReply::Framing::long_length_then_close},
       "provider_network_failed", true},
      {"a reply that is no wav", "azure", {.body = broken_wav}, "audio_invalid", false},
      {"google: not canonical base64", "google", {.body = R"({"audioContent":"Zh=="})"}, "provider_response_invalid", true},
      {"google: empty audio", "google", {.body = R"({"audioContent":""})"}, "provider_response_too_large", false},
      {"google: a sentence too long", "google",
       {.status = 400,
        .body = R"({"error":{"code":400,"message":"This request contains sentences that are too long.",)"
                R"("status":"INVALID_ARGUMENT"}})"},
       "provider_sentence_too_long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect_provider(c.provider);
    const auto sentences = three_chunk_sentences(c.provider);
    // Replies are used in the order they are queued: a good one for the first chunk, then the
    // case's failure.
    fake.push(wav_reply(c.provider, pcm_bytes(200, 1)));
    fake.push(c.second);
    std::vector<std::uint64_t> seen;
    // The three sentences are joined by single spaces, so the text would need three requests if
    // the second one did not fail.
    auto ok = synthesize(segment_for(c.provider, sentences[0] + " " + sentences[1] + " " + sentences[2]), nullptr, &seen);
    ASSERT_FALSE(ok);
    EXPECT_STREQ(ok.error().code, c.code);
    EXPECT_EQ(ok.error().retryable, c.retryable);
    // Two requests prove two things: the third chunk was never tried, and a retryable failure is
    // not repeated at this level. Repeating it is left to the caller.
    EXPECT_EQ(sent().size(), 2u);
    // Only the finished first chunk is reported; the failed one must not be counted.
    EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
    // The audio of the first chunk had already arrived, so this shows that a partial result never
    // appears under the output name.
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_TRUE(leftovers(out_folder(), output()).empty());
  }
}

// Each case changes an otherwise acceptable request so that it must be refused before anything
// goes over the network. The end of the test checks the other side of the limit and the consent
// kept on the profile.
TEST_F(CloudSynthesis, RefusalsSendNothing) {
  connect_provider("amazon");
  const std::size_t limit = *provider_chunk_limit("amazon");
  const auto sentences = three_chunk_sentences("amazon");
  struct Case {
    const char* what;
    std::function<void(SynthesisRequest&)> setup;
    // A std::string and not a char pointer, so that EXPECT_EQ with the error's code compares the
    // characters and not two addresses.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two chunks in mp3",
       [&](SynthesisRequest& s) {
         // Two sentences that need two chunks. Only the WAV parts can be joined here, so mp3 is
         // refused instead of being sent in pieces.
         s.text = sentences[0] + " " + sentences[1];
         s.output_format = AudioFormat::mp3;
       },
       "compressed_format_chunking_unsupported"},
      {"effects one character over the limit",
       [&](SynthesisRequest& s) {
         // Text effects keep the whole segment in one request, so the text can't be split to fit.
         // One character over the limit has to be refused, although the effect itself covers a
         // single character.
         s.text = std::string(limit + 1, 'x');
         s.text_effects = {{0, 1, TextEffectKind::say_as, "characters", std::nullopt}};
       },
       "text_effect_range_too_large"},
      {"no consent on the request", [](SynthesisRequest& s) { s.cloud_acknowledged = false; },
       "cloud_acknowledgement_required"},
      {"another provider's voice", [](SynthesisRequest& s) { s.voice_id = "azure:x"; }, "validation_failed"},
      {"blank text", [](SynthesisRequest& s) { s.text = " \n "; }, "validation_failed"},
      {"webm from polly", [](SynthesisRequest& s) { s.output_format = AudioFormat::webm; }, "validation_failed"},
  };
  for (const Case& c : cases) {
    SynthesisRequest segment = segment_for("amazon", "Hello.");
    c.setup(segment);
    auto ok = synthesize(segment);
    ASSERT_FALSE(ok) << c.what;
    EXPECT_EQ(ok.error().code, c.expected) << c.what;
    EXPECT_TRUE(sent().empty()) << c.what;
    EXPECT_TRUE(leftovers(out_folder(), output()).empty()) << c.what;
  }
  // This test never connected ibm, so the missing connection is reported and no request is sent.
  // The std::string on the right makes it a comparison of text, since two char pointers would be
  // compared by address.
  EXPECT_EQ(synthesize(segment_for("ibm", "Hello.")).error().code, std::string("provider_not_connected"));
  EXPECT_TRUE(sent().empty());

  // At the limit with effects: one request, the whole text.
  fake.push(wav_reply("amazon", pcm_bytes(100, 1)));
  // Exactly the limit is still accepted, so together with the case of limit + 1 this fixes the
  // boundary from both sides.
  SynthesisRequest at_limit = segment_for("amazon", std::string(limit, 'x'));
  at_limit.text_effects = {{0, 1, TextEffectKind::say_as, "characters", std::nullopt}};
  ASSERT_TRUE(synthesize(at_limit));
  EXPECT_EQ(sent().size(), 1u);

  // A profile connected without acknowledgement refuses even a consenting request.
  fs::remove(output());
  // Changes the stored profile directly, leaving it connected but without an acknowledgement.
  // Consent is needed in both places, on the profile and on the request.
  exec("UPDATE engine_profiles SET acknowledged_at = NULL WHERE engine_id = 'amazon'");
  EXPECT_EQ(synthesize(segment_for("amazon", "Hello.")).error().code, std::string("cloud_acknowledgement_required"));
  // Still the single request of the text at the limit; the refusal added none.
  EXPECT_EQ(sent().size(), 1u);
}

// Covers a cancel that arrives while a reply is awaited and one that is set before any work
// begins. The first has to end the open exchange at once, the second has to stop the request from
// being sent.
TEST_F(CloudSynthesis, CancelWhileAChunkIsAwaitedClosesTheConnection) {
  connect_provider("azure");
  const auto sentences = three_chunk_sentences("azure");
  fake.push(wav_reply("azure", pcm_bytes(200, 1)));
  // Held back: the fake answers nothing until the client leaves. Left alone the exchange would end in
  // provider_timeout; the cancel's own code shows it ended the request.
  fake.push({.framing = FakeReply::Framing::no_answer});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Written by the worker and read only after join(), which orders the two accesses. The optional
  // tells a synthesis that never returned a result from one that returned an error.
  std::optional<Status> result;
  std::thread worker([&] { result = synthesize(segment_for("azure", sentences[0] + " " + sentences[1]), cancel); });
  // Two requests past the mark mean that the first chunk was answered and the second is now held
  // back, so the cancel lands during the wait and not before it.
  const bool awaited = wait_until([&] { return fake.request_count() >= sent_before + 2; });
  // Read before the cancel, so that a connection closed earlier is not taken for the one the
  // cancel closes.
  const std::size_t closed = fake.closed_connections();
  // Cancel and join come before any ASSERT. A failed ASSERT returns from the test, and destroying
  // a thread that is still joinable would end the whole process.
  cancel->store(true);
  worker.join();
  ASSERT_TRUE(awaited);
  // Checks that a result was stored before it is dereferenced, then that it is an error, since the
  // next line reads its code.
  ASSERT_TRUE(result && !*result);
  EXPECT_STREQ(result->error().code, "job_cancelled");
  // The fake notices the closed connection on its own time, so the count is polled and not read
  // once.
  EXPECT_TRUE(wait_until([&] { return fake.closed_connections() > closed; }));
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(leftovers(out_folder(), output()).empty());

  // Set before the first chunk: no request at all (the next synthesis's request is the peer's only one).
  const std::size_t before = fake.request_count();
  auto set = std::make_shared<std::atomic<bool>>(true);
  EXPECT_STREQ(synthesize(segment_for("azure", "Hello."), set).error().code, "job_cancelled");
  fake.push(wav_reply("azure", pcm_bytes(100, 1)));
  fs::remove(output());
  ASSERT_TRUE(synthesize(segment_for("azure", "Hello.")));
  // Counted only after a later synthesis has completed. A request wrongly sent by the cancelled
  // call would have reached the log by then and made this two more instead of one.
  EXPECT_EQ(fake.request_count(), before + 1);
}

// ---- every voice, format and script against what its service documents ----

// Long sentences as formal writing has them, each over 300 bytes, with the clause marks of its language.
const std::map<std::string, std::string>& long_sentences() {
  // Built once on first use and returned by reference, so references to the sentences stay valid
  // for the whole run. The keys double as script names in script_text.
  static const std::map<std::string, std::string> sentences = {
      {"english legal",
       "WHEREAS the Licensor, being the owner of all rights, title and interest in and to the Software described in "
       "Schedule A hereto, including without limitation all copyrights, patents and trade secrets therein, desires to "
       "grant to the Licensee, and the Licensee desires to obtain from the Licensor, a non-exclusive licence to use "
       "the Software; and WHEREAS the parties wish to set out the terms and conditions of that licence in writing, "
       "the parties agree as follows."},
      {"spanish",
       "En la lecci\u00f3n encontrar\u00e1s un video subtitulado de una charla de un divulgador, responsable de "
       "comunicaci\u00f3n cient\u00edfica de un instituto de ense\u00f1anza, explicando c\u00f3mo distintos tipos de "
       "bacterias beneficiosas intervienen, a trav\u00e9s de la fermentaci\u00f3n, en la producci\u00f3n de distintos "
       "alimentos que comemos cada ma\u00f1ana."},
      {"german",
       "Die Vertragsparteien verpflichten sich, s\u00e4mtliche im Rahmen der Zusammenarbeit erlangten "
       "Gesch\u00e4ftsgeheimnisse, insbesondere Kundendaten, Preiskalkulationen und "
       "Produktentwicklungsunterlagen, auch nach Beendigung dieses Vertrages vertraulich zu behandeln und "
       "ausschlie\u00dflich zu den in diesem Vertrag vereinbarten Zwecken zu verwenden."},
      {"japanese long",
       "\u672c\u5951\u7d04\u306e\u5f53\u4e8b\u8005\u306f\u3001\u76f8\u624b\u65b9\u304b\u3089\u958b\u793a"
       "\u3055\u308c\u305f\u6280\u8853\u4e0a\u53ca\u3073\u55b6\u696d\u4e0a\u306e\u60c5\u5831\u3092\u3001"
       "\u672c\u5951\u7d04\u306e\u76ee\u7684\u4ee5\u5916\u306b\u4f7f\u7528\u3057\u3066\u306f\u306a\u3089"
       "\u305a\u3001\u307e\u305f\u3001\u76f8\u624b\u65b9\u306e\u66f8\u9762\u306b\u3088\u308b\u4e8b\u524d"
       "\u306e\u627f\u8afe\u3092\u5f97\u306a\u3044\u9650\u308a\u3001\u7b2c\u4e09\u8005\u306b\u958b\u793a"
       "\u3057\u3066\u306f\u306a\u3089\u306a\u3044\u3082\u306e\u3068\u3057\u3001\u672c\u5951\u7d04\u306e"
       "\u7d42\u4e86\u5f8c\u3082\u540c\u69d8\u3068\u3059\u308b\u3002"},
      {"chinese long",
       "\u53cc\u65b9\u540c\u610f\uff0c\u5728\u672c\u5408\u540c\u6709\u6548\u671f\u5185\u53ca\u5408\u540c"
       "\u7ec8\u6b62\u540e\u4e09\u5e74\u5185\uff0c\u5bf9\u56e0\u5c65\u884c\u672c\u5408\u540c\u800c\u83b7"
       "\u5f97\u7684\u5bf9\u65b9\u7684\u5546\u4e1a\u79d8\u5bc6\u3001\u6280\u672f\u8d44\u6599\u548c\u5ba2"
       "\u6237\u4fe1\u606f\u4e25\u683c\u4fdd\u5bc6\uff0c\u672a\u7ecf\u5bf9\u65b9\u4e66\u9762\u540c\u610f"
       "\uff0c\u4e0d\u5f97\u5411\u4efb\u4f55\u7b2c\u4e09\u65b9\u62ab\u9732\uff0c\u4e5f\u4e0d\u5f97\u7528"
       "\u4e8e\u672c\u5408\u540c\u4ee5\u5916\u7684\u4efb\u4f55\u76ee\u7684\uff0c\u5e76\u5e94\u91c7\u53d6"
       "\u4e00\u5207\u5408\u7406\u63aa\u65bd\u9632\u6b62\u4e0a\u8ff0\u4fe1\u606f\u6cc4\u9732\u3002"},
  };
  return sentences;
}

// A text of about n characters in the script. Short scripts: sentences of ten words, the last four scripts with
// no break point in them at all, or (pdf) carrying the characters XML forbids that text copied from PDFs holds.
// Long sentences: the script's own, one after another. "no stop": words and spaces, no sentence end at all.
std::string script_text(const std::string& script, std::size_t n) {
  // Adds whole pieces until at least n characters are reached, so the result may overshoot by up
  // to one piece. The script must be one of the names tested below or a key of long_sentences():
  // any other name would add nothing and the loop would never end.
  std::string text;
  std::size_t chars = 0;
  for (int word = 0; chars < n; ++word) {
    // True for every tenth piece (9, 19, 29 and so on), the one that closes a sentence in the
    // scripts that have sentences.
    const bool last = word % 10 == 9;
    std::string piece;
    if (long_sentences().contains(script)) piece = long_sentences().at(script) + " ";
    if (script == "no stop") piece = "word" + std::to_string(word) + " ";
    // The closing piece carries all five characters that XML markup escapes, so escaping makes the
    // request longer than the character count suggests, and a cut must not fall inside an entity.
    if (script == "latin") piece = last ? "Tom & Jerry's \"show\" <on>. " : "word" + std::to_string(word) + " ";
    if (script == "cyrillic") piece = last ? "\u043a\u043e\u043d\u0435\u0446. " : "\u0441\u043b\u043e\u0432\u043e ";
    // Japanese and Chinese have no spaces: sentences end at the ideographic full stop.
    if (script == "japanese") piece = last ? "\u3067\u3059\u3002" : "\u9577\u3044\u6587\u66f8\u306f";
    if (script == "chinese") piece = last ? "\u7684\u3002" : "\u8fd9\u662f\u4e00\u4e2a\u957f\u6587\u6863";
    // Thai writes no space between words, one between phrases, and has no full stop.
    if (script == "thai") piece = last ? "\u0e20\u0e32\u0e29\u0e32 " : "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22";
    if (script == "katakana run") piece = "\u30ab\u30bf\u30ab\u30ca";
    // Six scalars with a vowel sign and a joining mark among them, so the run has positions where
    // a cut would separate a mark from its letter.
    if (script == "devanagari run") piece = "\u0928\u092e\u0938\u094d\u0924\u0947";
    if (script == "one long word") piece = "abcdefgh";
    // Form feed, U+0001, vertical tab and U+FFFE are not allowed in XML 1.0 even when escaped, so
    // they have to be gone from any markup that is sent.
    if (script == "pdf") piece = last ? "end of page.\f\x01\x0b\uFFFE " : "word" + std::to_string(word) + " ";
    text += piece;
    // Counts Unicode scalars, not bytes, because the limit that n is derived from is in
    // characters. Each Japanese character here takes three bytes, so a byte count would stop at
    // about a third of the wanted length.
    chars += count_scalars(piece);
  }
  return text;
}

// Sends a broad mix of texts and settings for each voice and lets service_finding judge every
// request against the documented rules. It compares with no golden text, so a new voice or script
// needs only a row in a table.
TEST_F(CloudSynthesis, EveryVoiceFormatAndScriptMakesRequestsItsServiceTakes) {
  // Made before any request waits on them: ffmpeg may take longer than the client's time-out.
  for (const char* extension : {"mp3", "ogg", "webm"}) ASSERT_FALSE(ffmpeg_audio(extension).empty()) << extension;
  // The handler replaces queued replies: a POST is answered as its service would, anything else
  // gets the default reply. The number of requests per case can then vary without counting replies
  // beforehand.
  fake.set_handler([](const std::string& request) -> FakeReply {
    if (!request.starts_with("POST ")) return {};
    return answer_as_service(request);
  });
  struct Voice {
    const char* provider;
    const char* id;
    bool say_as, emphasis;  // what the catalog offers for the voice
    bool imitates_strong;   // a strong word emphasis has a pitch to change
  };
  // Voices of one provider must stand next to each other, because the loop connects again only
  // when the provider changes from one row to the next.
  const Voice voices[] = {
      {"azure", "azure:en-US-GuyNeural", true, true, true},
      {"amazon", "amazon:standard:Joanna", true, true, true},
      {"amazon", "amazon:neural:Joanna", true, false, false},
      {"amazon", "amazon:long-form:Danielle", true, false, false},
      {"amazon", "amazon:generative:Ruth", true, false, false},
      {"google", "google:en-US-Neural2-A", true, true, true},
      {"google", "google:en-US-Chirp3-HD-Charon", false, false, false},
      {"google", "google:en-US-Chirp-HD-F", false, false, false},
      {"google", "google:en-US-Journey-D", false, false, false},
      {"ibm", "ibm:en-US_AllisonExpressive", true, true, true},
      {"ibm", "ibm:en-US_AllisonV3Voice", true, false, true},
      {"openai", "openai:gpt-4o-mini-tts:alloy", false, false, false},
  };
  // The numeric value ends up in the case's name, so "latin 0" is neutral, "thai 2" is slow and
  // "spanish 1" is fast in a failure message.
  enum class Controls { neutral, fast, slow };
  std::string connected;
  std::size_t checked = 0;
  for (const Voice& voice : voices) {
    if (connected != voice.provider) connect_provider(voice.provider);
    connected = voice.provider;
    // What the product reports for the voice is what it may send.
    const TtsCapabilities caps = voice_capabilities(*engine_output_formats(voice.provider), voice.id);
    const std::size_t limit = caps.max_input_chars;
    struct Case {
      std::string what;
      std::string text;
      AudioFormat format;
      Controls controls;  // rate, pitch and volume away from their defaults where the voice takes them
      bool effects;       // a say-as effect and the segment's emphasis, where the voice takes them
      const char* word_emphasis;  // a local emphasis level on the first word, or none
      bool several;       // the text needs more than one request
    };
    std::vector<Case> cases;
    // A little over one request's worth of each script: at least two requests, the first filled near its limit.
    const std::pair<const char*, Controls> scripts[] = {
        {"latin", Controls::neutral},    {"latin", Controls::slow},       {"cyrillic", Controls::fast},
        {"japanese", Controls::neutral}, {"japanese", Controls::fast},    {"japanese", Controls::slow},
        {"chinese", Controls::neutral},  {"chinese", Controls::slow},     {"thai", Controls::neutral},
        {"thai", Controls::slow},        {"katakana run", Controls::neutral}, {"devanagari run", Controls::slow},
        {"one long word", Controls::neutral}, {"pdf", Controls::neutral},
        {"english legal", Controls::neutral}, {"english legal", Controls::slow}, {"spanish", Controls::fast},
        {"german", Controls::neutral},       {"japanese long", Controls::neutral}, {"chinese long", Controls::slow},
        {"no stop", Controls::neutral},      {"no stop", Controls::fast}};
    for (const auto& [script, controls] : scripts) {
      // A quarter over the limit forces a second request: a limit of 3,000 characters would give a
      // text of at least 3,750. These cases use WAV, the format whose parts can be joined.
      cases.push_back({std::string(script) + " " + std::to_string(static_cast<int>(controls)),
                       script_text(script, limit + limit / 4), AudioFormat::wav, controls, false, nullptr, true});
    }
    // Every format the voice offers is tried with a text short enough for one request, since
    // compressed audio in several chunks is refused.
    for (AudioFormat format : caps.output_formats) {
      cases.push_back({std::string("short ") + to_text(format), "Hello there.", format, Controls::fast, false, nullptr,
                       false});
    }
    cases.push_back({"effects", "2026 is near.", AudioFormat::wav, Controls::fast, true, nullptr, false});
    // Effects keep the whole segment in one request, long sentences and all.
    cases.push_back({"effects in long sentences", "2026 " + script_text("english legal", 900), AudioFormat::wav,
                     Controls::fast, true, nullptr, false});
    // The "local:" levels are carried out on the finished audio and not by the service, so they
    // are tested through the splitting into segments and are kept out of the markup.
    for (const char* level : {"local:strong", "local:reduced"}) {
      cases.push_back({level, "Word emphasis here.", AudioFormat::wav, Controls::neutral, false, level, false});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(voice.id) + ": " + c.what);
      SynthesisRequest request = segment_for(voice.provider, c.text);
      request.voice_id = voice.id;
      request.output_format = c.format;
      const bool fast = c.controls == Controls::fast, slow = c.controls == Controls::slow;
      // Overwrites the values from segment_for, which go by provider, with ones that go by voice.
      // Fast gives 1.5, slow 0.5, and neutral or an unsupported rate 1.0.
      request.rate = caps.supports_rate && (fast || slow) ? (fast ? 1.5f : 0.5f) : 1.0f;
      // Pitch moves against the rate, down for fast and up for slow, so both signs are covered by
      // the same cases.
      request.pitch = caps.supports_pitch && (fast || slow) ? (fast ? -0.4f : 0.4f) : 0.0f;
      request.volume = caps.supports_volume && (fast || slow) ? 0.5f : 1.0f;
      // Covers "2026" at the start of both effect texts, so those texts have to go on beginning
      // with the number.
      if (c.effects && voice.say_as) request.text_effects = {{0, 4, TextEffectKind::say_as, "cardinal", std::nullopt}};
      if (c.effects && voice.emphasis) request.emphasis = EmphasisLevel::moderate;
      // A word emphasis reaching across the cuts of a long sentence.
      if (c.effects && voice.emphasis && c.text.size() > 500) {
        request.text_effects.push_back({10, 400, TextEffectKind::emphasis, "strong", std::nullopt});
      }
      if (c.word_emphasis) request.text_effects = {{0, 4, TextEffectKind::emphasis, c.word_emphasis, std::nullopt}};
      // Turns the request into the segments a job would run. An emphasis that the voice can't
      // imitate is refused at this point, before anything is sent.
      auto segments = prepare_engine_segments(request);
      // Only the controls it has: a strong emphasis needs a pitch; a reduced one is also quieter.
      const bool imitated = c.word_emphasis == nullptr || voice.imitates_strong ||
                            (std::string_view(c.word_emphasis) == "local:reduced" && caps.supports_volume);
      if (!imitated) {
        ASSERT_FALSE(segments);
        EXPECT_EQ(segments.error(), emphasis_unavailable_error());
        continue;
      }
      ASSERT_TRUE(segments) << segments.error();
      // Taken per case, because one voice runs many cases on the same connection and sent() would
      // return the requests of them all.
      const std::size_t before = fake.request_count();
      // Loops by value on purpose, since the next line removes effects from the segment.
      for (SynthesisRequest segment : *segments) {
        std::erase_if(segment.text_effects, is_local_effect);  // applied to the audio, as jobs do
        auto ok = synthesize(segment);
        ASSERT_TRUE(ok) << ok.error();
        fs::remove(output());
      }
      const auto all = fake.requests();
      const std::vector<std::string> requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      if (c.several) {
        // Confirms that the text really was split; without it a limit set too high would let these
        // cases pass with no chunking done.
        EXPECT_GT(requests.size(), 1u);
      }
      for (const std::string& request : requests) {
        // An empty result means that the service would take the request. Otherwise it names the
        // broken rule.
        auto finding = service_finding(voice.provider, request);
        // The text streamed after the macro is evaluated only when the check fails, which is
        // exactly when finding holds a value to dereference.
        EXPECT_FALSE(finding) << finding->rule << "\n" << request.substr(0, 600);
        ++checked;
      }
    }
  }
  // Guards against a run that passes because hardly anything was checked, for example if a table
  // were emptied or the cases skipped.
  EXPECT_GT(checked, 60u);
}

// Each rule of the validator refuses the form a real service refuses, as requests went out before.
TEST(ServiceRules, EachRuleRefusesTheFormItsServiceRefuses) {
  // Wraps the text in a valid speak element and fixes the voice, so engine, format, sample rate
  // and inner markup are the only things that can break a rule.
  const auto polly = [](const std::string& engine, const std::string& format, const std::string& rate,
                        const std::string& text) {
    return post("polly.us-east-1.amazonaws.com", "/v1/speech", "Content-Type: application/json\r\n",
                nlohmann::json{{"Engine", engine}, {"OutputFormat", format}, {"SampleRate", rate},
                               {"Text", "<speak version='1.0' xml:lang='en-US'>" + text + "</speak>"},
                               {"TextType", "ssml"}, {"VoiceId", "Joanna"}}.dump());
  };
  // Input and audio settings are passed as raw JSON, so a case can choose between text and ssml
  // and can leave a member out altogether, which matters where its mere presence is refused.
  const auto google = [](const std::string& voice, const nlohmann::json& input, const nlohmann::json& config) {
    return post("texttospeech.googleapis.com", "/v1/text:synthesize", "Content-Type: application/json\r\n",
                nlohmann::json{{"audioConfig", config}, {"input", input},
                               {"voice", {{"languageCode", "en-US"}, {"name", voice}}}}.dump());
  };
  const auto ibm = [](const std::string& markup) {
    return post("api.us-south.text-to-speech.watson.cloud.ibm.com", "/instances/abc/v1/synthesize?voice=en-US_AllisonV3Voice",
                "Accept: audio/wav\r\nContent-Type: application/json\r\n", nlohmann::json{{"text", markup}}.dump());
  };
  // An empty rate leaves out the prosody element completely; otherwise the text is wrapped in one
  // that carries the given rate.
  const auto azure = [](const std::string& text, const std::string& rate) {
    const std::string body = rate.empty() ? text : "<prosody rate='" + rate + "'>" + text + "</prosody>";
    return post("eastus.tts.speech.microsoft.com", "/cognitiveservices/v1", "Content-Type: application/ssml+xml\r\n",
                "<speak version='1.0' xml:lang='en-US'><voice name='en-US-AvaNeural'>" + body + "</voice></speak>");
  };
  const auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Holds a pitch and a rate at their neutral values. The Chirp 3 HD case is still refused with
  // it, so for such voices the member has to be absent, not zero.
  const nlohmann::json linear16 = {{"audioEncoding", "LINEAR16"}, {"pitch", 0.0}, {"speakingRate", 1.0}};
  // Each repeat is 11 bytes but only 6 characters. The loop stops at 637 repeats, 7,007 bytes and
  // 3,822 characters: over 5,000 when counted in bytes, under it when counted in characters.
  std::string cyrillic;
  while (cyrillic.size() < 7000) cyrillic += "\u0441\u043b\u043e\u0432\u043e ";
  // Five bytes per repeat, so 1,010 repeats give exactly 5,050 bytes before the speak element is
  // added around them.
  std::string english;
  while (english.size() < 5050) english += "word ";
  // 322 bytes, as reported refused; cut at the space at byte 163.
  const std::string spanish_sentence =
      "En la lecci\u00f3n encontrar\u00e1s un video subtitulado de una charla de un divulgador, responsable de "
      "comunicaci\u00f3n cient\u00edfica de un instituto de ense\u00f1anza, explicando c\u00f3mo distintos tipos de "
      "bacterias beneficiosas intervienen, a trav\u00e9s de la fermentaci\u00f3n, en la producci\u00f3n de distintos "
      "alimentos que comemos cada ma\u00f1ana.";
  // One hand-made request and the verdict expected for it. The status is ignored for accepted
  // requests, which carry 0. A status of 200 together with a rule marks a request that the service
  // answers but doesn't carry out in full.
  struct Case {
    const char* what;
    std::string provider;
    std::string request;
    std::string rule;  // empty: the service takes it
    int status;
  };
  // Accepted and refused forms stand close together, so a rule that is too strict fails as surely
  // as one that is too loose. The azure minutes depend on length and rate: 4,300 Japanese
  // characters at 1.5 last as long as about 2,867 at 1.0, under the accepted 2,900, while 8,000
  // English ones at 0.75 last as long as about 10,667.
  const std::vector<Case> cases = {
      {"polly neutral prosody as signed percentages", "amazon",
       polly("standard", "pcm", "16000", "<prosody rate='+0%' pitch='+0%' volume='+0%'>Hi</prosody>"), "polly.prosody", 400},
      {"polly rate as a percentage of the default", "amazon",
       polly("standard", "pcm", "16000", "<prosody rate='110%' pitch='+25%' volume='-6.0dB'>Hi</prosody>"), "", 0},
      {"polly volume as a percentage", "amazon", polly("neural", "pcm", "16000", "<prosody volume='-50%'>Hi</prosody>"),
       "polly.prosody", 400},
      {"polly pitch on neural", "amazon", polly("neural", "pcm", "16000", "<prosody rate='110%' pitch='+25%'>Hi</prosody>"),
       "polly.pitch_engine", 400},
      {"polly pitch on generative", "amazon", polly("generative", "mp3", "16000", "<prosody pitch='-5%'>Hi</prosody>"),
       "polly.pitch_engine", 400},
      {"polly emphasis on long-form", "amazon", polly("long-form", "mp3", "16000", "<emphasis level='strong'>Hi</emphasis>"),
       "polly.emphasis_engine", 400},
      {"polly ogg_opus at 16000", "amazon", polly("neural", "ogg_opus", "16000", "Hi"), "polly.sample_rate", 400},
      {"polly ogg_opus at 48000", "amazon", polly("neural", "ogg_opus", "48000", "Hi"), "", 0},
      {"polly 3,001 billed characters", "amazon", polly("neural", "mp3", "16000", std::string(3001, 'a')),
       "polly.text_length", 400},
      {"polly 6,001 characters with tags", "amazon",
       polly("neural", "mp3", "16000", [] {
         std::string escaped;  // 1,200 spoken characters, 6,000 as written
         for (int i = 0; i < 1200; ++i) escaped += "&amp;";
         // The tags push the written length over 6,000 while the spoken text stays at 1,200, so
         // only the limit on the length as written can be the one exceeded.
         return "<prosody rate='110%'>" + escaped + "</prosody>";
       }()),
       "polly.text_length", 400},
      {"google cyrillic over 5,000 bytes", "google", google("en-US-Neural2-A", {{"ssml", "<speak>" + cyrillic + "</speak>"}}, linear16),
       "google.input_bytes", 400},
      {"google ssml to chirp 3 hd", "google", google("en-US-Chirp3-HD-Charon", {{"ssml", "<speak>Hi</speak>"}}, linear16),
       "google.ssml_voice", 400},
      {"google ssml to journey", "google", google("en-US-Journey-D", {{"ssml", "<speak>Hi</speak>"}}, linear16),
       "google.ssml_voice", 400},
      {"google pitch to chirp 3 hd", "google", google("en-US-Chirp3-HD-Charon", {{"text", "Hi"}}, linear16),
       "google.pitch_voice", 400},
      {"google text, no pitch, to chirp 3 hd", "google",
       google("en-US-Chirp3-HD-Charon", {{"text", "Hi"}}, {{"audioEncoding", "LINEAR16"}, {"speakingRate", 1.0}}), "", 0},
      {"ibm english over 5 KB", "ibm", ibm("<speak version='1.0' xml:lang='en-US'>" + english + "</speak>"),
       "ibm.text_bytes", 400},
      {"ibm volume in prosody", "ibm",
       ibm("<speak version='1.0' xml:lang='en-US'><prosody rate='+10%' pitch='+25%' volume='+0%'>Hi</prosody></speak>"),
       "ibm.prosody", 400},
      {"ibm rate and pitch", "ibm",
       ibm("<speak version='1.0' xml:lang='en-US'><prosody rate='+10%' pitch='+25%'>Hi</prosody></speak>"), "", 0},
      {"openai speed to gpt-4o-mini-tts", "openai",
       post("api.openai.com", "/v1/audio/speech", "Content-Type: application/json\r\n",
            R"({"input":"Hi","model":"gpt-4o-mini-tts","response_format":"wav","speed":1.1,"voice":"alloy"})"),
       "openai.speed_ignored", 200},
      {"google speaking rate 1.0 to journey", "google",
       google("en-US-Journey-D", {{"text", "Hi"}}, {{"audioEncoding", "LINEAR16"}, {"speakingRate", 1.0}}),
       "google.rate_voice", 400},
      {"google speaking rate to chirp hd", "google",
       google("en-US-Chirp-HD-F", {{"text", "Hi"}}, {{"audioEncoding", "LINEAR16"}, {"speakingRate", 1.5}}),
       "google.rate_voice", 400},
      {"google journey with volume only", "google",
       google("en-US-Journey-D", {{"text", "Hi"}}, {{"audioEncoding", "LINEAR16"}, {"volumeGainDb", -6.0}}), "", 0},
      {"google ssml with a form feed", "google",
       google("en-US-Neural2-A", {{"ssml", "<speak>Page\fTwo</speak>"}}, linear16), "google.xml", 400},
      {"polly ssml with a bare ampersand", "amazon", polly("standard", "pcm", "16000", "Tom & Jerry"), "polly.xml", 400},
      {"polly ssml with an element left open", "amazon", polly("neural", "pcm", "16000", "<prosody rate='110%'>Hi"),
       "polly.xml", 400},
      {"ibm ssml with U+0001", "ibm", ibm("<speak version='1.0' xml:lang='en-US'>a\x01" "b</speak>"), "ibm.xml", 400},
      {"ibm ssml with U+FFFE", "ibm", ibm("<speak version='1.0' xml:lang='en-US'>a\uFFFEb</speak>"), "ibm.xml", 400},
      {"azure ssml with a form feed", "azure", azure("Page\fTwo", ""), "azure.ssml", 400},
      {"azure 8,000 English characters at rate 1", "azure", azure(std::string(8000, 'a'), ""), "", 0},
      {"azure 8,000 English characters at rate 0.75", "azure", azure(std::string(8000, 'a'), "-25%"),
       "azure.audio_minutes", 200},
      {"azure 4,700 Japanese characters at rate 1", "azure", azure(repeat("\u3042", 4700), ""), "azure.audio_minutes", 200},
      {"azure 2,900 Japanese characters at rate 1", "azure", azure(repeat("\u3042", 2900), ""), "", 0},
      {"azure 4,300 Japanese characters at rate 1.5", "azure", azure(repeat("\u3042", 4300), "+50%"), "", 0},
      {"azure 2,878 Chinese characters at rate 1", "azure", azure(repeat("\u6587", 2878), ""), "azure.audio_minutes", 200},
      {"azure 2,400 Chinese characters at rate 1", "azure", azure(repeat("\u6587", 2400), ""), "", 0},
      {"google a Spanish sentence of 322 bytes", "google",
       google("es-ES-Neural2-F", {{"ssml", "<speak>" + spanish_sentence + "</speak>"}}, linear16),
       "google.sentence_bytes", 400},
      {"google the same sentence as two marked sentences", "google",
       google("es-ES-Neural2-F",
              {{"ssml", "<speak><s>" + spanish_sentence.substr(0, 163) + "</s> <s>" + spanish_sentence.substr(164) +
                            "</s></speak>"}},
              linear16),
       "", 0},
      {"google plain text of 1,650 characters without a stop", "google",
       google("en-US-Chirp3-HD-Charon", {{"text", repeat("words ", 275)}},
              {{"audioEncoding", "LINEAR16"}, {"speakingRate", 1.0}}),
       "google.sentence_bytes", 400},
      {"azure 7,100 Thai characters at rate 1", "azure", azure(repeat("\u0e01", 7100), ""), "azure.audio_minutes", 200},
      {"azure ssml over 64 KiB", "azure",
       post("eastus.tts.speech.microsoft.com", "/cognitiveservices/v1", "Content-Type: application/ssml+xml\r\n",
            "<speak version='1.0'><voice name='en-US-AvaNeural'>" + std::string(65600, 'a') + "</voice></speak>"),
       "azure.ssml_bytes", 400},
  };
  for (const Case& c : cases) {
    auto finding = service_finding(c.provider, c.request);
    if (c.rule.empty()) {
      EXPECT_FALSE(finding) << c.what << ": " << finding->rule;
      // Leaves the loop body here because an accepted request has no finding, and the checks below
      // dereference one.
      continue;
    }
    ASSERT_TRUE(finding) << c.what;
    EXPECT_EQ(finding->rule, c.rule) << c.what;
    // A finding that isn't a refusal stands for a normal reply with the wrong outcome, such as a
    // speed that is ignored, so it is compared as status 200.
    EXPECT_EQ(finding->refused ? finding->reply.status : 200, c.status) << c.what;
  }
}

// ---- one request, straight through synthesize_with_provider ----

class ProviderRequest : public CloudSynthesis {
 protected:
  // The request sent for the segment on a profile, and the outcome; the reply is the fake's next.
  Status send_one(const ProviderProfile& profile, const SecretMaterial& secret, const SynthesisRequest& segment,
                  const std::string& chunk) {
    // Client, endpoints and connection are built here from the profile passed in. Nothing is read
    // from a stored profile and nothing is split into chunks, so a test sees exactly what one
    // chunk turns into.
    auto client = build_provider_http_client(provider_transport(*state));
    auto endpoints = resolve_provider_endpoint({profile.provider, profile.region, profile.endpoint});
    // A set-up failure comes back as an ordinary error with the text "setup", so the test fails on
    // its own check instead of dereferencing an empty result.
    if (!client || !endpoints) return fail(validation_error("setup"));
    // The signing time is a constant because a signature depends on the clock; with it the amazon
    // requests are the same on every run.
    const CloudConnection connection{*client, *endpoints, profile, secret, kFixedSigningTime};
    return synthesize_with_provider(connection, segment, chunk, output(), http_unset_flag());
  }
  // A profile that exists only in memory, already connected and acknowledged. Amazon and azure get
  // a region and ibm an endpoint; google and openai need neither for their address here.
  static ProviderProfile profile_of(const std::string& provider) {
    ProviderProfile p;
    p.id = p.provider = provider;
    p.connected = p.acknowledged = true;
    if (provider == "amazon") p.region = "us-east-1";
    if (provider == "azure") p.region = "eastus";
    if (provider == "ibm") p.endpoint = "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc";
    return p;
  }
  // The four added characters step over the blank line that ends the headers, so the argument has
  // to be a complete request containing that line.
  static std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
};

// Looks at how single values are converted and escaped on the way out. Each case names one part
// that must be in the request and one that must not, so the rest of the request can change without
// touching these cases.
TEST_F(ProviderRequest, ValuesReachEachProviderAsWritten) {
  const SecretMaterial key{"key-1", std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    const char* provider;
    std::function<void(SynthesisRequest&, ProviderProfile&)> setup;
    std::string chunk;
    std::string expected_part;  // must appear in the request
    std::string absent_part;    // must not
  };
  // Volume 0 has no finite value in decibels, so the expected gain is the floor of -96.0, and
  // volume 1 gives 0.0. Pitch 0.5 becomes 10.0, a factor of 20. The expected parts run across
  // several JSON members, so they also pin the order in which the members are written.
  const std::vector<Case> cases = {
      {"google volume 0", "google", [](SynthesisRequest& s, ProviderProfile&) { s.volume = 0.0f; }, "hi",
       R"("volumeGainDb":-96.0})", "effectsProfileId"},
      {"google volume 1, pitch 0.5", "google",
       [](SynthesisRequest& s, ProviderProfile&) {
         s.volume = 1.0f;
         s.pitch = 0.5f;
         s.rate = 1.0f;
       },
       "hi", R"({"audioEncoding":"LINEAR16","pitch":10.0,"speakingRate":1.0,"volumeGainDb":0.0})", "prosody"},
      {"google voice effect as a profile", "google",
       [](SynthesisRequest& s, ProviderProfile&) { s.voice_effect = "handset-class-device"; }, "hi",
       R"("effectsProfileId":["handset-class-device"],"pitch":0.0)", "effect="},
      {"ibm space as plus", "ibm", [](SynthesisRequest& s, ProviderProfile&) { s.voice_id = "ibm:en-US Allison"; },
       "hi", "/v1/synthesize?voice=en-US+Allison HTTP/1.1", "%20"},
      {"openai text unchanged", "openai", [](SynthesisRequest&, ProviderProfile&) {}, "a & <b> \"c\"",
       R"({"input":"a & <b> \"c\"","model":"gpt-4o-mini-tts","response_format":"wav","voice":"alloy"})",
       "&amp;"},
      {"openai organization alone", "openai",
       [](SynthesisRequest&, ProviderProfile& p) { p.routing_organization = "org-9"; }, "hi",
       "Authorization: Bearer key-1\r\nOpenAI-Organization: org-9\r\nContent-Type: application/json\r\n",
       "OpenAI-Project"},
      {"polly mp3 at 16000 and ssml", "amazon",
       [](SynthesisRequest& s, ProviderProfile&) { s.output_format = AudioFormat::mp3; }, "hi",
       R"({"Engine":"neural","OutputFormat":"mp3","SampleRate":"16000","Text":"<speak)", "\"TextType\":\"text\""},
      {"polly ogg_opus at 48000", "amazon",
       [](SynthesisRequest& s, ProviderProfile&) { s.output_format = AudioFormat::ogg; }, "hi",
       R"({"Engine":"neural","OutputFormat":"ogg_opus","SampleRate":"48000","Text":"<speak version='1.0' )"
       R"(xml:lang='en-US'>hi</speak>")",
       "prosody"},
      {"google plain-text voice: text and no pitch", "google",
       [](SynthesisRequest& s, ProviderProfile&) { s.voice_id = "google:en-US-Chirp3-HD-Charon"; }, "a & b",
       R"({"audioConfig":{"audioEncoding":"LINEAR16","speakingRate":1.0,"volumeGainDb":0.0},"input":{"text":"a & b"})",
       "ssml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderProfile profile = profile_of(c.provider);
    SynthesisRequest segment = segment_for(c.provider, c.chunk);
    // Takes back the values set by segment_for, so that a case starts from neutral controls and no
    // prosody element appears unless the case asks for it. This has to come before setup, which
    // may set them again.
    segment.rate = 1.0f;
    segment.pitch = 0.0f;
    segment.volume = 1.0f;
    c.setup(segment, profile);
    // Amazon requests are signed with a pair of key id and secret, while the other providers take
    // the single key.
    const SecretMaterial secret = std::string(c.provider) == "amazon" ? SecretMaterial{"AKID", "s", std::nullopt} : key;
    // Google's audio arrives as base64 inside JSON, so its reply must be parsable; "AAAA" is three
    // zero bytes. For the others any bytes will do, as the amazon cases ask for mp3 or ogg and the
    // openai body is stored without being checked as WAV.
    fake.push({.body = segment.output_format == AudioFormat::wav && std::string(c.provider) == "google"
                           ? R"({"audioContent":"AAAA"})"
                           : "audio"});
    const std::size_t before = fake.request_count();
    auto ok = send_one(profile, secret, segment, c.chunk);
    ASSERT_TRUE(ok) << ok.error().code;
    // Fatal if nothing was sent, because back() on the next line would then return an older
    // request or none.
    ASSERT_EQ(fake.request_count(), before + 1);
    const std::string request = fake.requests().back();
    EXPECT_NE(request.find(c.expected_part), std::string::npos) << request;
    EXPECT_EQ(request.find(c.absent_part), std::string::npos) << request;
    fs::remove(output());
  }
}

// Polly is asked for raw samples when WAV is wanted, so the header has to be written on this side.
// The test reads the header fields by position and then compares the samples.
TEST_F(ProviderRequest, PollyPcmIsWrappedAsWav) {
  // 32,000 bytes are one second of 16-bit mono sound at 16,000 Hz.
  fake.push({.body = pcm_bytes(32000, 3)});
  SynthesisRequest segment = segment_for("amazon", "hi");
  ASSERT_TRUE(send_one(profile_of("amazon"), {"AKID", "s", std::nullopt}, segment, "hi"));
  const std::string file = read_text(output());
  // 44 header bytes plus 32,000 sample bytes. Fatal, because the reads below use fixed positions
  // in the file.
  ASSERT_EQ(file.size(), 32044u);
  // Puts four bytes together with the lowest first. Going through unsigned char matters: where
  // char is signed, a byte of 0x80 or more would otherwise spread ones into the higher bits.
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3])) << 24;
  };
  // The RIFF size leaves out its own tag and size field, 8 bytes: 32,044 - 8 = 32,036. Position 24
  // holds the sample rate and position 40 the size of the data.
  EXPECT_EQ(le32(4), 32036u);
  EXPECT_EQ(le32(24), 16000u);
  EXPECT_EQ(le32(40), 32000u);
  EXPECT_EQ(file.substr(44), pcm_bytes(32000, 3));
  EXPECT_TRUE(leftovers(out_folder(), output()).empty());  // no ".pcm" beside it

  // No samples at all fail the WAV probe: neither file stays.
  fs::remove(output());
  fake.push({.body = ""});
  auto odd = send_one(profile_of("amazon"), {"AKID", "s", std::nullopt}, segment, "hi");
  ASSERT_FALSE(odd);
  // The empty path excludes nothing, so a remaining output file would be listed just like a
  // working file.
  EXPECT_TRUE(leftovers(out_folder(), fs::path()).empty());
}

// Accepts only one well-formed audioContent string and checks that the decoded bytes reach the
// file unchanged.
TEST_F(ProviderRequest, GoogleRepliesAreReadStrictly) {
  const std::string audio = wav_file(24000, 1, pcm_bytes(10, 4));
  struct Case {
    std::string body;
    const char* code;  // null: accepted
  };
  // A further member such as timepoints is allowed, but a repeated audioContent is refused even
  // though both values agree. The base64 must be canonical: no stray bits, no line break inside
  // and no padding left off ("Zg" instead of "Zg==").
  const std::vector<Case> cases = {
      {R"({"audioContent":")" + base64_encode(audio) + R"(","timepoints":[]})", nullptr},
      {R"({"audioContent":""})", "provider_response_too_large"},
      {R"({"timepoints":[]})", "provider_response_invalid"},
      {R"({"audioContent":5})", "provider_response_invalid"},
      {R"({"audioContent":"AAAA","audioContent":"AAAA"})", "provider_response_invalid"},
      {R"({"audioContent":"Zh=="})", "provider_response_invalid"},
      {R"({"audioContent":"Zm9v\nYmFy"})", "provider_response_invalid"},
      {R"({"audioContent":"Zg"})", "provider_response_invalid"},
      {R"(["audioContent"])", "provider_response_invalid"},
      {"not json", "provider_response_invalid"},
  };
  for (const Case& c : cases) {
    fake.push({.body = c.body});
    auto ok = send_one(profile_of("google"), {"key", std::nullopt, std::nullopt}, segment_for("google", "hi"), "hi");
    if (c.code == nullptr) {
      ASSERT_TRUE(ok) << c.body;
      // The reply's WAV is written byte for byte; no header is added or rebuilt for google.
      EXPECT_EQ(read_text(output()), audio);
      fs::remove(output());
    } else {
      ASSERT_FALSE(ok) << c.body;
      EXPECT_STREQ(ok.error().code, c.code) << c.body;
      EXPECT_FALSE(fs::exists(output())) << c.body;
    }
  }
}

// Goes through the preview command and not the synthesis function, so that splitting at the word
// pause, the local-effect step and the joining are checked together for stereo and mono.
TEST_F(CloudSynthesis, PreviewWithAWordPauseJoinsPartsInTheirOwnFormat) {
  connect_provider("azure");
  const fs::path previews = data_root() / "temp" / "previews";
  // The parts leave the local-effect step at 48 kHz with their own channels; the pause must match them.
  for (std::uint16_t channels : {std::uint16_t{2}, std::uint16_t{1}}) {
    SCOPED_TRACE(channels);
    // Clears the preview of the previous round, so that the count of exactly one file below refers
    // to this round alone.
    fs::remove_all(previews);
    // Cleared catalogs are fetched again: the voice list first, then one request per word.
    exec("DELETE FROM provider_voice_cache");
    fake.push({.body = R"([{"ShortName":"en-US-AvaNeural","DisplayName":"Ava","Locale":"en-US"}])"});
    // 960 bytes per channel are 480 frames of 16-bit samples, 20 ms at 24 kHz, whichever number of
    // channels is used.
    fake.push({.body = wav_file(24000, channels, pcm_bytes(960 * channels, 1))});
    fake.push({.body = wav_file(24000, channels, pcm_bytes(960 * channels, 2))});
    auto answer = call("preview_voice", R"({"request":{"text":"Hello there","voiceId":"azure:en-US-AvaNeural",)"
                                        R"("engineId":"azure","cloudAcknowledged":true,"locale":"en-US","rate":1,"pitch":0,"volume":1,)"
                                        R"("wordPauseMs":250}})");
    ASSERT_EQ(answer.kind, CallAnswer::Kind::ok) << answer.json;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(previews)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);  // no working file beside the preview
    // The answer has to name the very file that was left in the folder.
    EXPECT_NE(answer.json.find(files[0].filename().string()), std::string::npos);
    auto layout = read_wav_layout(files[0]);
    ASSERT_TRUE(layout);
    // Two words of 480 frames at 24 kHz become 960 frames each at 48 kHz, 250 ms of silence between them.
    EXPECT_EQ(layout->data_length, (2u * 960 + 12000) * 2 * channels);
  }
}

// ---- streamed WAV sizes ----

TEST(StreamedWavSizes, PlaceholdersBecomeTheTrueSizes) {
  TempFolder folder;
  const fs::path path = folder.path() / "part.wav";
  // With 100 bytes of samples the true sizes are 136 in the RIFF header (36 + 100) and 100 in the
  // data chunk, the numbers used in the cases below.
  const std::string data = pcm_bytes(100, 5);
  const std::string good = wav_file(24000, 1, data);
  // Returns the good file with its two size fields overwritten. Positions 4 and 40 hold only for
  // the plain 44-byte header, so a file with another chunk in front has to be patched separately.
  auto with = [&](std::uint32_t riff, std::uint32_t size) {
    std::string out = good;
    for (int i = 0; i < 4; ++i) {
      // Writes the lowest byte first, and the cast keeps just the low eight bits of each shift:
      // 136 becomes 88 00 00 00 in hexadecimal.
      out[4 + i] = static_cast<char>(riff >> (8 * i));
      out[40 + i] = static_cast<char>(size >> (8 * i));
    }
    return out;
  };
  // A LIST chunk before the data: the RIFF size grows by its 12 bytes.
  std::string list_first = good.substr(0, 12) + std::string("LIST\x04\0\0\0abcd", 12) + good.substr(12);
  // 136 + 12 = 148, which fits in the lowest byte; the other three bytes of the field are already
  // zero.
  list_first[4] = static_cast<char>(148);
  std::string list_streamed = list_first;
  list_streamed.replace(4, 4, "\xff\xff\xff\xff");
  // The inserted chunk moves the data size field from 40 to 52, so the repair has to walk the
  // chunks to find it and can't rely on a fixed position.
  list_streamed.replace(52, 4, "\xff\xff\xff\xff");
  struct Case {
    const char* what;
    std::string file;
    std::string expected;  // after the repair
  };
  // Zero and 0xFFFFFFFF both count as unknown, and each field is repaired separately, so one true
  // size beside a placeholder is kept. Any other number is left alone even when it doesn't fit the
  // file, as 50 does not, and a file without the RIFF tag stays as it is.
  const std::vector<Case> cases = {
      {"both unknown", with(0xFFFFFFFF, 0xFFFFFFFF), good},
      {"both zero", with(0, 0), good},
      {"riff alone unknown", with(0xFFFFFFFF, 100), good},
      {"data alone unknown", with(136, 0xFFFFFFFF), good},
      {"a chunk before data", list_streamed, list_first},
      {"true sizes stay", good, good},
      {"a wrong size that is no placeholder stays", with(136, 50), with(136, 50)},
      {"not RIFF", "RIFX" + with(0xFFFFFFFF, 0xFFFFFFFF).substr(4), "RIFX" + with(0xFFFFFFFF, 0xFFFFFFFF).substr(4)},
  };
  for (const Case& c : cases) {
    write_text(path, c.file);
    // Success is also expected when there was nothing to repair, and for the file that isn't RIFF:
    // leaving a file alone is not an error.
    ASSERT_TRUE(repair_streamed_wav_sizes(path)) << c.what;
    EXPECT_EQ(read_text(path), c.expected) << c.what;
  }
  write_text(path, with(0xFFFFFFFF, 0xFFFFFFFF));
  ASSERT_TRUE(repair_streamed_wav_sizes(path));
  // Ends with the product's own check, to show that a repaired file is accepted as playable WAV
  // and not merely equal to the expected bytes.
  EXPECT_TRUE(probe_wav_file(path));
}

}  // namespace
}  // namespace taliven::testing
