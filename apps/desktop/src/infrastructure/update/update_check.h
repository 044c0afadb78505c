// Asking the update service whether a newer version exists, and turning its answer into an UpdateStatus.
//
//   UpdateCheckResult r = fetch_update_status(transport, clock);   // a status, or the failure kind's code
//   UpdateStatus s = check_for_updates(state, /*manual=*/true);    // stored in the cache and answered
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "infrastructure/update/update_status.h"

namespace taliven {

struct HttpTransport;
struct AppState;

// The largest answer body read.
inline constexpr std::uint64_t kMaxUpdateResponseBytes = 262144;
// One limit for the whole exchange.
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout{15000};
// A check less than this old is answered again by an automatic check.
inline constexpr std::int64_t kUpdateReuseSeconds = 86400;

// The service's JSON answer.
struct UpdateApiResponse {
  bool ok = false;
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  std::string download_url;
  std::string message;
};

// Every key known, none twice, the required ones there, types right.
std::optional<UpdateApiResponse> parse_update_api_response(std::string_view body);
// The status of a good answer, or the failure code (UPDATE_RESPONSE_INVALID) of a broken rule.
std::variant<UpdateStatus, const char*> build_update_status(const UpdateApiResponse& response,
                                                            const std::string& checked_at);
// Whether a redirect to target is followed after visited URLs.
bool is_service_url(std::string_view target, std::size_t visited);

// One exchange with the service: the status of its answer, or a failure code.
std::variant<UpdateStatus, const char*> fetch_update_status(const HttpTransport& transport,
                                                            const std::string& checked_at);

// The nanosecond clock of update checks; the system's when none is given.
std::int64_t update_clock_now(const std::function<std::int64_t()>& clock);

// Steps 2 to 13 of a check, the caller holding the permit: the answered status.
UpdateStatus run_update_check(AppState& state, bool manual);

}  // namespace taliven
