// One request to a cloud speech provider and the reading of its reply, on the HTTPS client of http_client.h:
// sending under a cancellation flag, the status mapping, the capped body readers and the JSON body writer.
// Every failure is an AppError without reply text, header values or library detail.
//
//   auto client = build_provider_http_client(*state.provider_transport);  // one per operation
//   auto reply = send_provider_request(*client, request, flag);
//   if (auto ok = check_provider_reply(*reply, flag); !ok) return fail(ok.error());
//   auto body = read_provider_body(*reply, kVoiceListByteCap, flag);
//   // or: download_provider_audio(std::move(*reply), path, flag) for an audio reply
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "application/app_error.h"
#include "infrastructure/provider/http_client.h"
#include "records/json_reader.h"

namespace taliven {

// ---- codes ----

inline constexpr const char* kCodeProviderClientFailed = "provider_client_failed";
inline constexpr const char* kCodeProviderNetworkFailed = "provider_network_failed";
inline constexpr const char* kCodeProviderTimeout = "provider_timeout";
inline constexpr const char* kCodeProviderResponseTooLarge = "provider_response_too_large";
inline constexpr const char* kCodeProviderAuthenticationFailed = "provider_authentication_failed";
inline constexpr const char* kCodeProviderRateLimited = "provider_rate_limited";
inline constexpr const char* kCodeProviderServiceUnavailable = "provider_service_unavailable";
inline constexpr const char* kCodeProviderRequestRejected = "provider_request_rejected";
inline constexpr const char* kCodeProviderSentenceTooLong = "provider_sentence_too_long";
inline constexpr const char* kCodeExchangeCancelled = "job_cancelled";

// ---- message keys: each code its own, saying what to do about it ----

inline constexpr const char* kMessageProviderClient = "error.providerClient";
inline constexpr const char* kMessageProviderNetwork = "error.providerNetwork";
inline constexpr const char* kMessageProviderTimeout = "error.providerTimeout";
inline constexpr const char* kMessageProviderResponseTooLarge = "error.providerResponseTooLarge";
inline constexpr const char* kMessageProviderAuthentication = "error.providerAuthentication";
inline constexpr const char* kMessageProviderRateLimited = "error.providerRateLimited";
inline constexpr const char* kMessageProviderUnavailable = "error.providerUnavailable";
inline constexpr const char* kMessageProviderRejected = "error.providerRejected";
inline constexpr const char* kMessageProviderSentenceTooLong = "error.providerSentenceTooLong";

// ---- caps ----

// A synthesis reply carried as audio (fixed) or as JSON (given by the caller): 512 MiB.
inline constexpr std::uint64_t kAudioReplyByteCap = 536'870'912;
// Each voice-list reply, each page of a paged list included.
inline constexpr std::uint64_t kVoiceListByteCap = 2'000'000;

// ---- the exchange ----

struct AppState;
// The transport the setup step gave the state; the release transport when it gave none.
const HttpTransport& provider_transport(const AppState& state);
// The time a provider request is signed with: the state's clock, else the system's.
std::int64_t provider_signing_time(const AppState& state);

// The client of one operation; "provider_client_failed" when it cannot be built.
Result<HttpClient> build_provider_http_client(const HttpTransport& transport);
// Sends and waits for the reply head; "provider_timeout", "provider_network_failed" or "job_cancelled".
Result<HttpReply> send_provider_request(const HttpClient& client, const HttpRequest& request, const HttpCancelFlag& flag);
// Success for 200-299, else the provider error the status (or Amazon's throttling header) names.
Status map_provider_status(const HttpReply& reply);
// The status mapping, except that a 400 whose body says the API key is invalid is the authentication failure,
// and one that says the request holds sentences too long is "provider_sentence_too_long"; such a reply's body
// is read (at most 64 KiB) to tell.
Status check_provider_reply(HttpReply& reply, const HttpCancelFlag& flag);
// The whole body under a cap (exactly the cap is accepted).
Result<std::string> read_provider_body(HttpReply reply, std::uint64_t cap, const HttpCancelFlag& flag);
// Maps the status, then streams the body into a new file at path (which must not exist); a failure after the
// file was made leaves it as written so far.
Status download_provider_audio(HttpReply reply, const std::filesystem::path& path, const HttpCancelFlag& flag);

// ---- request bodies ----

// Compact JSON, the members of every object in ascending byte order of their keys.
std::string encode_json_body(const JsonValue& value);
// Small builders for request bodies.
JsonValue json_text(std::string text);
JsonValue json_number(double value);  // written in the shortest form that reads back, always with a fraction
JsonValue json_object(std::vector<JsonMember> members);
JsonValue json_array(std::vector<JsonValue> items);

}  // namespace taliven
