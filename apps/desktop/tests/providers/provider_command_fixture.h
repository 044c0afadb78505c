// The command fixture with every provider host sent to one loopback TLS fake (trusted through the test CA),
// one short time-out and a fixed signing time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/provider/http_client.h"
#include "infrastructure/provider/https_fake.h"
#include "projects/project_command_fixture.h"

namespace taliven::testing {

// 2026-01-02T03:04:05Z
inline constexpr std::int64_t kFixedSigningTime = 1767323045000;
// The provider limit, waited out only where a reply never comes: far above a busy machine's loopback handshake.
inline constexpr std::chrono::milliseconds kProviderTestTimeout{5000};

class ProviderCommandFixture : public CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    auto transport = std::make_shared<HttpTransport>();
    transport->ca_file = shared_test_ca().ca_cert;
    for (const auto& host : provider_test_hosts()) transport->connect_to.push_back(fake.connect_to(host));
    transport->connect_timeout = transport->total_timeout = kProviderTestTimeout;
    transport->environment = [](const char*) { return std::optional<std::string>(); };
    PlatformLayers layers{vault};
    layers.provider_transport = transport;
    layers.provider_clock = [] { return kFixedSigningTime; };
    return layers;
  }

  CallAnswer connect(const std::string& request) { return call("connect_provider", R"({"request":)" + request + "}"); }
  CallAnswer provider_call(const char* command, const std::string& provider) {
    return call(command, R"({"request":{"provider":")" + provider + "\"}}");
  }

  FakeHttpsServer fake{shared_test_ca()};
};

// The serve harness's options for the same: the test CA, every provider host on the fake, the fixed clock.
inline std::vector<std::string> provider_harness_arguments(const FakeHttpsServer& fake) {
  std::vector<std::string> args{"--provider-ca", shared_test_ca().ca_cert.string(), "--provider-timeout-ms",
                                std::to_string(kProviderTestTimeout.count()),
                                "--provider-clock-ms", std::to_string(kFixedSigningTime)};
  for (const auto& host : provider_test_hosts()) {
    args.push_back("--provider-connect-to");
    args.push_back(fake.connect_to(host));
  }
  return args;
}

// The connect requests the tests use, one per provider.
inline std::string azure_connect() {
  return R"({"provider":"azure","credential":"azure-key-1","region":"eastus","acknowledged":true})";
}
inline std::string google_connect() { return R"({"provider":"google","credential":"google-key-1","acknowledged":true})"; }
inline std::string ibm_connect() {
  return R"({"provider":"ibm","credential":"ibm-key-1","endpoint":"https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc","acknowledged":true})";
}
inline std::string openai_connect() {
  return R"({"provider":"openai","credential":"sk-openai-1","routingProject":"proj_1","routingOrganization":"org-1","acknowledged":true})";
}
inline std::string amazon_connect() {
  return R"({"provider":"amazon","credential":"AKID","secret":"polly-secret/K+1","region":"us-east-1","acknowledged":true})";
}

// The probe each of them sends, written from the provider rules (User-Agent and Accept are the client's).
inline const char* kProbeLibraryLines = "User-Agent: Taliven/0.1\r\nAccept: */*\r\n";
inline std::string azure_probe() {
  return std::string("GET /cognitiveservices/voices/list HTTP/1.1\r\nHost: eastus.tts.speech.microsoft.com\r\n") +
         kProbeLibraryLines + "Ocp-Apim-Subscription-Key: azure-key-1\r\n\r\n";
}
inline std::string google_probe() {
  return std::string("GET /v1/voices HTTP/1.1\r\nHost: texttospeech.googleapis.com\r\n") + kProbeLibraryLines +
         "x-goog-api-key: google-key-1\r\n\r\n";
}
inline std::string ibm_probe() {
  return std::string("GET /instances/abc/v1/voices HTTP/1.1\r\nHost: api.us-south.text-to-speech.watson.cloud.ibm.com\r\n") +
         kProbeLibraryLines + "Authorization: Basic YXBpa2V5OmlibS1rZXktMQ==\r\n\r\n";
}
inline std::string openai_probe() {
  return std::string("GET /v1/models HTTP/1.1\r\nHost: api.openai.com\r\n") + kProbeLibraryLines +
         "Authorization: Bearer sk-openai-1\r\nOpenAI-Project: proj_1\r\nOpenAI-Organization: org-1\r\n\r\n";
}
inline std::string amazon_probe() {
  return std::string("GET /v1/voices HTTP/1.1\r\nHost: polly.us-east-1.amazonaws.com\r\n") + kProbeLibraryLines +
         "Content-Type: application/json\r\nx-amz-date: 20260102T030405Z\r\n"
         "Authorization: AWS4-HMAC-SHA256 Credential=AKID/20260102/us-east-1/polly/aws4_request, "
         "SignedHeaders=content-type;host;x-amz-date, "
         "Signature=e1dfc0d52a7bd9ea276998ceff6c04ab1f02faf44d17cd44cbb03e914de74b55\r\n\r\n";
}

}  // namespace taliven::testing
