// The provider exchange against the loopback TLS fake with verification on: exact request bytes, the status
// mapping, byte caps, time-outs, cancellation and proxies.
#include "infrastructure/provider/provider_http.h"

#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <future>

#include "application/temp_folder.h"
#include "infrastructure/provider/https_fake.h"
#include "support/wait_until.h"

namespace taliven {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::shared_test_ca;

HttpTransport transport_to(const FakeHttpsServer& fake, std::map<std::string, std::string> environment = {}) {
  HttpTransport transport;
  transport.ca_file = shared_test_ca().ca_cert;
  for (const auto& host : testing::provider_test_hosts()) transport.connect_to.push_back(fake.connect_to(host));
  // Limits only a hung exchange reaches; the tests of the limits set their own.
  transport.connect_timeout = 2min;
  transport.total_timeout = 2min;
  transport.environment = [environment](const char* name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  return transport;
}

struct Exchange {
  FakeHttpsServer fake{shared_test_ca()};
  HttpTransport transport = transport_to(fake);

  Result<HttpReply> send(const HttpRequest& request, const HttpCancelFlag& flag = http_unset_flag()) {
    auto client = build_provider_http_client(transport);
    if (!client) return fail(client.error());
    return send_provider_request(*client, request, flag);
  }
  Result<std::string> get_body(std::uint64_t cap, const HttpCancelFlag& flag = http_unset_flag()) {
    auto reply = send({"GET", "https://texttospeech.googleapis.com/v1/voices", {}, ""}, flag);
    if (!reply) return fail(reply.error());
    return read_provider_body(std::move(*reply), cap, flag);
  }
};

std::string code_of(const AppError& e) { return e.code; }

// No request body the program sends holds a boolean; the writer takes one all the same.
JsonValue json_flag(bool value) {
  JsonValue v;
  v.kind = JsonKind::boolean;
  v.flag = value;
  return v;
}

TEST(ProviderHttp, RequestsReachTheFakeByteForByteWithTheLibrarysOwnLines) {
  struct Case {
    HttpRequest request;
    std::string golden;
  };
  const std::string lib = "User-Agent: Taliven/0.1\r\nAccept: */*\r\n";
  const Case cases[] = {
      {{"GET", "https://eastus.tts.speech.microsoft.com/cognitiveservices/voices/list",
        {{"Ocp-Apim-Subscription-Key", "k1"}}, ""},
       "GET /cognitiveservices/voices/list HTTP/1.1\r\nHost: eastus.tts.speech.microsoft.com\r\n" + lib +
           "Ocp-Apim-Subscription-Key: k1\r\n\r\n"},
      {{"POST", "https://eastus.tts.speech.microsoft.com/cognitiveservices/v1",
        {{"Content-Type", "application/ssml+xml"}, {"X-Microsoft-OutputFormat", "riff-24khz-16bit-mono-pcm"}},
        "<speak/>"},
       "POST /cognitiveservices/v1 HTTP/1.1\r\nHost: eastus.tts.speech.microsoft.com\r\n" + lib +
           "Content-Type: application/ssml+xml\r\nX-Microsoft-OutputFormat: riff-24khz-16bit-mono-pcm\r\n"
           "Content-Length: 8\r\n\r\n<speak/>"},
      {{"GET", "https://polly.us-east-1.amazonaws.com/v1/voices", {{"X-Amz-Date", "20260101T000000Z"}}, ""},
       "GET /v1/voices HTTP/1.1\r\nHost: polly.us-east-1.amazonaws.com\r\n" + lib + "X-Amz-Date: 20260101T000000Z\r\n\r\n"},
      {{"POST", "https://api.openai.com/v1/audio/speech", {{"Content-Type", "application/json"}}, "{\"a\":1}"},
       "POST /v1/audio/speech HTTP/1.1\r\nHost: api.openai.com\r\n" + lib +
           "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {{"GET", "https://texttospeech.googleapis.com/v1/voices", {{"x-goog-api-key", "g"}}, ""},
       "GET /v1/voices HTTP/1.1\r\nHost: texttospeech.googleapis.com\r\n" + lib + "x-goog-api-key: g\r\n\r\n"},
      {{"POST", "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc/v1/synthesize?voice=x",
        {{"Content-Type", "application/json"}, {"Accept", "audio/wav"}}, "{}"},
       "POST /instances/abc/v1/synthesize?voice=x HTTP/1.1\r\nHost: api.us-south.text-to-speech.watson.cloud.ibm.com\r\n"
       "User-Agent: Taliven/0.1\r\nContent-Type: application/json\r\nAccept: audio/wav\r\nContent-Length: 2\r\n\r\n{}"},
  };
  Exchange x;
  for (const auto& c : cases) {
    auto reply = x.send(c.request);
    ASSERT_TRUE(reply) << c.request.url << " " << reply.error();
    EXPECT_EQ(reply->status(), 200);
  }
  auto seen = x.fake.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].golden) << cases[i].request.url;
}

TEST(ProviderHttp, LargeBodiesGoWithoutWaitingForAContinue) {
  Exchange x;
  // Past the size (1 MiB) from which the library would ask for a continue and wait for one.
  std::string body(2 << 20, 'x');
  auto reply = x.send({"POST", "https://api.openai.com/v1/audio/speech", {{"Content-Type", "text/plain"}}, body});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(x.fake.request_count(), 1u);
  EXPECT_EQ(x.fake.requests()[0].find("Expect"), std::string::npos);
  EXPECT_TRUE(x.fake.requests()[0].ends_with(body));
}

TEST(ProviderHttp, StatusesMapToTheirCodesAndRetryAdvice) {
  struct Case {
    int status;
    std::optional<std::string> amazon_type;
    const char* code;  // "" for success
    bool retryable;
  };
  const Case cases[] = {
      {200, {}, "", false},
      {204, {}, "", false},
      {301, {}, "provider_request_rejected", false},
      {302, {}, "provider_request_rejected", false},
      {400, {}, "provider_request_rejected", false},
      {401, {}, "provider_authentication_failed", false},
      {403, {}, "provider_authentication_failed", false},
      {404, {}, "provider_request_rejected", false},
      {429, {}, "provider_rate_limited", true},
      {500, {}, "provider_service_unavailable", true},
      {503, {}, "provider_service_unavailable", true},
      {400, "ThrottlingException", "provider_rate_limited", true},
      {400, "throttling", "provider_request_rejected", false},
      {400, "Throttl", "provider_request_rejected", false},
      {503, "ThrottlingException", "provider_rate_limited", true},
      {503, "throttling", "provider_service_unavailable", true},
      {503, "Throttl", "provider_service_unavailable", true},
  };
  Exchange x;
  for (const auto& c : cases) {
    FakeReply reply{.status = c.status, .reason = "R"};
    if (c.status == 301 || c.status == 302) reply.headers.push_back({"Location", "https://api.openai.com/elsewhere"});
    if (c.amazon_type) reply.headers.push_back({"X-Amzn-ErrorType", *c.amazon_type});
    x.fake.push(reply);
    auto sent = x.send({"GET", "https://polly.us-east-1.amazonaws.com/v1/voices", {}, ""});
    ASSERT_TRUE(sent) << c.status;
    auto mapped = map_provider_status(*sent);
    if (*c.code == '\0') {
      EXPECT_TRUE(mapped) << c.status;
      continue;
    }
    ASSERT_FALSE(mapped) << c.status;
    EXPECT_STREQ(mapped.error().code, c.code) << c.status << " " << c.amazon_type.value_or("");
    EXPECT_EQ(mapped.error().retryable, c.retryable) << c.status;
    // Each code its own message: a failing service is no refused request.
    const std::map<std::string, std::string> keys = {{"provider_request_rejected", "error.providerRejected"},
                                                     {"provider_authentication_failed", "error.providerAuthentication"},
                                                     {"provider_rate_limited", "error.providerRateLimited"},
                                                     {"provider_service_unavailable", "error.providerUnavailable"}};
    EXPECT_EQ(mapped.error().message_key, keys.at(c.code)) << c.status;
    EXPECT_FALSE(mapped.error().safe_details.has_value());
  }
  // Redirects are handed back, never followed.
  EXPECT_EQ(x.fake.request_count(), std::size(cases));
}

// A bad request's body tells two refusals apart: a key the service does not know, and sentences it finds too long.
TEST(ProviderHttp, ABadRequestNamingTheKeyOrLongSentencesSaysSo) {
  // Google answers a key it does not know with 400 and the reason in its error details.
  const std::string invalid_key =
      R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT",)"
      R"("details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID",)"
      R"("domain":"googleapis.com","metadata":{"service":"texttospeech.googleapis.com"}}]}})";
  const std::string long_sentences =
      R"({"error":{"code":400,"message":"This request contains sentences that are too long. Consider splitting up )"
      R"(long sentences with sentence ending punctuation e.g. periods.","status":"INVALID_ARGUMENT"}})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    FakeReply::Framing framing;
    const char* code;
  };
  const Case cases[] = {
      {"invalid key", 400, invalid_key, FakeReply::Framing::length, "provider_authentication_failed"},
      {"invalid key, chunked", 400, invalid_key, FakeReply::Framing::chunked, "provider_authentication_failed"},
      {"another reason", 400,
       R"({"error":{"code":400,"status":"INVALID_ARGUMENT","details":[{"reason":"SSML_NOT_SUPPORTED"}]}})",
       FakeReply::Framing::length, "provider_request_rejected"},
      {"the reason in the message only", 400, R"({"error":{"message":"API_KEY_INVALID"}})", FakeReply::Framing::length,
       "provider_request_rejected"},
      {"not json", 400, "API_KEY_INVALID", FakeReply::Framing::length, "provider_request_rejected"},
      {"the reason past 64 KiB", 400, invalid_key + std::string(70'000, ' '), FakeReply::Framing::length,
       "provider_request_rejected"},
      {"invalid key in a 404", 404, invalid_key, FakeReply::Framing::length, "provider_request_rejected"},
      {"success", 200, invalid_key, FakeReply::Framing::length, ""},
      {"sentences too long", 400, long_sentences, FakeReply::Framing::length, "provider_sentence_too_long"},
      {"sentences too long, chunked", 400, long_sentences, FakeReply::Framing::chunked, "provider_sentence_too_long"},
  };
  Exchange x;
  for (const auto& c : cases) {
    x.fake.push({.status = c.status, .reason = "R", .body = c.body, .framing = c.framing, .piece_size = 40});
    auto sent = x.send({"POST", "https://texttospeech.googleapis.com/v1/text:synthesize", {}, "{}"});
    ASSERT_TRUE(sent) << c.what;
    auto checked = check_provider_reply(*sent, http_unset_flag());
    if (*c.code == '\0') {
      EXPECT_TRUE(checked) << c.what;
      continue;
    }
    ASSERT_FALSE(checked) << c.what;
    EXPECT_STREQ(checked.error().code, c.code) << c.what;
    EXPECT_FALSE(checked.error().retryable) << c.what;
    if (std::string_view(c.code) == "provider_sentence_too_long") {
      EXPECT_STREQ(checked.error().message_key, "error.providerSentenceTooLong") << c.what;
    }
  }
}

TEST(ProviderHttp, BodyCapsHoldAnnouncedAndChunked) {
  Exchange x;
  const std::string at_cap(kVoiceListByteCap, 'a');
  const std::string over_cap(kVoiceListByteCap + 1, 'a');
  x.fake.push({.body = at_cap});
  x.fake.push({.body = over_cap});
  x.fake.push({.body = at_cap, .framing = FakeReply::Framing::chunked, .piece_size = 100'000});
  x.fake.push({.body = over_cap, .framing = FakeReply::Framing::chunked, .piece_size = 100'000});
  x.fake.push({.body = ""});

  auto read = x.get_body(kVoiceListByteCap);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), kVoiceListByteCap);
  EXPECT_EQ(code_of(x.get_body(kVoiceListByteCap).error()), "provider_response_too_large");
  read = x.get_body(kVoiceListByteCap);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, at_cap);
  auto refused = x.get_body(kVoiceListByteCap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "provider_response_too_large");
  EXPECT_FALSE(refused.error().retryable);
  read = x.get_body(kVoiceListByteCap);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");
}

TEST(ProviderHttp, AnAnnouncedOversizedAudioReplyMakesNoFile) {
  testing::TempFolder dir;
  Exchange x;
  x.fake.push({.body = "RIFF", .announced_length = kAudioReplyByteCap + 1});
  auto reply = x.send({"GET", "https://api.openai.com/v1/audio/speech", {}, ""});
  ASSERT_TRUE(reply);
  auto path = dir.path() / "out.wav";
  auto done = download_provider_audio(std::move(*reply), path, http_unset_flag());
  ASSERT_FALSE(done);
  EXPECT_STREQ(done.error().code, "provider_response_too_large");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ProviderHttp, DownloadsStreamIntoANewFileOnly) {
  testing::TempFolder dir;
  Exchange x;
  std::string audio(300'000, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  x.fake.push({.body = audio, .framing = FakeReply::Framing::chunked, .piece_size = 40'000});
  x.fake.push({.body = "new"});
  x.fake.push({.status = 401});

  auto path = dir.path() / "a.wav";
  auto reply = x.send({"GET", "https://api.openai.com/v1/audio/speech", {}, ""});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(download_provider_audio(std::move(*reply), path, http_unset_flag()));
  EXPECT_EQ(testing::read_text(path), audio);

  auto existing = dir.path() / "b.wav";
  testing::write_text(existing, "old");
  reply = x.send({"GET", "https://api.openai.com/v1/audio/speech", {}, ""});
  ASSERT_TRUE(reply);
  auto onto_existing = download_provider_audio(std::move(*reply), existing, http_unset_flag());
  ASSERT_FALSE(onto_existing);
  EXPECT_STREQ(onto_existing.error().code, "filesystem_operation_failed");
  EXPECT_EQ(testing::read_text(existing), "old");

  // The status comes first: a refused reply makes no file.
  reply = x.send({"GET", "https://api.openai.com/v1/audio/speech", {}, ""});
  ASSERT_TRUE(reply);
  auto refused = download_provider_audio(std::move(*reply), dir.path() / "c.wav", http_unset_flag());
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "provider_authentication_failed");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.wav"));
}

TEST(ProviderHttp, TimeOutsAndBrokenBodies) {
  struct Case {
    FakeReply reply;
    bool head_expected;
    const char* code;
  };
  // Held replies are never released: only the client's own limit ends those exchanges.
  const auto never = std::make_shared<testing::FakeHold>();
  const Case cases[] = {
      {{.framing = FakeReply::Framing::no_answer}, false, "provider_timeout"},
      {{.framing = FakeReply::Framing::close_before_head}, false, "provider_network_failed"},
      {{.body = "partial", .framing = FakeReply::Framing::long_length_then_close}, true, "provider_network_failed"},
      // Stalls mid-body past the total time-out.
      {{.body = "ab", .framing = FakeReply::Framing::chunked, .piece_size = 1, .hold_rest = never}, true,
       "provider_network_failed"},
  };
  Exchange x;
  // Short enough to wait out, long enough for a busy machine's handshake.
  x.transport.total_timeout = 3s;
  for (const auto& c : cases) {
    x.fake.push(c.reply);
    auto body = x.get_body(kVoiceListByteCap);
    ASSERT_FALSE(body);
    EXPECT_STREQ(body.error().code, c.code);
    EXPECT_TRUE(body.error().retryable);
  }
}

// The peer holds its reply until the test ends, and the total time-out lies far beyond the test: only the flag
// can end these exchanges, and a flag that did not would show as provider_timeout.
TEST(ProviderHttp, AFlagEndsTheExchangeOrOpensNoConnection) {
  Exchange x;
  x.transport.total_timeout = 5min;
  const auto never = std::make_shared<testing::FakeHold>();
  // Waiting for the head: the flag is set once the request has reached the peer.
  x.fake.push({.hold_head = never});
  auto flag = http_unset_flag();
  {
    auto result = std::async(std::launch::async, [&] { return x.get_body(kVoiceListByteCap, flag); });
    ASSERT_TRUE(wait_until([&] { return x.fake.request_count() == 1; }));
    flag->store(true);
    auto body = result.get();
    ASSERT_FALSE(body);
    EXPECT_STREQ(body.error().code, "job_cancelled");
    EXPECT_FALSE(body.error().retryable);
  }
  // Mid-body: the head and the first piece are in when the flag is set.
  x.fake.push({.body = "abc", .framing = FakeReply::Framing::chunked, .piece_size = 1, .hold_rest = never});
  flag = http_unset_flag();
  {
    auto reply = x.send({"GET", "https://texttospeech.googleapis.com/v1/voices", {}, ""}, flag);
    ASSERT_TRUE(reply) << reply.error();
    flag->store(true);
    auto body = read_provider_body(std::move(*reply), kVoiceListByteCap, flag);
    ASSERT_FALSE(body);
    EXPECT_STREQ(body.error().code, "job_cancelled");
  }
  // Set before the start: nothing is sent. The next exchange's answer shows the peer got its request alone.
  const std::size_t before = x.fake.request_count();
  flag = http_unset_flag();
  flag->store(true);
  auto result = x.get_body(kVoiceListByteCap, flag);
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, "job_cancelled");
  ASSERT_TRUE(x.get_body(kVoiceListByteCap));
  EXPECT_EQ(x.fake.request_count(), before + 1);
}

TEST(ProviderHttp, ProxiesFromEitherCaseAndNoProxy) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool through_proxy;
  };
  FakeHttpsServer fake(shared_test_ca());
  testing::FakeConnectProxy proxy(fake.port());
  const Case cases[] = {
      {{{"HTTPS_PROXY", proxy.url()}}, true},
      {{{"https_proxy", proxy.url()}}, true},
      {{{"https_proxy", proxy.url()}, {"HTTPS_PROXY", "http://127.0.0.1:1"}}, true},  // lower case first
      {{{"ALL_PROXY", proxy.url()}}, true},
      {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "api.openai.com"}}, false},
      {{{"https_proxy", proxy.url()}, {"no_proxy", "example.com,api.openai.com"}}, false},
  };
  for (const auto& c : cases) {
    HttpTransport transport = transport_to(fake, c.environment);
    // Only the direct route may use the connect-to map: the tunnel must name the production host.
    if (c.through_proxy) transport.connect_to.clear();
    auto client = build_provider_http_client(transport);
    ASSERT_TRUE(client);
    std::size_t lines = proxy.connect_lines().size();
    auto reply = send_provider_request(*client, {"GET", "https://api.openai.com/v1/models", {}, ""}, http_unset_flag());
    ASSERT_TRUE(reply) << reply.error();
    auto seen = proxy.connect_lines();
    if (c.through_proxy) {
      ASSERT_EQ(seen.size(), lines + 1);
      EXPECT_EQ(seen.back(), "CONNECT api.openai.com:443 HTTP/1.1");
    } else {
      EXPECT_EQ(seen.size(), lines);
    }
  }
}

TEST(ProviderHttp, AnUntrustedCertificateIsRefused) {
  FakeHttpsServer fake(shared_test_ca());
  HttpTransport transport = transport_to(fake);
  transport.ca_file.reset();  // the system's roots do not know the test CA
  auto client = build_provider_http_client(transport);
  ASSERT_TRUE(client);
  auto reply = send_provider_request(*client, {"GET", "https://api.openai.com/v1/models", {}, ""}, http_unset_flag());
  ASSERT_FALSE(reply);
  EXPECT_STREQ(reply.error().code, "provider_network_failed");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ProviderHttp, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  Exchange x;
  auto reply = x.send({"GET", "https://api.openai.com/v1/models", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, ""});
  ASSERT_FALSE(reply);
  EXPECT_STREQ(reply.error().code, "provider_network_failed");
  EXPECT_EQ(x.fake.request_count(), 0u);
}

TEST(ProviderHttp, JsonBodiesAreCompactWithKeysInByteOrder) {
  auto body = json_object({{"VoiceId", json_text("Joanna")},
                           {"Engine", json_text("neural")},
                           {"Text", json_text("a\"b\\c\n\u00e9")},
                           {"audioConfig", json_object({{"speakingRate", json_number(1.100000023841858)},
                                                        {"pitch", json_number(10.0)}})},
                           {"List", json_array({json_flag(true), json_number(-96.0)})}});
  EXPECT_EQ(encode_json_body(body),
            "{\"Engine\":\"neural\",\"List\":[true,-96.0],\"Text\":\"a\\\"b\\\\c\\n\u00e9\",\"VoiceId\":\"Joanna\","
            "\"audioConfig\":{\"pitch\":10.0,\"speakingRate\":1.100000023841858}}");
}

}  // namespace
}  // namespace taliven
