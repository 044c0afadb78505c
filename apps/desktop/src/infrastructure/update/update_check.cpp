// The update check: one GET to the update service through the core's HTTPS client (redirects judged here, one
// by one), the answer read into memory under a hard cap, checked and turned into the status that is cached.
#include "infrastructure/update/update_check.h"

#include <algorithm>
#include <set>

#include "application/app_state.h"
#include "application/ascii_case.h"
#include "application/unicode_text.h"
#include "infrastructure/provider/http_client.h"
#include "records/json_reader.h"

namespace taliven {

namespace {

// The limits count UTF-8 bytes, since they are compared with std::string::size(). The message is
// held to its limit, but build_update_status does not copy it into the status.
constexpr std::size_t kMaxMessageBytes = 2048;
constexpr std::size_t kMaxNotesBytes = 200000;
constexpr std::size_t kMaxPublishedAtBytes = 128;
// The version is written out here and again in the User-Agent of fetch_update_status, while
// build_update_status refuses an answer whose currentVersion differs from kUpdateAppVersion, so
// the three have to change together.
constexpr const char* kUpdateRequestUrl =
    "https://updates.taliven.app/api/update/check?product=Taliven&current_version=1.0.0";

// A null leaves out untouched, so in a fresh UpdateApiResponse a null key and an absent one end up
// the same.
bool text_or_null(const JsonValue& v, std::optional<std::string>& out) {
  if (v.kind == JsonKind::null) return true;
  if (v.kind != JsonKind::string) return false;
  out = v.text;
  return true;
}

}  // namespace

std::optional<UpdateApiResponse> parse_update_api_response(std::string_view body) {
  auto value = parse_json(body, JsonKeyOrder::as_written);
  if (!value || !value->is_object()) return std::nullopt;
  static const std::set<std::string_view> kRequired = {"ok", "available", "currentVersion", "downloadUrl", "message"};
  static const std::set<std::string_view> kOptional = {"latestVersion", "notes", "publishedAt"};
  std::set<std::string_view> seen;
  UpdateApiResponse r;
  for (const JsonMember& m : value->members) {
    // insert reports false for a key already seen, so a repeat is refused instead of the last
    // value winning. A key the service adds has to be listed in kOptional first, or an answer
    // carrying it is refused whole.
    if ((!kRequired.contains(m.key) && !kOptional.contains(m.key)) || !seen.insert(m.key).second) return std::nullopt;
    const JsonValue& v = m.value;
    if (m.key == "ok" || m.key == "available") {
      if (v.kind != JsonKind::boolean) return std::nullopt;
      (m.key == "ok" ? r.ok : r.available) = v.flag;
    } else if (m.key == "currentVersion" || m.key == "downloadUrl" || m.key == "message") {
      if (v.kind != JsonKind::string) return std::nullopt;
      (m.key == "currentVersion" ? r.current_version : m.key == "downloadUrl" ? r.download_url : r.message) = v.text;
    } else if (!text_or_null(v, m.key == "latestVersion" ? r.latest_version
                                : m.key == "notes"       ? r.notes
                                                         : r.published_at)) {
      return std::nullopt;
    }
  }
  // A missing key shows only once the members have all been read. The optional keys may be absent,
  // so they are not asked for.
  for (std::string_view key : kRequired) {
    if (!seen.contains(key)) return std::nullopt;
  }
  return r;
}

std::variant<UpdateStatus, const char*> build_update_status(const UpdateApiResponse& r, const std::string& checked_at) {
  if (!r.ok || r.message.size() > kMaxMessageBytes) return kUpdateResponseInvalid;
  // The result is dereferenced unchecked, so kUpdateAppVersion must stay a text that
  // parse_version_text accepts.
  const ServiceVersion ours = *parse_version_text(kUpdateAppVersion);
  auto echoed = parse_version_text(r.current_version);
  if (!echoed || *echoed != ours) return kUpdateResponseInvalid;
  bool newer = false;
  // The service's available flag must agree with the comparison made here. With ours at 1.0.0, a
  // latestVersion of "1.1" reads as 1.1.0 and needs available to be true, while 0.9.0 or 1.0.0
  // needs false and gives "up_to_date". Without a latestVersion only false is accepted.
  if (!r.latest_version) {
    if (r.available) return kUpdateResponseInvalid;
  } else {
    auto latest = parse_version_text(*r.latest_version);
    if (!latest) return kUpdateResponseInvalid;
    newer = compare_versions(*latest, ours) > 0;
    if (r.available != newer) return kUpdateResponseInvalid;
  }
  if ((r.notes && r.notes->size() > kMaxNotesBytes) || (r.published_at && r.published_at->size() > kMaxPublishedAtBytes)) {
    return kUpdateResponseInvalid;
  }
  // The address parser would quietly drop a tab, CR or LF, and percent-encode a C1 control, a line separator or
  // a bidirectional control; an answer that carries any of them in its address is refused instead of cleaned.
  if (has_control_character(r.download_url) || has_line_break_or_bidi_control(r.download_url)) {
    return kUpdateResponseInvalid;
  }
  // The address has to pass even when there is no update, though it is stored only for a newer
  // version, and then in the normalised form that validate_service_url returns.
  auto download = validate_service_url(r.download_url);
  if (!download) return kUpdateResponseInvalid;
  UpdateStatus s = default_update_status();
  s.state = newer ? "available" : "up_to_date";
  s.latest_version = r.latest_version;
  s.update_available = newer;
  s.published_at = r.published_at;
  s.last_checked_at = checked_at;
  s.notes = r.notes;
  if (newer) s.download_page_url = *download;
  return s;
}

bool is_service_url(std::string_view target, std::size_t visited) {
  // visited counts the requests already sent, so the first and second answers may redirect and the
  // third may not: one check sends at most three requests.
  if (visited >= 3) return false;
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  if (!equals_ignoring_ascii_case(target.substr(0, colon), "https")) return false;
  // The host rule is the service-address rule's; credentials are not looked at here (the final URL's check
  // refuses them), so they are left out before the host is judged.
  std::string url(target);
  std::size_t start = colon + 1;
  while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
  std::size_t end = url.find_first_of("/\\?#", start);
  std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at != std::string::npos && at >= start) url.erase(start, at + 1 - start);
  return validate_service_url(url).has_value();
}

std::variant<UpdateStatus, const char*> fetch_update_status(const HttpTransport& base, const std::string& checked_at) {
  HttpTransport transport = base;
  // The limit is only ever lowered: a transport that already has a shorter one keeps it.
  transport.total_timeout = std::min(transport.total_timeout, kUpdateCheckTimeout);
  auto client = HttpClient::build(transport);
  if (!client) return kUpdateServiceUnavailable;

  std::string url = kUpdateRequestUrl;
  std::size_t visited = 0;
  // Kept outside the loop because the status, length and body of the last answer are read after it
  // ends.
  std::optional<HttpReply> reply;
  for (;;) {
    HttpRequest request{"GET", url, {{"User-Agent", "Taliven/1.0.0"}, {"Accept", "application/json"}}, ""};
    auto sent = client->send(request, http_unset_flag());
    ++visited;
    if (!sent) return sent.error() == HttpFault::client ? kUpdateServiceUnavailable : kUpdateNetworkUnavailable;
    reply.emplace(std::move(*sent));
    const int status = reply->status();
    auto location = reply->header("Location");
    if (!(status == 301 || status == 302 || status == 303 || status == 307 || status == 308) || !location) break;
    std::string target(*location);
    // These two relative forms are completed to full addresses. Another one, such as "next", has
    // no scheme, so is_service_url refuses it.
    if (target.starts_with("//")) target = "https:" + target;
    else if (target.starts_with("/")) target = std::string("https://") + kUpdateServiceHost + target;
    if (!is_service_url(target, visited)) break;  // the redirect answer itself is the final one
    url = target;
  }
  if (!validate_service_url(url)) return kUpdateResponseInvalid;
  // A redirect that was not followed ends here as well, because its 3xx status is outside the
  // range.
  if (reply->status() < 200 || reply->status() > 299) return kUpdateServiceUnavailable;
  if (auto declared = reply->content_length(); declared && *declared > kMaxUpdateResponseBytes) {
    return kUpdateResponseInvalid;
  }
  std::string body;
  for (;;) {
    auto chunk = reply->next_chunk(http_unset_flag());
    if (!chunk) return kUpdateNetworkUnavailable;
    if (!*chunk) break;
    // Tested before the append, so body never grows past the limit even when no length was
    // declared. A body of exactly the limit is accepted.
    if (body.size() + (*chunk)->size() > kMaxUpdateResponseBytes) return kUpdateResponseInvalid;
    body += **chunk;
  }
  auto parsed = parse_update_api_response(body);
  if (!parsed) return kUpdateResponseInvalid;
  return build_update_status(*parsed, checked_at);
}

std::int64_t update_clock_now(const std::function<std::int64_t()>& clock) {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

UpdateStatus run_update_check(AppState& state, bool manual) {
  const UpdateStatus loaded = load_update_status(state.data_root);
  const std::int64_t now_ns = update_clock_now(state.update_clock);
  if (!manual && loaded.last_checked_at) {
    // A stored time that cannot be read does not hold the check back. Failed checks store their
    // time too, so an automatic check also reuses an error status until it is old enough.
    if (auto checked = parse_rfc3339_seconds(*loaded.last_checked_at)) {
      // Truncated toward zero; a time in the future counts as recent.
      if (now_ns / 1000000000 - *checked < kUpdateReuseSeconds) return loaded;
    }
  }
  const std::string checked_at = rfc3339_utc(now_ns);
  static const HttpTransport kReleaseTransport;
  const HttpTransport& transport = state.provider_transport ? *state.provider_transport : kReleaseTransport;
  auto result = fetch_update_status(transport, checked_at);
  UpdateStatus status = default_update_status();
  if (auto* good = std::get_if<UpdateStatus>(&result)) {
    status = std::move(*good);
  } else {
    // A failed check keeps a known available update: its page can still be opened.
    if (loaded.update_available) status = loaded;
    status.state = "error";
    status.current_version = kUpdateAppVersion;
    status.last_checked_at = checked_at;
    status.error_code = std::get<const char*>(result);
  }
  store_update_status(state.data_root, status);
  return status;
}

}  // namespace taliven
