// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4): an encoder, and a strict decoder that
// accepts only the canonical form (no white space, padding exactly where it belongs, unused bits zero).
//
//   std::string text = base64_encode("apikey:" + key);    // HTTP Basic credentials
//   auto bytes = base64_decode(reply_field);              // none: not canonical base64
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace taliven {

std::string base64_encode(std::string_view bytes);
// none for any text that base64_encode could not have written.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace taliven
