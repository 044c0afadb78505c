// What a provider's reply means to the core: the error of each outcome, the capped readers and the JSON body
// writer. The transfer itself is in http_client.cpp; which request each provider gets is decided by its callers.
#include "infrastructure/provider/provider_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "application/app_state.h"
#include "application/json_writer.h"
#include "application/ids.h"
#include "application/unique_fd.h"

namespace taliven {

namespace {

// The single place here that fills an AppError for a provider outcome. The last two fields stay
// empty, so such an error carries only a code, a message key and whether a retry may help.
AppError provider_error(const char* code, const char* message_key, bool retryable) {
  return AppError{code, message_key, retryable, std::nullopt, nullptr};
}

AppError network_failed() { return provider_error(kCodeProviderNetworkFailed, kMessageProviderNetwork, true); }
AppError too_large() { return provider_error(kCodeProviderResponseTooLarge, kMessageProviderResponseTooLarge, false); }
AppError cancelled() { return provider_error(kCodeExchangeCancelled, kMessageGeneric, false); }

// A failure while the body is read: only cancellation keeps its own code, time-outs included are network.
AppError body_fault(HttpFault fault) { return fault == HttpFault::cancelled ? cancelled() : network_failed(); }

// Adds two byte counts and stops at the largest 64-bit value instead of wrapping. Without this a
// wrapped sum could come out small and pass a cap check: with a at the maximum and b = 1, a > max
// - 1 holds, so the result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Visible ASCII and tabs only, as a header value must be for its text to be judged.
bool visible_ascii(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
  // 0x20, or above 0x7e. An empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// One write may take fewer bytes than it was given, so the loop drops what was written and offers
// the rest until nothing is left. An interrupted call is repeated, and any other error ends it
// with part of the bytes possibly written.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends the value to out and calls itself for nested items and members, so the stack depth
// follows the nesting of the value.
void encode_value(std::string& out, const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::null: out += "null"; return;
    case JsonKind::boolean: out += value.flag ? "true" : "false"; return;
    case JsonKind::unsigned_integer: out += std::to_string(value.unsigned_value); return;
    case JsonKind::negative_integer: out += std::to_string(value.negative_value); return;
    case JsonKind::floating: out += format_f64(value.float_value); return;
    case JsonKind::string: append_json_string(out, value.text); return;
    case JsonKind::array:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i != 0) out += ',';
        encode_value(out, value.items[i]);
      }
      out += ']';
      return;
    case JsonKind::object: {
      // Sorting pointers leaves the const value untouched and copies no member. Keys compare by
      // byte, so "b", "a", "B" are written as "B", "a", "b". The sort is stable: members with
      // equal keys are all written, in the order they were given.
      std::vector<const JsonMember*> members;
      members.reserve(value.members.size());
      for (const auto& member : value.members) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, members[i]->key);
        out += ':';
        encode_value(out, members[i]->value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// The fallback is a function-local static, so the returned reference stays valid after the call. A
// transport taken from the state is only borrowed and must not be used once the state lets it go.
const HttpTransport& provider_transport(const AppState& state) {
  static const HttpTransport kRelease;
  return state.provider_transport ? *state.provider_transport : kRelease;
}

std::int64_t provider_signing_time(const AppState& state) {
  return state.provider_clock ? state.provider_clock() : now_ms();
}

// The reason the build failed is dropped here, and the caller sees one retryable error whatever it
// was.
Result<HttpClient> build_provider_http_client(const HttpTransport& transport) {
  auto client = HttpClient::build(transport);
  if (!client) return fail(provider_error(kCodeProviderClientFailed, kMessageProviderClient, true));
  return std::move(*client);
}

Result<HttpReply> send_provider_request(const HttpClient& client, const HttpRequest& request,
                                        const HttpCancelFlag& flag) {
  auto reply = client.send(request, flag);
  if (reply) return std::move(*reply);
  // Only a time-out before the reply head has its own code. Every fault without a case of its own
  // becomes the retryable network failure, and cancellation is the one outcome here that is not
  // retryable.
  switch (reply.error()) {
    case HttpFault::cancelled: return fail(cancelled());
    case HttpFault::timeout_before_head: return fail(provider_error(kCodeProviderTimeout, kMessageProviderTimeout, true));
    default: return fail(network_failed());
  }
}

// The order of the tests decides the result. 401 and 403 are settled before the throttling header
// is looked at, and that header is looked at before the 5xx range, so a 400 or 503 with a value
// such as "ThrottlingException" is rate limiting. What no test claims, a 404 or a 3xx for
// instance, is a rejected request and not retryable.
Status map_provider_status(const HttpReply& reply) {
  int status = reply.status();
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) {
    return fail(provider_error(kCodeProviderAuthenticationFailed, kMessageProviderAuthentication, false));
  }
  auto rate_limited = [] { return provider_error(kCodeProviderRateLimited, kMessageProviderRateLimited, true); };
  if (status == 429) return fail(rate_limited());
  if (auto type = reply.header("x-amzn-errortype"); type && visible_ascii(*type) && type->starts_with("Throttling")) {
    return fail(rate_limited());
  }
  if (status >= 500 && status <= 599) {
    return fail(provider_error(kCodeProviderServiceUnavailable, kMessageProviderUnavailable, true));
  }
  return fail(provider_error(kCodeProviderRequestRejected, kMessageProviderRejected, false));
}

namespace {

// The most of a refusal's body read to learn why: error replies are short JSON.
constexpr std::uint64_t kRefusalBodyByteCap = 65'536;

// Google's refusal of the key itself comes as a 400: {"error": {"details": [{"reason": "API_KEY_INVALID"}]}}.
bool names_invalid_api_key(std::string_view body) {
  // A body that is not JSON, or has another shape at any level, gives false, so the caller keeps
  // the plain status error. Each pointer is tested before it is followed because find gives null
  // for a missing key.
  auto value = parse_json(body, JsonKeyOrder::page);
  if (!value || !value->is_object()) return false;
  const JsonValue* error = value->find("error");
  const JsonValue* details = error != nullptr && error->is_object() ? error->find("details") : nullptr;
  if (details == nullptr || !details->is_array()) return false;
  return std::any_of(details->items.begin(), details->items.end(), [](const JsonValue& detail) {
    const JsonValue* reason = detail.is_object() ? detail.find("reason") : nullptr;
    return reason != nullptr && reason->kind == JsonKind::string && reason->text == "API_KEY_INVALID";
  });
}

// Google's refusal of a sentence it finds too long: {"error": {"message": "This request contains sentences that
// are too long..."}}. Only the message tells it from any other refusal.
bool names_sentence_too_long(std::string_view body) {
  auto value = parse_json(body, JsonKeyOrder::page);
  if (!value || !value->is_object()) return false;
  const JsonValue* error = value->find("error");
  const JsonValue* message = error != nullptr && error->is_object() ? error->find("message") : nullptr;
  if (message == nullptr || message->kind != JsonKind::string) return false;
  // This looks for a part of the message, so the words around it may differ, but the match is
  // case-sensitive.
  return message->text.find("sentences that are too long") != std::string::npos;
}

}  // namespace

// Takes the reply by reference and reads its body only for a 400. After a success the body is
// therefore still unread for read_provider_body or download_provider_audio, while after a 400 it
// has been used up, wholly or in part.
Status check_provider_reply(HttpReply& reply, const HttpCancelFlag& flag) {
  Status mapped = map_provider_status(reply);
  if (mapped || reply.status() != 400) return mapped;
  std::string body;
  for (;;) {
    auto chunk = reply.next_chunk(flag);
    // A read fault or a cancellation ends the loop just as the end of the body does. What arrived
    // is still examined, and if it names no known reason the status error stands.
    if (!chunk || !chunk->has_value()) break;
    body += **chunk;
    // A body over the cap is not parsed at all; one of exactly 65,536 bytes still is.
    if (body.size() > kRefusalBodyByteCap) return mapped;
  }
  if (names_invalid_api_key(body)) {
    return fail(provider_error(kCodeProviderAuthenticationFailed, kMessageProviderAuthentication, false));
  }
  if (names_sentence_too_long(body)) {
    return fail(provider_error(kCodeProviderSentenceTooLong, kMessageProviderSentenceTooLong, false));
  }
  return mapped;
}

// Takes over the reply and returns its body, without looking at the status, which the caller
// checks first. A declared length over the cap fails before anything is read.
Result<std::string> read_provider_body(HttpReply reply, std::uint64_t cap, const HttpCancelFlag& flag) {
  if (auto length = reply.content_length(); length && *length > cap) return fail(too_large());
  std::string body;
  for (;;) {
    auto chunk = reply.next_chunk(flag);
    if (!chunk) return fail(body_fault(chunk.error()));
    if (!chunk->has_value()) return body;
    // The chunk is measured before it is appended, so body never grows past the cap. With a cap of
    // 10 and 8 bytes held, a chunk of 2 is accepted and a chunk of 3 fails.
    if (saturating_add(body.size(), (*chunk)->size()) > cap) return fail(too_large());
    body += **chunk;
  }
}

Status download_provider_audio(HttpReply reply, const std::filesystem::path& path, const HttpCancelFlag& flag) {
  // The status and the declared length are checked before the file is opened, so a refusal or an
  // announced oversize leaves no file behind.
  if (auto ok = check_provider_reply(reply, flag); !ok) return ok;
  if (auto length = reply.content_length(); length && *length > kAudioReplyByteCap) return fail(too_large());
  // O_EXCL makes the open fail if the path exists, so an earlier file is never overwritten.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(filesystem_error());
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = reply.next_chunk(flag);
    if (!chunk) return fail(body_fault(chunk.error()));
    if (!chunk->has_value()) break;
    // The total is checked before the chunk is written, so the file never holds more than the cap,
    // even when the reply declared no length.
    total = saturating_add(total, (*chunk)->size());
    if (total > kAudioReplyByteCap) return fail(too_large());
    if (!write_all(file.get(), **chunk)) return fail(filesystem_error());
  }
  // Late write errors can surface only at fsync or close, so success is reported only after both
  // have gone well.
  if (::fsync(file.get()) != 0) return fail(filesystem_error());
  if (!file.close_checked()) return fail(filesystem_error());
  return {};
}

std::string encode_json_body(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  encode_value(out, value);
  return out;
}

// Takes the text unescaped; encode_value does the quoting and escaping when the body is written.
JsonValue json_text(std::string text) {
  JsonValue v;
  v.kind = JsonKind::string;
  v.text = std::move(text);
  return v;
}

// The kind is floating even for a whole number, so encode_value writes it through format_f64 and
// not as an integer.
JsonValue json_number(double value) {
  JsonValue v;
  v.kind = JsonKind::floating;
  v.float_value = value;
  return v;
}

// Members may be given in whatever order suits the caller, since encode_value sorts them by key.
JsonValue json_object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind = JsonKind::object;
  v.members = std::move(members);
  return v;
}

JsonValue json_array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = JsonKind::array;
  v.items = std::move(items);
  return v;
}

}  // namespace taliven
